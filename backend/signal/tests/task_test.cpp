// The backend task's course over a scripted stream and a manual clock: connection states, the
// reconnection waits, unlinking, the items handed over, and the end when the app goes away.

#include "backend/signal/task.hpp"

#include <deque>
#include <variant>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "client/error.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovla::backend {
namespace {

namespace rt = platform::runtime;
using core::BackendEvent;
using core::BackendFailure;
using core::ConnectionState;
using quarnet::ClientManagerError;
using Kind = ClientManagerError::Kind;

// A stream that ends before it has caught up, after this many items.
struct EndsEarly {
  int items = 0;
};
// One scripted connection attempt: a failure, a stream of this many items that each say it caught
// up, or one that ends before it does.
using Attempt = std::variant<ClientManagerError, int, EndsEarly>;

ClientManagerError unauthorized() {
  ClientManagerError error = ClientManagerError::wrapping(Kind::ServiceError, "Authorization failed");
  error.service = brenik::ServiceError::simple(brenik::ServiceErrorKind::Unauthorized);
  error.inner = error.service->text();
  return error;
}

ClientManagerError io_error() { return ClientManagerError::wrapping(Kind::IoError, "connection refused"); }

class BackendTaskTest : public ::testing::Test {
 protected:
  // Starts the loop over the script; every attempt past the script fails with an I/O error. With
  // `logins`, each check of the login takes the next answer (an error, or nothing: accepted).
  void start(std::deque<Attempt> script, std::optional<std::deque<std::optional<ClientManagerError>>> logins = {}) {
    script_ = std::move(script);
    auto [tx, rx] = rt::bounded_channel<BackendEvent>(io.get_executor(), 1024);
    events.emplace(std::move(rx));
    OpenItems open = [this]() -> rt::Task<std::expected<ItemSource, ClientManagerError>> {
      ++attempts;
      if (script_.empty()) co_return std::unexpected(io_error());
      Attempt attempt = std::move(script_.front());
      script_.pop_front();
      if (auto* error = std::get_if<ClientManagerError>(&attempt)) co_return std::unexpected(*error);
      const auto* early = std::get_if<EndsEarly>(&attempt);
      auto left = std::make_shared<int>(early ? early->items : std::get<int>(attempt));
      co_return ItemSource([left, caught_up = !early]() -> rt::Task<std::optional<quarnet::ReceiveItem>> {
        if (*left == 0) co_return std::nullopt;
        --*left;
        if (!caught_up) co_return quarnet::ReceiveItem{quarnet::receive_item::Undecryptable{}};
        co_return quarnet::ReceiveItem{quarnet::receive_item::CaughtUp{}};
      });
    };
    HandleItem handle = [this](quarnet::ReceiveItem) -> rt::Task<bool> {
      ++handled;
      co_return true;
    };
    CheckLogin check;
    if (logins) {
      logins_ = std::move(*logins);
      check = [this]() -> rt::Task<std::expected<void, ClientManagerError>> {
        ++checks;
        if (logins_.empty()) co_return std::unexpected(io_error());
        std::optional<ClientManagerError> answer = std::move(logins_.front());
        logins_.pop_front();
        if (answer) co_return std::unexpected(std::move(*answer));
        co_return std::expected<void, ClientManagerError>{};
      };
    }
    task.emplace(rt::spawn(io.get_executor(), backend_connection_loop(std::move(open), std::move(handle),
                                                                      std::move(check), std::move(tx), clock)));
    io.poll();
  }

  // The events sent so far.
  std::vector<BackendEvent> drain() {
    io.poll();
    std::vector<BackendEvent> out;
    while (auto event = events->try_recv()) out.push_back(std::move(*event));
    return out;
  }

  // The wait the task sleeps in now.
  std::optional<rt::Duration> waiting() const {
    auto due = clock.next_deadline();
    if (!due) return std::nullopt;
    return *due - clock.steady_now();
  }

  void advance(rt::Duration by) {
    clock.advance(by);
    io.poll();
  }

  boost::asio::io_context io;
  rt::ManualClock clock;
  std::optional<rt::Receiver<BackendEvent>> events;
  std::optional<rt::JoinHandle<void>> task;
  std::deque<Attempt> script_;
  std::deque<std::optional<ClientManagerError>> logins_;
  int attempts = 0;
  int checks = 0;
  int handled = 0;
};

BackendEvent state(ConnectionState s) { return BackendEvent{BackendEvent::Connection{s}}; }
BackendEvent failure(BackendFailure f) { return BackendEvent{BackendEvent::Error{std::move(f)}}; }
BackendFailure network(std::string text) { return BackendFailure{BackendFailure::Network{std::move(text)}}; }

TEST_F(BackendTaskTest, FailedAttemptsReportAndWaitLongerEachTimeUpToAMinute) {
  start({});
  EXPECT_EQ(drain(), (std::vector<BackendEvent>{state(ConnectionState::Connecting),
                                                failure(network("input/output error: connection refused")),
                                                state(ConnectionState::Offline)}));
  const std::vector<int> waits = {1, 2, 4, 8, 16, 32, 60, 60, 60};
  for (int seconds : waits) {
    ASSERT_EQ(waiting(), rt::Duration(std::chrono::seconds(seconds)));
    advance(std::chrono::seconds(seconds) - std::chrono::milliseconds(1));
    EXPECT_TRUE(drain().empty()) << "attempt before its time after " << seconds << " s";
    advance(std::chrono::milliseconds(1));
    auto again = drain();
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(again[0], state(ConnectionState::Connecting));
    EXPECT_EQ(again[2], state(ConnectionState::Offline));
  }
  EXPECT_EQ(attempts, static_cast<int>(waits.size()) + 1);
}

TEST_F(BackendTaskTest, AStreamThatEndsIsReportedOfflineAndTheWaitStartsOverAtOneSecond) {
  start({io_error(), io_error(), 2});
  drain();
  advance(std::chrono::seconds(1));
  drain();
  ASSERT_EQ(waiting(), rt::Duration(std::chrono::seconds(2)));
  advance(std::chrono::seconds(2));
  EXPECT_EQ(drain(), (std::vector<BackendEvent>{state(ConnectionState::Connecting), state(ConnectionState::Connected),
                                                state(ConnectionState::Offline)}));
  EXPECT_EQ(handled, 2);
  EXPECT_EQ(waiting(), rt::Duration(std::chrono::seconds(1)));
}

// A connection that ends before its stream has caught up (the store fails, or a kept content can't
// be dealt with yet) is a failed attempt: the wait grows, and starts over only once one catches up.
TEST_F(BackendTaskTest, ConnectionsThatEndBeforeCatchingUpWaitLongerEachTime) {
  start({EndsEarly{1}, EndsEarly{0}, EndsEarly{3}, 1, EndsEarly{1}});
  EXPECT_EQ(drain(), (std::vector<BackendEvent>{state(ConnectionState::Connecting), state(ConnectionState::Connected),
                                                state(ConnectionState::Offline)}));
  for (int seconds : {1, 2, 4, 1, 2}) {
    ASSERT_EQ(waiting(), rt::Duration(std::chrono::seconds(seconds))) << "handled " << handled;
    advance(std::chrono::seconds(seconds));
    EXPECT_EQ(drain().back(), state(ConnectionState::Offline));
  }
  EXPECT_EQ(handled, 1 + 0 + 3 + 1 + 1);
}

TEST_F(BackendTaskTest, AConfirmedUnlinkEndsTheTask) {
  start({ClientManagerError::plain(Kind::RelinkNecessary)});
  EXPECT_EQ(drain(), (std::vector<BackendEvent>{state(ConnectionState::Connecting), state(ConnectionState::Unlinked),
                                                failure(BackendFailure{BackendFailure::Unlinked{}})}));
  EXPECT_FALSE(waiting());
  io.poll();
  EXPECT_TRUE(task->is_finished());
  EXPECT_EQ(attempts, 1);
}

TEST_F(BackendTaskTest, ARefusedLoginUnlinksOnlyWhenRepeatedOnConsecutiveAttempts) {
  // Refused, refused, a connection that delivers, then refused three times in a row.
  start({unauthorized(), unauthorized(), 1, unauthorized(), unauthorized(), unauthorized()});
  auto first = drain();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[1], failure(network(unauthorized().service->text())));
  for (int seconds : {1, 2}) {
    ASSERT_EQ(waiting(), rt::Duration(std::chrono::seconds(seconds)));
    advance(std::chrono::seconds(seconds));
  }
  EXPECT_EQ(drain().back(), state(ConnectionState::Offline));
  // The connection reset the count and the wait: the next two refusals are still only offline.
  for (int seconds : {1, 2}) {
    ASSERT_EQ(waiting(), rt::Duration(std::chrono::seconds(seconds)));
    advance(std::chrono::seconds(seconds));
    EXPECT_EQ(drain().back(), state(ConnectionState::Offline));
  }
  ASSERT_EQ(waiting(), rt::Duration(std::chrono::seconds(4)));
  advance(*waiting());
  EXPECT_EQ(drain(), (std::vector<BackendEvent>{state(ConnectionState::Connecting), state(ConnectionState::Unlinked),
                                                failure(BackendFailure{BackendFailure::Unlinked{}})}));
  io.poll();
  EXPECT_TRUE(task->is_finished());
}

// A socket whose opening the service refuses for the login (401 or 403) fails the opening as
// Unauthorized, wrapped by the client manager: it counts as a refusal by itself, without asking
// the login check, and three in a row unlink.
TEST_F(BackendTaskTest, SocketOpeningsRefusedForTheLoginUnlinkWithoutTheLoginCheck) {
  const ClientManagerError refused =
      quarnet::manager_error_from_service(brenik::ServiceError::simple(brenik::ServiceErrorKind::Unauthorized));
  ASSERT_TRUE(manager_error_is_unauthorized(refused));
  start({refused, refused, refused}, std::deque<std::optional<ClientManagerError>>{std::nullopt, std::nullopt});
  EXPECT_EQ(drain(),
            (std::vector<BackendEvent>{state(ConnectionState::Connecting), failure(network("Authorization failed")),
                                       state(ConnectionState::Offline)}));
  advance(std::chrono::seconds(1));
  EXPECT_EQ(drain().back(), state(ConnectionState::Offline));
  advance(std::chrono::seconds(2));
  EXPECT_EQ(drain(), (std::vector<BackendEvent>{state(ConnectionState::Connecting), state(ConnectionState::Unlinked),
                                                failure(BackendFailure{BackendFailure::Unlinked{}})}));
  io.poll();
  EXPECT_TRUE(task->is_finished());
  EXPECT_EQ(checks, 0);
}

// The service may take the socket and close it at once when it refuses the login: streams that end
// with nothing, and failures that don't say why, count as refusals once the login check is refused.
TEST_F(BackendTaskTest, StreamsEndingWhileTheLoginCheckIsRefusedUnlink) {
  start({0, io_error(), 0},
        std::deque<std::optional<ClientManagerError>>{unauthorized(), unauthorized(), unauthorized()});
  EXPECT_EQ(drain(), (std::vector<BackendEvent>{state(ConnectionState::Connecting), state(ConnectionState::Connected),
                                                state(ConnectionState::Offline)}));
  advance(std::chrono::seconds(1));
  EXPECT_EQ(drain(), (std::vector<BackendEvent>{state(ConnectionState::Connecting),
                                                failure(network("input/output error: connection refused")),
                                                state(ConnectionState::Offline)}));
  advance(std::chrono::seconds(2));
  EXPECT_EQ(drain(), (std::vector<BackendEvent>{state(ConnectionState::Connecting), state(ConnectionState::Connected),
                                                state(ConnectionState::Unlinked),
                                                failure(BackendFailure{BackendFailure::Unlinked{}})}));
  io.poll();
  EXPECT_TRUE(task->is_finished());
  EXPECT_EQ(checks, 3);
}

TEST_F(BackendTaskTest, AnAcceptedLoginOrADeliveringStreamStartsTheRefusalsOver) {
  using Logins = std::deque<std::optional<ClientManagerError>>;
  struct Case {
    const char* name;
    std::deque<Attempt> script;
    Logins logins;
  };
  const std::vector<Case> cases = {
      // refused, refused, accepted, refused, refused: never three in a row
      {"accepted check",
       {0, 0, 0, 0, 0},
       Logins{unauthorized(), unauthorized(), std::nullopt, unauthorized(), unauthorized()}},
      // the third stream delivers an item before it ends, refused afterwards
      {"delivering stream", {0, 0, 1, 0}, Logins{unauthorized(), unauthorized(), unauthorized(), unauthorized()}},
      // a check that can't reach the service counts neither way
      {"unreachable check", {0, 0, 0, 0}, Logins{unauthorized(), unauthorized(), io_error(), std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (task) task->abort();
    io.poll();
    io.restart();
    attempts = 0;
    checks = 0;
    const std::size_t rounds = c.script.size();
    start(c.script, c.logins);
    for (std::size_t round = 1; round < rounds; ++round) advance(*waiting());
    auto seen = drain();
    EXPECT_EQ(checks, static_cast<int>(rounds));
    for (const auto& event : seen) EXPECT_NE(event, state(ConnectionState::Unlinked));
    EXPECT_FALSE(task->is_finished());
  }
}

TEST_F(BackendTaskTest, TheTaskEndsWhenTheAppStopsListening) {
  start({});
  drain();
  events.reset();
  advance(std::chrono::seconds(1));
  EXPECT_TRUE(task->is_finished());
  EXPECT_FALSE(waiting());
}

TEST(ReconnectDelay, DoublesUpToAMinute) {
  using std::chrono::seconds;
  EXPECT_EQ(next_reconnect_delay(seconds(1)), seconds(2));
  EXPECT_EQ(next_reconnect_delay(seconds(32)), seconds(60));
  EXPECT_EQ(next_reconnect_delay(seconds(60)), seconds(60));
}

}  // namespace
}  // namespace ovla::backend
