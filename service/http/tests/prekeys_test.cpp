/*
 * Checks the JSON of pre-keys in both directions: the readers of the key counts and of key
 * bundles, and the writers of single key entities. Small literal bodies are varied one member at a
 * time, so a failure points at one rule. Written entities are compared byte for byte and then put
 * into a bundle to be read back. The error tests fix the message with its line and column, which
 * are computed from the length of a shared prefix where the body is long.
 */
#include <gtest/gtest.h>

#include "service/http/prekeys.hpp"

using namespace brenik;

TEST(PreKeyBodies, StatusAndBundles) {
  EXPECT_EQ(pre_key_status_decode_text(R"({"count":0,"pqCount":0})")->count, 0u);
  // The array form is positional: the count comes first, the post-quantum count second.
  auto arr = pre_key_status_decode_text("[5,7]");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->pq_count, 7u);
  EXPECT_EQ(pre_key_status_decode_text(R"({"pqCount":1})").error(), "missing field `count` at line 1 column 13");
  // Counts are unsigned 32-bit numbers: 4294967296 is one too many, while 4294967295 is still
  // read.
  EXPECT_FALSE(pre_key_status_decode_text(R"({"count":4294967296,"pqCount":0})"));
  EXPECT_FALSE(pre_key_status_decode_text(R"({"count":-1,"pqCount":0})"));
  EXPECT_TRUE(pre_key_status_decode_text(R"({"count":4294967295,"pqCount":0})"));

  // Builds a bundle with one device. The two key arguments bring their own leading comma, so an
  // empty string leaves the member out and keeps the JSON valid. The unknown member x must be
  // skipped, and one public key is written without padding on purpose.
  auto body = [](std::string device, std::string pre_key, std::string pq) {
    return R"({"identityKey":"BQE=","devices":[{"deviceId":)" + device +
           R"(,"registrationId":9,"signedPreKey":{"keyId":1,"publicKey":"BQI","signature":"AAAA"},"x":{"y":[1]})" +
           pre_key + pq + "}]}";
  };
  // The same kind of entity in array form: key id, public key, signature.
  const std::string pq = R"(,"pqPreKey":[3,"CAM=","AAA="])";
  auto good = pre_key_response_decode_text(body("127", R"(,"preKey":{"keyId":2,"publicKey":"BQM="})", pq));
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->identity_key, (std::vector<std::uint8_t>{5, 1}));
  ASSERT_EQ(good->devices.size(), 1u);
  EXPECT_EQ(good->devices[0].device_id, 127);
  EXPECT_EQ(good->devices[0].signed_pre_key.public_key, (std::vector<std::uint8_t>{5, 2}));
  ASSERT_TRUE(good->devices[0].pre_key);
  EXPECT_EQ(good->devices[0].pq_pre_key.key_id, 3u);
  // The one-time key is optional, and a null counts as absent. The post-quantum key is not: the
  // checks further down refuse both null and a missing member.
  EXPECT_FALSE(pre_key_response_decode_text(body("1", "", pq))->devices[0].pre_key);
  EXPECT_FALSE(pre_key_response_decode_text(body("1", R"(,"preKey":null)", pq))->devices[0].pre_key);
  // The text up to and including the 11 characters of "deviceId":, so that adding the number's own
  // length gives the column where the number ends.
  const std::string before_id = body("", "", pq).substr(0, body("", "", pq).find("\"deviceId\":") + 11);
  // These ids fit in a byte but lie outside 1 to 127, so they get an error of their own. 256 below
  // does not fit in a byte at all.
  for (std::string id : {"0", "128", "255"})
    EXPECT_EQ(pre_key_response_decode_text(body(id, "", pq)).error(),
              "invalid device id at line 1 column " + std::to_string(before_id.size() + id.size()));
  EXPECT_FALSE(pre_key_response_decode_text(body("256", "", pq)));
  EXPECT_FALSE(pre_key_response_decode_text(body("1", "", R"(,"pqPreKey":null)")));
  EXPECT_FALSE(pre_key_response_decode_text(body("1", "", "")));
  // An empty identity key and an empty device list are accepted by the reader; a caller must not
  // count on either being filled.
  EXPECT_TRUE(pre_key_response_decode_text(R"({"identityKey":"","devices":[]})")->devices.empty());

  WebSocketResponse empty;
  EXPECT_EQ(pre_key_status_decode(empty).error().kind(), ServiceErrorKind::JsonDecodeError);
}

TEST(PreKeyBodies, EntitiesWrittenByteExactAndReadBack) {
  // Members are written in a fixed order, without spaces and with padded base64: the bytes 5, 1, 2
  // become "BQEC" and the single byte 9 becomes "CQ==".
  SignedPreKeyEntity e{42, {5, 1, 2}, {9}};
  EXPECT_EQ(signed_pre_key_entity_json(e), R"({"keyId":42,"publicKey":"BQEC","signature":"CQ=="})");
  EXPECT_EQ(pre_key_entity_json(PreKeyEntity{7, {}}), R"({"keyId":7,"publicKey":""})");
  auto status = pre_key_status_decode_text(R"({"count":1,"pqCount":2})");
  ASSERT_TRUE(status);
  // Read back through a bundle item.
  std::string body = R"({"identityKey":"BQ==","devices":[{"deviceId":1,"registrationId":1,"signedPreKey":)" +
                     signed_pre_key_entity_json(e) + R"(,"pqPreKey":)" +
                     signed_pre_key_entity_json(SignedPreKeyEntity{1, {}, {}}) + "}]}";
  // The second entity has an empty key and signature, which must come back as empty and not as an
  // error.
  auto back = pre_key_response_decode_text(body);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->devices[0].signed_pre_key.public_key, e.public_key);
  EXPECT_EQ(back->devices[0].signed_pre_key.signature, e.signature);
  EXPECT_TRUE(back->devices[0].pq_pre_key.public_key.empty());
}

TEST(PreKeyBodies, ErrorsSayWhatAndWhere) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> status_cases{
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"null", "invalid type: null, expected struct PreKeyStatus at line 1 column 4"},
      {R"({"count":4294967296,"pqCount":0})", "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
      {R"({"count":-1,"pqCount":0})", "invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {R"({"count":1.5,"pqCount":0})", "invalid type: floating point `1.5`, expected u32 at line 1 column 12"},
      {R"({"count":"1","pqCount":0})", "invalid type: string \"1\", expected u32 at line 1 column 12"},
      {R"({"count":1,"count":2,"pqCount":0})", "duplicate field `count` at line 1 column 18"},
      {"[5]", "invalid length 1, expected struct PreKeyStatus with 2 elements at line 1 column 3"},
      {"[5,7,9]", "trailing characters at line 1 column 6"},
      {R"({"count":0,"pqCount":0} {})", "trailing characters at line 1 column 25"},
      {"{\n\"count\": 0,\n\"pqCount\": x}", "expected value at line 3 column 12"},
  };
  for (const auto& c : status_cases) {
    auto read = pre_key_status_decode_text(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
  // An unknown member is skipped whatever it nests, including lists, objects and null.
  EXPECT_TRUE(pre_key_status_decode_text(R"({"x":{"y":[1,{"z":null}]},"count":0,"pqCount":0})"));

  // Stops inside the device object, right after the signed key, so each case can add the rest and
  // give its column relative to this length.
  const std::string item_start =
      R"({"identityKey":"BQ==","devices":[{"deviceId":1,"registrationId":2,"signedPreKey":[1,"BQ==","AA=="])";
  // The added text ,"pqPreKey":null is 16 characters, hence the size plus 16. A missing member is
  // noticed at the closing brace, hence plus 1. A map where a list is due is placed just before
  // its opening brace: column 28 is the colon.
  const std::vector<Case> response_cases{
      {R"({"identityKey":"B\u0051E=","devices":[]})",
       "invalid type: string \"BQE=\", expected a borrowed string at line 1 column 26"},
      {R"({"identityKey":"B*E=","devices":[]})", "invalid byte 0x2a at offset 1 at line 1 column 21"},
      {R"({"identityKey":"","devices":{}})", "invalid type: map, expected a sequence at line 1 column 28"},
      {item_start + R"(,"pqPreKey":null}]})",
       "invalid type: null, expected struct KyberPreKeyEntity at line 1 column " +
           std::to_string(item_start.size() + 16)},
      {item_start + "}]}", "missing field `pqPreKey` at line 1 column " + std::to_string(item_start.size() + 1)},
      {item_start + R"(,"pqPreKey":[1,"BQ=="]}]})",
       "invalid length 2, expected struct KyberPreKeyEntity with 3 elements at line 1 column " +
           std::to_string(item_start.size() + 22)},
      {item_start + R"(,"preKey":{"keyId":1},"pqPreKey":[1,"",""]}]})",
       "missing field `publicKey` at line 1 column " + std::to_string(item_start.size() + 21)},
      {R"({"identityKey":"","devices":[{"deviceId":256}]})",
       "invalid value: integer `256`, expected u8 at line 1 column 44"},
  };
  for (const auto& c : response_cases) {
    auto read = pre_key_response_decode_text(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }

  // With a body in a whole reply, the same message is wrapped in the text of the service error.
  WebSocketResponse reply;
  const std::string text = R"({"count":1})";
  reply.body = std::vector<std::uint8_t>(text.begin(), text.end());
  EXPECT_EQ(pre_key_status_decode(reply).error().text(),
            "Error decoding JSON: missing field `pqCount` at line 1 column 11");
}
