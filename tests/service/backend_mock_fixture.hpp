#pragma once
// The fixture of the Signal backend's tests against the mock service: a device linked to the mock's
// account with the backend started over it, the events it reports matched as they come, and its
// operations run to their end.

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "backend/signal/outbox.hpp"
#include "backend/signal/signal_backend.hpp"
#include "client-store/tests/test_support.hpp"
#include "core/store/open.hpp"
#include "platform/base/base64.hpp"
#include "platform/base/uuid.hpp"
#include "platform/log/capture.hpp"
#include "platform/runtime/spawn.hpp"
#include "tests/service/linked_account.hpp"
#include "tests/service/mock_service.hpp"

namespace ovla::backend::mock_testing {

namespace rt = platform::runtime;
using brenik::testing::LinkedAccount;
using brenik::testing::MockService;
using core::BackendEvent;
using core::ConnectionState;
using core::ConversationId;

inline core::ServiceId aci_of(const nlohmann::json& text) {
  auto uuid = platform::base::uuid_parse_hyphenated(text.get<std::string>());
  EXPECT_TRUE(uuid) << text;
  return core::ServiceId::aci(uuid ? *uuid : core::Uuid{});
}

inline std::vector<std::uint8_t> bytes_of(const nlohmann::json& base64) {
  auto decoded = platform::base::base64_decode(base64.get<std::string>());
  EXPECT_TRUE(decoded);
  return decoded ? *decoded : std::vector<std::uint8_t>{};
}

template <class Kind>
const Kind* as(const BackendEvent& event) {
  return std::get_if<Kind>(&event.kind);
}

class BackendMock : public ::testing::Test {
 protected:
  // First, so that it outlives the stores and sockets whose leftover work posts back to it.
  boost::asio::io_context io;
  platform::log::LogCapture logged;
  MockService mock;
  std::unique_ptr<LinkedAccount> account;
  std::optional<SignalRun> started;
  std::deque<BackendEvent> events;  // received and not yet matched
  core::ServiceId own;

  void SetUp() override {
    ASSERT_TRUE(mock.ok());
    auto linked = brenik::testing::link_account(mock);
    ASSERT_TRUE(linked) << linked.error();
    account = std::move(*linked);
    own = core::ServiceId::aci(account->aci);
    begin();
  }

  // Where the backend reaches the service.
  virtual brenik::ServiceConfiguration service_configuration() { return mock.configuration(); }

  // Starts the backend over the account's client store and waits until it reports `first`.
  void begin(ConnectionState first = ConnectionState::Connected) {
    auto registration = quarnet::testing::run(account->store.load_registration());
    ASSERT_TRUE(registration && *registration);
    quarnet::ClientManager manager(account->store, **registration, service_configuration());
    events.clear();
    started.emplace(signal_backend_start(std::move(manager), io.get_executor()));
    expect([first](const BackendEvent& e) {
      auto* c = as<BackendEvent::Connection>(e);
      return c && c->state == first;
    });
  }

  void TearDown() override {
    if (started) stop();
    io.restart();
    io.poll();
  }

  // Ends the backend as the program does at its end.
  void stop() {
    run([&]() -> rt::Task<void> {
      auto stopping = signal_backend_stop(*started);
      co_await std::move(stopping);
    });
    started.reset();
  }

  core::Backend& backend() { return *started->backend; }

  // Runs the loop until no round of the outbox is under way: what the backend kept (an edit, a
  // deletion, a reaction) goes out beside the caller, while the loop runs.
  void outbox_settle() {
    run([&]() -> rt::Task<void> {
      auto settling = outbox_flush_settled(started->shared);
      co_await std::move(settling);
    });
  }

  // Ends the backend as the program does at its end and starts it again over the same client store,
  // waiting until it reports `first`.
  void restart(ConnectionState first = ConnectionState::Connected) {
    stop();
    std::optional<quarnet::StoreResult<quarnet::ClientStore>> reopened;
    run([&]() -> rt::Task<void> {
      auto opening = quarnet::ClientStore::open(account->directory / "quarnet.db");
      reopened.emplace(co_await std::move(opening));
    });
    ASSERT_TRUE(reopened && *reopened);
    account->store = std::move(**reopened);
    begin(first);
  }

  // Runs `body` on the loop; a body still running after 30 seconds is stopped and fails the test.
  template <class F>
  void run(F body) {
    EXPECT_TRUE(brenik::testing::run_until_done_within(io, std::move(body), std::chrono::seconds(30)))
        << "the test's work did not finish";
  }

  // The first event (already received or still to come) that `match` accepts; the events before
  // it stay for later matches. Fails the test when none comes within 30 seconds.
  BackendEvent expect(std::function<bool(const BackendEvent&)> match) {
    for (auto it = events.begin(); it != events.end(); ++it) {
      if (match(*it)) {
        BackendEvent found = std::move(*it);
        events.erase(it);
        return found;
      }
    }
    std::optional<BackendEvent> found;
    run([&]() -> rt::Task<void> {
      for (;;) {
        auto receiving = started->events.recv();
        auto event = co_await std::move(receiving);
        if (!event) co_return;
        if (match(*event)) {
          found = std::move(*event);
          co_return;
        }
        events.push_back(std::move(*event));
      }
    });
    if (!found) {
      std::string kinds;
      for (const auto& e : events) kinds += std::to_string(e.kind.index()) + " ";
      ADD_FAILURE() << "the expected event did not come; other events came, of the kinds " << kinds
                    << "; the mock's failed sends: " << mock.call("send_failures").dump();
      for (const auto& line : logged.lines()) {
        if (line.find("WARN") != std::string::npos || line.find("ERROR") != std::string::npos) ADD_FAILURE() << line;
      }
    }
    if (!found) return BackendEvent{BackendEvent::Error{core::BackendFailure{core::BackendFailure::NotFound{}}}};
    return std::move(*found);
  }

  // The history store (ovla.db) at `path`, opened as the program opens it; none (the test failed)
  // when it doesn't open.
  std::optional<core::Store> history_open(const std::filesystem::path& path) {
    std::optional<core::Store> opened_store;
    run([&]() -> rt::Task<void> {
      auto opening = core::store_open(path, core::StoreProfile::Signal);
      auto opened = co_await std::move(opening);
      EXPECT_TRUE(opened) << (opened ? "" : opened.error().text());
      if (opened) opened_store.emplace(std::move(*opened));
    });
    return opened_store;
  }

  template <class T>
  core::BackendResult<T> call(std::function<core::BackendTask<T>()> operation) {
    std::optional<core::BackendResult<T>> result;
    run([&]() -> rt::Task<void> {
      auto doing = operation();
      result.emplace(co_await std::move(doing));
    });
    if (!result) return std::unexpected(core::BackendFailure{core::BackendFailure::Protocol{"did not finish"}});
    return std::move(*result);
  }

  static std::function<bool(const BackendEvent&)> message_with_body(std::string body) {
    return [body](const BackendEvent& e) {
      auto* m = as<BackendEvent::Message>(e);
      return m && m->message.body == body;
    };
  }
};

}  // namespace ovla::backend::mock_testing
