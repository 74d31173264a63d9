// The update step on a large state: one key press with 5,000 conversations and 200 loaded
// messages (it runs on every keystroke), and a burst of 1,000 incoming messages spread over
// 5,000 conversations.

#include <benchmark/benchmark.h>

#include <chrono>

#include "app/state/conversation_open.hpp"
#include "app/update/update.hpp"

namespace ovla::app {
namespace {

using namespace std::chrono_literals;

// Spreads n over the first four bytes, high byte first, so different numbers give different ids:
// person(258) has u[2] = 1 and u[3] = 2. The fixed last byte keeps even person(0) from being all
// zeros.
ServiceId person(std::uint32_t n) {
  core::Uuid u{};
  u[0] = static_cast<std::uint8_t>(n >> 24);
  u[1] = static_cast<std::uint8_t>(n >> 16);
  u[2] = static_cast<std::uint8_t>(n >> 8);
  u[3] = static_cast<std::uint8_t>(n);
  u[15] = 1;
  return ServiceId::aci(u);
}

constexpr std::uint32_t conversation_count = 5000;

struct Fixture {
  AppState state;
  Now now{Instant{} + 1000s, 1'700'000'000'000};

  Fixture() {
    // The largest number stays clear of the contacts, which take 1 to 5,000.
    state.own_id = person(0xFFFFFFFF);
    std::vector<ConversationRow> rows;
    rows.reserve(conversation_count);
    for (std::uint32_t i = 0; i < conversation_count; ++i) {
      const ServiceId p = person(i + 1);
      state.recipients[p] = {"Person " + std::to_string(i), std::nullopt, std::nullopt};
      ConversationRow row;
      row.id = ConversationId::direct(p);
      row.name = "Person " + std::to_string(i);
      // Activity rises by one second per row, up to 1'600'004'999'000 for the last, so no two
      // conversations tie.
      row.last_activity = 1'600'000'000'000 + std::uint64_t{i} * 1000;
      rows.push_back(std::move(row));
    }
    (void)app_update(state, event::StoreLoaded{std::move(rows), {}, std::nullopt}, now);
  }

  void open_first_with_messages(std::size_t count) {
    // Held by value, since the updates below change the state this id is read from.
    const ConversationId id = state.conversations.front().id;
    (void)conversation_open(state, id, now);
    std::vector<core::MessageRecord> page;
    // Dereferenced without a check: the fixture creates direct conversations only, so there is a
    // peer.
    const ServiceId peer = *id.direct_peer();
    for (std::size_t i = 0; i < count; ++i) {
      core::MessageRecord m;
      m.conversation = id;
      // Every third message is our own, starting with the first: 67 of 200, the other 133 from the
      // peer.
      m.sender = i % 3 == 0 ? state.own_id : peer;
      if (m.sender == state.own_id) m.status = core::MessageStatus::Read;
      m.sent_at = 1'650'000'000'000 + i * 1000;
      m.body = "A message of ordinary length, about as long as most of them are " + std::to_string(i);
      page.push_back(std::move(m));
    }
    (void)app_update(state, event::MessagesLoaded{id, std::move(page)}, now);
    // Set last, after opening and loading, so that the caller starts with the keys going to the
    // input whatever those steps did to the focus.
    state.focus = Pane::Input;
  }
};

void BM_KeyPressTyping(benchmark::State& bench) {
  Fixture f;
  f.open_first_with_messages(200);
  const AppEvent type_a = event::Terminal{KeyEvent{Key::character(U'a')}};
  const AppEvent erase = event::Terminal{KeyEvent{Key::named(KeyKind::Backspace)}};
  // Typing and erasing take turns, so the draft doesn't grow with the number of iterations and
  // late ones cost the same as early ones.
  bool typed = false;
  for (auto _ : bench) {
    f.now.steady += 10ms;
    Effects effects = app_update(f.state, typed ? erase : type_a, f.now);
    typed = !typed;
    benchmark::DoNotOptimize(effects);
  }
}
BENCHMARK(BM_KeyPressTyping);

void BM_KeyPressSelection(benchmark::State& bench) {
  Fixture f;
  f.open_first_with_messages(200);
  f.state.focus = Pane::Messages;
  const AppEvent up = event::Terminal{KeyEvent{Key::named(KeyKind::Up)}};
  const AppEvent down = event::Terminal{KeyEvent{Key::named(KeyKind::Down)}};
  (void)app_update(f.state, up, f.now);
  // One Up has already been handled before timing; from there Up and Down alternate, so the
  // selection doesn't wander through the list as iterations add up.
  bool older = true;
  for (auto _ : bench) {
    Effects effects = app_update(f.state, older ? up : down, f.now);
    older = !older;
    benchmark::DoNotOptimize(effects);
  }
}
BENCHMARK(BM_KeyPressSelection);

void BM_IncomingBurst(benchmark::State& bench) {
  Fixture base;
  base.open_first_with_messages(200);
  std::vector<AppEvent> burst;
  burst.reserve(1000);
  for (std::uint32_t i = 0; i < 1000; ++i) {
    // The multiplication wraps at 32 bits and scatters neighbouring numbers: i = 0, 1, 2 give 1,
    // 762, 4227. The + 1 matches the fixture's person(i + 1), so every sender already has a
    // conversation.
    const std::uint32_t who = (i * 2654435761u) % conversation_count + 1;
    core::MessageRecord m;
    m.conversation = ConversationId::direct(person(who));
    m.sender = person(who);
    // Later than any activity or loaded message in the fixture, so each arrival is news to its
    // conversation.
    m.sent_at = 1'700'000'000'000 + i;
    m.body = "Incoming message number " + std::to_string(i);
    burst.push_back(event::Backend{core::BackendEvent{core::BackendEvent::Message{std::move(m)}}});
  }
  for (auto _ : bench) {
    bench.PauseTiming();
    // A fresh copy per iteration, made with the clock paused: otherwise each burst would land on
    // the messages of the one before.
    AppState state = base.state;
    Now now = base.now;
    bench.ResumeTiming();
    for (const AppEvent& event : burst) {
      now.steady += 1ms;
      Effects effects = app_update(state, event, now);
      benchmark::DoNotOptimize(effects);
    }
  }
  bench.SetItemsProcessed(bench.iterations() * 1000);
}
BENCHMARK(BM_IncomingBurst)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ovla::app
