/*
 * Round-trips message bodies through pad_message_body and strip_message_padding and pins down what
 * each refuses. For versions 3 and 4 the padding is one 0x80 byte followed by zeros up to a
 * multiple of 160, so the last nonzero byte marks where the body ends. Version 2 adds no padding,
 * and versions 0 and 1 are errors in both directions. Stripping works on the caller's buffer and
 * takes an optional version.
 */
#include "service/envelope/padding.hpp"

#include <gtest/gtest.h>

namespace brenik {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Padding, PadsToTheNextMultipleOf160WithTerminator) {
  struct Case {
    std::size_t body;
    std::size_t padded;
  };
  // The terminator always needs a byte: 159 + 1 fits in 160, while 160 + 1 spills over into a
  // block of 320.
  for (Case c : {Case{0, 160}, Case{1, 160}, Case{159, 160}, Case{160, 320}, Case{319, 320}, Case{320, 480}}) {
    Bytes body(c.body, 0x41);
    for (std::uint32_t version : {3u, 4u}) {
      auto padded = pad_message_body(version, body);
      ASSERT_TRUE(padded) << c.body;
      ASSERT_EQ(padded->size(), c.padded) << c.body;
      EXPECT_TRUE(std::equal(body.begin(), body.end(), padded->begin()));
      EXPECT_EQ((*padded)[c.body], 0x80);
      EXPECT_TRUE(std::all_of(padded->begin() + c.body + 1, padded->end(), [](auto b) { return b == 0; }));
      Bytes back = *padded;
      ASSERT_TRUE(strip_message_padding(back, version));
      EXPECT_EQ(back, body);
    }
  }
}

TEST(Padding, BodiesEndingInTerminatorOrZerosSurvive) {
  // Only the last 0x80 and the zeros after it may go: {1, 2, 0x80} is padded to 1, 2, 0x80, 0x80,
  // 0... and must keep its own 0x80.
  for (Bytes body : {Bytes{1, 2, 0x80}, Bytes{1, 0, 0}, Bytes{0x80, 0x80, 0}, Bytes(160, 0), Bytes{0x80}}) {
    auto padded = pad_message_body(3, body);
    ASSERT_TRUE(padded);
    ASSERT_TRUE(strip_message_padding(*padded, std::nullopt));
    EXPECT_EQ(*padded, body);
  }
}

TEST(Padding, VersionTwoLeavesTheBodyUntouched) {
  Bytes body{5, 0x80, 0, 0};
  auto padded = pad_message_body(2, body);
  ASSERT_TRUE(padded);
  EXPECT_EQ(*padded, body);
  Bytes plain = body;
  ASSERT_TRUE(strip_message_padding(plain, 2u));
  EXPECT_EQ(plain, body);
  // Without a version the padding is always removed, whatever the session.
  ASSERT_TRUE(strip_message_padding(plain, std::nullopt));
  // The two zeros and the 0x80 before them are taken as padding here, although they belonged to
  // the body.
  EXPECT_EQ(plain, (Bytes{5}));
}

TEST(Padding, RemovalAcceptsAnyRunOfTrailingZeros) {
  Bytes none{7, 8, 0x80};
  ASSERT_TRUE(strip_message_padding(none, std::nullopt));
  EXPECT_EQ(none, (Bytes{7, 8}));
  Bytes many{7, 0x80};
  // 400 is not a multiple of 160, so stripping must not insist on whole blocks.
  many.resize(400, 0);
  const auto* data = many.data();
  ASSERT_TRUE(strip_message_padding(many, 3u));
  EXPECT_EQ(many, (Bytes{7}));
  EXPECT_EQ(many.data(), data);  // shortened in place
}

TEST(Padding, MalformedPaddingIsRefused) {
  // The first two have no nonzero byte at all, and the others end in 0x01 and 0x7f; the 0x80
  // before 0x7f doesn't count as a terminator.
  for (Bytes plain : {Bytes{}, Bytes(10, 0), Bytes{1, 2, 0x01, 0, 0}, Bytes{0x80, 0x7f}}) {
    auto before = plain;
    auto result = strip_message_padding(plain, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ServiceErrorKind::Padding);
    EXPECT_EQ(result.error().text(), "Invalid padding: Padding error");
    // A refusal leaves the buffer as it was.
    EXPECT_EQ(plain, before);
    EXPECT_FALSE(strip_message_padding(plain, 3u));
  }
}

TEST(Padding, OldVersionsAreRefused) {
  for (std::uint32_t version : {0u, 1u}) {
    auto padded = pad_message_body(version, Bytes{1});
    ASSERT_FALSE(padded);
    EXPECT_EQ(padded.error().kind(), ServiceErrorKind::PaddingVersion);
    EXPECT_EQ(padded.error().text(), "unknown padding version " + std::to_string(version));
    // The padding itself is well formed, so only the version can cause the refusal.
    Bytes plain{1, 0x80};
    auto stripped = strip_message_padding(plain, version);
    ASSERT_FALSE(stripped);
    EXPECT_EQ(stripped.error().text(), "Invalid frame: unknown version");
  }
}

}  // namespace
}  // namespace brenik
