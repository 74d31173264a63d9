#include "platform/tui/input_decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::tui {
namespace {

struct Decoded {
  std::vector<std::string> events;
  std::vector<std::string> osc;
  friend bool operator==(const Decoded&, const Decoded&) = default;
};

std::ostream& operator<<(std::ostream& os, const Decoded& d) {
  for (const auto& e : d.events) os << "[" << e << "] ";
  for (const auto& o : d.osc) os << "{osc " << o.size() << " bytes} ";
  return os;
}

// Feeds `chunks` one after another without a pause, as bytes or as the reads the input reader
// hands over, then lets the escape wait run out.
Decoded decode(const std::vector<std::string_view>& chunks, bool as_reads = false) {
  InputDecoder decoder;
  DecodeOutput out;
  for (std::string_view chunk : chunks) {
    if (as_reads) {
      decoder.feed_read(chunk, out);
    } else {
      decoder.feed(chunk, out);
    }
  }
  decoder.expire(out);
  EXPECT_FALSE(decoder.waiting_for_more());
  Decoded d;
  for (const Event& e : out.events) d.events.push_back(describe(e));
  d.osc = out.osc_replies;
  return d;
}

struct Case {
  const char* name;
  std::string bytes;
  std::vector<std::string> events;
  std::vector<std::string> osc = {};
};

// Every case decodes the same whole, split in two at every position, and byte by byte.
void check_all_splits(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const Decoded expected{c.events, c.osc};
    EXPECT_EQ(decode({c.bytes}), expected) << c.name;
    for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) {
      const std::string_view bytes(c.bytes);
      EXPECT_EQ(decode({bytes.substr(0, cut), bytes.substr(cut)}), expected) << c.name << ", cut at " << cut;
    }
    std::vector<std::string_view> single;
    for (std::size_t i = 0; i < c.bytes.size(); ++i) single.push_back(std::string_view(c.bytes).substr(i, 1));
    EXPECT_EQ(decode(single), expected) << c.name << ", byte by byte";
  }
}

TEST(InputDecoderTest, Keys) {
  check_all_splits({
      {"letter", "a", {"key a"}},
      {"capital letter", "A", {"key shift+A"}},
      {"controls",
       std::string("\x01\r\t\x7f\x08", 5) + std::string(1, '\0') + "\x1c",
       {"key ctrl+a", "key enter", "key tab", "key backspace", "key backspace", "key ctrl+space", "key ctrl+4"}},
      {"line feed is ctrl+j", "\n", {"key ctrl+j"}},
      {"UTF-8", "é日😀", {"key é", "key 日", "key 😀"}},
      {"lone escape", "\x1b", {"key esc"}},
      {"two escapes", "\x1b\x1b", {"key esc", "key esc"}},
      {"alt prefix",
       "\x1b"
       "a\x1b"
       "\x01\x1bé",
       {"key alt+a", "key ctrl+alt+a", "key alt+é"}},
      {"alt and bracket", "\x1b[", {"key alt+["}},
      {"arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", {"key up", "key down", "key right", "key left"}},
      {"arrows with modifiers",
       "\x1b[1;5C\x1b[1;3D\x1b[1;2A\x1b[1;8B",
       {"key ctrl+right", "key alt+left", "key shift+up", "key ctrl+alt+shift+down"}},
      {"SS3", "\x1bOA\x1bOH\x1bOF\x1bOP\x1bOS", {"key up", "key home", "key end", "key f1", "key f4"}},
      {"tilde keys",
       "\x1b[1~\x1b[2~\x1b[3~\x1b[4~\x1b[5~\x1b[6~",
       {"key home", "key insert", "key delete", "key end", "key pageup", "key pagedown"}},
      {"function keys", "\x1b[15~\x1b[24~\x1b[1;5P\x1b[34~", {"key f5", "key f12", "key ctrl+f1", "key f20"}},
      {"tilde keys with modifiers", "\x1b[3;2~\x1b[5;5~", {"key shift+delete", "key ctrl+pageup"}},
      {"back tab", "\x1b[Z", {"key shift+backtab"}},
      {"modifyOtherKeys", "\x1b[27;5;13~\x1b[27;2;65~", {"key ctrl+enter", "key shift+A"}},
      {"kitty keys",
       "\x1b[97;5u\x1b[97;1:3u\x1b[9;2u\x1b[97:65;2u",
       {"key ctrl+a", "key a release", "key shift+backtab", "key shift+A"}},
  });
}

TEST(InputDecoderTest, Mouse) {
  check_all_splits({
      {"SGR press and release", "\x1b[<0;10;5M\x1b[<0;10;5m", {"mouse down left 9,4", "mouse up left 9,4"}},
      {"SGR buttons",
       "\x1b[<1;1;1M\x1b[<2;1;1M\x1b[<2;1;1m",
       {"mouse down middle 0,0", "mouse down right 0,0", "mouse up right 0,0"}},
      {"SGR drag and motion", "\x1b[<32;3;4M\x1b[<35;3;4M", {"mouse drag left 2,3", "mouse moved 2,3"}},
      {"SGR wheel",
       "\x1b[<64;1;1M\x1b[<65;1;1M\x1b[<66;1;1M\x1b[<67;1;1M",
       {"mouse scroll-up 0,0", "mouse scroll-down 0,0", "mouse scroll-left 0,0", "mouse scroll-right 0,0"}},
      {"SGR modifiers", "\x1b[<20;2;2M\x1b[<8;2;2M", {"mouse ctrl+shift+down left 1,1", "mouse alt+down left 1,1"}},
      {"SGR large coordinates", "\x1b[<0;300;200M", {"mouse down left 299,199"}},
      {"X10", "\x1b[M !!\x1b[M#!!", {"mouse down left 0,0", "mouse up left 0,0"}},
      {"urxvt", "\x1b[32;5;6M", {"mouse down left 4,5"}},
  });
}

TEST(InputDecoderTest, PasteFocusAndReplies) {
  check_all_splits({
      {"paste", "\x1b[200~hello\x1b[201~", {"paste \"hello\""}},
      {"paste of several lines", "\x1b[200~a\rb\nc\x1b[201~x", {"paste \"a\rb\nc\"", "key x"}},
      {"paste holding escape bytes", "\x1b[200~a\x1b[Ab\x1b\x1b[201\x1b[201~", {"paste \"a\x1b[Ab\x1b\x1b[201\""}},
      {"empty paste", "\x1b[200~\x1b[201~", {"paste \"\""}},
      {"ill-formed UTF-8 in a paste", "\x1b[200~a\xffz\x1b[201~", {"paste \"a\uFFFDz\""}},
      {"focus", "\x1b[I\x1b[O", {"focus-gained", "focus-lost"}},
      {"cursor position report", "\x1b[12;40Rx", {"key x"}},
      {"device attributes", "\x1b[?62;22c\x1b[>1;10;0cx", {"key x"}},
      {"mode report", "\x1b[?2026;2$yx", {"key x"}},
      {"keyboard flags", "\x1b[?1ux", {"key x"}},
      {"DCS and APC strings", "\x1bP>|kitty(0.26)\x1b\\\x1b_Gi=1;OK\x1b\\x", {"key x"}},
      {"OSC ended by BEL", "\x1b]11;rgb:0000/0000/0000\x07x", {"key x"}, {"\x1b]11;rgb:0000/0000/0000\x07"}},
      {"OSC ended by ST", "\x1b]5522;type=read:status=DONE\x1b\\", {}, {"\x1b]5522;type=read:status=DONE\x1b\\"}},
  });
}

// What each read brought, read by read, as the input reader hands it over.
Decoded decode_reads(const std::vector<std::string_view>& reads) { return decode(reads, true); }

// A paste the terminal didn't bracket comes in one read with its line breaks or tabs (tmux writes
// the buffer at once, each LF turned into CR unless asked not to); typing comes a key a read, or
// text typed ahead of Enter or Tab, or a key held down. The first is one paste, whatever its line
// breaks are; the others stay keys.
TEST(InputDecoderTest, AnUnbracketedPasteIsToldFromTyping) {
  struct Case {
    const char* name;
    std::vector<std::string_view> reads;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"lines ended by CR", {"alpha\rbeta\rgamma"}, {"burst \"alpha\rbeta\rgamma\""}},
      {"lines ended by CR LF", {"alpha\r\nbeta\r\n"}, {"burst \"alpha\r\nbeta\r\n\""}},
      {"lines ended by LF, a tab kept", {"alpha\n\tbeta"}, {"burst \"alpha\n\tbeta\""}},
      {"a paste cut inside a character", {"un\rd\xc3", "\xa9j\xc3\xa0\rvu"}, {"burst \"un\rdéjà\rvu\""}},
      {"a cut character never finished", {"a\rb\xe6\x97"}, {"burst \"a\rb\""}},
      {"Enter typed", {"\r"}, {"key enter"}},
      {"text typed ahead of Enter", {"hi\r"}, {"key h", "key i", "key enter"}},
      {"Enter pressed twice at once", {"\r\r"}, {"key enter", "key enter"}},
      {"keys read one by one", {"a", "\r", "b"}, {"key a", "key enter", "key b"}},
      {"a control key among the lines", {"a\rb\x01"}, {"key a", "key enter", "key b", "key ctrl+a"}},
      {"an escape sequence among the lines", {"a\r\x1b[Ab"}, {"key a", "key enter", "key up", "key b"}},
      {"after a held escape", {"\x1b", "a\rb"}, {"key alt+a", "key enter", "key b"}},
      // One line with a tab between its words: a cell copied from a table, a line of code.
      {"one line with a tab inside", {"name\tvalue"}, {"burst \"name\tvalue\""}},
      {"tabs inside and around", {"\ta\t\tb c\t"}, {"burst \"\ta\t\tb c\t\""}},
      {"Tab typed", {"\t"}, {"key tab"}},
      {"Tab held down", {"\t\t\t"}, {"key tab", "key tab", "key tab"}},
      {"a letter held down", {"jjjj"}, {"key j", "key j", "key j", "key j"}},
      {"text typed ahead of Tab", {"@al\t"}, {"key @", "key a", "key l", "key tab"}},
      {"Tab typed ahead of text", {"\tj"}, {"key tab", "key j"}},
      {"a tab beside a control key", {"a\tb\x01"}, {"key a", "key tab", "key b", "key ctrl+a"}},
      {"a tab beside an escape sequence", {"a\t\x1b[Ab"}, {"key a", "key tab", "key up", "key b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_reads(c.reads), (Decoded{c.events, {}})) << c.name;
}

TEST(InputDecoderTest, GarbageYieldsNothingAndHoldsNothing) {
  check_all_splits({
      {"stray continuation bytes",
       "\x80\xbf\xff"
       "a",
       {"key a"}},
      {"truncated UTF-8",
       "\xe6\x97"
       "a",
       {"key a"}},
      {"unknown CSI", "\x1b[1;2;3;4;5;6;7;8;9;10;11X\x1b[99~b", {"key b"}},
      {"CSI cut by a control byte", "\x1b[12\x01", {"key ctrl+a"}},
      {"CSI cut by escape", "\x1b[12\x1b[A", {"key up"}},
      {"unfinished CSI", "\x1b[1;5", {}},
      {"unfinished SS3 with a modifier", "\x1bO5", {}},
      {"bad X10", "\x1b[M\x01\x01\x01z", {"key z"}},
      {"SGR mouse with extra buttons", "\x1b[<128;1;1M", {}},
  });

  // An endless CSI is dropped up to its final byte, not held.
  std::string long_csi = "\x1b[" + std::string(1000, '1') + "Az";
  EXPECT_EQ(decode({long_csi}), (Decoded{{"key z"}, {}}));
  // Same when the final byte never comes.
  EXPECT_EQ(decode({"\x1b[" + std::string(1000, '1')}), (Decoded{}));

  // An overlong OSC string is dropped whole.
  std::string long_osc = "\x1b]52;c;" + std::string(InputDecoder::max_osc + 10, 'A') + "\x07z";
  EXPECT_EQ(decode({long_osc}), (Decoded{{"key z"}, {}}));
  // An OSC string broken off by an escape sequence gives no reply; the sequence still counts.
  EXPECT_EQ(decode({"\x1b]52;c;AAA\x1b[A"}), (Decoded{{"key up"}, {}}));
}

TEST(InputDecoderTest, AHugePasteArrivesInPiecesWithNothingLost) {
  const std::string text = "é" + std::string(InputDecoder::max_paste_event, 'x') + "日end";
  InputDecoder decoder;
  DecodeOutput out;
  decoder.feed("\x1b[200~", out);
  decoder.feed(text, out);
  decoder.feed("\x1b[201~", out);
  ASSERT_EQ(out.events.size(), 2u);
  std::string joined;
  for (const Event& e : out.events) {
    const auto& piece = std::get<Paste>(e).text;
    EXPECT_LE(piece.size(), InputDecoder::max_paste_event);
    joined += piece;
  }
  EXPECT_EQ(joined, text);
  // Each piece but the last says that the paste goes on.
  EXPECT_TRUE(std::get<Paste>(out.events[0]).more);
  EXPECT_FALSE(std::get<Paste>(out.events[1]).more);
}

// A paste the terminal didn't bracket, longer than the reader takes together, comes in several
// reads; the reader says when a read stopped at its bound. What follows such a read is the paste's
// too, whatever it holds but controls: never keys (its Enter would send). The paste ends with an
// empty last part at a read that isn't text, or when nothing more comes within the escape wait.
// One read the input reader hands over: its bytes and whether it stopped at its bound; a read
// of no bytes stands for the paste wait passing with nothing read.
struct Read {
  std::string_view bytes;
  bool at_bound = false;
};
const Read wait_passes{};

std::vector<std::string> decode_parts(const std::vector<Read>& reads) {
  InputDecoder decoder;
  DecodeOutput out;
  for (const Read& read : reads) {
    if (read.bytes.empty()) {
      EXPECT_TRUE(decoder.paste_may_go_on());
      decoder.expire(out);
      EXPECT_FALSE(decoder.paste_may_go_on());
    } else {
      decoder.feed_read(read.bytes, out, read.at_bound);
    }
  }
  // While a paste may go on, the reader waits for it, and no longer than the paste wait.
  if (decoder.paste_may_go_on()) decoder.expire(out);
  EXPECT_FALSE(decoder.paste_may_go_on());
  EXPECT_FALSE(decoder.waiting_for_more());
  std::vector<std::string> events;
  for (const Event& e : out.events) events.push_back(describe(e));
  return events;
}

struct PartsCase {
  const char* name;
  std::vector<Read> reads;
  std::vector<std::string> events;
};

TEST(InputDecoderTest, AnUnbracketedPasteLongerThanOneReadStaysOnePaste) {
  const PartsCase cases[] = {
      {"the rest a line ended by Enter",
       {{"one\rtwo", true}, {"three\r"}},
       {"burst \"one\rtwo\" (more)", "burst \"three\r\" (more)", "burst \"\""}},
      {"the rest without a line break",
       {{"a\tb", true}, {"cd", true}, {"e"}},
       {"burst \"a\tb\" (more)", "burst \"cd\" (more)", "burst \"e\" (more)", "burst \"\""}},
      {"nothing more within the wait", {{"one\rtwo", true}}, {"burst \"one\rtwo\" (more)", "burst \"\""}},
      {"keys after the paste's end",
       {{"one\rtwo"}, wait_passes, {"x\r"}},
       {"burst \"one\rtwo\"", "key x", "key enter"}},
      {"typing at the bound is still typing", {{"ab", true}, {"c\r"}}, {"key a", "key b", "key c", "key enter"}},
      {"a control key after a paste's read",
       {{"one\rtwo", true}, {"\x1b[A"}},
       {"burst \"one\rtwo\" (more)", "burst \"\"", "key up"}},
      // The rest of a paste too long for the input comes after a pause: it goes with the rest, so
      // that none of it goes in, nor acts as keys.
      {"the rest after a pause",
       {{"one\rtwo", true}, {"three\rfour"}, {"five\r"}},
       {"burst \"one\rtwo\" (more)", "burst \"three\rfour\" (more)", "burst \"five\r\" (more)", "burst \"\""}},
  };
  for (const PartsCase& c : cases) EXPECT_EQ(decode_parts(c.reads), c.events) << c.name;
}

// A paste written in several writes with pauses between them (a link that carries it in bursts)
// is one paste: its last line is no Enter that sends the rest, its words no keys. A key typed
// after it, or held down, comes a key a read, and stays a key.
TEST(InputDecoderTest, AnUnbracketedPasteWrittenInPartsIsOnePaste) {
  const PartsCase cases[] = {
      {"the rest a line ended by a line break",
       {{"line one\rline two\rli"}, {"ne three\r"}},
       {"burst \"line one\rline two\rline three\r\""}},
      {"the rest one line", {{"a\rb"}, {"cd"}}, {"burst \"a\rbcd\""}},
      {"in three parts", {{"a\rb"}, {"c\r"}, {"d\te"}}, {"burst \"a\rbc\rd\te\""}},
      {"a mention and an emoji code in the rest", {{"a\rb"}, {" @al :smile\t"}}, {"burst \"a\rb @al :smile\t\""}},
      {"a character cut between the parts", {{"a\r\xc3"}, {"\xa9t\xc3\xa9"}}, {"burst \"a\rété\""}},
      {"a key typed after it", {{"a\rb"}, {"x"}}, {"burst \"a\rb\"", "key x"}},
      {"Enter pressed after it", {{"a\rb"}, {"\r"}}, {"burst \"a\rb\"", "key enter"}},
      {"Tab pressed after it", {{"a\rb"}, {"\t"}}, {"burst \"a\rb\"", "key tab"}},
      {"a key held down after it", {{"a\rb"}, {"j"}, {"j"}}, {"burst \"a\rb\"", "key j", "key j"}},
      {"typing after a key", {{"a\rb"}, {"x"}, {"yz\r"}}, {"burst \"a\rb\"", "key x", "key y", "key z", "key enter"}},
      {"a control key after it", {{"a\rb"}, {"\x1b[A"}}, {"burst \"a\rb\"", "key up"}},
      {"text after the wait", {{"a\rb"}, wait_passes, {"cd\r"}}, {"burst \"a\rb\"", "key c", "key d", "key enter"}},
      {"two pastes a wait apart", {{"a\rb"}, wait_passes, {"c\rd"}}, {"burst \"a\rb\"", "burst \"c\rd\""}},
  };
  for (const PartsCase& c : cases) EXPECT_EQ(decode_parts(c.reads), c.events) << c.name;
}

// A character cut between two reads belongs where its first bytes went: the end of a paste's
// character is the paste's, never a key, and neither is what the same read brings after it; the
// end of a typed key's character is that key, and the rest of its read is judged on its own.
TEST(InputDecoderTest, ACharacterCutBetweenReadsStaysWhereItBegan) {
  // Every multi-byte character of each paste cut at each of its bytes, into two reads and, for
  // the longer ones, into three (its middle bytes a read of their own).
  for (const std::string text : {"a\ré", "a\r😀\rb", "a\r😀", "x\r日本\tz", "a\rçb"}) {
    const std::vector<std::string> whole{"burst \"" + text + "\""};
    EXPECT_EQ(decode_parts({{text}}), whole) << text;
    for (std::size_t at = 0; at < text.size(); ++at) {
      const auto lead = static_cast<unsigned char>(text[at]);
      if (lead < 0xC0) continue;
      const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      const std::string_view bytes(text);
      for (std::size_t cut = at + 1; cut < at + length; ++cut) {
        EXPECT_EQ(decode_parts({{bytes.substr(0, cut)}, {bytes.substr(cut)}}), whole) << text << ", cut at " << cut;
        for (std::size_t second = cut + 1; second < at + length; ++second) {
          EXPECT_EQ(decode_parts({{bytes.substr(0, cut)}, {bytes.substr(cut, second - cut)}, {bytes.substr(second)}}),
                    whole)
              << text << ", cut at " << cut << " and " << second;
        }
      }
    }
  }
  const PartsCase cases[] = {
      {"the rest of the read after the paste's character",
       {{"a\r\xc3"},
        {"\xa9"
         "b"}},
       {"burst \"a\réb\""}},
      {"a key after the paste's character", {{"a\r\xc3"}, {"\xa9\x1b[A"}}, {"burst \"a\ré\"", "key up"}},
      {"the paste's character never finished", {{"a\r\xc3"}, {"\x1b[A"}}, {"burst \"a\r\"", "key up"}},
      {"a typed character cut", {{"x\xc3"}, {"\xa9"}}, {"key x", "key é"}},
      {"a typed character cut, then a key", {{"\xc3"}, {"\xa9j"}}, {"key é", "key j"}},
      {"a typed character cut, then a burst", {{"x\xc3"}, {"\xa9\rb"}}, {"key x", "key é", "burst \"\rb\""}},
  };
  for (const PartsCase& c : cases) EXPECT_EQ(decode_parts(c.reads), c.events) << c.name;
}

TEST(InputDecoderTest, WaitsOnlyForWhatCouldBeAKeyPrefix) {
  InputDecoder decoder;
  DecodeOutput out;
  for (std::string_view prefix : {"\x1b", "\x1b[", "\x1b[1;", "\xe6", "\x1bO"}) {
    decoder.feed(prefix, out);
    EXPECT_TRUE(decoder.waiting_for_more()) << prefix;
    decoder.expire(out);
  }
  for (std::string_view held : {"\x1b[200~abc", "\x1b]52;c;", "\x1bPxyz"}) {
    InputDecoder fresh;
    fresh.feed(held, out);
    EXPECT_FALSE(fresh.waiting_for_more()) << held;
  }
}

}  // namespace
}  // namespace platform::tui
