// What a frame of the interface costs at 250×70 with 5,000 conversations and 200 loaded messages:
// drawing the whole root view, and the frame after one keystroke in the input (draw, diff against
// the previous frame, escape sequences), with the bytes that keystroke writes.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/state/app_state.hpp"
#include "app/theme/theme.hpp"
#include "app/views/root_view.hpp"
#include "platform/tui/writer.hpp"

namespace {

using namespace ovla;
using namespace ovla::app;
namespace tui = platform::tui;

constexpr std::uint16_t width = 250;
constexpr std::uint16_t height = 70;
// The same instant as now_ms, in seconds, so the two must change together. Being fixed, it keeps
// the drawn times the same from run to run.
constexpr std::int64_t now_secs = 1715688000;  // Tuesday 14 May 2024, 12:00 UTC
constexpr std::uint64_t now_ms = 1715688000000ULL;

// Writes n big-endian into the last four bytes, so different numbers give different ids: 5000 is
// 0x1388 and ends in 0x13, 0x88. The fixed first byte keeps even person(0), the own account, from
// being an all-zero UUID.
ServiceId person(std::uint32_t n) {
  core::Uuid uuid{};
  uuid[0] = 0x20;
  uuid[12] = static_cast<std::uint8_t>(n >> 24);
  uuid[13] = static_cast<std::uint8_t>(n >> 16);
  uuid[14] = static_cast<std::uint8_t>(n >> 8);
  uuid[15] = static_cast<std::uint8_t>(n);
  return ServiceId::aci(uuid);
}

// Builds the state from counters and fixed times alone, without a clock or random numbers, so that
// each benchmark draws the same content. The remainders below spread the row and message variants
// unevenly, which lets them overlap.
AppState busy_state() {
  AppState state;
  state.own_id = person(0);
  state.snapshot_pending = false;
  state.signal_backend = true;
  state.connection = core::ConnectionState::Connected;
  state.show_info = true;
  const char* names[] = {"Alice Marin", "Bogdan Ionescu", "Carla Dumitru", "Dan Popa", "Elena Stan", "Florin Radu"};
  for (std::uint32_t i = 1; i <= 5000; ++i) {
    ConversationRow row;
    // Every fifth row is a group, which makes 1,000 groups and 4,000 direct conversations. Only
    // the direct ones add a recipient, so a member whose number is a multiple of five has no
    // contact name.
    if (i % 5 == 0) {
      core::GroupId id{};
      // Two bytes are enough to keep the group ids distinct up to 65,535 rows.
      id[0] = static_cast<std::uint8_t>(i >> 8);
      id[1] = static_cast<std::uint8_t>(i);
      row.id = ConversationId::group(id);
      row.name = "Group " + std::to_string(i);
      state.groups[id] = GroupInfo{*row.name, {state.own_id, person(i), person(i + 1), person(i + 2)}};
    } else {
      row.id = ConversationId::direct(person(i));
      state.recipients[person(i)].contact_name = std::string(names[i % 6]) + " " + std::to_string(i);
    }
    // Each row is a minute older than the one before, so the list is built newest first; row 5000
    // lies 83 hours and 20 minutes back.
    row.last_activity = now_ms - i * 60000ULL;
    // Row 7 gets 7 unread messages and row 35 gets 5, while row 210 gets none, as 210 is also a
    // multiple of 30.
    row.unread_count = i % 7 == 0 ? i % 30 : 0;
    if (i <= 4) row.state.pinned = i;
    if (i % 97 == 0) row.state.archived = true;
    // One hour after the frame's time, so these rows are still muted when drawn.
    if (i % 13 == 0) row.state.muted_until = static_cast<std::int64_t>(now_ms + 3600000);
    state.conversations.push_back(std::move(row));
  }
  // The open conversation: a group of four with 200 messages.
  const ConversationId open_id = state.conversations[4].id;
  // Index 4 is the row made for i = 5, the first group; its members are the own account and
  // persons 5, 6 and 7.
  OpenConversation open;
  open.id = open_id;
  open.first_page_pending = false;
  const char* bodies[] = {"Are we still on for tomorrow? 🏔️",
                          "Route: https://maps.example.com/route/42 (the long one)",
                          "日本語のテキストも少し、それから English again", "ok 👍",
                          "A longer message that wraps over a few lines in the bubble because it keeps going and "
                          "going with more words than fit on one line of the area"};
  for (std::uint32_t i = 0; i < 200; ++i) {
    const bool mine = i % 3 == 0;
    core::MessageRecord m;
    m.conversation = open_id;
    // For the others' messages i % 3 is 1 or 2, so the senders are persons 6 and 7, both members
    // of the group and both with a contact name.
    m.sender = mine ? state.own_id : person(5 + i % 3);
    // Messages are four minutes apart, oldest first: i = 0 lies 800 minutes back, at 22:40 UTC the
    // day before, and i = 199 four minutes back. The first 20 therefore fall before midnight UTC.
    m.sent_at = now_ms - (200 - i) * 240000ULL;
    m.body = bodies[i % 5];
    // Own messages have i = 0, 3, 6, 9, 12 and so on, which gives the values 0, 3, 1, 4, 2 in
    // turn; the cast relies on the enum having all five.
    if (mine) m.status = static_cast<core::MessageStatus>(i % 5);
    if (i % 11 == 0) m.reactions.push_back({"❤️", person(6)});
    // The quoted time is one second before the message itself. With messages four minutes apart,
    // it matches none of the loaded ones.
    if (i % 17 == 0) m.quote = core::QuoteRecord{m.sent_at - 1000, person(6), "earlier words"};
    // Nine messages carry a file. The first, i = 0, meets every condition and so has a reaction
    // and a quote as well.
    if (i % 23 == 0) {
      core::AttachmentRecord a;
      a.backend_id = "att-" + std::to_string(i);
      a.content_type = "application/pdf";
      a.file_name = "report-" + std::to_string(i) + ".pdf";
      a.size = 123456;
      m.attachments.push_back(a);
    }
    open.messages.push_back(std::move(m));
  }
  state.open = std::move(open);
  state.settings.bubble_style = BubbleStyle::Rounded;
  return state;
}

// Resets the buffer first, since callers reuse it and it still holds an earlier frame. The hit
// areas start empty on each call and are dropped afterwards, so their cost is part of each drawn
// frame.
void draw(tui::Buffer& buffer, const AppState& state, const theme::Theme& theme) {
  buffer.reset();
  tui::Frame frame(buffer);
  views::HitAreas hits;
  views::ViewContext context{theme};
  context.frame_secs = now_secs;
  views::root_view(hits, frame, state, context);
}

void BM_RootViewFullFrame(benchmark::State& bench) {
  const AppState state = busy_state();
  const theme::Theme theme = theme::theme_default_dark();
  tui::Buffer buffer = tui::Buffer::empty({0, 0, width, height});
  for (auto _ : bench) {
    draw(buffer, state, theme);
    benchmark::DoNotOptimize(buffer.content().data());
  }
}
BENCHMARK(BM_RootViewFullFrame)->Unit(benchmark::kMicrosecond);

// The whole-buffer passes alone, over a drawn frame.
void BM_FramePasses(benchmark::State& bench) {
  const AppState state = busy_state();
  const theme::Theme theme = theme::theme_default_dark();
  tui::Buffer drawn = tui::Buffer::empty({0, 0, width, height});
  draw(drawn, state, theme);
  // Clears any forced width left by the drawing, so that the passes start from cells without one.
  for (auto& cell : drawn.content()) cell.forced_width = 0;
  tui::Buffer buffer = drawn;
  for (auto _ : bench) {
    // The passes change the buffer in place, so each iteration needs a new copy of the drawn
    // frame; pausing keeps that copy out of the measured time.
    bench.PauseTiming();
    buffer = drawn;
    bench.ResumeTiming();
    views::frame_passes(buffer, 0);
    benchmark::DoNotOptimize(buffer.content().data());
  }
}
BENCHMARK(BM_FramePasses)->Unit(benchmark::kMicrosecond);

// The frame with one pane at a time: the list alone (no conversation open), and the messages
// pane alone (list and info panel hidden).
void BM_ListOnlyFrame(benchmark::State& bench) {
  AppState state = busy_state();
  // With no open conversation the frame has no messages to draw.
  state.open.reset();
  state.show_info = false;
  const theme::Theme theme = theme::theme_default_dark();
  tui::Buffer buffer = tui::Buffer::empty({0, 0, width, height});
  for (auto _ : bench) draw(buffer, state, theme);
}
BENCHMARK(BM_ListOnlyFrame)->Unit(benchmark::kMicrosecond);

void BM_MessagesOnlyFrame(benchmark::State& bench) {
  AppState state = busy_state();
  state.show_list = false;
  state.show_info = false;
  const theme::Theme theme = theme::theme_default_dark();
  tui::Buffer buffer = tui::Buffer::empty({0, 0, width, height});
  for (auto _ : bench) draw(buffer, state, theme);
}
BENCHMARK(BM_MessagesOnlyFrame)->Unit(benchmark::kMicrosecond);

// One keystroke: the input gains a character (or loses it again), the frame is drawn, compared
// with the one before and written as escape sequences.
void BM_KeystrokeFrame(benchmark::State& bench) {
  AppState state = busy_state();
  const theme::Theme theme = theme::theme_default_dark();
  tui::Buffer previous = tui::Buffer::empty({0, 0, width, height});
  tui::Buffer current = tui::Buffer::empty({0, 0, width, height});
  state.open->input.text = "hello ther";
  state.open->input.cursor = state.open->input.text.size();
  // Gives the first iteration a real frame to compare with; against the blank buffer, its diff
  // would be a full redraw.
  draw(previous, state, theme);
  tui::AnsiWriter writer;
  std::string out;
  std::uint64_t bytes = 0;
  std::uint64_t frames = 0;
  bool typed = false;
  for (auto _ : bench) {
    // Alternates between "hello ther" and "hello there", so the input never grows however many
    // iterations run. The cursor follows the end of the text, at byte 10 or 11.
    if (typed) {
      state.open->input.text.pop_back();
    } else {
      state.open->input.text.push_back('e');
    }
    typed = !typed;
    state.open->input.cursor = state.open->input.text.size();
    draw(current, state, theme);
    out.clear();
    writer.draw(current.diff(previous), current.area(), out);
    bytes += out.size();
    ++frames;
    // The frame just drawn becomes the one to compare with. The older buffer is drawn over next,
    // so no frame is copied or allocated here.
    std::swap(previous, current);
    benchmark::DoNotOptimize(out.data());
  }
  // An average over typing and deleting, which may write different numbers of bytes.
  bench.counters["bytes_per_keystroke"] = static_cast<double>(bytes) / static_cast<double>(frames);
}
BENCHMARK(BM_KeystrokeFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
