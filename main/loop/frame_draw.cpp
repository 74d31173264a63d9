/*
 * Draws a frame from the app state and turns what the views recorded into a report for the update
 * step. The views fill one HitAreas while the terminal draws; the layout, the picture requests and
 * the unread count for the window title are all read from it afterwards. Drawing and picture
 * removal happen between the begin and end of a synchronized update, and the title is written
 * after it. The session carries what must last between frames: the title shown, the frame log and
 * its counter, and the mouse state.
 */
#include "main/loop/frame_draw.hpp"

#include "app/state/lookups.hpp"
#include "app/views/root_view.hpp"
#include "main/system/images.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "platform/tui/buffer_text.hpp"

namespace ovla::loop {

namespace tui = platform::tui;
using platform::runtime::ErrorChain;

// One flag for the whole process, created on first use. Callers use exchange so that the old value
// and the change are one step: only the caller that flips it pushes or pops the title.
std::atomic<bool>& title_pushed() {
  static std::atomic<bool> pushed{false};
  return pushed;
}

std::expected<void, tui::Error> terminal_mouse_set(TerminalSession& session, bool on) {
  static constexpr std::string_view enable = "\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h";
  static constexpr std::string_view disable = "\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l";
  auto& backend = session.terminal->backend();
  if (auto w = backend.write(on ? enable : disable); !w) return w;
  if (auto f = backend.flush(); !f) return f;
  session.mouse_captured = on;
  return {};
}

// No value differs from an empty title: frame_draw takes it as the order to give the terminal its
// earlier title back.
std::optional<std::string> window_title_wanted(const app::AppState& state, std::uint32_t unread) {
  if (!state.settings.title) return std::nullopt;
  std::string title = state.signal_backend ? "ovla" : "ovla demo";
  if (unread > 0) title += " (" + std::to_string(unread) + ")";
  return title;
}

app::DrawnLayout drawn_layout_from_hits(const app::views::HitAreas& hits) {
  auto rect = [](const tui::Rect& r) { return app::Rect{r.x, r.y, r.width, r.height}; };
  app::DrawnLayout layout;
  if (hits.palette_areas) {
    layout.palette = rect(hits.palette_areas->box);
    const auto& list = hits.palette_areas->list;
    // These are screen rows, not list indexes: a list at y 5 with height 3 gives 5, 6 and 7.
    for (std::uint16_t row = 0; row < list.height; ++row) layout.palette_rows.push_back(list.y + row);
    layout.palette_scroll = hits.palette_areas->first_row;
  }
  if (hits.conversation_list_area) layout.list = rect(*hits.conversation_list_area);
  // Each target adds one entry, with a null for Nothing, so a position in list_rows stays the same
  // as in the targets. Skipping the nulls would shift every row after a blank one.
  for (const auto& target : hits.conversation_list_targets) {
    switch (target.kind) {
      case app::views::ListTarget::Kind::Nothing: layout.list_rows.push_back(std::nullopt); break;
      case app::views::ListTarget::Kind::Conversation:
        layout.list_rows.push_back(app::DrawnListRow{app::DrawnListRow::Kind::Conversation, target.conversation});
        break;
      case app::views::ListTarget::Kind::ArchiveToggle:
        layout.list_rows.push_back(app::DrawnListRow{app::DrawnListRow::Kind::ViewSwitch, std::nullopt});
        break;
    }
  }
  layout.list_scroll = hits.conversation_list_offset;
  if (hits.message_area) layout.messages = rect(*hits.message_area);
  layout.message_rows = hits.message_rows;
  if (hits.input_area) layout.input = rect(*hits.input_area);
  // With no message below, the anchor and offset keep their default values.
  if (hits.message_below) {
    layout.scroll_anchor = hits.message_below->key;
    layout.scroll_offset = static_cast<std::int64_t>(hits.message_below->rows_below);
  }
  layout.oldest_visible = hits.history_start_visible;
  layout.screen_width = hits.screen_width;
  return layout;
}

namespace {

ErrorChain failed(std::string context, const tui::Error& error) { return ErrorChain(std::move(context), error.text()); }

app::theme::ColourDepth depth_of(const app::AppState& state) {
  switch (app::colour_mode_resolve(state)) {
    case 1: return app::theme::ColourDepth::Indexed256;
    case 2: return app::theme::ColourDepth::Ansi16;
    default: return app::theme::ColourDepth::Truecolor;
  }
}

std::string_view theme_name(const app::AppState& state) {
  // The preview wins over the saved theme only while the palette is open and the preview holds a
  // name; otherwise the settings decide.
  if (state.palette && state.palette->preview) {
    if (const auto* name = std::get_if<std::string>(&*state.palette->preview)) return *name;
  }
  return state.settings.theme;
}

}  // namespace

std::expected<FrameReport, ErrorChain> frame_draw(TerminalSession& session, const app::AppState& state,
                                                  ThemeCache& themes, const platform::base::TimeZone* zone,
                                                  std::optional<double> animation_phase,
                                                  std::chrono::system_clock::time_point now,
                                                  system::ImageState* images) {
  auto& terminal = *session.terminal;
  if (images) images->frame_protocol_apply(state);
  const app::theme::Theme& theme =
      app::theme::effective_theme(themes.cache, theme_name(state), depth_of(state), state.user_themes);

  // The update step learns from the frame's report that its repaint is done.
  if (state.redraw_requested) {
    if (auto cleared = terminal.clear(); !cleared)
      return std::unexpected(failed("clearing the screen", cleared.error()));
  }

  if (auto begun = terminal.begin_synchronized_update(); !begun)
    return std::unexpected(failed("drawing", begun.error()));
  const auto since_epoch = now.time_since_epoch();
  // Floor keeps the remainder between 0 and 999,999,999 ns even before the epoch, so it fits the
  // unsigned field: 1.25 s gives 1 and 250,000,000, and -0.25 s gives -1 and 750,000,000.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const app::views::ViewContext context{
      theme,
      secs.count(),
      static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count()),
      zone,
      images,
      animation_phase};
  app::views::HitAreas hits;
  // A failed draw is not returned here: the synchronized update has to be ended first, or the
  // terminal could go on holding back its output.
  auto drawn = terminal.draw([&](tui::Frame& frame) { app::views::root_view(hits, frame, state, context); });
  // Moving the picture requests out leaves the other hit areas intact; the unread count is still
  // read for the title below.
  FrameReport report{drawn_layout_from_hits(hits), hits.welcome_animating, std::move(hits.image_requests),
                     state.redraw_requested};
  if (images) {
    // The bytes that take pictures away are written before the update ends, so they belong to the
    // same screen change as the new cells.
    if (const std::string gone = images->frame_end(); !gone.empty()) {
      auto& backend = terminal.backend();
      if (auto w = backend.write(gone); !w) return std::unexpected(failed("drawing", w.error()));
    }
  }
  // Only frames that were drawn are numbered, starting at 1; a first frame of 80 by 24 cells is
  // headed "@@ frame 1 80x24".
  if (drawn && session.frame_log) {
    ++session.logged_frames;
    std::string record = "@@ frame " + std::to_string(session.logged_frames) + " " + std::to_string(drawn->area.width) +
                         "x" + std::to_string(drawn->area.height) + "\n";
    record += tui::frame_text(drawn->buffer);
    (void)session.frame_log->send(std::move(record));
  }
  auto ended = terminal.end_synchronized_update();
  if (!ended) return std::unexpected(failed("drawing", ended.error()));
  if (!drawn) return std::unexpected(failed("drawing", drawn.error()));

  const auto wanted = window_title_wanted(state, hits.unread);
  // The title is written only when it changes, since most frames leave it alone.
  if (wanted != session.shown_title) {
    auto& backend = terminal.backend();
    auto write = [&](std::string_view bytes) -> std::expected<void, tui::Error> {
      if (auto w = backend.write(bytes); !w) return w;
      return backend.flush();
    };
    if (wanted) {
      // The push saves the terminal's own title on its stack, so it is done once, before the first
      // title is set. Pushing at each change would save our own titles on top of it.
      if (!title_pushed().exchange(true)) {
        if (auto w = write("\x1b[22;0t"); !w) return std::unexpected(failed("setting the window title", w.error()));
      }
      if (auto w = write("\x1b]0;" + *wanted + "\x07"); !w)
        return std::unexpected(failed("setting the window title", w.error()));
    } else if (title_pushed().exchange(false)) {
      // The title is emptied before the pop, so a terminal that ignores the title stack is not
      // left showing an outdated one.
      if (auto w = write("\x1b]0;\x07"); !w) return std::unexpected(failed("setting the window title", w.error()));
      if (auto w = write("\x1b[23;0t"); !w) return std::unexpected(failed("setting the window title", w.error()));
    }
    // Recorded only after the writes succeeded, so after a failure the next frame still sees a
    // difference and tries again.
    session.shown_title = wanted;
  }
  return report;
}

}  // namespace ovla::loop
