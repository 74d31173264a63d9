// Varints, keys, skipping and UTF-8 checks of the wire reader.

#include <gtest/gtest.h>

#include <vector>

#include "platform/proto/codec.hpp"
#include "platform/proto/reader.hpp"

namespace platform::proto {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ReaderTest, VarintsUpToTenBytes) {
  struct Row {
    Bytes input;
    std::optional<std::uint64_t> value;  // nothing: "invalid varint"
  };
  // The ten-byte rows mark the edge: a last byte of 0x01 sets bit 63 and completes UINT64_MAX,
  // while 0x02 would need a 65th bit. Padding with 0x80 bytes is accepted up to ten bytes, so the
  // zero of ten bytes passes and the one of eleven fails.
  for (const Row& row : std::vector<Row>{
           {{0x00}, 0},
           {{0x7f}, 127},
           {{0x96, 0x01}, 150},
           {{0xff, 0xff, 0xff, 0xff, 0x0f}, 0xffffffffu},
           {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, UINT64_MAX},
           {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 0},
           {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}, std::nullopt},
           {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, std::nullopt},
           {{0x80}, std::nullopt},
           {{}, std::nullopt},
       }) {
    Reader r{row.input.data(), row.input.data() + row.input.size()};
    std::uint64_t v = 0;
    bool ok = read_varint(r, v);
    EXPECT_EQ(ok, row.value.has_value());
    if (ok && row.value) {
      EXPECT_EQ(v, *row.value);
      // A successful read must consume the whole varint, or the next key would start inside it.
      EXPECT_EQ(r.pos, r.end);
    }
  }
}

TEST(ReaderTest, VarintLengthMatchesTheWriter) {
  for (std::uint64_t v : {0ull, 127ull, 128ull, 16383ull, 16384ull, 0xffffffffull, 1ull << 63, ~0ull}) {
    std::size_t n = 1;
    // Counts one byte plus one for each further seven bits, as a plain check on the closed
    // formula: 16383 takes two bytes and 16384 takes three.
    for (std::uint64_t x = v; x >= 0x80; x >>= 7) ++n;
    EXPECT_EQ(varint_len(v), n) << v;
  }
}

TEST(ReaderTest, KeysAreChecked) {
  struct Row {
    Bytes input;
    std::string error;  // empty: a valid key
  };
  // 0x08 goes through the one-byte path, and 0x82 0x01 (130: field 16, wire type 2) through the
  // slow one. The order of the checks shows in the errors: 0x06 has field 0 as well, but its wire
  // type is reported first. The 0x10 row decodes to 16 << 28 = 4294967296, one past the 32-bit
  // range, while 0xffffffff is within it and fails on wire type 7.
  for (const Row& row : std::vector<Row>{
           {{0x08}, ""},
           {{0x82, 0x01}, ""},
           {{0x00}, "invalid tag value: 0"},
           {{0x06}, "invalid wire type value: 6"},
           {{0x87, 0x01}, "invalid wire type value: 7"},
           {{0x80, 0x80, 0x80, 0x80, 0x10}, "invalid key value: 4294967296"},
           {{0xff, 0xff, 0xff, 0xff, 0x0f}, "invalid wire type value: 7"},
       }) {
    Reader r{row.input.data(), row.input.data() + row.input.size()};
    auto key = read_key(r);
    if (row.error.empty()) {
      EXPECT_TRUE(key.has_value());
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error().description(), row.error);
      // The reader does not know which message or field it is in, so it leaves the context empty.
      EXPECT_TRUE(key.error().context().empty());
    }
  }
}

TEST(ReaderTest, SkipsEveryWireTypeAndNestedGroups) {
  Bytes input = {0x08, 0x96, 0x01,                            // varint
                 0x11, 1,    2,    3,    4,    5,   6, 7, 8,  // 64-bit
                 0x1a, 0x02, 0xaa, 0xbb,                      // length-delimited
                 0x25, 1,    2,    3,    4,                   // 32-bit
                 0x2b, 0x33, 0x08, 0x01, 0x34, 0x2c};         // group 5 holding group 6 holding a varint
  Reader r{input.data(), input.data() + input.size()};
  // Five turns consume the input, because the outer group, with group 6 inside, is skipped by a
  // single call.
  while (r.pos < r.end) {
    auto key = read_key(r);
    ASSERT_TRUE(key);
    ASSERT_TRUE(skip_field(r, *key, 100));
  }
  EXPECT_EQ(r.pos, r.end);
}

TEST(ReaderTest, SkipErrors) {
  struct Row {
    Bytes input;
    int budget;
    std::string error;
  };
  // 0x24 ends a group that was never opened, and 0x34 ends group 6 while group 5 is open. A lone
  // 0x2b opens a group and then finds no further key, which reads as a cut-off varint. With budget
  // 1 the group itself is entered, but its inner field is skipped with budget 0 and fails.
  for (const Row& row : std::vector<Row>{
           {{0x1a, 0x05, 0x01}, 100, "buffer underflow"},
           {{0x11, 1, 2}, 100, "buffer underflow"},
           {{0x25, 1}, 100, "buffer underflow"},
           {{0x24}, 100, "unexpected end group tag"},
           {{0x2b, 0x34}, 100, "unexpected end group tag"},
           {{0x2b}, 100, "invalid varint"},
           {{0x08, 0x01}, 0, "recursion limit reached"},
           {{0x2b, 0x08, 0x01, 0x2c}, 1, "recursion limit reached"},
       }) {
    Reader r{row.input.data(), row.input.data() + row.input.size()};
    auto key = read_key(r);
    ASSERT_TRUE(key);
    auto s = skip_field(r, *key, row.budget);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().description(), row.error);
  }
}

// A list is charged for the room it holds, spare capacity included: three numbers take room for
// four once the list has grown to hold them.
TEST(ReaderTest, RepeatedFieldsAreChargedTheCapacityTheyGrowTo) {
  using Codec = codec::VarintNumber<std::uint64_t, codec::detail::u64_from, codec::detail::u64_to>;
  // The first byte is the packed run's length, followed by three one-byte varints.
  const Bytes packed{0x03, 0x01, 0x02, 0x03};
  // 24 bytes would hold the three numbers themselves but not a capacity of four; 32 bytes hold
  // exactly that.
  for (const std::size_t allowed : {3 * sizeof(std::uint64_t), 4 * sizeof(std::uint64_t)}) {
    Reader r{packed.data(), packed.data() + packed.size(), allowed};
    std::vector<std::uint64_t> field;
    auto s = merge_repeated<Codec>(field, WireType::LengthDelimited, r, kTopLevelBudget);
    if (allowed < 4 * sizeof(std::uint64_t)) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().kind(), DecodeErrorKind::MessageTooLargeWhenDecoded);
    } else {
      ASSERT_TRUE(s) << s.error().description();
      EXPECT_EQ(field, (std::vector<std::uint64_t>{1, 2, 3}));
      // Spending the budget down to exactly zero is allowed; a charge fails when it exceeds what
      // is left.
      EXPECT_EQ(r.decoded_left, 0u);
    }
  }
}

TEST(ReaderTest, Utf8IsStrict) {
  auto valid = [](std::string_view s) {
    return is_valid_utf8(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  EXPECT_TRUE(valid(""));
  EXPECT_TRUE(valid("plain ascii text, long enough for the fast path"));
  // Sequences of two, three and four bytes, ending with U+10FFFF, the highest code point.
  EXPECT_TRUE(valid("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"));
  // Both overlong rows spell "/" (0x2F) in more bytes than it needs. Below them, ED A0 80 would be
  // U+D800 and F4 90 80 80 would be U+110000, just past the end.
  EXPECT_FALSE(valid("\xC0\xAF"));          // overlong
  EXPECT_FALSE(valid("\xE0\x80\xAF"));      // overlong
  EXPECT_FALSE(valid("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(valid("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(valid("\xF5\x80\x80\x80"));
  EXPECT_FALSE(valid("abc\xE2\x82"));   // cut off
  EXPECT_FALSE(valid("abcdefgh\x80"));  // stray continuation byte
  // E2 announces two continuation bytes, but 0x28 is plain ASCII.
  EXPECT_FALSE(valid("\xE2\x28\xA1"));
}

}  // namespace
}  // namespace platform::proto
