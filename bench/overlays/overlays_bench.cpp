// Per-frame drawing costs of the command palette box (a long list filtered by a query) and of the
// welcome screen with its animated scene, as the frame step pays them.

#include <benchmark/benchmark.h>

#include <string>

#include "app/palette/lookup.hpp"
#include "app/theme/theme.hpp"
#include "app/views/overlay_frame.hpp"
#include "app/views/palette_box.hpp"
#include "app/views/welcome.hpp"
#include "app/views/welcome_scene.hpp"
#include "platform/tui/frame.hpp"

namespace {

using namespace ovla::app;
using namespace ovla::app::views;

// Builds a palette as it stands after a query was typed, so that callers can time the drawing
// alone. The entries and the query must be in place before the filter runs, and the selection
// depends on the filter's matches.
AppState palette_state(std::size_t entries, std::string_view query) {
  AppState state;
  state.snapshot_pending = false;
  PaletteState palette;
  palette.sections = {PaletteSection::of(PaletteSection::Kind::Chats)};
  for (std::size_t i = 0; i < entries; ++i) {
    PaletteEntry entry;
    entry.title = "Conversation " + std::to_string(i) + " with Alice Example-Person";
    entry.detail = std::to_string(i % 17) + " unread";
    GroupId id{};
    // The low 16 bits of the index go into the id, low byte first, which keeps ids distinct for up
    // to 65,536 entries. Entry 9,999 is 0x270F and gives the bytes 0x0F, 0x27.
    id[0] = static_cast<std::uint8_t>(i);
    id[1] = static_cast<std::uint8_t>(i >> 8);
    entry.payload = {PalettePayload::GoToConversation{ConversationId::group(id)}};
    palette.entries.push_back(std::move(entry));
  }
  input_insert_text(palette.query, query);
  fuzzy_filter(palette);
  // Selection and scroll both sit halfway down the matches, so the box is not asked to draw from
  // the top of the list. Five matches give 2 for both, and no matches give 0.
  palette.selected = palette.matches.size() / 2;
  palette.scroll = palette.selected;
  state.palette = std::move(palette);
  return state;
}

// The state is const and filtered before the loop, so filtering is not part of the time. The
// buffer is reused between iterations, while the frame and the hit areas start afresh as they
// would for each drawn frame.
void BM_PaletteBox(benchmark::State& bench, std::string_view query, std::uint16_t width, std::uint16_t height) {
  const AppState state = palette_state(10000, query);
  const theme::Theme theme = theme::theme_default_dark();
  const ViewContext context{theme};
  auto buffer = platform::tui::Buffer::empty({0, 0, width, height});
  for (auto _ : bench) {
    platform::tui::Frame frame(buffer);
    HitAreas hits;
    palette_box(frame, state, context, hits);
    benchmark::DoNotOptimize(hits);
  }
  // Reported because the cases differ in query as well as in size, so a time means little without
  // the number of matches behind it.
  bench.counters["matches"] = static_cast<double>(state.palette->matches.size());
}
BENCHMARK_CAPTURE(BM_PaletteBox, query_80x24, "alice 12", 80, 24);
BENCHMARK_CAPTURE(BM_PaletteBox, query_250x70, "alice 12", 250, 70);
BENCHMARK_CAPTURE(BM_PaletteBox, no_query_250x70, "", 250, 70);

// Filtering and drawing together: what a keystroke in the palette costs the frame.
void BM_PaletteFilterAndDraw(benchmark::State& bench) {
  AppState state = palette_state(10000, "");
  const theme::Theme theme = theme::theme_default_dark();
  const ViewContext context{theme};
  auto buffer = platform::tui::Buffer::empty({0, 0, 80, 24});
  for (auto _ : bench) {
    // Without this reset each iteration would append to the last one's text, giving "alice 12alice
    // 12" on the second pass, and the filter would be timed on an ever longer query.
    state.palette->query = {};
    input_insert_text(state.palette->query, "alice 12");
    fuzzy_filter(*state.palette);
    platform::tui::Frame frame(buffer);
    HitAreas hits;
    palette_box(frame, state, context, hits);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_PaletteFilterAndDraw);

void BM_WelcomeScene(benchmark::State& bench) {
  const LogoColouring colouring{false, false, {16, 18, 22}};
  double t = 0;
  for (auto _ : bench) {
    benchmark::DoNotOptimize(welcome_scene(colouring, t));
    // Each iteration advances the scene by a sixtieth, whatever the real time taken, so successive
    // calls compute different moments and a run is repeatable. After 60 iterations t is about 1.
    t += 1.0 / 60;
  }
}
BENCHMARK(BM_WelcomeScene);

// The colour depth is set in the state while the theme stays the same, so the truecolor and
// indexed cases at 100x30 differ only in that setting.
void BM_WelcomeScreen(benchmark::State& bench, std::uint16_t width, std::uint16_t height, bool palette_256) {
  AppState state;
  state.snapshot_pending = false;
  state.colour_depth = palette_256 ? theme::ColourDepth::Indexed256 : theme::ColourDepth::Truecolor;
  const theme::Theme theme = theme::theme_default_dark();
  ViewContext context{theme};
  auto buffer = platform::tui::Buffer::empty({0, 0, width, height});
  double t = 0;
  for (auto _ : bench) {
    // The context is not const here because its phase moves on before every drawing.
    context.animation_phase = t;
    HitAreas hits;
    welcome_screen(buffer, buffer.area(), state, context, Pane::Messages, hits);
    benchmark::DoNotOptimize(hits);
    t += 1.0 / 60;
  }
}
BENCHMARK_CAPTURE(BM_WelcomeScreen, truecolor_100x30, 100, 30, false);
BENCHMARK_CAPTURE(BM_WelcomeScreen, indexed_100x30, 100, 30, true);
BENCHMARK_CAPTURE(BM_WelcomeScreen, truecolor_250x70, 250, 70, false);

}  // namespace
