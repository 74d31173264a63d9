/*
 * Builds the terminal escape sequences for clipboard copies and notifications, and runs the
 * outside programs that notify, open files and play voice notes. The sequence builders only return
 * strings; writing them to the terminal is left to the caller. The tasks are coroutines that await
 * process_run and tell a program that did not start from one that exited with a failure. Viewer
 * and playback tasks report through the events channel, while the notifier task only logs.
 */
#include "main/system/desktop.hpp"

#include "main/seam/osc_text.hpp"
#include "main/system/base64.hpp"
#include "main/system/process.hpp"
#include "platform/log/log.hpp"
#include "platform/text/simple.hpp"
#include "platform/text/utf8.hpp"

namespace ovla::system {

namespace rt = platform::runtime;

namespace {

struct Candidate {
  const char* program;
  std::vector<std::string> args;
};

// The order is the order of preference: audio_play takes the first player that is installed. Each
// argument list goes before the file's path.
const std::vector<Candidate>& automatic_players() {
  static const std::vector<Candidate> players{
      {"mpv", {"--no-video", "--really-quiet"}},
      {"ffplay", {"-nodisp", "-autoexit", "-loglevel", "quiet"}},
      {"paplay", {}},
      {"aplay", {"-q"}},
      {"play", {"-q"}},
  };
  return players;
}

}  // namespace

std::string tmux_wrap(std::string_view sequence) {
  std::string out = "\x1bPtmux;";
  for (const char c : sequence) {
    // tmux takes ESC "\" as the end of its frame, so an inner ESC must be doubled or the frame
    // would close early. The two bytes ESC "\" inside become ESC ESC "\".
    if (c == '\x1b') out += '\x1b';
    out += c;
  }
  out += "\x1b\\";
  return out;
}

std::string clipboard_copy_sequence(std::string_view text) { return "\x1b]52;c;" + base64_encode(text) + "\x1b\\"; }

bool notification_kitty_form(bool glyphs_native, const EnvLookup& env) { return glyphs_native || kitty_named(env); }

std::string notification_sequence(std::string_view title, std::string_view body, bool kitty, bool tmux) {
  // Cleaning comes before framing: a ";" left in the title would move the border between title and
  // body in the OSC 777 form, and an ESC could end the sequence.
  const std::string clean_title = loop::osc_payload_clean(title);
  const std::string clean_body = loop::osc_payload_clean(body);
  if (kitty) {
    // Both parts carry the same id, which joins them into one notification; d=0 says more follows
    // and d=1 completes it, so the title must go first.
    const std::string a = "\x1b]99;i=ovla:d=0:p=title;" + clean_title + "\x1b\\";
    const std::string b = "\x1b]99;i=ovla:d=1:p=body;" + clean_body + "\x1b\\";
    return tmux ? tmux_wrap(a) + tmux_wrap(b) : a + b;
  }
  const std::string sequence = "\x1b]777;notify;" + clean_title + ";" + clean_body + "\x1b\\";
  return tmux ? tmux_wrap(sequence) : sequence;
}

std::string notification_markup_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the source, so the "&" of an entity just written is not escaped again: "a<b&c"
  // becomes "a&lt;b&amp;c".
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// The "--" ends the options, so a title that starts with "-" is still read as text.
std::vector<std::string> native_notification_args(const std::string& title, const std::string& body) {
  // Notification daemons read the body as markup (links, images); the title is plain text.
  return {"-a", "ovla", "--", title, notification_markup_escape(body)};
}

rt::Task<void> native_notification_task(std::string title, std::string body) {
  auto outcome = co_await process_run("notify-send", native_notification_args(title, body), false);
  if (!outcome) {
    OVLA_WARN("ovla::app::system", "sending native desktop notification failed", {"error", outcome.error().text()});
  }
}

rt::Task<void> open_with_viewer_task(std::string target, std::string opener,
                                     rt::UnboundedSender<app::AppEvent> events) {
  std::vector<std::string> args;
  // The target stays one argument, spaces included, and the opener is used whole as the program,
  // unlike the player setting, which audio_play splits into words.
  args.push_back(target);
  auto outcome = co_await process_run(opener, std::move(args), false);
  std::optional<std::string> failure;
  if (!outcome) {
    failure = spawn_failure_text(opener, outcome.error());
  } else if (!outcome->success()) {
    failure = opener + " exited with " + outcome->text();
  }
  if (!failure) co_return;
  OVLA_WARN("ovla::app::system", "opening with system viewer failed", {"failure", *failure});
  (void)events.send(app::event::OpenResult{app::AppError(std::move(*failure))});
}

rt::Task<std::optional<std::string>> audio_play(std::string path, std::string player) {
  auto words = platform::text::split_white_space(player);
  // A blank setting or the single word "auto" in any case picks from the list; "auto -x" would run
  // a program named auto.
  if (words.empty() || (words.size() == 1 && platform::text::ascii_iequals(words[0], "auto"))) {
    for (const auto& candidate : automatic_players()) {
      auto args = candidate.args;
      args.push_back(path);
      auto outcome = co_await process_run(candidate.program, std::move(args), true);
      if (!outcome) {
        // Only a missing program moves on to the next candidate. One that fails to start for
        // another reason, or starts and exits with a failure, ends the search with its text.
        if (outcome.error().not_found()) continue;
        co_return spawn_failure_text(candidate.program, outcome.error());
      }
      if (!outcome->success()) co_return std::string(candidate.program) + " exited with " + outcome->text();
      co_return std::nullopt;
    }
    co_return std::string("no audio player found (install mpv, ffplay, paplay or aplay, or set [voice] player)");
  }
  const std::string program = words.front();
  // With the setting "mpv --volume=50" and the path /tmp/a.ogg, mpv gets --volume=50 and then
  // /tmp/a.ogg.
  std::vector<std::string> args(words.begin() + 1, words.end());
  args.push_back(path);
  auto outcome = co_await process_run(program, std::move(args), true);
  if (!outcome) co_return spawn_failure_text(program, outcome.error());
  if (!outcome->success()) co_return program + " exited with " + outcome->text();
  co_return std::nullopt;
}

rt::Task<void> audio_play_task(std::string path, std::string player, app::AttachmentKey key,
                               rt::UnboundedSender<app::AppEvent> events) {
  auto failure = co_await audio_play(std::move(path), std::move(player));
  std::optional<app::AppError> error;
  if (failure) {
    OVLA_WARN("ovla::app::system", "audio playback failed", {"err", *failure});
    error = app::AppError(std::move(*failure));
  }
  (void)events.send(app::event::PlaybackEnded{std::move(key), std::move(error)});
}

}  // namespace ovla::system
