#pragma once
// Shared pieces of the loop's tests: ids, a backend whose sends wait for the test, and a loop
// harness over an in-memory terminal, a fed input stream, the manual clock and the in-memory
// history store.

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "core/memstore/mem_dispatch.hpp"
#include "core/store/task.hpp"
#include "core/testing/fake_backend.hpp"
#include "main/loop/event_loop.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/tui/backend.hpp"

namespace ovla::loop::testing {

namespace rt = platform::runtime;
namespace tui = platform::tui;

inline core::ServiceId person(std::uint8_t n) {
  core::Uuid uuid{};
  uuid[0] = n;
  uuid[15] = n;
  return core::ServiceId::aci(uuid);
}

inline core::BackendEvent message_event(std::uint8_t peer, std::uint64_t sent_at, std::string body) {
  core::MessageRecord message;
  message.conversation = core::ConversationId::direct(person(peer));
  message.sender = person(peer);
  message.sent_at = sent_at;
  message.body = std::move(body);
  return core::BackendEvent{core::BackendEvent::Message{std::move(message)}};
}

// Runs every handler that is ready, until nothing is.
inline void settle(boost::asio::io_context& io) {
  for (int rounds = 0; rounds < 10000; ++rounds) {
    if (io.stopped()) io.restart();
    if (io.poll() == 0) return;
  }
}

// Runs the loop until `done` holds, waiting for work that comes back from other threads (the
// blocking pool) for at most a few seconds.
template <class Done>
bool settle_until(boost::asio::io_context& io, Done done) {
  for (int rounds = 0; rounds < 500; ++rounds) {
    settle(io);
    if (done()) return true;
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return done();
}

inline std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The loop with everything it reaches replaced by something a test can see and drive.
struct LoopHarness {
  boost::asio::io_context io;
  rt::ManualClock clock;
  std::shared_ptr<InputFeed> feed = std::make_shared<InputFeed>();
  tui::MemoryBackend* screen = nullptr;
  bool restored = false;
  std::shared_ptr<core::testing::FakeBackend> backend = std::make_shared<core::testing::FakeBackend>();
  std::optional<rt::Sender<core::BackendEvent>> backend_events;
  std::optional<core::Store> store;
  rt::JoinHandle<void> store_task;
  rt::JoinHandle<std::expected<void, rt::ErrorChain>> loop;
  tui::Size size{80, 24};
  ConfigRecord config;
  TerminalFacts terminal;
  std::optional<app::AppEvent> startup_load;

  LoopEnv env() {
    LoopEnv e;
    e.clock = &clock;
    e.environment = [](const char*) { return std::optional<std::string>(); };
    e.terminal_setup = [this](bool mouse) -> std::expected<TerminalSession, tui::Error> {
      auto memory = std::make_unique<tui::MemoryBackend>(size);
      screen = memory.get();
      auto terminal = tui::Terminal::create(std::move(memory));
      if (!terminal) return std::unexpected(terminal.error());
      TerminalSession session;
      session.terminal.emplace(std::move(*terminal));
      session.restore = [this] { restored = true; };
      if (auto m = terminal_mouse_set(session, mouse); !m) return std::unexpected(m.error());
      return session;
    };
    // Each opening reads into a feed of its own, as the terminal's reader does.
    e.input_open = [this]() -> std::expected<std::unique_ptr<InputStream>, tui::Error> {
      feed = std::make_shared<InputFeed>();
      return std::make_unique<InputStream>(feed);
    };
    return e;
  }

  void start(LoopEnv e) {
    auto spawned = core::store_spawn(io.get_executor(), core::mem_store_backend());
    store.emplace(spawned.store);
    store_task = std::move(spawned.task);
    auto [tx, rx] = rt::bounded_channel<core::BackendEvent>(io.get_executor(), core::backend_event_capacity);
    backend_events.emplace(std::move(tx));
    config.live = false;
    LoopParams params{backend,           std::move(rx),       std::move(spawned.store),
                      StartupSnapshot{}, std::move(terminal), std::move(config)};
    params.startup_load = std::move(startup_load);
    loop = rt::spawn(io.get_executor(), event_loop(std::move(params), std::move(e)));
    settle(io);
  }
  void start() { start(env()); }

  void key(tui::Key key) {
    feed->push(tui::Event(key));
    settle(io);
  }
  std::size_t frames() const { return count_of(screen->output, "\x1b[?2026h"); }
};

}  // namespace ovla::loop::testing
