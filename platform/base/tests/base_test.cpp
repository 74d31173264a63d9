/*
 * Checks the small text helpers: Base64, hex, UUIDs, quoting, shortened output, path resolving,
 * error texts and JSON strings, along with the visitor for std::visit. Many of the tests run a
 * table of inputs and expected results through one loop and print the input that failed. The path
 * test changes the current directory of the whole process, and so has to put it back.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/base64.hpp"
#include "platform/base/head.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/json_string.hpp"
#include "platform/base/os_error.hpp"
#include "platform/base/overloaded.hpp"
#include "platform/base/path.hpp"
#include "platform/base/quoted.hpp"
#include "platform/base/uuid.hpp"

namespace platform::base {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, EncodesWithPaddingAndDecodesBack) {
  // The lengths cover each remainder modulo 3: one byte left over gives two symbols and "==", two
  // give three symbols and "=". The last case reaches past the letters: ff fe splits into the
  // six-bit values 63, 63 and 56, written as "//4".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_encode(std::span<const std::uint8_t>(bytes(plain))), encoded);
    auto decoded = base64_decode(encoded);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a decoded value.
    ASSERT_TRUE(decoded) << encoded << ": " << decoded.error().text();
    EXPECT_EQ(*decoded, bytes(plain));
  }
}

TEST(Base64, RefusesWhatNoCanonicalEncodingHas) {
  using Kind = Base64Error::Kind;
  struct Case {
    std::string text;
    Base64Padding padding;
    Kind kind;
    std::string message;
  };
  // In the last two cases the final symbol carries bits that no byte uses. "h" is 33, binary
  // 100001, and one byte needs only its top two bits, so the low four should be zero; "9" is 61,
  // binary 111101, whose low two bits should be zero. In "Zm9vY" a single symbol is left over, and
  // its six bits cannot make a byte.
  const std::vector<Case> cases = {
      {"Zm9*", Base64Padding::Required, Kind::InvalidByte, "invalid byte 0x2a at offset 3"},
      {"Zm\n9v", Base64Padding::Optional, Kind::InvalidByte, "invalid byte 0x0a at offset 2"},
      {"Z=9v", Base64Padding::Required, Kind::InvalidPadding, "invalid padding"},
      {"Zm9vY", Base64Padding::Optional, Kind::InvalidLength, "invalid length"},
      {"Zg", Base64Padding::Required, Kind::InvalidPadding, "invalid padding"},
      {"Zg=", Base64Padding::Optional, Kind::InvalidPadding, "invalid padding"},
      {"Zm8==", Base64Padding::Required, Kind::InvalidPadding, "invalid padding"},
      {"Zh==", Base64Padding::Required, Kind::InvalidLastSymbol, "invalid last symbol 0x68 at offset 1"},
      {"Zm9=", Base64Padding::Optional, Kind::InvalidLastSymbol, "invalid last symbol 0x39 at offset 2"},
  };
  for (const auto& c : cases) {
    auto decoded = base64_decode(c.text, c.padding);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().kind, c.kind) << c.text;
    EXPECT_EQ(decoded.error().text(), c.message) << c.text;
  }
  // A length error counts the symbols before the padding.
  EXPECT_EQ(base64_decode("Zm9vY=", Base64Padding::Optional).error().offset, 5u);
}

TEST(Base64, OptionalPaddingTakesBothForms) {
  EXPECT_EQ(*base64_decode("Zg", Base64Padding::Optional), bytes("f"));
  EXPECT_EQ(*base64_decode("Zg==", Base64Padding::Optional), bytes("f"));
  EXPECT_EQ(*base64_decode("Zm8", Base64Padding::Optional), bytes("fo"));
}

TEST(Hex, EncodesLowerAndDecodesEitherCase) {
  // The explicit length keeps the leading zero byte, at which a view made from the bare literal
  // would end.
  EXPECT_EQ(hex_encode(std::string_view("\x00\x1f\xab\xff", 4)), "001fabff");
  EXPECT_EQ(hex_decode("001FabfF"), (std::vector<std::uint8_t>{0x00, 0x1f, 0xab, 0xff}));
  // An odd count, a letter past f, a sign and a prefix: none may be skipped or read as a number
  // parser would.
  for (std::string_view bad : {"0", "0g", "-1", "0x"}) EXPECT_FALSE(hex_decode(bad)) << bad;
  EXPECT_TRUE(hex_decode_array<2>("beef"));
  EXPECT_FALSE(hex_decode_array<2>("bee"));
  EXPECT_FALSE(hex_decode_array<2>("beefed"));
}

TEST(Hex, EveryByteHasItsDigitValueOrNone) {
  constexpr std::string_view lower = "0123456789abcdef";
  constexpr std::string_view upper = "0123456789ABCDEF";
  for (int b = 0; b < 256; ++b) {
    // Where char is signed, bytes from 0x80 up become negative here, so the loop also covers
    // negative arguments.
    const char c = static_cast<char>(b);
    auto at = lower.find(c);
    if (at == std::string_view::npos) at = upper.find(c);
    // The position in either alphabet is the digit's value: "a" and "A" both stand at 10.
    EXPECT_EQ(hex_value(c), at == std::string_view::npos ? -1 : static_cast<int>(at)) << b;
  }
}

TEST(Uuid, HyphenatedTextBothWays) {
  const std::string text = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
  auto parsed = uuid_parse_hyphenated(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)[0], 0x0a);
  EXPECT_EQ((*parsed)[15], 0xf9);
  EXPECT_EQ(uuid_text(*parsed), text);
  // Upper-case input is accepted, but the text written back is lower case.
  EXPECT_EQ(uuid_text(*uuid_parse_hyphenated("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9")), text);
  // Covers wrong lengths, a wrong or missing separator, and a bad character at the start, in the
  // middle and at the end. The last one keeps the right length but has a hyphen where a digit
  // belongs.
  for (std::string_view bad : {"0a1b2c3d4e5f607182 93a4b5c6d7e8f9", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f",
                               "0a1b2c3d-4e5f-6071-8293_a4b5c6d7e8f9", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fg",
                               "0a1b2c3d4e5f60718293a4b5c6d7e8f9", "xa1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9",
                               "0a1b2c3d-4e5f-60 1-8293-a4b5c6d7e8f9", "0a1b2c3d-4e5f-6071-8293-a4b5-6d7e8f9"}) {
    EXPECT_FALSE(uuid_parse_hyphenated(bad)) << bad;
  }
}

TEST(Uuid, AnyStandardForm) {
  const UuidBytes expected = *uuid_parse_hyphenated("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  // Bare digits are accepted only on their own: inside braces or after the URN prefix the hyphens
  // are required, and braces and prefix do not combine.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", true},
      {"0A1B2C3D4E5F60718293A4B5C6D7E8F9", true},
      {"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}", true},
      {"urn:uuid:0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", true},
      {"URN:UUID:0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", true},
      {"Urn:Uuid:0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", true},
      {"", false},
      {"0a1b2c3d4e5f60718293a4b5c6d7e8fg", false},
      {"0a1b2c3d4e5f60718293a4b5c6d7e8f", false},
      {"(0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9)", false},
      {"{0a1b2c3d4e5f60718293a4b5c6d7e8f9}", false},
      {"urn:uid:0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", false},
      {"urn:uuid:0a1b2c3d4e5f60718293a4b5c6d7e8f9", false},
      {"{urn:uuid:0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}", false},
  };
  for (const auto& [text, ok] : cases) {
    auto parsed = uuid_parse_any(text);
    ASSERT_EQ(parsed.has_value(), ok) << text;
    if (ok) {
      EXPECT_EQ(*parsed, expected) << text;
    }
  }
}

TEST(Uuid, VersionFourFromRandomBytes) {
  UuidBytes all_ones;
  all_ones.fill(0xff);
  // All ones and all zeros together show which bits are forced: the version digit becomes 4, and
  // the top two bits of byte 8 become 10, turning ff into bf and 00 into 80. The other bits pass
  // through.
  EXPECT_EQ(uuid_text(uuid_v4_from_random(all_ones)), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(uuid_text(uuid_v4_from_random(UuidBytes{})), "00000000-0000-4000-8000-000000000000");
}

TEST(DebugQuoted, EscapesQuotesBackslashesAndControls) {
  // The string with the zero byte is given its length, or it would end up empty. The last case
  // holds U+0085, a control character in Unicode, whose two UTF-8 bytes still pass unescaped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\0\x01\x1b\x1f\x7f", 5), "\"\\u{0}\\u{1}\\u{1b}\\u{1f}\\u{7f}\""},
      {"\xc3\xa9\xc2\x85", "\"\xc3\xa9\xc2\x85\""},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(debug_quoted(text), quoted) << text;
}

TEST(Head, LongValuesShowTheirFirstBytesOrElementsAndWhatIsLeftOut) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string head;
    std::string quoted;
  };
  // The limit counts bytes of the raw text, before escaping. In "aéz" a limit of 2 falls inside é,
  // so the head backs up to 1 byte and 4 - 1 = 3 are left out; with two four-byte characters a
  // limit of 7 backs up to 4.
  const std::vector<Case> cases = {
      {"abc", 3, "abc", "\"abc\""},
      {"abcdef", 3, "abc… 3 more bytes", "\"abc\"… 3 more bytes"},
      {"", 0, "", "\"\""},
      {"ab", 0, "… 2 more bytes", "\"\"… 2 more bytes"},
      // A character is never split: é is two bytes, 🙂 four.
      {"a\xc3\xa9z", 2, "a… 3 more bytes", "\"a\"… 3 more bytes"},
      {"\xf0\x9f\x99\x82\xf0\x9f\x99\x82", 7, "\xf0\x9f\x99\x82… 4 more bytes", "\"\xf0\x9f\x99\x82\"… 4 more bytes"},
      {"a\"\n" + std::string(300, 'x'), 3, "a\"\n… 300 more bytes", "\"a\\\"\\n\"… 300 more bytes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_head(c.text, c.limit), c.head) << c.text;
    EXPECT_EQ(debug_quoted_head(c.text, c.limit), c.quoted) << c.text;
  }
  // 1 << 20 is 1048576, and 1048576 - 1048320 = 256, so this line also pins kHeadBytes at 256.
  EXPECT_EQ(text_head(std::string(1 << 20, 'k')), std::string(kHeadBytes, 'k') + "… 1048320 more bytes");

  const auto number = [](int n) { return std::to_string(n); };
  EXPECT_EQ(list_head(std::vector<int>{}, number), "[]");
  // A list exactly as long as the limit is shown whole, without a count.
  EXPECT_EQ(list_head(std::vector<int>{1, 2}, number, 2), "[1, 2]");
  EXPECT_EQ(list_head(std::vector<int>{1, 2, 3, 4, 5}, number, 2), "[1, 2, … 3 more]");
  std::string sevens = "[";
  // Every element shown keeps its comma, since the count of the rest follows as one more entry.
  for (std::size_t i = 0; i < kHeadElements; ++i) sevens += "7, ";
  EXPECT_EQ(list_head(std::vector<int>(100000, 7), number),
            sevens + "… " + std::to_string(100000 - kHeadElements) + " more]");
}

TEST(Overloaded, PicksTheMatchingLambda) {
  std::variant<int, std::string> value = std::string("x");
  // The lambdas return different numbers, so the result tells which overload was called.
  const int picked = std::visit(overloaded{[](int) { return 1; }, [](const std::string&) { return 2; }}, value);
  EXPECT_EQ(picked, 2);
}

TEST(PathResolve, ResolvesTheDeepestExistingAncestorAndKeepsTheRest) {
  namespace fs = std::filesystem;
  // mkdtemp writes the final name over the X's, so the pattern has to be a modifiable string.
  std::string pattern = (fs::temp_directory_path() / "ovla-base-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(pattern.data()));
  const fs::path dir = pattern;
  // The temporary directory may itself lie behind a symbolic link, so expected paths are built
  // from its canonical form.
  const fs::path real = fs::canonical(dir);
  fs::create_directory(real / "target");
  fs::create_directory_symlink(real / "target", real / "link");

  // Neither "deeper" nor "missing" exists, so both are set aside until "link" resolves to
  // "target"; they then follow in their old order, without the trailing slash.
  auto resolved = path_resolve(dir / "link" / "missing" / "deeper/");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, real / "target" / "missing" / "deeper");
  EXPECT_EQ(*path_resolve(dir / "link"), real / "target");

  // A relative path is taken from the current directory, so the test moves there and returns
  // before the directory is removed.
  const fs::path cwd = fs::current_path();
  fs::current_path(real);
  EXPECT_EQ(*path_resolve("link/x"), real / "target" / "x");
  fs::current_path(cwd);
  fs::remove_all(dir);
}

TEST(OsErrorText, PlainAndNumberedForSystemErrorsTheCategorysMessageOtherwise) {
  const std::error_code generic(ENOENT, std::generic_category());
  const std::error_code system(EACCES, std::system_category());
  const auto other = std::make_error_code(std::errc::io_error);  // generic too
  // A category that is neither generic nor system: its value is no errno, so both functions must
  // give the category's own message.
  const std::error_code future = std::make_error_code(std::future_errc::broken_promise);

  EXPECT_EQ(os_error_text(generic), "No such file or directory");
  EXPECT_EQ(os_error_text(system), "Permission denied");
  EXPECT_EQ(os_error_text(other), "Input/output error");
  EXPECT_EQ(os_error_text_numbered(generic), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text_numbered(system), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(future), future.message());
  EXPECT_EQ(os_error_text_numbered(future), future.message());
}

TEST(JsonString, EscapesQuotesBackslashesAndControlCharactersOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"plain / text", R"("plain / text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f caf\xC3\xA9", "\"\x7f caf\xC3\xA9\""},  // DEL and UTF-8 as they are
  };
  for (const auto& [text, json] : cases) {
    // Starts with a byte already in place, to show that the function appends and does not
    // overwrite.
    std::string out = "[";
    json_string_append(out, text);
    // PrintToString makes control characters readable in a failure message.
    EXPECT_EQ(out, "[" + std::string(json)) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace platform::base
