// Keystroke to frame bytes through the loop's turn: the terminal event mapped to the app's input,
// the update step, the effect hand-over, and a frame drawn, diffed and encoded into an in-memory
// terminal. 5,000 conversations listed and one conversation open with 200 messages; each
// iteration types a character into the input line and deletes it again (two keystrokes, two
// frames), so every frame has changed cells to write. The long-message variants put a 1 MB message
// from the contact on screen, newest, which must cost a keystroke no more than a short one.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "app/state/conversation_open.hpp"
#include "main/loop/app_calls.hpp"
#include "main/loop/effect_dispatch.hpp"
#include "main/loop/frame_draw.hpp"
#include "main/loop/input_map.hpp"
#include "platform/tui/backend.hpp"

namespace {

using namespace ovla;
namespace rt = platform::runtime;
namespace tui = platform::tui;

core::ServiceId person(std::uint32_t n) {
  core::Uuid uuid{};
  uuid[0] = static_cast<std::uint8_t>(n >> 8);
  uuid[1] = static_cast<std::uint8_t>(n);
  uuid[15] = 1;
  return core::ServiceId::aci(uuid);
}

// About 1 MB of prose in paragraphs, as a peer may send.
std::string long_body() {
  std::string body;
  for (std::uint32_t i = 0; body.size() < 1'000'000; ++i) {
    body += "Sentence " + std::to_string(i) + " of a very long message, with words to wrap. ";
    if (i % 40 == 39) body += "\n\n";
  }
  return body;
}

app::AppState loaded_state(std::uint32_t conversations, bool long_message) {
  app::AppState state;
  state.snapshot_pending = false;
  state.own_id = person(60000);
  for (std::uint32_t i = 0; i < conversations; ++i) {
    app::ConversationRow row;
    row.id = core::ConversationId::direct(person(i));
    row.name = "Person number " + std::to_string(i);
    row.last_activity = 1'700'000'000'000ull - i * 60'000ull;
    row.unread_count = i % 7 == 0 ? 2 : 0;
    state.conversations.push_back(std::move(row));
    // As a real run knows them: the contact's record comes with the conversation.
    state.recipients[person(i)] =
        app::RecipientRecord{"Person number " + std::to_string(i), std::nullopt, std::nullopt};
  }
  const auto peer = core::ConversationId::direct(person(0));
  (void)app::conversation_open(state, peer, app::Now{std::chrono::steady_clock::now(), 1'700'000'100'000ll});
  auto& open = *state.open;
  open.first_page_pending = false;
  for (std::uint32_t i = 0; i < 200; ++i) {
    core::MessageRecord message;
    message.conversation = peer;
    message.sender = i % 3 == 0 ? state.own_id : person(0);
    message.sent_at = 1'699'999'000'000ull + i * 30'000ull;
    message.body = "Message " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog, again and again.";
    open.messages.push_back(std::move(message));
  }
  if (long_message) open.messages.back().body = long_body();
  state.focus = app::Pane::Input;
  return state;
}

void keystroke_to_frame(benchmark::State& bench, std::uint16_t columns, std::uint16_t rows,
                        std::uint32_t conversations = 5000, bool long_message = false) {
  boost::asio::io_context io;
  auto [commands_tx, commands_rx] = rt::unbounded_channel<app::Effect>(io.get_executor());
  auto [effects_tx, effects_rx] = rt::unbounded_channel<app::Effect>(io.get_executor());
  auto [config_tx, config_rx] = rt::unbounded_channel<loop::SettingSave>(io.get_executor());
  auto [events_tx, events_rx] = rt::unbounded_channel<app::AppEvent>(io.get_executor());
  auto [paste_tx, paste_rx] = rt::unbounded_channel<loop::PasteRequest>(io.get_executor());
  loop::EffectRunner runner{io.get_executor(), commands_tx, effects_tx,   config_tx,
                            events_tx,         paste_tx,    std::nullopt, {}};

  auto memory = std::make_unique<tui::MemoryBackend>(tui::Size{columns, rows});
  auto* screen = memory.get();
  loop::TerminalSession session;
  session.terminal.emplace(std::move(*tui::Terminal::create(std::move(memory))));
  loop::ThemeCache themes;
  app::AppState state = loaded_state(conversations, long_message);
  const auto now_system = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'100'000ll));
  auto now = [&] { return app::Now{std::chrono::steady_clock::now(), 1'700'000'100'000ll}; };

  auto turn = [&](const tui::Event& key) {
    app::AppEvent event = app::event::Terminal{loop::terminal_input_from_tui(key)};
    loop::effect_dispatch(runner, app::app_update(state, event, now()), state);
    auto report = loop::frame_draw(session, state, themes, nullptr, std::nullopt, now_system);
    if (!report) bench.SkipWithError("drawing failed");
    loop::effect_dispatch(
        runner, app::app_update(state, app::event::Drawn{std::move(report->layout), report->screen_cleared}, now()),
        state);
    // What the workers would take off the queues.
    while (effects_rx.try_recv()) {}
    while (commands_rx.try_recv()) {}
  };
  const tui::Event type = tui::Key::of(U'x');
  const tui::Event erase = tui::Key::named(tui::KeyCode::Backspace);
  turn(type);  // the first frame paints everything
  turn(erase);
  screen->output.clear();  // counted apart from the keystrokes' frames
  std::size_t bytes = 0;
  for (auto _ : bench) {
    turn(type);
    turn(erase);
    bytes += screen->output.size();
    screen->output.clear();
  }
  bench.counters["bytes_per_frame"] = benchmark::Counter(static_cast<double>(bytes) / (2.0 * bench.iterations()));
  bench.counters["keystrokes"] = benchmark::Counter(2.0 * bench.iterations(), benchmark::Counter::kIsRate);
}

void BM_KeystrokeToFrame_80x24(benchmark::State& bench) { keystroke_to_frame(bench, 80, 24); }
void BM_KeystrokeToFrame_250x70(benchmark::State& bench) { keystroke_to_frame(bench, 250, 70); }

// The same with 50 conversations: what the loop's turn costs when name look-ups are cheap.
void BM_KeystrokeToFrame_250x70_50Conversations(benchmark::State& bench) { keystroke_to_frame(bench, 250, 70, 50); }

// A 1 MB message on screen, with the short ones above it.
void BM_KeystrokeToFrame_80x24_LongMessage(benchmark::State& bench) { keystroke_to_frame(bench, 80, 24, 5000, true); }
void BM_KeystrokeToFrame_250x70_LongMessage(benchmark::State& bench) { keystroke_to_frame(bench, 250, 70, 5000, true); }

BENCHMARK(BM_KeystrokeToFrame_80x24)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeystrokeToFrame_80x24_LongMessage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeystrokeToFrame_250x70_LongMessage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeystrokeToFrame_250x70_50Conversations)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeystrokeToFrame_250x70)->Unit(benchmark::kMicrosecond);

}  // namespace
