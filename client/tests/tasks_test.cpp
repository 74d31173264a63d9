// The work the client manager runs beside its callers belongs to it: the manager's stop aborts an
// answer, a fetch or a download still in flight and waits for its end, and starts nothing after.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>

#include "client-store/protocol_store.hpp"
#include "client-store/tests/test_support.hpp"
#include "client/manager.hpp"
#include "client/receive.hpp"
#include "client/save.hpp"
#include "platform/runtime/channel.hpp"
#include "service/config/configuration.hpp"
#include "service/http/client.hpp"
#include "service/websocket/socket.hpp"

namespace quarnet {
namespace {

namespace proto = brenik::proto;
namespace rt = platform::runtime;
using rt::Task;

const Uuid kOurs{0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x43, 0x33, 0x84, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
const Uuid kAlice{0xa1, 0xa1, 0xa1, 0xa1, 0xa1, 0xa1, 0x4a, 0xa1, 0x8a, 0xa1, 0xa1, 0xa1, 0xa1, 0xa1, 0xa1, 0xa1};
const Uuid kBob{0xb0, 0xb0, 0xb0, 0xb0, 0xb0, 0xb0, 0x4b, 0xb0, 0x8b, 0xb0, 0xb0, 0xb0, 0xb0, 0xb0, 0xb0, 0xb0};

// Work that starts, then waits for something that never comes until it is aborted. It counts how
// often it started, whether it ever went on past its wait, and whether it has ended (its frame gone).
struct Parked {
  int started = 0;
  bool went_on = false;
  int ended = 0;
  std::optional<rt::UnboundedSender<int>> never;  // kept, so the wait is never closed either

  struct EndMark {
    int* ended;
    ~EndMark() { ++*ended; }
  };

  Task<void> park() {
    EndMark mark{&ended};
    ++started;
    auto executor = co_await boost::asio::this_coro::executor;
    auto [sender, receiver] = rt::unbounded_channel<int>(executor);
    never.emplace(std::move(sender));
    auto waiting = receiver.recv();
    (void)co_await std::move(waiting);
    went_on = true;
  }
};

class ManagerTasks : public ::testing::Test {
 protected:
  boost::asio::io_context io;  // first: everything below may post back to it
  testing::TempDir dir;
  ClientStore store;
  brenik::ServiceConfiguration configuration = brenik::service_configuration_for(brenik::ServiceEnvironment::Staging);
  std::optional<ClientManager> manager;
  Parked parked;

  void SetUp() override {
    auto opened = platform::test_support::run(io, ClientStore::open(dir.path() / "quarnet.db"));
    ASSERT_TRUE(opened) << opened.error().text();
    store = *opened;
    RegistrationData registration;
    registration.uuid = kOurs;
    registration.device_id = 2;
    manager.emplace(store, registration, configuration);
  }

  void TearDown() override {
    platform::test_support::run(io, manager->stop());
    (void)platform::test_support::run(io, store.close());
  }

  // Runs the loop until `done()` holds (the store's worker answers from its own thread meanwhile).
  void run_until(std::function<bool()> done) { platform::test_support::run(io, yield_until(std::move(done))); }
  static Task<void> yield_until(std::function<bool()> done) {
    auto executor = co_await boost::asio::this_coro::executor;
    while (!done()) co_await boost::asio::post(executor, boost::asio::use_awaitable);
  }

  // Lets the loop take a few turns: a task spawned meanwhile has had its first run.
  void turn_loop() {
    int turns = 0;
    run_until([&turns] { return ++turns > 10; });
  }

  void stop_manager() { platform::test_support::run(io, manager->stop()); }

  static ReceivedContent with_profile_key(Uuid sender, std::int64_t millis) {
    proto::DataMessage message;
    message.body = "hello";
    message.profile_key = platform::proto::Bytes(32, 7);
    ReceivedContent content;
    content.metadata.sender = ServiceId::aci(sender);
    content.metadata.destination = ServiceId::aci(kOurs);
    content.metadata.timestamp = timestamp_from_millis(millis);
    content.metadata.server_timestamp = content.metadata.timestamp;
    content.body = std::move(message);
    return content;
  }

  std::expected<void, ClientManagerError> save(const SaveContext& context, ReceivedContent content) {
    return platform::test_support::run(io, manager_save_message(context, std::move(content)));
  }
};

TEST_F(ManagerTasks, AFirstSightProfileFetchInFlightEndsWithTheManagerAndNoneStartsAfter) {
  SaveContext context{store,
                      [this](const Uuid&, const std::array<std::uint8_t, 32>&)
                          -> Task<std::expected<std::optional<Profile::Name>, ClientManagerError>> {
                        auto parking = parked.park();
                        co_await std::move(parking);
                        co_return std::optional<Profile::Name>(Profile::Name{"Ann", std::nullopt});
                      },
                      manager->tasks()};
  ASSERT_TRUE(save(context, with_profile_key(kAlice, 10)));
  run_until([&] { return parked.started == 1; });
  EXPECT_EQ(manager->tasks().running(), 1u);

  stop_manager();
  EXPECT_EQ(parked.ended, 1);
  EXPECT_FALSE(parked.went_on);
  EXPECT_EQ(manager->tasks().running(), 0u);

  // Saving goes on after the stop, without a lookup of the newly seen sender.
  ASSERT_TRUE(save(context, with_profile_key(kBob, 11)));
  platform::test_support::drain(io);
  EXPECT_EQ(parked.started, 1);
  ContentStore contents{store};
  for (Uuid id : {kAlice, kBob}) {
    auto contact = platform::test_support::run(io, contents.contact_by_id(ServiceId::aci(id)));
    ASSERT_TRUE(contact);
    EXPECT_FALSE(*contact);
  }
}

TEST_F(ManagerTasks, AnAnswerToThePhoneInFlightEndsWithTheManagerAndNoneStartsAfter) {
  auto executor = io.get_executor();
  auto [requests, unused_requests] = rt::bounded_channel<brenik::OutgoingRequest>(executor, 1);
  auto [pushed, incoming] = rt::unbounded_channel<brenik::IncomingRequest>(executor);
  auto [answers, answered] = rt::unbounded_channel<brenik::WebSocketAnswer>(executor);
  auto client = brenik::service_client_create(configuration, brenik::ServiceEnvironment::Staging, std::nullopt);
  auto queue_empty = [&, answers = answers] {
    brenik::WebSocketRequest drained;
    drained.verb = "PUT";
    drained.path = "/api/v1/queue/empty";
    (void)pushed.send(brenik::IncomingRequest{std::move(drained), brenik::Responder(answers)});
  };
  brenik::SignalWebSocket socket(client, requests, std::move(incoming));

  auto aci_store = std::make_shared<ClientProtocolStore>(store, StoreIdentity::Aci);
  auto pni_store = std::make_shared<ClientProtocolStore>(store, StoreIdentity::Pni);
  SyncAnswers sync_answers;
  // A device without the account's keys asks the phone for them once the queue is drained.
  sync_answers.request_keys = [this]() -> SyncAnswers::Result {
    auto parking = parked.park();
    co_await std::move(parking);
    co_return std::expected<void, std::string>{};
  };
  ReceiveState state{
      brenik::MessagePipe(socket),
      attachment_fetch_of(client),
      brenik::service_cipher_for_account(brenik::ProtocolStores::of(aci_store), configuration, kOurs, 2),
      brenik::service_cipher_for_pni(brenik::ProtocolStores::of(pni_store), configuration, Uuid{}, 2),
      GroupsManager{client, kOurs, Uuid{}, {}, {}},
      client,
      SaveContext{store, {}, manager->tasks()},
      std::move(sync_answers),
      kOurs,
      Uuid{},
      std::nullopt,
      true,
      {},
      {},
      {},
  };
  std::unique_ptr<ReceiveStream> stream = platform::test_support::run(io, ReceiveStream::open(std::move(state)));
  auto next_is_caught_up = [&] {
    auto item = platform::test_support::run(io, stream->next());
    return item && std::holds_alternative<receive_item::CaughtUp>(*item);
  };

  queue_empty();
  ASSERT_TRUE(next_is_caught_up());
  run_until([&] { return parked.started == 1; });

  // The stream is still open: the answer belongs to the manager, not to it.
  stop_manager();
  EXPECT_EQ(parked.ended, 1);
  EXPECT_FALSE(parked.went_on);

  // The loop goes on, but the answer is no longer started.
  queue_empty();
  ASSERT_TRUE(next_is_caught_up());
  turn_loop();
  EXPECT_EQ(parked.started, 1);
}

}  // namespace
}  // namespace quarnet
