#include <gtest/gtest.h>

#include "service/http/certificates.hpp"

using namespace brenik;

TEST(CertificateBodies, SenderCertificate) {
  EXPECT_EQ(sender_certificate_decode_text(R"({"certificate":"AAEC","x":{"y":[]}})")->size(), 3u);
  EXPECT_EQ(sender_certificate_decode_text(R"({"certificate":"AAE"})")->size(), 2u);
  EXPECT_EQ(sender_certificate_decode_text(R"({"certificate":"AAE="})")->size(), 2u);
  EXPECT_FALSE(sender_certificate_decode_text(R"({"certificate":"AAF"})"));
  EXPECT_EQ(sender_certificate_decode_text(R"(["AAEC"])")->size(), 3u);
  EXPECT_FALSE(sender_certificate_decode_text("[]"));
  EXPECT_FALSE(sender_certificate_decode_text(R"({"certificate":"AAEC","certificate":"AAEC"})"));
  EXPECT_FALSE(sender_certificate_decode_text(R"({"certificate":"AAEC"}{})"));
  WebSocketResponse empty;
  EXPECT_EQ(sender_certificate_decode(empty).error().kind(), ServiceErrorKind::JsonDecodeError);
}

TEST(CertificateBodies, GroupCredentialsAndUsernames) {
  auto creds = credential_response_decode_text(
      R"({"credentials":[{"credential":"AwE=","redemptionTime":0},["AwI=",18446744073709551615]]})");
  ASSERT_TRUE(creds) << creds.error();
  ASSERT_EQ(creds->size(), 2u);
  EXPECT_EQ((*creds)[1].redemption_time, UINT64_MAX);
  EXPECT_TRUE(credential_response_decode_text(R"({"credentials":[]})")->empty());
  for (const char* t : {"-1", "1.0", "1e3", "\"1\""})
    EXPECT_FALSE(credential_response_decode_text(std::string(R"({"credentials":[{"credential":"a","redemptionTime":)") +
                                                 t + "}]}"))
        << t;
  EXPECT_EQ(credential_response_decode_text(R"({"credentials":[{}]})").error(), "missing field `credential`");

  const std::string aci = "4FA8E4CF-6B7A-4E9C-9A3D-0123456789AB";
  auto owner = username_hash_response_decode_text(R"({"uuid":")" + aci + R"("})");
  ASSERT_TRUE(owner);
  EXPECT_EQ(username_owner_aci(*owner), aci);
  EXPECT_EQ(username_owner_aci("PNI:" + aci).error().text(), "wrong address type: PNI");
}
