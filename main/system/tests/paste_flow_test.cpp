/*
 * Checks pasting an image through the terminal's clipboard protocol, from the first request to the
 * event that reports the outcome, and catching a reply that comes after its paste has ended. The
 * paste tests fill a harness with environment, terminal facts and a timed script of terminal
 * bytes, run the coroutine on an io_context, then look at the result, the requests written and the
 * events sent. Script steps go in before the run and in time order, because the source looks only
 * at the front step. The detector tests need no loop: they feed key events one at a time and pass
 * in the times themselves.
 */
#include "main/system/paste_flow.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <map>

#include "main/system/base64.hpp"
#include "main/system/tests/fake_programs.hpp"
#include "main/system/tests/scripted_terminal.hpp"
#include "platform/log/capture.hpp"
#include "platform/test_support/run.hpp"

namespace ovla::system {
namespace {

namespace rt = platform::runtime;
namespace tui = platform::tui;
using namespace std::chrono_literals;
using Kind = app::ClipboardError::Kind;
using testing::ScriptedTerminal;

// ---- The late-reply detector --------------------------------------------------------------------

tui::Event esc() { return tui::Key::named(tui::KeyCode::Esc); }
tui::Event ch(char32_t c, tui::KeyModifiers m = tui::KeyModifiers::None) { return tui::Key::of(c, m); }
// Esc followed at once by ] can arrive as this single key, so a reply may start with it instead of
// with two separate keys.
const tui::Event alt_bracket = ch(U']', tui::KeyModifiers::Alt);
const tui::Event mouse = tui::Mouse{tui::MouseKind::Down, tui::MouseButton::Left, 1, 1};

std::vector<tui::Event> keys(std::u32string_view text) {
  std::vector<tui::Event> out;
  for (const char32_t c : text) out.push_back(ch(c));
  return out;
}

// While a paste has marked the values busy, keys are held as long as they still spell the start of
// a reply: Esc and ], or Alt+], then 5522 and a semicolon. The first event that doesn't fit
// releases the held ones ahead of itself, so the user's typing loses nothing and keeps its order.
TEST(LateReplyDetector, HoldsWhatMayStartAReplyAndLetsTheRestThrough) {
  using Events = std::vector<tui::Event>;
  struct Case {
    const char* name;
    bool busy;
    Events fed;
    Events through;  // in order, over all events
    // On a match the held keys are swallowed, so nothing comes through and nothing stays held.
    bool matched;
    std::size_t held_after;
  };
  auto cat = [](Events a, const Events& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // In the broken sequence Esc ] 5 5 x, the first four events each answer an empty list and the x
  // answers all five. An Esc alone is the one case that ends with something held, since no later
  // event decides what it was.
  const std::vector<Case> cases{
      {"before any paste nothing is held", false, cat({esc()}, keys(U"]5522;")), cat({esc()}, keys(U"]5522;")), false,
       0},
      {"Esc then a reply's start", true, cat({esc()}, keys(U"]5522;")), {}, true, 0},
      {"Alt+] then a reply's start", true, cat({alt_bracket}, keys(U"5522;")), {}, true, 0},
      {"a lone Esc waits", true, {esc()}, {}, false, 1},
      {"Esc then another key: both at once", true, {esc(), ch(U'a')}, {esc(), ch(U'a')}, false, 0},
      {"a broken sequence comes out whole", true, cat({esc()}, keys(U"]55x")), cat({esc()}, keys(U"]55x")), false, 0},
      {"a mouse press breaks a hold and follows the held keys",
       true,
       {alt_bracket, ch(U'5'), mouse},
       {alt_bracket, ch(U'5'), mouse},
       false,
       0},
      {"a modified key breaks it",
       true,
       {esc(), ch(U']', tui::KeyModifiers::Ctrl)},
       {esc(), ch(U']', tui::KeyModifiers::Ctrl)},
       false,
       0},
      {"ordinary typing passes", true, keys(U"hello"), keys(U"hello"), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh values for each case, so a hold left by one case can't reach the next.
    auto values = ClipboardValues::make();
    values.busy = c.busy;
    Events through;
    bool matched = false;
    for (const auto& event : c.fed) {
      auto verdict = late_reply_match(values, event, SteadyTime{} + 1s);
      if (std::holds_alternative<LateReplyMatch>(verdict)) {
        matched = true;
      } else {
        // An empty list here means the event was held, not lost; the list can also carry several
        // events when a hold breaks.
        for (auto& e : std::get<Events>(verdict)) through.push_back(e);
      }
    }
    EXPECT_EQ(through, c.through);
    EXPECT_EQ(matched, c.matched);
    EXPECT_EQ(values.detector.held.size(), c.held_after);
  }
}

// An Esc that breaks a hold may itself start a reply, so it can't simply go out with the keys
// before it. It begins a new hold with its own start time.
TEST(LateReplyDetector, ABreakingEscIsHeldAgainAndReleasedLater) {
  auto values = ClipboardValues::make();
  values.busy = true;
  const auto t0 = SteadyTime{} + 1s;
  EXPECT_EQ(std::get<0>(late_reply_match(values, esc(), t0)), std::vector<tui::Event>{});
  // The start time belongs to the first held key; the ] that follows at 10 ms doesn't move it.
  EXPECT_EQ(values.detector.first_held, t0);
  (void)late_reply_match(values, ch(U']'), t0 + 10ms);
  // A second Esc breaks the hold: the first two go out, the Esc is held on its own.
  auto verdict = late_reply_match(values, esc(), t0 + 20ms);
  EXPECT_EQ(std::get<0>(verdict), (std::vector<tui::Event>{esc(), ch(U']')}));
  // Counted from the second Esc: had the old time stayed, the new hold would look 20 ms older than
  // it is.
  EXPECT_EQ(values.detector.first_held, t0 + 20ms);
  // Releasing gives back the held keys and returns the detector to idle, so a second release has
  // nothing left to give.
  EXPECT_EQ(late_reply_release(values), std::vector<tui::Event>{esc()});
  EXPECT_EQ(values.detector.stage, LateReplyDetector::Stage::Idle);
  EXPECT_EQ(values.detector.first_held, std::nullopt);
  EXPECT_TRUE(late_reply_release(values).empty());
}

TEST(ClipboardValues, TokenPasswordAndRequestIds) {
  auto values = ClipboardValues::make();
  ASSERT_EQ(values.token.size(), 8u);
  // Lowercase hex only, so the token can stand inside a request id without escaping.
  EXPECT_EQ(values.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_EQ(values.password.size(), 36u);
  // In the 8-4-4-4-12 layout of a UUID the third group starts at index 14, and its first digit is
  // the version.
  EXPECT_EQ(values.password[14], '4');  // a version-4 UUID
  EXPECT_EQ(values.name, "ovla");
  // The password is drawn anew for each set of values.
  EXPECT_NE(ClipboardValues::make().password, values.password);
  // The counter moves on with every call, so two requests never share an id and a reply can be
  // matched to its own request.
  EXPECT_EQ(values.next_request_id(), "ovla-" + values.token + "-1");
  EXPECT_EQ(values.next_request_id(), "ovla-" + values.token + "-2");
  // Sanitizing must leave our own ids as they are, otherwise a reply that carries the id would no
  // longer match it.
  EXPECT_EQ(clipboard_id_sanitize(values.next_request_id()), "ovla-" + values.token + "-3");
}

// ---- The paste ----------------------------------------------------------------------------------

std::string packet(const std::string& meta, const std::string& data = {}) {
  // With no data the semicolon before it goes too, so a status packet ends right after its
  // metadata.
  return "\x1b]5522;" + meta + (data.empty() ? "" : ";" + data) + "\x1b\\";
}
// A whole successful answer: OK opens it, DATA carries one type, DONE closes it. The type name is
// base64 in the metadata and the content is base64 in the payload. A listing has the same shape,
// with "." as the type and the offered types as the content.
std::string reply(const std::string& id, const std::string& mime, const std::string& content) {
  return packet("type=read:status=OK:id=" + id) +
         packet("type=read:status=DATA:id=" + id + ":mime=" + base64_encode(mime), base64_encode(content)) +
         packet("type=read:status=DONE:id=" + id);
}
// A 3x2 PNG header: enough for the dimensions.
std::string png_header() {
  const unsigned char png[] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 'I', 'H', 'D',
                               'R',  0,   0,   0,   3,    0,    0,    0,    2, 8, 6, 0,  0,   0};
  // The size is passed because the header holds zero bytes; without it the string would end at the
  // first one.
  return std::string(reinterpret_cast<const char*>(png), sizeof png);
}

// Everything a paste touches, under the test's control. The callbacks capture the harness by
// pointer, so it has to stay in place until the paste has finished; paste() sees to that by
// running the coroutine to its end.
struct PasteHarness {
  boost::asio::io_context io;
  testing::FakePrograms temp;
  std::shared_ptr<ScriptedTerminal> script = std::make_shared<ScriptedTerminal>();
  std::map<std::string, std::string> env;
  TerminalEnv terminal;
  std::vector<std::pair<std::string, bool>> written;  // bytes, tmux
  // When set, every write fails with this text and nothing is recorded in `written`.
  std::optional<std::string> write_error;
  std::pair<rt::UnboundedSender<app::AppEvent>, rt::Receiver<app::AppEvent>> events =
      rt::unbounded_channel<app::AppEvent>(io.get_executor());
  bool allow_system = true;

  // The first id goes with the listing request and the second with the image request, so scripted
  // replies must use ovla-t-1 and ovla-t-2 in that order.
  PasteJob job() {
    return PasteJob{"ovla-t-1",   "ovla-t-2",  "pw", "ovla", (temp.dir() / "attachments").string(),
                    events.first, allow_system};
  }
  PasteIo paste_io() {
    PasteIo io_;
    io_.env = [this](std::string_view name) -> std::optional<std::string> {
      auto found = env.find(std::string(name));
      // A variable set to an empty string is still found and answers "", which differs from one
      // that isn't set.
      if (found == env.end()) return std::nullopt;
      return found->second;
    };
    io_.terminal_check = [this]() -> rt::Task<TerminalEnv> { co_return terminal; };
    io_.write = [this](std::string_view bytes, bool tmux) -> std::expected<void, std::string> {
      if (write_error) return std::unexpected(*write_error);
      written.emplace_back(std::string(bytes), tmux);
      return {};
    };
    io_.source = testing::scripted_source(script);
    return io_;
  }
  // Waiting costs no real time here: the script's clock jumps ahead, so a step at 9000 ms is
  // reached at once.
  PasteResult paste() { return platform::test_support::run(io, clipboard_image_paste(job(), paste_io())); }
  // Empties the queue in the order of sending; a second call sees only what was sent since.
  std::vector<app::AppEvent> sent() {
    std::vector<app::AppEvent> out;
    while (auto event = events.second.try_select()) out.push_back(std::move(**event));
    return out;
  }
};

// The longest path that succeeds: listing, choice of type, image request, and a slow answer to the
// terminal's permission prompt.
TEST(ImagePaste, KittyOverSshReadsTheTerminalsClipboard) {
  PasteHarness h;
  h.terminal.kitty_direct = true;
  h.terminal.remote = true;
  h.terminal.kind = TerminalKind::Kitty;
  // Being set is enough to count as inside tmux, even when empty; the expected `true` of the first
  // write rests on this.
  h.env["TMUX"] = "";
  h.env["DISPLAY"] = ":0";  // never used: the terminal's clipboard serves
  const std::string listing = packet("type=read:status=OK:id=ovla-t-1") +
                              packet("type=read:status=DATA:id=ovla-t-1:mime=" + base64_encode("."),
                                     base64_encode("text/plain image/jpeg image/png")) +
                              packet("type=read:status=DONE:id=ovla-t-1");
  // Focus changes arrive mixed in with the replies and must be picked out without spoiling them.
  // The image comes only after 9 s, as if the user took that long to answer the prompt.
  h.script->at(50ms, "\x1b[O" + listing).at(9000ms, "\x1b[I" + reply("ovla-t-2", "image/png", png_header()));
  auto result = h.paste();
  ASSERT_TRUE(result.outcome) << result.outcome.error().detail;
  EXPECT_EQ(result.outcome->content_type, "image/png");
  EXPECT_EQ(result.outcome->width, 3u);
  ASSERT_TRUE(result.outcome->file_name);
  EXPECT_TRUE(result.outcome->file_name->starts_with("clipboard-"));
  EXPECT_EQ(result.outcome->path, (h.temp.dir() / "attachments" / *result.outcome->file_name).string());
  // 1 stands for focus lost and 0 for focus gained, in the order they arrived.
  EXPECT_EQ(result.focus, (std::vector<std::uint8_t>{1, 0}));
  // No support query for kitty; the listing, then the PNG (preferred over JPEG) with the password.
  ASSERT_EQ(h.written.size(), 2u);
  // The listing goes out without a password; only the request for the image carries the password
  // and name.
  EXPECT_EQ(h.written[0], std::pair(clipboard_read_request({"."}, "ovla-t-1", std::nullopt), true));
  EXPECT_EQ(h.written[1].first,
            clipboard_read_request({"image/png"}, "ovla-t-2", std::pair<std::string, std::string>{"pw", "ovla"}));
  const auto sent = h.sent();
  // The notice that the terminal is waiting for the user is sent once.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], app::AppEvent(app::event::ClipboardWaiting{app::ClipboardTerminal::Kitty}));
}

// Each case stops the paste at a different point. The number of writes shows how far it came: 1 is
// the support query alone, 2 adds the listing request, 3 adds the image request.
TEST(ImagePaste, FailuresByWhereTheImageWasLookedFor) {
  // The mode report says yes with 1 and no with 0. The status report after it is one that
  // terminals commonly answer, whether or not they know the mode.
  const std::string support_yes = "\x1b[?5522;1$y\x1b[0n";
  const std::string support_no = "\x1b[?5522;0$y\x1b[0n";
  struct Case {
    const char* name;
    TerminalEnv terminal;
    bool allow_system;
    std::vector<std::pair<std::chrono::milliseconds, std::string>> sent;
    app::ClipboardError expected;
    std::size_t writes;
  };
  // Local and with no kitty flag; the harness's environment is empty too, so there is no desktop
  // clipboard to fall back on.
  TerminalEnv plain;
  TerminalEnv remote;
  remote.remote = true;
  TerminalEnv mosh;
  mosh.mosh = true;
  mosh.remote = true;
  // Silence means something different at each step. After the support query it counts as no
  // support, after the listing request as NoAnswer, and after the image request as
  // PromptUnanswered. An OK without the rest of its reply is Malformed instead, because the answer
  // had already begun.
  const std::vector<Case> cases{
      {"mosh without kitty: nothing is written", mosh, true, {}, {Kind::UnderMosh, {}, 0}, 0},
      {"over SSH a terminal without the protocol", remote, true, {{10ms, support_no}}, {Kind::OverSsh, {}, 0}, 1},
      {"a silent terminal counts as without it", remote, true, {}, {Kind::OverSsh, {}, 0}, 1},
      {"local, system clipboard off", plain, false, {{10ms, support_no}}, {Kind::TerminalCannotPaste, {}, 0}, 1},
      {"local, no desktop", plain, true, {{10ms, support_no}}, {Kind::NoDesktopClipboard, {}, 0}, 1},
      {"the listing never comes", plain, true, {{10ms, support_yes}}, {Kind::NoAnswer, {}, 0}, 2},
      {"no image on offer",
       plain,
       true,
       {{10ms, support_yes}, {20ms, reply("ovla-t-1", ".", "text/plain")}},
       {Kind::NoImage, {}, 0},
       2},
      {"the prompt is never answered",
       plain,
       true,
       {{10ms, support_yes}, {20ms, reply("ovla-t-1", ".", "image/gif")}},
       {Kind::PromptUnanswered, {}, 0},
       3},
      {"denied",
       plain,
       true,
       {{10ms, support_yes},
        {20ms, reply("ovla-t-1", ".", "image/gif")},
        {30ms, packet("type=read:status=EPERM:id=ovla-t-2")}},
       {Kind::AccessDenied, {}, 0},
       3},
      {"an odd status",
       plain,
       true,
       {{10ms, support_yes},
        {20ms, reply("ovla-t-1", ".", "image/gif")},
        {30ms, packet("type=read:status=EIO:id=ovla-t-2")}},
       {Kind::OtherStatus, "the terminal answered EIO", 0},
       3},
      {"the listed type missing from the data",
       plain,
       true,
       {{10ms, support_yes}, {20ms, reply("ovla-t-1", ".", "image/gif")}, {30ms, reply("ovla-t-2", "text/plain", "x")}},
       {Kind::NoImage, {}, 0},
       3},
      {"cut off",
       plain,
       true,
       {{10ms, support_yes},
        {20ms, reply("ovla-t-1", ".", "image/gif")},
        {30ms, packet("type=read:status=OK:id=ovla-t-2")}},
       {Kind::Malformed, "the reply stopped before the end", 0},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PasteHarness h;
    h.terminal = c.terminal;
    h.allow_system = c.allow_system;
    for (const auto& [at, bytes] : c.sent) h.script->at(at, bytes);
    auto result = h.paste();
    ASSERT_FALSE(result.outcome);
    EXPECT_EQ(result.outcome.error(), c.expected);
    EXPECT_EQ(h.written.size(), c.writes);
    // None of these terminals is marked as kitty, so whenever something is written, the support
    // query comes first.
    if (!h.written.empty()) {
      EXPECT_EQ(h.written[0].first, clipboard_support_query);
    }
  }
}

TEST(ImagePaste, TheDesktopClipboardServesALocalTerminalWithoutTheProtocol) {
  PasteHarness h;
  std::ofstream(h.temp.dir() / "image.png", std::ios::binary) << png_header();
  // The fourth argument is the wanted target: TARGETS asks for the list of types, anything else
  // for the image itself.
  h.temp.add_script("xclip", "if [ \"$4\" = TARGETS ]; then printf 'image/png\\n'; else /bin/cat '" +
                                 (h.temp.dir() / "image.png").string() + "'; fi");
  h.env["DISPLAY"] = ":0";
  // The focus report comes before the refusal and must survive the change to the desktop
  // clipboard.
  h.script->at(10ms, "\x1b[I\x1b[?5522;0$y\x1b[0n");
  auto result = h.paste();
  ASSERT_TRUE(result.outcome) << result.outcome.error().detail;
  EXPECT_EQ(result.outcome->size, png_header().size());
  EXPECT_EQ(result.focus, std::vector<std::uint8_t>{0});
}

TEST(ImagePaste, AWriteFailureEndsThePaste) {
  PasteHarness h;
  // The very first write fails, and its text has to reach the user unchanged as the error's
  // detail.
  h.write_error = "Broken pipe (os error 32)";
  auto result = h.paste();
  ASSERT_FALSE(result.outcome);
  EXPECT_EQ(result.outcome.error(), (app::ClipboardError{Kind::Failed, "Broken pipe (os error 32)", 0}));
}

// The paste reads the terminal itself, so focus reports during it don't reach the app directly.
// The task sends them on afterwards, in order and before the outcome, so the app's idea of the
// focus is right when it handles the outcome.
TEST(ImagePaste, TheTaskReplaysFocusThenReportsTheOutcome) {
  PasteHarness h;
  h.terminal.remote = true;  // a silent terminal over SSH: OverSsh after the support query
  h.script->at(10ms, "\x1b[O").at(20ms, "\x1b[I");
  const auto conversation = app::ConversationId{};
  platform::test_support::run(h.io, clipboard_paste_task(h.job(), h.paste_io(), conversation));
  const auto sent = h.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], app::AppEvent(app::event::Terminal{app::terminal::FocusLost{}}));
  EXPECT_EQ(sent[1], app::AppEvent(app::event::Terminal{app::terminal::FocusGained{}}));
  EXPECT_EQ(sent[2], app::AppEvent(app::event::ImagePasted{
                         conversation, std::unexpected(app::ClipboardError{Kind::OverSsh, {}, 0})}));
}

// The drain starts with a focus change already collected, {1} for lost, and adds what it finds in
// the leftover bytes.
TEST(LateReplyDrain, LogsReplaysFocusThenReportsTheEnd) {
  platform::log::LogCapture logged;
  boost::asio::io_context io;
  auto [tx, rx] = rt::unbounded_channel<app::AppEvent>(io.get_executor());
  auto script = std::make_shared<ScriptedTerminal>();
  // The tail of a reply whose first part was read earlier, followed directly by a focus report.
  script->at(10ms, "=read:status=DONE\x1b\\\x1b[I");
  platform::test_support::run(io, clipboard_late_reply_drain_task(testing::scripted_source(script), {1}, tx));
  std::vector<app::AppEvent> sent;
  while (auto event = rx.try_select()) sent.push_back(std::move(**event));
  // The reply's end came without its start: 1 s of silence ends the drain; the focus comes first.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], app::AppEvent(app::event::Terminal{app::terminal::FocusLost{}}));
  EXPECT_EQ(sent[1], app::AppEvent(app::event::Terminal{app::terminal::FocusGained{}}));
  EXPECT_EQ(sent[2], app::AppEvent(app::event::ClipboardReplyDrained{}));
  // The only chunk comes at 10 ms and the quiet second is counted from there: 10 + 1000.
  EXPECT_EQ(script->elapsed(), 1010ms);
  // The byte count covers the whole chunk, focus report included: 17 for the text, 2 for the
  // terminator and 3 for the report.
  EXPECT_TRUE(logged.contains("INFO ovla::app::clipboard: drained a late clipboard reply bytes=22 done=false"))
      << ::testing::PrintToString(logged.lines());

  // A failed read drops even the focus change passed in, but the end is still reported, so the app
  // isn't left waiting for it.
  auto failing = std::make_shared<ScriptedTerminal>();
  failing->fail_at(5ms, "cancelled");
  platform::test_support::run(io, clipboard_late_reply_drain_task(testing::scripted_source(failing), {1}, tx));
  sent.clear();
  while (auto event = rx.try_select()) sent.push_back(std::move(**event));
  EXPECT_TRUE(logged.contains("WARN ovla::app::clipboard: draining a late clipboard reply failed error=\"cancelled\""))
      << ::testing::PrintToString(logged.lines());
  ASSERT_EQ(sent.size(), 1u) << "no focus replay after a failed drain";
  EXPECT_EQ(sent[0], app::AppEvent(app::event::ClipboardReplyDrained{}));
}

}  // namespace
}  // namespace ovla::system
