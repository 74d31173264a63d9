#pragma once
// The image paste as one task, and what the event loop keeps for pastes during a run: the
// clipboard values (request-id token, password and counter, the late-reply detector, the cancel
// handle of the reader in use) and the tasks it starts once it has handed standard input over:
// the paste itself and the drain of a clipboard reply that came after its paste gave up.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/events/app_event.hpp"
#include "main/system/terminal_env.hpp"
#include "main/system/terminal_reader.hpp"
#include "main/system/tty_clipboard.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/task.hpp"
#include "platform/tui/event.hpp"

namespace ovla::system {

// Watches terminal events for the start of a late clipboard reply: Esc then "]" (or Alt+"]"),
// then "5522;". Keys that may be such a start are held until the next event tells.
struct LateReplyDetector {
  enum class Stage : std::uint8_t { Idle, AfterEsc, InSequence };
  Stage stage = Stage::Idle;
  std::uint8_t position = 0;  // the next of "5522;" expected
  std::vector<platform::tui::Event> held;
  std::optional<SteadyTime> first_held;
};

// Held keys go out at the latest this long after the first was held.
inline constexpr std::chrono::milliseconds late_reply_hold{50};

struct ClipboardValues {
  std::string token;     // 8 lower-case hex digits, random per run
  std::string password;  // a random UUID, hyphenated
  std::string name = "ovla";
  std::uint64_t counter = 0;
  bool busy = false;  // a paste was started in this run: from then on late replies are watched for
  LateReplyDetector detector;
  CancelHandle cancel;  // the reader of the paste or drain in progress

  // Random token and password.
  static ClipboardValues make();
  // "ovla-{token}-{n}" with the counter advanced first.
  std::string next_request_id();
};

// The events to let through now, or a late reply's start (its keys are dropped).
struct LateReplyMatch {
  bool operator==(const LateReplyMatch&) const = default;
};
using LateReplyVerdict = std::variant<std::vector<platform::tui::Event>, LateReplyMatch>;
LateReplyVerdict late_reply_match(ClipboardValues& values, platform::tui::Event event, SteadyTime now);
// The held keys, in order; the detector is idle again.
std::vector<platform::tui::Event> late_reply_release(ClipboardValues& values);

// What one paste needs besides standard input.
struct PasteJob {
  std::string first_id;
  std::string second_id;
  std::string password;
  std::string name;
  std::string directory;  // where pasted images are saved
  platform::runtime::UnboundedSender<app::AppEvent> events;
  bool allow_system_clipboard = false;
};

// How a paste reaches the outside. Every member has the program's default (see paste_io).
struct PasteIo {
  EnvLookup env;
  std::function<platform::runtime::Task<TerminalEnv>()> terminal_check;
  std::function<std::expected<void, std::string>(std::string_view bytes, bool tmux)> write;
  TerminalSource source;
};

// The program's environment, terminal check and standard output, with `source`.
PasteIo paste_io(TerminalSource source);

struct PasteResult {
  std::expected<app::StagedAttachment, app::ClipboardError> outcome;
  std::vector<std::uint8_t> focus;  // focus changes reported while the terminal was read
};

// One paste: the terminal check, the terminal's clipboard (OSC 5522) when it can share it, else
// the desktop clipboard, then the save into the job's directory.
platform::runtime::Task<PasteResult> clipboard_image_paste(PasteJob job, PasteIo io);

// Puts each focus change on the app-event queue as the terminal would have reported it.
void focus_events_replay(platform::runtime::UnboundedSender<app::AppEvent>& events,
                         const std::vector<std::uint8_t>& focus);

// The paste, then its focus changes, then ImagePasted for `conversation`.
platform::runtime::Task<void> clipboard_paste_task(PasteJob job, PasteIo io, app::ConversationId conversation);

// Drains a late reply on the blocking pool (after `pending_focus`, the focus changes already taken
// out of the terminal toolkit's queue), logs what it read, replays the focus changes and sends
// ClipboardReplyDrained.
platform::runtime::Task<void> clipboard_late_reply_drain_task(TerminalSource source,
                                                              std::vector<std::uint8_t> pending_focus,
                                                              platform::runtime::UnboundedSender<app::AppEvent> events);

}  // namespace ovla::system
