#pragma once
// The fixture of the receive loop's tests against the mock service: a device linked to the mock's
// account, receive streams opened on new connections, and helpers that read what they kept.

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client-store/tests/test_support.hpp"
#include "client/receive.hpp"
#include "platform/log/capture.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/signal/zkgroup/group_params.hpp"
#include "tests/service/linked_account.hpp"
#include "tests/service/mock_service.hpp"

namespace quarnet::testing {

using brenik::testing::LinkedAccount;
using brenik::testing::MockService;
using platform::runtime::Task;
namespace proto = brenik::proto;
class ReceiveLoop : public ::testing::Test {
 protected:
  // First, so that it outlives the stores and sockets whose leftover work posts back to it.
  boost::asio::io_context io;
  MockService mock;
  std::unique_ptr<LinkedAccount> account;
  brenik::ServiceConfiguration configuration;

  void SetUp() override {
    ASSERT_TRUE(mock.ok());
    auto linked = brenik::testing::link_account(mock);
    ASSERT_TRUE(linked) << linked.error();
    account = std::move(*linked);
    configuration = mock.configuration();
  }

  Task<std::expected<brenik::SignalWebSocket, brenik::ServiceError>> connect() {
    return brenik::push_service_ws_connect(mock.client(), "/v1/websocket/", "/v1/keepalive", {}, account->credentials);
  }

  platform::signal::zkgroup::ServerPublicParams group_server() const {
    auto params = platform::signal::zkgroup::ServerPublicParams::deserialize(configuration.group_server_public_params);
    EXPECT_TRUE(params);
    return params ? *params : platform::signal::zkgroup::ServerPublicParams{};
  }

  // The account's message `body` to `destination` in `thread` at `sent_at`, saved as a send saves it.
  void save_own_message(const Thread& thread, const ServiceId& destination, const std::string& body,
                        std::int64_t sent_at) {
    ReceivedContent sent;
    sent.metadata.sender = ServiceId::aci(account->aci);
    sent.metadata.destination = destination;
    sent.metadata.timestamp = timestamp_from_millis(sent_at);
    sent.metadata.server_timestamp = sent.metadata.timestamp;
    proto::DataMessage message;
    message.body = body;
    message.timestamp = static_cast<std::uint64_t>(sent_at);
    sent.body = message;
    ASSERT_TRUE(testing::run(ContentStore{account->store}.save_thread_message(thread, sent)));
  }

  // Runs `body` on the fixture's io_context; a body still running after two minutes (what a
  // sanitizer build on two busy cores gets through many times over) is stopped and fails the test
  // instead of hanging it.
  template <class F>
  void run(F body) {
    EXPECT_TRUE(brenik::testing::run_until_done_within(io, std::move(body), std::chrono::seconds(120)))
        << "the receive stream did not yield what the test waited for";
  }

  // Opens the receive loop on a new identified socket and hands each item to `take` until it
  // returns false (or the stream ends).
  void receive(const std::function<bool(ReceiveItem&)>& take, std::function<bool(ReceiveStep)> stop_at = {}) {
    run([&]() -> Task<void> {
      auto connecting = connect();
      auto socket = co_await std::move(connecting);
      EXPECT_TRUE(socket);
      if (!socket) co_return;
      auto opening = ReceiveStream::open(state(*socket, stop_at));
      auto stream = co_await std::move(opening);
      for (;;) {
        auto next = stream->next();
        auto item = co_await std::move(next);
        if (!item || !take(*item)) co_return;
        if (std::exchange(pause_after_take, false)) {
          // What `take` had sent is on the socket already (the mock answers a send once it has
          // written it); the pause lets this side read it, so that it is there at once when the
          // stream reads on (a batch).
          boost::asio::steady_timer pause(io, std::chrono::milliseconds(500));
          co_await pause.async_wait(boost::asio::use_awaitable);
        }
      }
    });
  }

  // Set by a `take` that sent messages: the stream reads on only once they have arrived.
  bool pause_after_take = false;

  // Waits until the service has seen the last connection close, so that it delivers again what it
  // left unacknowledged. The loop runs meanwhile: the socket closes as its task unwinds there.
  void settle() {
    auto closed = std::async(std::launch::async, [this] { mock.call("ws_wait_closed"); });
    run([&]() -> Task<void> {
      boost::asio::steady_timer tick(io);
      while (closed.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        tick.expires_after(std::chrono::milliseconds(10));
        co_await tick.async_wait(boost::asio::use_awaitable);
      }
    });
  }

  std::optional<ReceivedContent> stored(const Thread& thread, std::int64_t ts) {
    auto found = testing::run(ContentStore{account->store}.thread_message(thread, ts));
    EXPECT_TRUE(found) << found.error().text();
    return found ? std::move(*found) : std::nullopt;
  }

  // The texts of the data messages handed on over new connections until `done` holds: the service
  // redelivers what was not acknowledged once it has seen the earlier socket close, on a later
  // connection, as the backend's reconnects find it.
  void receive_texts(std::vector<std::string>& texts, const std::function<bool()>& done) {
    for (int connection = 0; connection < 50 && !done(); ++connection) {
      if (connection > 0) settle();
      receive([&](ReceiveItem& item) {
        if (auto* content = std::get_if<receive_item::Content>(&item)) {
          const auto* data = std::get_if<brenik::proto::DataMessage>(&content->content->body);
          texts.push_back(data ? data->body.value_or("") : std::string());
        }
        return !done() && !std::holds_alternative<receive_item::CaughtUp>(item);
      });
    }
  }

  // Runs `sql` on the store's own connection (as the receive loop's statements run).
  void on_store(std::string sql) {
    auto job = [sql](platform::sqlite::Connection& connection) { return connection.execute(sql); };
    auto done = testing::run(account->store.run(job));
    ASSERT_TRUE(done) << done.error().message;
  }

  std::int64_t rows(const std::string& sql) {
    auto db = testing::raw_connection(account->directory / "quarnet.db");
    return testing::count_rows(db, sql);
  }

  ReceiveState state(brenik::SignalWebSocket socket, std::function<bool(ReceiveStep)> stop_at = {}) {
    auto aci_store = std::make_shared<ClientProtocolStore>(account->aci_store());
    auto pni_store = std::make_shared<ClientProtocolStore>(account->pni_store());
    ReceiveState receiving{
        brenik::MessagePipe(socket),
        attachment_fetch ? *attachment_fetch : attachment_fetch_of(mock.client()),
        brenik::service_cipher_for_account(brenik::ProtocolStores::of(aci_store), configuration, account->aci,
                                           account->device_id),
        brenik::service_cipher_for_pni(brenik::ProtocolStores::of(pni_store), configuration, account->pni,
                                       account->device_id),
        GroupsManager{mock.client(mock.credentials()), account->aci, account->pni, group_server(), {}},
        mock.client(),
        SaveContext{account->store, {}},
        {},
        account->aci,
        account->pni,
        std::nullopt,
        true,
        allowlist,
        std::move(stop_at),
        session_lock,
    };
    receiving.now = [ahead = clock_ahead] { return std::chrono::system_clock::now() + ahead; };
    receiving.steady_now = [this] { return std::chrono::steady_clock::now() + online_ahead; };
    receiving.waiting_per_sender = waiting_per_sender;
    return receiving;
  }

  // How far ahead of the system's clock the receive loops' clock runs.
  std::chrono::system_clock::duration clock_ahead{};
  // How far ahead of the monotonic clock the receive loops' measure of time online runs (moved on
  // during a connection, it counts as time online).
  std::chrono::steady_clock::duration online_ahead{};

  // The sessions lock the receive loops of the test share (none: nothing else uses the sessions).
  std::shared_ptr<platform::runtime::Mutex> session_lock;
  // How the receive loops fetch attachments (none: from the mock's CDN).
  std::optional<AttachmentFetch> attachment_fetch;
  // The allowlist the receive loops apply (none: everything passes).
  std::optional<ReceiveAllowlist> allowlist;
  // How many contents one sender may have waiting (none: no bound, for a test of something else
  // that keeps more of one sender's contents waiting).
  std::optional<std::size_t> waiting_per_sender = waiting_per_sender_bound;
};

// What kind of body a content has, for comparing sequences.
inline std::string kind_of(const ReceivedContent& content) {
  if (const auto* data = std::get_if<proto::DataMessage>(&content.body)) {
    if (data->reaction) return "reaction";
    if (data->delete_) return "delete";
    return "text:" + data->body.value_or("");
  }
  if (std::holds_alternative<proto::EditMessage>(content.body)) return "edit";
  if (std::holds_alternative<proto::TypingMessage>(content.body)) return "typing";
  if (std::holds_alternative<proto::ReceiptMessage>(content.body)) return "receipt";
  if (const auto* sync = std::get_if<proto::SyncMessage>(&content.body)) {
    if (!sync->sticker_pack_operation.empty()) return "sync:sticker-packs";
    if (!sync->content) return "sync";
    if (std::holds_alternative<proto::SyncMessage::Sent>(*sync->content)) return "sync:sent";
    if (std::holds_alternative<proto::SyncMessage::Keys>(*sync->content)) return "sync:keys";
    return "sync:other";
  }
  return "other";
}

// The warnings and errors logged, for a failure's message.
inline std::string problems(const platform::log::LogCapture& logged) {
  std::string out;
  for (const auto& line : logged.lines()) {
    if (line.find(" WARN ") != std::string::npos || line.find("ERROR ") != std::string::npos) out += line + "\n";
  }
  return out;
}

inline bool is_tombstone(const ReceivedContent& content) {
  return std::holds_alternative<proto::NullMessage>(content.body);
}

// The master key of a group the mock made, as the client store keys it.
inline GroupMasterKey master_key_of(const nlohmann::json& group) {
  GroupMasterKey key{};
  auto bytes = *brenik::base64_decode(group["masterKey"].get<std::string>());
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// The rows of thread_messages that `sender` wrote.
inline std::int64_t rows_from(const LinkedAccount& account, const ServiceId& sender) {
  auto db = testing::raw_connection(account.directory / "quarnet.db");
  return testing::count_rows(db,
                             "SELECT count(*) FROM thread_messages WHERE sender_service_id = '" + sender.text() + "'");
}

inline std::string text_of(const ReceivedContent& content) {
  const auto* data = std::get_if<proto::DataMessage>(&content.body);
  return data ? data->body.value_or("") : std::string();
}

class WaitingChecks : public ReceiveLoop {
 protected:
  // Receives on a new connection until the service's queue is delivered (and with it everything
  // kept before): the contents handed on, by kind.
  std::vector<std::string> receive_until_caught_up() {
    std::vector<std::string> kinds;
    receive([&](ReceiveItem& item) {
      if (auto* content = std::get_if<receive_item::Content>(&item)) kinds.push_back(kind_of(*content->content));
      return !std::holds_alternative<receive_item::CaughtUp>(item);
    });
    return kinds;
  }

  std::int64_t pending_rows() { return rows("SELECT COUNT(*) FROM received_envelopes WHERE handled = FALSE"); }

  // The account's message "to the group" in `group` at `sent_at`.
  void save_own_group_message(const nlohmann::json& group, std::int64_t sent_at) {
    save_own_message(Thread::group(master_key_of(group)), ServiceId::aci(account->aci), "to the group", sent_at);
  }

  // The group fetches the mock's group server answered since the last call.
  int group_fetches() { return mock.call("storage_group_fetches").get<int>(); }

  void group_server_answers(std::optional<int> status) {
    mock.call("storage_group_status", {{"status", status ? nlohmann::json(*status) : nlohmann::json(nullptr)}});
  }

  // Has alice send `count` texts "kept 0", "kept 1", ... in `group` (at `t`, `t` + 1, ...) and
  // receives them while the group server fails, so that they wait, kept, with whatever else waits
  // for it; the group server answers again afterwards.
  void keep_waiting(const nlohmann::json& group, int count, std::int64_t t) {
    group_server_answers(500);
    for (int i = 0; i < count; ++i) {
      mock.call(
          "send_text",
          {{"from", "alice"}, {"text", "kept " + std::to_string(i)}, {"group", group["id"]}, {"timestamp", t + i}});
    }
    EXPECT_TRUE(receive_until_caught_up().empty());
    group_server_answers(std::nullopt);
  }

  // Receives on a new connection until it has caught up, calling `send` once the first item has
  // come (when a first page of kept contents has been dealt with, and the next hasn't): the
  // contents handed on, by kind.
  std::vector<std::string> receive_sending_after_first(const std::function<void()>& send) {
    std::vector<std::string> kinds;
    bool sent = false;
    receive([&](ReceiveItem& item) {
      if (auto* content = std::get_if<receive_item::Content>(&item)) kinds.push_back(kind_of(*content->content));
      if (!sent) {
        sent = true;
        send();
        pause_after_take = true;  // what it sent is there when the stream reads on
      }
      return !std::holds_alternative<receive_item::CaughtUp>(item);
    });
    return kinds;
  }
};

// Kept contents that aren't dealt with when their turn comes: the tries the store counts for them,
// and the account's time online.
class ReceiveLoopTries : public WaitingChecks {
 protected:
  // The tries counted for the kept content sent at `ts` (-1: none kept).
  std::int64_t tries_of(std::int64_t ts) {
    return rows("SELECT coalesce(max(tries), -1) FROM received_envelopes WHERE ts = " + std::to_string(ts));
  }
  std::int64_t waits_of(std::int64_t ts) {
    return rows("SELECT coalesce(max(waits), -1) FROM received_envelopes WHERE ts = " + std::to_string(ts));
  }

  // Has `from` send the texts (at `t`, `t` + 1, ...; in the group of that id, if one is given) once a
  // connection has caught up, and ends the connection once they are kept and acknowledged, before
  // they are dealt with (as a crash would).
  void keep_undealt(const std::string& from, const std::vector<std::string>& texts, std::int64_t t,
                    const nlohmann::json& group = nullptr) {
    bool sent = false, stopped = false;
    receive(
        [&](ReceiveItem& item) {
          if (std::holds_alternative<receive_item::CaughtUp>(item) && !sent) {
            sent = true;
            for (std::size_t i = 0; i < texts.size(); ++i) {
              nlohmann::json text{{"from", from}, {"text", texts[i]}, {"timestamp", t + static_cast<std::int64_t>(i)}};
              if (!group.is_null()) text["group"] = group;
              mock.call("send_text", text);
            }
            pause_after_take = true;
          }
          return true;  // until the stream ends at the step
        },
        [&](ReceiveStep step) { return stopped = stopped || (sent && step == ReceiveStep::Acknowledged); });
    EXPECT_TRUE(stopped) << "the texts were never kept";
  }

  // A connection during which `online` of the account's time online passes: once it has caught up,
  // the monotonic clock moves on, and a text from `from` dealt with then writes the time.
  void stay_online(std::chrono::steady_clock::duration online, const std::string& from, std::int64_t ts) {
    bool sent = false, arrived = false;
    receive([&](ReceiveItem& item) {
      if (auto* content = std::get_if<receive_item::Content>(&item)) {
        arrived = arrived || text_of(*content->content) == "still online";
      }
      if (std::holds_alternative<receive_item::CaughtUp>(item) && !sent) {
        sent = true;
        online_ahead += online;
        mock.call("send_text", {{"from", from}, {"text", "still online"}, {"timestamp", ts}});
      }
      return !arrived;
    });
    EXPECT_TRUE(arrived) << "the text that writes the time online never came";
  }
};

}  // namespace quarnet::testing
