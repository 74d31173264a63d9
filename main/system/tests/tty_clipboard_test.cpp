/*
 * Tests clipboard access through the terminal, which answers in escape sequences: asking for
 * support, listing the types on offer, reading one type, and draining a late reply. A test fills a
 * ScriptedTerminal with bytes and the times they arrive, runs one call on it and compares the
 * result. The tables also compare the scripted time at which the call stopped, because how long to
 * wait is part of the contract: some replies end a call at once, others leave time for a second
 * terminal.
 */
#include "main/system/tty_clipboard.hpp"

#include <gtest/gtest.h>

#include "main/system/base64.hpp"
#include "main/system/tests/scripted_terminal.hpp"

namespace ovla::system {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedTerminal;
using Kind = ClipboardReplyError::Kind;

// Reports on private mode 5522. Value 0 means the terminal doesn't know the mode; 1 and 2 (set and
// reset) both mean it does, which is why a case below answers 2 and still expects support.
const std::string supported = "\x1b[?5522;1$y";
const std::string unsupported = "\x1b[?5522;0$y";
// The "ready" answer to a device status request. In the single-terminal cases the query ends with
// the chunk that holds it.
const std::string status = "\x1b[0n";
// Focus reports can arrive in the middle of a reply. The calls collect them in order of arrival as
// numbers: 0 for focus in, 1 for focus out.
const std::string focus_in = "\x1b[I";
const std::string focus_out = "\x1b[O";

// Without data the semicolon before it is left out too, as in the OK and DONE packets.
std::string packet(const std::string& meta, const std::string& data = {}) {
  return "\x1b]5522;" + meta + (data.empty() ? "" : ";" + data) + "\x1b\\";
}
// The MIME type "." marks the list of types. Its payload is one string of names separated by white
// space.
std::string listing(const std::string& id, const std::string& types) {
  return packet("type=read:status=OK:id=" + id) +
         packet("type=read:status=DATA:id=" + id + ":mime=" + base64_encode("."), base64_encode(types)) +
         packet("type=read:status=DONE:id=" + id);
}
// Each call encodes its content by itself, so a file sent in two DATA packets must be decoded
// packet by packet. 1000 bytes are 333 groups of three and one byte over, so the two base64 texts
// joined would not decode to the file.
std::string data(const std::string& id, const std::string& mime, const std::string& content) {
  return packet("type=read:status=DATA:id=" + id + ":mime=" + base64_encode(mime), base64_encode(content));
}

// Splits `bytes` into chunks of `size` bytes sent 10 ms apart from `from` on.
void in_pieces(ScriptedTerminal& script, std::chrono::milliseconds from, const std::string& bytes, std::size_t size) {
  // The last piece may be shorter: 7 bytes in pieces of 3 from 100 ms on arrive as 3, 3 and 1 at
  // 100, 110 and 120 ms.
  for (std::size_t at = 0, n = 0; at < bytes.size(); at += size, ++n) {
    script.at(from + n * 10ms, bytes.substr(at, size));
  }
}

// Support holds two flags: whether a terminal answered, then whether one knows the mode. Silence
// gives false for both after 3 s. With several terminals a yes ends the query at once, while a
// lone no at 100 ms keeps it open until 600 ms.
TEST(TtyClipboard, SupportQuery) {
  struct Case {
    const char* name;
    bool several;
    std::vector<std::pair<std::chrono::milliseconds, std::string>> sent;
    Support expected;
    std::chrono::milliseconds ends_at;
  };
  const std::vector<Case> cases{
      {"one terminal, supported", false, {{100ms, supported + status}}, {true, true}, 100ms},
      {"one terminal, mode answer cut in two",
       false,
       {{100ms, "\x1b[?55"}, {120ms, "22;2$y\x1b[0n"}},
       {true, true},
       120ms},
      {"one terminal, unsupported", false, {{100ms, unsupported + status}}, {true, false}, 100ms},
      {"one terminal, silent", false, {}, {false, false}, 3000ms},
      {"a 12-byte mode answer does not count", false, {{50ms, "\x1b[?5522;10$y" + status}}, {true, false}, 50ms},
      // With several terminals, a later one may still say yes within 0.5 s of the first answer.
      {"several, the second says yes", true, {{100ms, status}, {400ms, supported + status}}, {true, true}, 400ms},
      {"several, only one answers", true, {{100ms, unsupported + status}}, {true, false}, 600ms},
      {"several, the first says yes", true, {{100ms, supported + status}}, {true, true}, 100ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<ScriptedTerminal>();
    for (const auto& [at, bytes] : c.sent) script->at(at, bytes);
    const auto outcome = tty_clipboard_query(testing::scripted_source(script), c.several);
    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(*outcome.result, c.expected);
    EXPECT_EQ(script->elapsed(), c.ends_at);
  }
}

// Keys typed between the reports are skipped. A read error fails the result but must not lose a
// focus change already taken from the input, since those bytes don't come again.
TEST(TtyClipboard, SupportQueryKeepsFocusAndEndsOnReadErrors) {
  auto script = std::make_shared<ScriptedTerminal>();
  script->at(10ms, focus_out + "typed keys" + unsupported).at(20ms, focus_in + status);
  const auto outcome = tty_clipboard_query(testing::scripted_source(script), false);
  EXPECT_EQ(outcome.focus, (std::vector<std::uint8_t>{1, 0}));
  ASSERT_TRUE(outcome.result);

  auto failing = std::make_shared<ScriptedTerminal>();
  failing->at(10ms, focus_out).fail_at(20ms, "cancelled");
  const auto failed = tty_clipboard_query(testing::scripted_source(failing), false);
  EXPECT_EQ(failed.focus, (std::vector<std::uint8_t>{1}));
  ASSERT_FALSE(failed.result);
  EXPECT_EQ(failed.result.error(), "cancelled");
}

// The waits run from the first usable reply. An image type ends the listing at once; a list
// without one, or a refusal, leaves 500 ms for another terminal, so 100 ms becomes 600 ms. When
// nothing counts as a reply, the call gives up at 5 s.
TEST(TtyClipboard, TypeListing) {
  using Types = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<std::pair<std::chrono::milliseconds, std::string>> sent;
    TypesReply expected;
    std::chrono::milliseconds ends_at;
  };
  const std::vector<Case> cases{
      {"an image on offer ends the listing at once",
       {{100ms, listing("r1", "text/plain image/png\n")}},
       Types{"text/plain", "image/png"},
       100ms},
      // Two attached terminals: the second one's types join the first one's, without repeats.
      {"replies of two terminals merge",
       {{100ms, listing("r1", "text/plain")}, {300ms, listing("r1", "text/plain\timage/jpeg")}},
       Types{"text/plain", "image/jpeg"},
       300ms},
      {"without an image, 0.5 s more for other terminals",
       {{100ms, listing("r1", "text/plain")}},
       Types{"text/plain"},
       600ms},
      {"a DONE and the next reply in one chunk",
       {{100ms, listing("r1", "text/html") + listing("r1", "image/gif")}},
       Types{"text/html", "image/gif"},
       100ms},
      {"a reply to another request is ignored",
       {{100ms, listing("other", "image/png")}},
       ClipboardReplyError{Kind::NoReply, {}, 0},
       5000ms},
      {"OK alone is no answer",
       {{100ms, packet("type=read:status=OK:id=r1")}},
       ClipboardReplyError{Kind::NoReply, {}, 0},
       5000ms},
      {"denied", {{100ms, packet("type=read:status=EPERM:id=r1")}}, ClipboardReplyError{Kind::Denied, {}, 0}, 600ms},
      {"one denies, the other lists",
       {{100ms, packet("type=read:status=EPERM:id=r1")}, {200ms, listing("r1", "image/png")}},
       Types{"image/png"},
       200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<ScriptedTerminal>();
    for (const auto& [at, bytes] : c.sent) script->at(at, bytes);
    const auto outcome = tty_clipboard_read_types(testing::scripted_source(script), "r1");
    // A refusal or a missing reply is still a result, held inside it as a ClipboardReplyError. The
    // outer result fails when reading the terminal fails.
    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(*outcome.result, c.expected);
    EXPECT_EQ(script->elapsed(), c.ends_at);
  }
}

TEST(TtyClipboard, TypeListingInPiecesWithFocusBetween) {
  auto script = std::make_shared<ScriptedTerminal>();
  // Pieces of 3 bytes cut each 7-byte packet introducer at least twice, so unfinished sequences
  // have to be kept from one read to the next.
  in_pieces(*script, 100ms, focus_out + listing("r1", "image/png") + focus_in, 3);
  const auto outcome = tty_clipboard_read_types(testing::scripted_source(script), "r1");
  ASSERT_TRUE(outcome.result);
  EXPECT_EQ(*outcome.result, TypesReply(std::vector<std::string>{"image/png"}));
  // The focus report after the reply is not read any more: the listing ended with the image.
  EXPECT_EQ(outcome.focus, (std::vector<std::uint8_t>{1}));
}

// Two limits apply: 120 s while nothing has come, and 5 s of silence once a packet has, so a
// single OK at 2000 ms ends at 7000 ms. EBUSY ends the read at once, without the extra wait a
// refused listing gets.
TEST(TtyClipboard, ImageRead) {
  const std::string png(3000, 'P');
  struct Case {
    const char* name;
    std::vector<std::pair<std::chrono::milliseconds, std::string>> sent;
    EntriesReply expected;
    std::chrono::milliseconds ends_at;
  };
  const std::vector<Case> cases{
      // The user takes a minute to allow the prompt; then the data comes in two packets.
      {"allowed after a minute",
       {{60'000ms, packet("type=read:status=OK:id=r2") + data("r2", "image/png", png.substr(0, 1000))},
        {60'100ms, data("r2", "image/png", png.substr(1000)) + packet("type=read:status=DONE:id=r2")}},
       std::vector<ClipboardEntry>{{"image/png", png}},
       60'100ms},
      {"the prompt never answered", {}, ClipboardReplyError{Kind::NoReply, {}, 0}, 120'000ms},
      // Once packets flow, 5 s without one ends the read.
      {"cut off after OK",
       {{2000ms, packet("type=read:status=OK:id=r2")}},
       ClipboardReplyError{Kind::Incomplete, {}, 0},
       7000ms},
      {"busy", {{10ms, packet("type=read:status=EBUSY:id=r2")}}, ClipboardReplyError{Kind::Busy, {}, 0}, 10ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<ScriptedTerminal>();
    for (const auto& [at, bytes] : c.sent) script->at(at, bytes);
    const auto outcome = tty_clipboard_read_type(testing::scripted_source(script), "r2", "image/png");
    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(*outcome.result, c.expected);
    EXPECT_EQ(script->elapsed(), c.ends_at);
  }
}

TEST(TtyClipboard, ImageReadInPieces) {
  std::string content;
  // 7 and 256 share no factor, so the content runs through all 256 byte values, ESC and zero
  // included.
  for (int i = 0; i < 5000; ++i) content += static_cast<char>(i * 7);
  const std::string reply =
      packet("type=read:status=OK:id=r2") + focus_out + data("r2", "image/png", content.substr(0, 2500)) +
      data("r2", "image/png", content.substr(2500)) + focus_in + packet("type=read:status=DONE:id=r2");
  // In 1-byte pieces a DATA packet of over 3300 base64 characters takes more than 33 s to arrive,
  // and the read must not take that for 5 s of silence. In pieces of 4096 several packets share
  // one chunk.
  for (const std::size_t size : {1u, 7u, 4096u}) {
    SCOPED_TRACE(size);
    auto script = std::make_shared<ScriptedTerminal>();
    in_pieces(*script, 100ms, "typed" + reply, size);
    const auto outcome = tty_clipboard_read_type(testing::scripted_source(script), "r2", "image/png");
    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(*outcome.result, EntriesReply(std::vector<ClipboardEntry>{{"image/png", content}}));
    EXPECT_EQ(outcome.focus, (std::vector<std::uint8_t>{1, 0}));
  }
}

// No request id is passed, so the drain ends at a DONE or an error status whatever its id, or
// after 1 s of silence; done tells these two endings apart.
TEST(TtyClipboard, Drain) {
  const std::string reply = packet("type=read:status=OK:id=x") + data("x", "image/png", std::string(40'000, 'z')) +
                            packet("type=read:status=DONE:id=x");
  {
    SCOPED_TRACE("a whole late reply, in pieces, with a window switch");
    auto script = std::make_shared<ScriptedTerminal>();
    // The missing 7 bytes are ESC and "]5522;", so the stream starts inside the first packet's
    // metadata.
    in_pieces(*script, 0ms, reply.substr(7), 4096);  // its first 7 bytes came as keys
    script->steps.back().bytes += focus_out;
    script->at(5000ms, "after");
    // Focus reports collected earlier are handed in and come back in the result.
    auto drained = tty_clipboard_drain(testing::scripted_source(script), {1, 0});
    ASSERT_TRUE(drained);
    EXPECT_TRUE(drained->done);
    // The focus report after the DONE is not read: it stays for the terminal library.
    EXPECT_EQ(drained->focus, (std::vector<std::uint8_t>{1, 0}));
    // The count covers whole chunks as read, including the report behind the DONE.
    EXPECT_EQ(drained->bytes, reply.size() - 7 + focus_out.size());
  }
  {
    SCOPED_TRACE("no DONE: 1 s of silence ends it");
    auto script = std::make_shared<ScriptedTerminal>();
    const std::string cut = reply.substr(7, 20'000);
    // The gap of 800 ms stays under the limit, which starts again with each chunk: 800 + 1000
    // gives the 1800 ms below.
    script->at(0ms, cut.substr(0, 10'000) + focus_in).at(800ms, cut.substr(10'000));
    auto drained = tty_clipboard_drain(testing::scripted_source(script), {});
    ASSERT_TRUE(drained);
    EXPECT_FALSE(drained->done);
    EXPECT_EQ(drained->bytes, cut.size() + focus_in.size());
    EXPECT_EQ(script->elapsed(), 1800ms);
  }
  {
    SCOPED_TRACE("an error status ends it like DONE");
    auto script = std::make_shared<ScriptedTerminal>();
    script->at(10ms, "5522;" + packet("type=read:status=EPERM"));
    auto drained = tty_clipboard_drain(testing::scripted_source(script), {});
    ASSERT_TRUE(drained);
    EXPECT_TRUE(drained->done);
  }
  {
    SCOPED_TRACE("cancelled");
    auto script = std::make_shared<ScriptedTerminal>();
    script->at(10ms, reply.substr(0, 100)).fail_at(20ms, "cancelled");
    auto drained = tty_clipboard_drain(testing::scripted_source(script), {});
    // A failed drain returns the error alone, without the focus list that the other calls still
    // hand back.
    ASSERT_FALSE(drained);
    EXPECT_EQ(drained.error(), "cancelled");
  }
}

}  // namespace
}  // namespace ovla::system
