#include "platform/tui/buffer.hpp"
#include "platform/tui/writer.hpp"

#include <gtest/gtest.h>

namespace platform::tui {
namespace {

// Draws `now` over `before` and returns the bytes, with ESC shown as "^".
std::string encode(const Buffer& now, const Buffer& before) {
  AnsiWriter writer;
  std::string out;
  writer.draw(now.diff(before), now.area(), out);
  for (char& c : out) {
    if (c == '\x1b') c = '^';
  }
  return out;
}

Buffer blank(std::uint16_t w = 10, std::uint16_t h = 3) { return Buffer::empty(Rect{0, 0, w, h}); }

TEST(WriterTest, WritesOnlyTheChangedCellsWithShortMoves) {
  const Buffer before = blank();
  struct Case {
    const char* name;
    void (*draw)(Buffer&);
    const char* bytes;
  };
  const Case cases[] = {
      {"nothing changed", [](Buffer&) {}, ""},
      {"one cell", [](Buffer& b) { b.set_string(2, 1, "x", Style{}); }, "^[2;3Hx"},
      {"a run needs one move", [](Buffer& b) { b.set_string(0, 0, "abc", Style{}); }, "^[1;1Habc"},
      {"a gap is a relative move",
       [](Buffer& b) {
         b.set_string(0, 0, "a", Style{});
         b.set_string(5, 0, "b", Style{});
       },
       "^[1;1Ha^[4Cb"},
      {"a gap of one",
       [](Buffer& b) {
         b.set_string(0, 0, "a", Style{});
         b.set_string(2, 0, "b", Style{});
       },
       "^[1;1Ha^[Cb"},
      {"next row is an absolute move",
       [](Buffer& b) {
         b.set_string(9, 0, "a", Style{});
         b.set_string(0, 1, "b", Style{});
       },
       "^[1;10Ha^[2;1Hb"},
  };
  for (const Case& c : cases) {
    Buffer now = blank();
    c.draw(now);
    EXPECT_EQ(encode(now, before), c.bytes) << c.name;
  }
}

TEST(WriterTest, ColoursAtEveryDepthAndAttributes) {
  struct Case {
    const char* name;
    Style style;
    const char* bytes;
  };
  const Case cases[] = {
      {"named", Style{}.fg(Colour::named(NamedColour::Red)).bg(Colour::named(NamedColour::Blue)),
       "^[1;1H^[31;44mx^[0m"},
      {"bright named", Style{}.fg(Colour::named(NamedColour::LightRed)).bg(Colour::named(NamedColour::White)),
       "^[1;1H^[91;107mx^[0m"},
      {"dark gray is bright black", Style{}.fg(Colour::named(NamedColour::DarkGray)), "^[1;1H^[90mx^[0m"},
      {"indexed", Style{}.fg(Colour::indexed(67)).bg(Colour::indexed(233)), "^[1;1H^[38;5;67;48;5;233mx^[0m"},
      {"truecolor", Style{}.fg(Colour::rgb(1, 2, 3)).bg(Colour::rgb(255, 0, 128)),
       "^[1;1H^[38;2;1;2;3;48;2;255;0;128mx^[0m"},
      {"underline colour", Style{}.underline(Colour::rgb(9, 8, 7)).add(Modifier::Underlined),
       "^[1;1H^[4;58;2;9;8;7mx^[0m"},
      {"attributes", Style{}.add(Modifier::Bold | Modifier::Italic | Modifier::Reversed), "^[1;1H^[1;3;7mx^[0m"},
      {"default pen writes no SGR", Style{}, "^[1;1Hx"},
  };
  for (const Case& c : cases) {
    Buffer now = blank();
    now.set_string(0, 0, "x", c.style);
    EXPECT_EQ(encode(now, blank()), c.bytes) << c.name;
  }
}

TEST(WriterTest, PenChangesBetweenCellsAreMinimal) {
  Buffer now = blank();
  const Colour red = Colour::named(NamedColour::Red);
  now.set_string(0, 0, "a", Style{}.fg(red).add(Modifier::Bold | Modifier::Dim));
  now.set_string(1, 0, "b", Style{}.fg(red).add(Modifier::Dim));  // bold off keeps dim: 22 then 2
  now.set_string(2, 0, "c", Style{}.fg(red).add(Modifier::Dim));  // same pen: nothing
  now.set_string(3, 0, "d", Style{}.bg(Colour::indexed(4)));      // dim off, colours swap
  now.set_string(4, 0, "e", Style{}.add(Modifier::Italic));       // back to default colours
  EXPECT_EQ(encode(now, blank()), "^[1;1H^[1;2;31ma^[22;2mbc^[22;39;48;5;4md^[3;49me^[0m");
}

TEST(WriterTest, WideCellsAreWrittenOnceAndTheirShadowRedrawnWhenTheyGo) {
  Buffer before = blank();
  before.set_string(0, 0, "日x", Style{});
  Buffer now = blank();
  now.set_string(0, 0, "日x", Style{});
  EXPECT_EQ(encode(now, before), "");
  EXPECT_EQ(encode(before, blank()), "^[1;1H日x");

  // The wide glyph is replaced by a narrow one: the cell it covered must be written again.
  now.set_string(0, 0, "a", Style{});
  EXPECT_EQ(encode(now, before), "^[1;1Ha ");

  // A narrow cell becomes wide: the cell it now covers is never written.
  Buffer wide = blank();
  wide.set_string(3, 0, "本", Style{});
  Buffer letters = blank();
  letters.set_string(3, 0, "ab", Style{});
  EXPECT_EQ(encode(wide, letters), "^[1;4H本");
}

TEST(WriterTest, ForcedWidthCellsAreFollowedByAnExplicitMove) {
  Buffer now = blank();
  now.set_string(0, 0, "❤️", Style{});
  now.content()[0].forced_width = 2;
  now.set_string(2, 0, "a", Style{});
  EXPECT_EQ(encode(now, blank()), "^[1;1H^[2X❤️^[1;3Ha");

  // A forced width wider than the symbol keeps the writer away from the cells it spans.
  Buffer forced = blank();
  forced.content()[0].symbol = "☺";
  forced.content()[0].forced_width = 3;
  forced.content()[1].symbol = "z";
  forced.content()[2].symbol = "z";
  forced.content()[3].symbol = "b";
  EXPECT_EQ(encode(forced, blank()), "^[1;1H^[3X☺^[1;4Hb");
}

TEST(WriterTest, CoveredCellsNeverAndRawCellsVerbatim) {
  Buffer now = blank();
  now.set_raw(Rect{1, 0, 3, 2}, "\x1b_Gimage\x1b\\");
  now.set_string(4, 0, "x", Style{});
  EXPECT_EQ(encode(now, blank()), "^[1;2H^_Gimage^\\^[1;5Hx");
}

TEST(WriterTest, APictureIsSentOnceAndItsCellsComeBackWhenItGoes) {
  Buffer picture = blank();
  picture.set_raw(Rect{1, 0, 2, 1}, "P");
  Buffer same = blank();
  same.set_raw(Rect{1, 0, 2, 1}, "P");
  EXPECT_EQ(encode(same, picture), "");

  Buffer text = blank();
  text.set_string(1, 0, "ab", Style{});
  EXPECT_EQ(encode(text, picture), "^[1;2Hab");
}

TEST(WriterTest, ControlCharactersNeverReachTheOutput) {
  Buffer now = blank();
  // Even symbols put into cells directly, past the buffer's own sanitising.
  now.content()[0].symbol = "\x1b]52;c;AAAA\x07";
  now.content()[1].symbol = "\u009b";
  now.content()[2].symbol = "\n";
  const std::string out = encode(now, blank());
  EXPECT_EQ(out, "^[1;1H\uFFFD^[1;2H\uFFFD^[1;3H\uFFFD");
  for (char c : out) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_FALSE(byte < 0x20 || byte == 0x7F);
  }
}

TEST(WriterTest, IllFormedBytesNeverJoinIntoAControlAcrossCells) {
  // A lead byte in one cell and a continuation byte in the next would make a valid U+009B
  // (an 8-bit CSI) if written as they are; each ill-formed cell must become U+FFFD.
  for (const bool direct : {false, true}) {
    Buffer now = blank();
    if (direct) {
      now.content()[0].symbol = "\xc2";
      now.content()[1].symbol = "\x9b";
    } else {
      now.set_stringn(0, 0, "\xc2", SIZE_MAX, Style{});
      now.set_stringn(1, 0,
                      "\x9b"
                      "2J",
                      SIZE_MAX, Style{});
    }
    const std::string out = encode(now, blank());
    EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos) << direct;
    EXPECT_NE(out.find("\uFFFD"), std::string::npos) << direct;
    // Only replacement characters carry bytes above 0x7F here, and none of theirs is a C1 byte.
    for (char c : out) {
      const auto byte = static_cast<unsigned char>(c);
      EXPECT_FALSE(byte >= 0x80 && byte <= 0x9F) << direct;
    }
  }
}

TEST(WriterTest, AGlyphThatWouldOverflowTheRowIsASpace) {
  Buffer now = blank(3, 1);
  now.content()[2].symbol = "日";
  EXPECT_EQ(encode(now, blank(3, 1)), "^[1;3H ");
}

}  // namespace
}  // namespace platform::tui
