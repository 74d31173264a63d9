// Generated code beyond the content messages: proto3 fields without presence, packed runs and
// every scalar type.

#include <gtest/gtest.h>

#include "platform/proto/tests/test_schema.pb.hpp"

namespace platform::proto::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(GeneratedTest, FieldsWithoutPresenceAreWrittenOnlyWhenNotDefault) {
  Scalars m;
  EXPECT_EQ(encode(m), Bytes{});
  m.opt = 0;  // proto3 `optional` keeps presence
  m.inner.emplace();
  // 0x80 0x01 is 128, field 16 as a varint, followed by its explicit 0. 0x9a 0x01 is 154, field 19
  // length-delimited, followed by length 0: a present but empty message is still written.
  EXPECT_EQ(encode(m), (Bytes{0x80, 0x01, 0x00, 0x9a, 0x01, 0x00}));
  m = {};
  m.s32 = -1;
  m.kind = Scalars_Kind::One;
  // 0x28 is field 5 as a varint, and zigzag turns -1 into 1. 0xa0 0x01 is 160, field 20 as a
  // varint, holding the enum number 1.
  EXPECT_EQ(encode(m), (Bytes{0x28, 0x01, 0xa0, 0x01, 0x01}));
}

TEST(GeneratedTest, RepeatedNumbersArePackedUnlessTheSchemaSaysOtherwise) {
  Scalars m;
  m.packed_s32 = {1, -1};
  m.unpacked_u32 = {1, 2};
  // The packed field has one key (138: field 17, length-delimited), a length of 2 and the zigzag
  // values 2 and 1. The unpacked one repeats its key 0x90 0x01 (field 18, varint) before each
  // value.
  EXPECT_EQ(encode(m), (Bytes{0x8a, 0x01, 0x02, 0x02, 0x01, 0x90, 0x01, 0x01, 0x90, 0x01, 0x02}));
  auto back = decode<Scalars>(encode(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

TEST(GeneratedTest, EveryScalarTypeRoundTrips) {
  Scalars m;
  m.i32 = -5;
  m.i64 = -6;
  m.u32 = 7;
  m.u64 = UINT64_MAX;
  m.s32 = INT32_MIN;
  m.s64 = INT64_MIN;
  m.f32 = 0xdeadbeef;
  m.f64 = 0x0123456789abcdefull;
  m.sf32 = -9;
  m.sf64 = -10;
  m.fl = 1.5f;
  m.db = -2.25;
  m.b = true;
  m.s = "text";
  m.by = {0, 255};
  m.kind = 7;
  // An empty string inside a list is an element of its own and has to survive the round trip.
  m.names = {"a", ""};
  Bytes bytes = encode(m);
  // encode reserves its buffer from this length, so the two have to agree for every scalar type.
  EXPECT_EQ(bytes.size(), encoded_len(m));
  auto back = decode<Scalars>(bytes);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(debug(*back),
            "Scalars { i32: -5, i64: -6, u32: 7, u64: 18446744073709551615, s32: -2147483648, s64: "
            "-9223372036854775808, f32: 3735928559, f64: 81985529216486895, sf32: -9, sf64: -10, fl: 1.5, db: -2.25, "
            "b: true, s: \"text\", by: [0, 255], opt: None, packed_s32: [], unpacked_u32: [], inner: None, kind: 7, "
            "names: [\"a\", \"\"] }");
}

TEST(GeneratedTest, WrongWireTypeNamesTheField) {
  // 0x0a is field 1 with wire type 2. A declared field with the wrong wire type is an error,
  // unlike an undeclared field, which is skipped.
  auto m = decode<Scalars>(Bytes{0x0a, 0x00});  // i32 sent length-delimited
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(),
            "failed to decode Protobuf message: Scalars.i32: invalid wire type: LengthDelimited (expected Varint)");
}

TEST(GeneratedTest, MessageWithoutFieldsSkipsEverything) {
  // Field 1 as a varint and field 2 as an empty byte string are both unknown here; they are
  // dropped, so encoding again gives nothing.
  auto m = decode<Empty>(Bytes{0x08, 0x01, 0x12, 0x00});
  ASSERT_TRUE(m);
  EXPECT_EQ(encode(*m), Bytes{});
  EXPECT_EQ(debug(*m), "Empty");
}

TEST(GeneratedTest, WipeSecretsZeroesSecretFieldsOnly) {
  Secrets m;
  m.key = {1, 2};
  m.password = "pw";
  m.seeds = {{3}, {4, 5}};
  m.public_key = {6};
  m.current = Secrets_Key{7, {8, 9}};
  m.previous = {Secrets_Key{10, {11}}};
  wipe_secrets(m);
  // Wiping overwrites in place and keeps lengths, so two key bytes become two zeros, not an empty
  // vector.
  EXPECT_EQ(m.key, (Bytes{0, 0}));
  EXPECT_EQ(*m.password, std::string(2, '\0'));
  EXPECT_EQ(m.seeds, (std::vector<Bytes>{{0}, {0, 0}}));
  EXPECT_EQ(m.public_key, Bytes{6});
  EXPECT_EQ(m.current->id, 7u);
  EXPECT_EQ(m.current->private_key, (Bytes{0, 0}));
  EXPECT_EQ(m.previous[0].id, 10u);
  EXPECT_EQ(m.previous[0].private_key, Bytes{0});

  // A oneof holds one member at a time, so each pass fills a different one: a secret value, a
  // message with a secret inside, and an unmarked name that must stay.
  for (int member = 0; member < 3; ++member) {
    Secrets o;
    if (member == 0) o.source = Secrets::SourceSecret{{1}};
    if (member == 1) o.source = Secrets::SourceKey{Secrets_Key{1, {2}}};
    if (member == 2) o.source = Secrets::SourceName{"name"};
    wipe_secrets(o);
    if (member == 0) {
      EXPECT_EQ(std::get<0>(*o.source).value, Bytes{0});
    } else if (member == 1) {
      // The nested message is wiped by its own rules: the id 1 stays and private_key is zeroed.
      EXPECT_EQ(std::get<1>(*o.source).value, (Secrets_Key{1, {0}}));
    } else {
      EXPECT_EQ(std::get<2>(*o.source).value, "name");
    }
  }
}

}  // namespace
}  // namespace platform::proto::test
