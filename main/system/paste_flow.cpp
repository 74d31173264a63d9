/*
 * Brings an image from a clipboard into a file, and keeps a terminal reply that comes too late
 * from reaching the app as typed keys. A paste checks the terminal, reads the terminal's own
 * clipboard in two requests if it can, turns to the desktop clipboard only when the terminal is
 * local and the job allows it, and then saves the bytes. Blocking steps run on the pool, so
 * results nest: the outer error is the job's, the inner one the read's. Focus changes met while
 * reading travel beside the outcome, on failure too, and are replayed before the result is sent.
 */
#include "main/system/paste_flow.hpp"

#include <array>
#include <ctime>
#include <random>

#include "main/system/paste.hpp"
#include "platform/base/uuid.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovla::system {

namespace rt = platform::runtime;
namespace tui = platform::tui;
using Kind = app::ClipboardError::Kind;

namespace {

constexpr std::string_view log_target = "ovla::app::clipboard";

// Draws four 32-bit words and splits each into four bytes, lowest first, to fill the 16 bytes of a
// version 4 UUID.
std::string random_uuid() {
  std::random_device device;
  platform::base::UuidBytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const std::uint32_t word = device();
    for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  return platform::base::uuid_text(platform::base::uuid_v4_from_random(bytes));
}

// The modifiers must match exactly, so Alt+"]" is not taken for a bare "]". The character counts
// only for KeyCode::Char; for Esc the argument is ignored.
bool plain_key(const tui::Event& event, tui::KeyCode code, char32_t character, tui::KeyModifiers modifiers) {
  const auto* key = std::get_if<tui::Key>(&event);
  if (!key || key->code != code || key->modifiers != modifiers) return false;
  return code != tui::KeyCode::Char || key->character == character;
}

app::ClipboardError error_of(Kind kind, std::string detail = {}, std::uint64_t limit = 0) {
  return app::ClipboardError{kind, std::move(detail), limit};
}

// A reply error as the app shows it; NoReply is the caller's to name.
app::ClipboardError reply_error(const ClipboardReplyError& error) {
  using R = ClipboardReplyError::Kind;
  switch (error.kind) {
    case R::Denied: return error_of(Kind::AccessDenied);
    case R::Busy: return error_of(Kind::Busy);
    case R::Unavailable: return error_of(Kind::Unavailable);
    case R::Status: return error_of(Kind::OtherStatus, error.text());
    case R::TooLarge: return error_of(Kind::TooLarge, {}, error.limit);
    case R::Malformed:
    // Both kinds become Malformed, and the detail text keeps them apart.
    case R::Incomplete: return error_of(Kind::Malformed, error.text());
    case R::NoReply: break;
  }
  return error_of(Kind::NoAnswer);
}

app::ClipboardTerminal terminal_of(TerminalKind kind) {
  switch (kind) {
    case TerminalKind::Kitty: return app::ClipboardTerminal::Kitty;
    case TerminalKind::Ghostty: return app::ClipboardTerminal::Ghostty;
    case TerminalKind::Other: break;
  }
  return app::ClipboardTerminal::Other;
}

std::string_view kind_name(TerminalKind kind) {
  switch (kind) {
    case TerminalKind::Kitty: return "Kitty";
    case TerminalKind::Ghostty: return "Ghostty";
    case TerminalKind::Other: break;
  }
  return "Other";
}

void append(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// If the job itself fails, the paste goes on with a default TerminalEnv instead of ending here.
rt::Task<TerminalEnv> terminal_check_blocking() {
  auto job = [] { return terminal_env_detect_blocking(); };
  auto done = co_await rt::spawn_blocking(std::move(job));
  co_return done ? std::move(*done) : TerminalEnv{};
}

// The bytes of the best image on offer in the terminal's clipboard, or why there are none.
rt::Task<std::expected<std::pair<std::string, std::string>, app::ClipboardError>> terminal_clipboard_read(
    PasteJob& job, const PasteIo& io, const TerminalEnv& terminal, bool tmux, std::vector<std::uint8_t>& focus) {
  using Result = std::expected<std::pair<std::string, std::string>, app::ClipboardError>;
  // The first request asks for the list of types on offer, under the job's first id and without
  // password or name.
  if (auto written = io.write(clipboard_read_request({"."}, job.first_id, std::nullopt), tmux); !written) {
    co_return Result(std::unexpect, error_of(Kind::Failed, written.error()));
  }
  auto list = [source = io.source, id = job.first_id] { return tty_clipboard_read_types(source, id); };
  auto listed = co_await rt::spawn_blocking(std::move(list));
  if (!listed) co_return Result(std::unexpect, error_of(Kind::Failed, listed.error()));
  // Taken over before the result is looked at, so the focus changes survive each error return
  // below.
  append(focus, listed->focus);
  if (!listed->result) co_return Result(std::unexpect, error_of(Kind::Failed, listed->result.error()));
  if (const auto* error = std::get_if<ClipboardReplyError>(&*listed->result)) {
    // Silence at this step means that the terminal didn't answer at all; the same silence after
    // the second request is reported as an unanswered prompt.
    co_return Result(std::unexpect, error->kind == ClipboardReplyError::Kind::NoReply ? error_of(Kind::NoAnswer)
                                                                                      : reply_error(*error));
  }
  const auto type = image_type_preferred(std::get<std::vector<std::string>>(*listed->result));
  if (!type) co_return Result(std::unexpect, error_of(Kind::NoImage));

  (void)job.events.send(app::event::ClipboardWaiting{terminal_of(terminal.kind)});
  // The content is requested under a second id, so that its reader is not given the id of the list
  // request. Password and name go along only here.
  const auto request = clipboard_read_request({*type}, job.second_id, std::pair{job.password, job.name});
  if (auto written = io.write(request, tmux); !written) {
    co_return Result(std::unexpect, error_of(Kind::Failed, written.error()));
  }
  auto read = [source = io.source, id = job.second_id, type = *type] {
    return tty_clipboard_read_type(source, id, type);
  };
  auto got = co_await rt::spawn_blocking(std::move(read));
  if (!got) co_return Result(std::unexpect, error_of(Kind::Failed, got.error()));
  append(focus, got->focus);
  if (!got->result) co_return Result(std::unexpect, error_of(Kind::Failed, got->result.error()));
  if (const auto* error = std::get_if<ClipboardReplyError>(&*got->result)) {
    // The terminal has already answered the list request, so no reply now is put down to the
    // prompt and not to a silent terminal.
    co_return Result(std::unexpect, error->kind == ClipboardReplyError::Kind::NoReply ? error_of(Kind::PromptUnanswered)
                                                                                      : reply_error(*error));
  }
  // Only an entry of exactly the requested type is taken. A reply without one ends as NoImage,
  // like a list without a usable type.
  for (auto& entry : std::get<std::vector<ClipboardEntry>>(*got->result)) {
    if (entry.mime == *type) co_return Result(std::pair{std::move(entry.mime), std::move(entry.content)});
  }
  co_return Result(std::unexpect, error_of(Kind::NoImage));
}

}  // namespace

// Token and password come from two separate UUIDs, so the token, which appears in each request id,
// tells nothing about the password. A UUID starting "1b4e28ba-2fa1" gives the token "1b4e28ba".
ClipboardValues ClipboardValues::make() {
  ClipboardValues values;
  std::string hex = random_uuid();
  std::erase(hex, '-');
  values.token = hex.substr(0, 8);
  values.password = random_uuid();
  return values;
}

// The counter goes up before use: with the token "1b4e28ba" the first id is "ovla-1b4e28ba-1" and
// the next "ovla-1b4e28ba-2".
std::string ClipboardValues::next_request_id() { return "ovla-" + token + "-" + std::to_string(++counter); }

// A small state machine fed one event at a time. Esc, "]", "5", "5", "2", "2" are each held and
// give an empty list; the ";" then completes the start and gives LateReplyMatch. Any other event
// on the way releases what was held. The time limit on holding is not checked here: first_held is
// only recorded, and late_reply_release gives the keys back.
LateReplyVerdict late_reply_match(ClipboardValues& values, tui::Event event, SteadyTime now) {
  if (!values.busy) return std::vector<tui::Event>{std::move(event)};
  auto& d = values.detector;
  using Stage = LateReplyDetector::Stage;
  auto hold = [&](Stage stage) {
    d.held.push_back(event);
    d.stage = stage;
    // Set by the first held key only, so later keys of the sequence don't extend the hold.
    if (!d.first_held) d.first_held = now;
    return LateReplyVerdict(std::vector<tui::Event>{});
  };
  switch (d.stage) {
    case Stage::Idle:
      // Esc and "]" may arrive as one key with Alt; that skips AfterEsc.
      if (plain_key(event, tui::KeyCode::Char, U']', tui::KeyModifiers::Alt)) {
        d.position = 0;
        return hold(Stage::InSequence);
      }
      if (plain_key(event, tui::KeyCode::Esc, 0, tui::KeyModifiers::None)) return hold(Stage::AfterEsc);
      return std::vector<tui::Event>{std::move(event)};
    case Stage::AfterEsc:
      if (plain_key(event, tui::KeyCode::Char, U']', tui::KeyModifiers::None)) {
        d.position = 0;
        return hold(Stage::InSequence);
      }
      break;
    case Stage::InSequence: {
      static constexpr char32_t sequence[] = {U'5', U'5', U'2', U'2', U';'};
      if (plain_key(event, tui::KeyCode::Char, sequence[d.position], tui::KeyModifiers::None)) {
        // The position moves on before the test: the first "5" makes it 1 and is held, the ";"
        // makes it 6, the length of the sequence, and is the match.
        if (++d.position < std::size(sequence)) return hold(Stage::InSequence);
        // Resetting the detector also drops the held keys, which belong to the reply and were
        // never typed.
        d = LateReplyDetector{};
        return LateReplyMatch{};
      }
      break;
    }
  }
  // Not a reply after all: the held keys go out first, then the event as it stands on its own.
  std::vector<tui::Event> out = std::move(d.held);
  // The reset must come before the call below. From Idle the call returns at once with a list of
  // events and never a match, so the std::get holds and the recursion is one level deep. After
  // Esc, "x" both go out; after Esc, Esc the first goes out and the second is held anew.
  d = LateReplyDetector{};
  auto again = late_reply_match(values, std::move(event), now);
  auto& rest = std::get<std::vector<tui::Event>>(again);
  out.insert(out.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return out;
}

std::vector<tui::Event> late_reply_release(ClipboardValues& values) {
  // The moved-from list is not relied on to be empty; the fresh detector on the next line sets
  // that, along with the stage and first_held.
  std::vector<tui::Event> out = std::move(values.detector.held);
  values.detector = LateReplyDetector{};
  return out;
}

PasteIo paste_io(TerminalSource source) {
  return PasteIo{process_environment(), [] { return terminal_check_blocking(); },
                 [](std::string_view bytes, bool tmux) { return terminal_sequence_write(bytes, tmux); },
                 std::move(source)};
}

rt::Task<PasteResult> clipboard_image_paste(PasteJob job, PasteIo io) {
  // The outcome starts as Failed and is replaced on each path that returns.
  PasteResult result{std::unexpected(error_of(Kind::Failed)), {}};
  // Moves the whole result out, focus changes included, so `result` must not be used after a call;
  // each caller returns at once.
  auto fail = [&](app::ClipboardError error) {
    result.outcome = std::unexpected(std::move(error));
    return std::move(result);
  };
  auto check = io.terminal_check();
  const TerminalEnv terminal = co_await std::move(check);
  // Under mosh only a kitty reached directly is tried; otherwise the paste ends before anything is
  // written to the terminal.
  if (terminal.mosh && !terminal.kitty_direct) co_return fail(error_of(Kind::UnderMosh));
  const bool tmux = io.env("TMUX").has_value();

  // kitty reached directly speaks the protocol; any other terminal is asked.
  bool supported = terminal.kitty_direct;
  if (!supported) {
    if (auto written = io.write(clipboard_support_query, tmux); !written) {
      co_return fail(error_of(Kind::Failed, written.error()));
    }
    // The reader is told when at least two clients are listed, since more than one terminal may
    // then be involved in the answer.
    auto query = [source = io.source, several = terminal.clients.size() >= 2] {
      return tty_clipboard_query(source, several);
    };
    auto asked = co_await rt::spawn_blocking(std::move(query));
    if (!asked) co_return fail(error_of(Kind::Failed, asked.error()));
    append(result.focus, asked->focus);
    if (!asked->result) co_return fail(error_of(Kind::Failed, asked->result.error()));
    const Support support = *asked->result;
    OVLA_INFO(log_target, "asked the terminal about OSC 5522",
              {"support", std::string("Support { answered: ") + (support.answered ? "true" : "false") +
                              ", supported: " + (support.supported ? "true" : "false") + " }"},
              {"name", kind_name(terminal.kind)}, {"remote", terminal.remote});
    supported = support.supported;
  }

  std::expected<std::pair<std::string, std::string>, app::ClipboardError> image;
  if (supported) {
    auto read = terminal_clipboard_read(job, io, terminal, tmux, result.focus);
    image = co_await std::move(read);
  } else if (terminal.remote) {
    // The desktop clipboard here would be that of the remote machine and not the user's own.
    co_return fail(error_of(Kind::OverSsh));
  } else if (!job.allow_system_clipboard) {
    co_return fail(error_of(Kind::TerminalCannotPaste));
  } else {
    auto desktop = [env = io.env] { return desktop_clipboard_read(env); };
    auto done = co_await rt::spawn_blocking(std::move(desktop));
    // The outer error is a job that failed; what desktop_clipboard_read itself reports is moved
    // into `image` and checked below.
    if (!done) co_return fail(error_of(Kind::Failed, done.error()));
    image = std::move(*done);
  }
  if (!image) co_return fail(std::move(image.error()));

  // The image is moved into the job, and the file name's local time is taken when the save runs,
  // not when the paste began.
  auto save = [directory = job.directory, image = std::move(*image)] {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    ::localtime_r(&now, &local);
    return pasted_image_save(directory, image.first, image.second, local);
  };
  auto saved = co_await rt::spawn_blocking(std::move(save));
  if (!saved) co_return fail(error_of(Kind::Failed, saved.error()));
  // May still hold an error from pasted_image_save, which is passed on with its own kind.
  result.outcome = std::move(*saved);
  co_return std::move(result);
}

// A 0 stands for focus gained, any other value for focus lost; the order is kept.
void focus_events_replay(rt::UnboundedSender<app::AppEvent>& events, const std::vector<std::uint8_t>& focus) {
  for (const std::uint8_t change : focus) {
    if (change == 0) {
      (void)events.send(app::event::Terminal{app::terminal::FocusGained{}});
    } else {
      (void)events.send(app::event::Terminal{app::terminal::FocusLost{}});
    }
  }
}

rt::Task<void> clipboard_paste_task(PasteJob job, PasteIo io, app::ConversationId conversation) {
  // Copied first, because `job` is moved into the paste and the sender is needed after it.
  auto events = job.events;
  auto paste = clipboard_image_paste(std::move(job), std::move(io));
  PasteResult result = co_await std::move(paste);
  focus_events_replay(events, result.focus);
  (void)events.send(app::event::ImagePasted{std::move(conversation), std::move(result.outcome)});
}

// ClipboardReplyDrained is sent on every path through the end, failures included, so a receiver
// can wait for it whatever the drain gave.
rt::Task<void> clipboard_late_reply_drain_task(TerminalSource source, std::vector<std::uint8_t> pending_focus,
                                               rt::UnboundedSender<app::AppEvent> events) {
  auto job = [source = std::move(source), focus = std::move(pending_focus)]() mutable {
    return tty_clipboard_drain(source, std::move(focus));
  };
  auto done = co_await rt::spawn_blocking(std::move(job));
  if (!done) {
    // Here the pool job failed; in the next branch the job ran and the drain reported the error.
    OVLA_WARN(log_target, "draining a late clipboard reply failed", {"error", done.error()});
  } else if (!*done) {
    OVLA_WARN(log_target, "draining a late clipboard reply failed", {"error", done->error()});
  } else {
    OVLA_INFO(log_target, "drained a late clipboard reply", {"bytes", (*done)->bytes}, {"done", (*done)->done});
    focus_events_replay(events, (*done)->focus);
  }
  (void)events.send(app::event::ClipboardReplyDrained{});
}

}  // namespace ovla::system
