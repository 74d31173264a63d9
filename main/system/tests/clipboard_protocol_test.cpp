/*
 * Checks the clipboard reply parser, the framing of terminal replies beneath it, the support
 * query's answers and the base64 decoder. The parser tests build OSC 5522 packets with the helpers
 * below, feed them to a ClipboardReplyParser and compare what clipboard_reply_finish makes of its
 * state. Terminal input can arrive cut at any byte, so whole replies are also fed one byte at a
 * time.
 */
#include "main/system/clipboard_protocol.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "main/system/base64.hpp"

namespace ovla::system {
namespace {

using Kind = ClipboardReplyError::Kind;

// Ends the packet with ST (ESC and a backslash) or, with `bel`, with BEL. Empty data leaves out
// its ";" too.
std::string packet(std::string meta, std::string data = {}, bool bel = false) {
  std::string out = "\x1b]5522;" + meta;
  if (!data.empty()) out += ";" + data;
  return out + (bel ? "\x07" : "\x1b\\");
}
// The type and the content are encoded separately: the type travels in the metadata, where ":" and
// ";" are separators.
std::string data_packet(std::string id, std::string mime, std::string content) {
  return packet("type=read:status=DATA:id=" + id + ":mime=" + base64_encode(mime), base64_encode(content));
}

// Feeds the bytes one by one, then all at once: both must end the same.
template <typename Check>
void fed_both_ways(std::string_view id, std::uint64_t limit, const std::string& bytes, Check check) {
  // Each feeding needs a parser of its own, as the buffer, entries and errors stay in it between
  // calls.
  auto whole = ClipboardReplyParser::make(id, limit);
  osc5522_packet_parse(whole, bytes);
  check(whole);
  auto pieces = ClipboardReplyParser::make(id, limit);
  for (const char c : bytes) osc5522_packet_parse(pieces, std::string_view(&c, 1));
  check(pieces);
}

TEST(ClipboardProtocol, RequestsAndIds) {
  EXPECT_EQ(clipboard_id_sanitize("ov la;1\x1b+_.-/"), "ovla1+_.-");
  // The ";" is dropped from the id, as it would end the metadata early: "a;b" is sent as "ab".
  EXPECT_EQ(clipboard_read_request({"."}, "a;b", std::nullopt), "\x1b]5522;type=read:id=ab;Lg==\x1b\\");
  // An empty id leaves the id field out altogether; the password and the name are sent in base64,
  // like the type.
  EXPECT_EQ(clipboard_read_request({"image/png"}, "", std::pair<std::string, std::string>{"pw", "ovla"}),
            "\x1b]5522;type=read:pw=cHc=:name=b3ZsYQ==;aW1hZ2UvcG5n\x1b\\");
  EXPECT_EQ(clipboard_support_query.size(), 13u);
}

// Neighbouring packets of one type are joined ("PNG-one-" and "two"), but "three" comes after a
// text/plain packet and so starts a second image/png entry. The r2 packet is passed over as
// another request's, while the DONE without an id still counts. Typed keys are dropped.
TEST(ClipboardProtocol, DataInPiecesWithFocusAndTypedKeys) {
  const std::string bytes =
      "abc" + packet("type=read:status=OK:id=r1") + "\x1b[I" + data_packet("r1", "image/png", "PNG-one-") + "typed" +
      // a focus report inside a packet's payload is taken out of it
      "\x1b]5522;type=read:status=DATA:id=r1:mime=" + base64_encode("image/png") + "\x1b[O;" + base64_encode("two") +
      "\x1b\\" + data_packet("r2", "image/png", "other request") + data_packet("r1", "text/plain", "t") +
      data_packet("r1", "image/png", "three") + packet("type=read:status=DONE", {}, true) + "\x1b]5522;leftover";
  fed_both_ways("r1", 1000, bytes, [](const ClipboardReplyParser& p) {
    // The order of arrival: 0 for ESC [ I, outside the packets, then 1 for the ESC [ O cut out of
    // a payload.
    EXPECT_EQ(p.focus_events, (std::vector<std::uint8_t>{0, 1}));
    auto result = clipboard_reply_finish(p);
    ASSERT_TRUE(std::holds_alternative<std::vector<ClipboardEntry>>(result));
    EXPECT_EQ(std::get<0>(result),
              (std::vector<ClipboardEntry>{{"image/png", "PNG-one-two"}, {"text/plain", "t"}, {"image/png", "three"}}));
    EXPECT_EQ(p.buffer, "\x1b]5522;leftover");  // kept for the next reply
  });
}

TEST(ClipboardProtocol, Outcomes) {
  struct Case {
    const char* name;
    std::string bytes;
    ClipboardReplyError expected;
  };
  // The limit below is 10 bytes, so the 11 of "12345678901" are one too many, and the error
  // carries the limit rather than the size. The malformed cases end with a good DONE to show that
  // it doesn't clear an earlier error. OK without DONE is Incomplete, while a reply of another
  // type counts as no reply.
  const std::vector<Case> cases{
      {"denied", packet("type=read:status=EPERM"), {Kind::Denied, {}, 0}},
      {"busy", packet("type=read:status=EBUSY"), {Kind::Busy, {}, 0}},
      {"unavailable", packet("type=read:status=ENOSYS"), {Kind::Unavailable, {}, 0}},
      {"other status", packet("type=read:status=EIO"), {Kind::Status, "EIO", 0}},
      {"only OK", packet("type=read:status=OK"), {Kind::Incomplete, {}, 0}},
      {"nothing matching", packet("type=write:status=DONE") + "\x1b[0n", {Kind::NoReply, {}, 0}},
      {"too large",
       data_packet("", "image/png", "12345678901") + packet("type=read:status=DONE"),
       {Kind::TooLarge, {}, 10}},
      {"no type",
       packet("type=read:status=DATA", "AAAA") + packet("type=read:status=DONE"),
       {Kind::Malformed, "data without a type", 0}},
      {"bad type",
       packet("type=read:status=DATA:mime=a", "AAAA") + packet("type=read:status=DONE"),
       {Kind::Malformed, "a bad type: invalid length", 0}},
      {"bad data",
       packet("type=read:status=DATA:mime=" + base64_encode("image/png"), "QQ=A") + packet("type=read:status=DONE"),
       {Kind::Malformed, "bad data for image/png: invalid padding", 0}},
      {"no status",
       packet("type=read:id=x") + packet("type=read:status=DONE"),
       {Kind::Malformed, "a packet without a status (type=read:id=x)", 0}},
      {"not UTF-8",
       packet("type=read:status=OK:x=\xff") + packet("type=read:status=DONE"),
       {Kind::Malformed, "a packet that isn't UTF-8", 0}},
  };
  for (const auto& c : cases) {
    fed_both_ways("", 10, c.bytes, [&](const ClipboardReplyParser& p) {
      auto result = clipboard_reply_finish(p);
      ASSERT_TRUE(std::holds_alternative<ClipboardReplyError>(result)) << c.name;
      EXPECT_EQ(std::get<ClipboardReplyError>(result), c.expected) << c.name;
    });
  }
  // A packet whose end has not come within 16,385 bytes is given up.
  auto parser = ClipboardReplyParser::make("", 10);
  // Giving up empties the buffer, so an endless packet can't make it grow. The late tail and the
  // DONE fed next must not hide the error.
  osc5522_packet_parse(parser, "\x1b]5522;type=read:status=DATA;" + std::string(17000, 'A'));
  EXPECT_TRUE(parser.buffer.empty());
  osc5522_packet_parse(parser, std::string(100, 'A') + "\x1b\\" + packet("type=read:status=DONE"));
  EXPECT_EQ(std::get<ClipboardReplyError>(clipboard_reply_finish(parser)),
            (ClipboardReplyError{Kind::Malformed, "a packet with no end", 0}));
  EXPECT_EQ((ClipboardReplyError{Kind::TooLarge, {}, 26214400}).text(), "the clipboard data is over 26214400 bytes");
  EXPECT_EQ((ClipboardReplyError{Kind::Status, "EIO", 0}).text(), "the terminal answered EIO");
}

// The number in Skip is how many bytes to drop: the cursor report ESC [12;3R takes 7 and leaves
// the "x". A control byte inside a sequence is not taken with it (4, not 5), and a sequence
// without a final byte is cut at 64. Packet{8, 10} gives the end of the content (7 bytes of prefix
// and the "x") and the end with its two-byte ST. NoEnd counts 7 + 16,400 bytes.
TEST(ClipboardProtocol, Framing) {
  EXPECT_EQ(terminal_reply_frame("\x1b"), Frame(frame::Incomplete{}));
  EXPECT_EQ(terminal_reply_frame("\x1b["), Frame(frame::Incomplete{}));
  EXPECT_EQ(terminal_reply_frame("\x1b[12;3"), Frame(frame::Incomplete{}));
  EXPECT_EQ(terminal_reply_frame("\x1b[12;3Rx"), Frame(frame::Skip{7}));
  EXPECT_EQ(terminal_reply_frame("\x1b[12\x01"), Frame(frame::Skip{4}));
  EXPECT_EQ(terminal_reply_frame("\x1b[" + std::string(80, '1')), Frame(frame::Skip{64}));
  EXPECT_EQ(terminal_reply_frame("\x1b[I"), Frame(frame::Focus{0}));
  EXPECT_EQ(terminal_reply_frame("\x1b[O"), Frame(frame::Focus{1}));
  EXPECT_EQ(terminal_reply_frame("\x1b[A"), Frame(frame::Skip{3}));
  EXPECT_EQ(terminal_reply_frame("\x1bOA"), Frame(frame::Skip{2}));
  EXPECT_EQ(terminal_reply_frame("\x1b]0;title\x07rest"), Frame(frame::Skip{10}));
  EXPECT_EQ(terminal_reply_frame("\x1b]5522;x\x1b\\"), Frame(frame::Packet{8, 10}));
  EXPECT_EQ(terminal_reply_frame("\x1b]5522;x"), Frame(frame::Incomplete{}));
  EXPECT_EQ(terminal_reply_frame("\x1b]5522;" + std::string(16400, 'x')), Frame(frame::NoEnd{16407}));
}

TEST(ClipboardProtocol, SupportAnswers) {
  struct Case {
    std::string bytes;
    std::uint32_t answers;
    bool supported;
  };
  // Only the replies ending in "n" are counted as answers, so the third case is supported with
  // none. The values 1, 2 and 3 mean supported, 0 and 4 don't, and 12 shows that the whole number
  // is compared, not its first digit.
  const std::vector<Case> cases{
      {"\x1b[?5522;1$y\x1b[0n", 1, true},  {"\x1b[?5522;2$y\x1b[3n", 1, true},  {"\x1b[?5522;3$y", 0, true},
      {"\x1b[?5522;0$y\x1b[0n", 1, false}, {"\x1b[?5522;4$y\x1b[0n", 1, false}, {"\x1b[?5522;12$y\x1b[0n", 1, false},
      {"\x1b[I\x1b[0nxyz", 1, false},
  };
  for (const auto& c : cases) {
    SupportReplyScanner scanner;
    for (const char ch : c.bytes) support_reply_feed(scanner, std::string_view(&ch, 1));
    // substr(1) keeps the leading ESC out of the failure message.
    EXPECT_EQ(scanner.status_answers, c.answers) << c.bytes.substr(1);
    EXPECT_EQ(scanner.supported, c.supported) << c.bytes.substr(1);
  }
}

TEST(Base64, StrictDecoding) {
  EXPECT_EQ(base64_decode("aGk="), "hi");
  EXPECT_EQ(base64_decode(""), "");
  EXPECT_EQ(base64_decode("aA=="), std::string(1, 'h'));
  // "aGl=" and "aB==" have bits set that belong to no byte: "hi" fills 16 of the 18 bits in "aGk",
  // and the last two must be zero. A "=" is a padding error only in the last two places of the
  // last group; earlier it is an invalid byte with its offset. "aGk*=" shows the wrong length
  // being reported before the bad byte.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"aGl=", "invalid padding"},
      {"aB==", "invalid padding"},
      {"aG=k", "invalid padding"},
      {"aG=*", "invalid padding"},
      {"a=Gk", "invalid byte 0x3d at offset 1"},
      {"a===", "invalid byte 0x3d at offset 1"},
      {"aG==aGk=", "invalid byte 0x3d at offset 2"},
      {"aG*=", "invalid byte 0x2a at offset 2"},
      {"aGk", "invalid length"},
      {"aGk*=", "invalid length"},
  };
  for (const auto& [text, error] : refused) EXPECT_EQ(base64_decode(text), std::unexpected(error)) << text;
}

}  // namespace
}  // namespace ovla::system
