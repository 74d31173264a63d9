#include <gtest/gtest.h>

#include "service/http/prekeys.hpp"

using namespace brenik;

TEST(PreKeyBodies, StatusAndBundles) {
  EXPECT_EQ(pre_key_status_decode_text(R"({"count":0,"pqCount":0})")->count, 0u);
  auto arr = pre_key_status_decode_text("[5,7]");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->pq_count, 7u);
  EXPECT_EQ(pre_key_status_decode_text(R"({"pqCount":1})").error(), "missing field `count`");
  EXPECT_FALSE(pre_key_status_decode_text(R"({"count":4294967296,"pqCount":0})"));
  EXPECT_FALSE(pre_key_status_decode_text(R"({"count":-1,"pqCount":0})"));
  EXPECT_TRUE(pre_key_status_decode_text(R"({"count":4294967295,"pqCount":0})"));

  auto body = [](std::string device, std::string pre_key, std::string pq) {
    return R"({"identityKey":"BQE=","devices":[{"deviceId":)" + device +
           R"(,"registrationId":9,"signedPreKey":{"keyId":1,"publicKey":"BQI","signature":"AAAA"},"x":{"y":[1]})" +
           pre_key + pq + "}]}";
  };
  const std::string pq = R"(,"pqPreKey":[3,"CAM=","AAA="])";
  auto good = pre_key_response_decode_text(body("127", R"(,"preKey":{"keyId":2,"publicKey":"BQM="})", pq));
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->identity_key, (std::vector<std::uint8_t>{5, 1}));
  ASSERT_EQ(good->devices.size(), 1u);
  EXPECT_EQ(good->devices[0].device_id, 127);
  EXPECT_EQ(good->devices[0].signed_pre_key.public_key, (std::vector<std::uint8_t>{5, 2}));
  ASSERT_TRUE(good->devices[0].pre_key);
  EXPECT_EQ(good->devices[0].pq_pre_key.key_id, 3u);
  EXPECT_FALSE(pre_key_response_decode_text(body("1", "", pq))->devices[0].pre_key);
  EXPECT_FALSE(pre_key_response_decode_text(body("1", R"(,"preKey":null)", pq))->devices[0].pre_key);
  for (const char* id : {"0", "128", "255"})
    EXPECT_EQ(pre_key_response_decode_text(body(id, "", pq)).error(), "invalid device id");
  EXPECT_FALSE(pre_key_response_decode_text(body("256", "", pq)));
  EXPECT_FALSE(pre_key_response_decode_text(body("1", "", R"(,"pqPreKey":null)")));
  EXPECT_FALSE(pre_key_response_decode_text(body("1", "", "")));
  EXPECT_TRUE(pre_key_response_decode_text(R"({"identityKey":"","devices":[]})")->devices.empty());

  WebSocketResponse empty;
  EXPECT_EQ(pre_key_status_decode(empty).error().kind(), ServiceErrorKind::JsonDecodeError);
}

TEST(PreKeyBodies, EntitiesWrittenByteExactAndReadBack) {
  SignedPreKeyEntity e{42, {5, 1, 2}, {9}};
  EXPECT_EQ(signed_pre_key_entity_json(e), R"({"keyId":42,"publicKey":"BQEC","signature":"CQ=="})");
  EXPECT_EQ(pre_key_entity_json(PreKeyEntity{7, {}}), R"({"keyId":7,"publicKey":""})");
  auto status = pre_key_status_decode_text(R"({"count":1,"pqCount":2})");
  ASSERT_TRUE(status);
  // Read back through a bundle item.
  std::string body = R"({"identityKey":"BQ==","devices":[{"deviceId":1,"registrationId":1,"signedPreKey":)" +
                     signed_pre_key_entity_json(e) + R"(,"pqPreKey":)" +
                     signed_pre_key_entity_json(SignedPreKeyEntity{1, {}, {}}) + "}]}";
  auto back = pre_key_response_decode_text(body);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->devices[0].signed_pre_key.public_key, e.public_key);
  EXPECT_EQ(back->devices[0].signed_pre_key.signature, e.signature);
  EXPECT_TRUE(back->devices[0].pq_pre_key.public_key.empty());
}
