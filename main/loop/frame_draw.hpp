#pragma once
// Drawing one frame: the theme for the terminal's colour depth, the erase for a full repaint, the
// root view inside one synchronized update, the frame log, and the window title.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/state/app_state.hpp"
#include "app/theme/depth.hpp"
#include "app/views/view_context.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/error_chain.hpp"
#include "platform/tui/frame.hpp"
#include "platform/tui/terminal.hpp"
#include "main/seam/osc_text.hpp"

namespace ovla::system {
class ImageState;
}

namespace ovla::loop {

// The terminal for the whole run. Releasing it restores the terminal (the `restore` step), then
// the toolkit shows the cursor again when it had hidden it; the frame-log sender goes with it.
struct TerminalSession {
  TerminalSession() = default;
  TerminalSession(TerminalSession&& other) noexcept
      : terminal(std::move(other.terminal)),
        shown_title(std::move(other.shown_title)),
        frame_log(std::move(other.frame_log)),
        logged_frames(other.logged_frames),
        mouse_captured(other.mouse_captured),
        restore(std::exchange(other.restore, nullptr)) {
    other.terminal.reset();
    other.frame_log.reset();
  }
  TerminalSession& operator=(TerminalSession&&) = delete;
  ~TerminalSession() {
    if (restore) restore();
  }

  std::optional<platform::tui::Terminal> terminal;
  std::optional<std::string> shown_title;
  std::optional<platform::runtime::UnboundedSender<std::string>> frame_log;
  std::uint64_t logged_frames = 0;
  bool mouse_captured = false;
  std::function<void()> restore;
};

// Set while the program has pushed the terminal's own window title; only ever swapped.
std::atomic<bool>& title_pushed();

// Mouse reporting on (modes 1000, 1002, 1003, 1015, 1006 set) or off (reset in reverse), in one
// write and a flush; the state is recorded only when both succeeded.
std::expected<void, platform::tui::Error> terminal_mouse_set(TerminalSession& session, bool on);

// What the root view reports about the frame it drew.
struct FrameReport {
  app::DrawnLayout layout;
  bool animating = false;
  // The pictures the frame asked to have prepared.
  std::vector<app::views::ImageRequest> image_requests;
  // The frame began by erasing the screen, as the state asked (`redraw_requested`).
  bool screen_cleared = false;
};

// The layout that the update step keeps, from the hit areas the views filled.
app::DrawnLayout drawn_layout_from_hits(const app::views::HitAreas& hits);

// The theme resolved for the last frame; the user themes themselves live in the app state.
struct ThemeCache {
  app::theme::ThemeDrawCache cache;
};

// One frame. Fails with "clearing the screen", "drawing" or "setting the window title" around
// the terminal's error. With an image state the frame's protocol rule is applied first, the views
// draw the prepared pictures, and pictures that left the frame are taken away. The state is only
// read: what the frame did goes back to the update step in its report (the `Drawn` event).
std::expected<FrameReport, platform::runtime::ErrorChain> frame_draw(TerminalSession& session,
                                                                     const app::AppState& state, ThemeCache& themes,
                                                                     const platform::base::TimeZone* zone,
                                                                     std::optional<double> animation_phase,
                                                                     std::chrono::system_clock::time_point now,
                                                                     system::ImageState* images = nullptr);

// "ovla" in a real run, "ovla demo" in the demo, with " (n)" for n unread messages (as the frame's
// footer counted them); none when notifications.title is off.
std::optional<std::string> window_title_wanted(const app::AppState& state, std::uint32_t unread);

}  // namespace ovla::loop
