/*
 * Feeds literal JSON texts to the readers of sender certificates, group credentials and username
 * owners, and compares the decoded values or the exact error text. The first two tests cover which
 * forms are accepted, the last one fixes the message with its line and column. The readers take a
 * record as an object or as an array of its fields in order. The variants that take a whole
 * websocket reply are called with a reply that has no body, which has to end in a JSON error.
 */
#include <gtest/gtest.h>

#include "service/http/certificates.hpp"

using namespace brenik;

// Base64 is read with or without padding, but the unused low bits of the last symbol must be zero.
// In "AAE" the E is 000100, whose last two bits are spare and zero, giving the bytes 0 and 1; in
// "AAF" the F is 000101 and the text is refused. A repeated field is refused even when both values
// are equal.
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
  // One credential as an object and one as an array, the second with the largest 64-bit time,
  // which must survive without rounding.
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
  EXPECT_EQ(credential_response_decode_text(R"({"credentials":[{}]})").error(),
            "missing field `credential` at line 1 column 18");

  const std::string aci = "4FA8E4CF-6B7A-4E9C-9A3D-0123456789AB";
  auto owner = username_hash_response_decode_text(R"({"uuid":")" + aci + R"("})");
  ASSERT_TRUE(owner);
  // The UUID is given in upper case and must compare equal to the text that came in.
  EXPECT_EQ(username_owner_aci(*owner), aci);
  // A PNI prefix marks another kind of address, which is an error here even though the UUID after
  // it is well formed.
  EXPECT_EQ(username_owner_aci("PNI:" + aci).error().text(), "wrong address type: PNI");
}

TEST(CertificateBodies, ErrorsSayWhatAndWhere) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1 on each line and 0 means nothing was read. A repeated field is placed at
  // the closing quote of its second name: 22 characters up to the comma, then 13 for the quoted
  // name, gives 35. An escape is refused although it spells the same "AAEC", because the text must
  // be usable straight from the input. The bad last symbol is placed at the closing brace, 21, not
  // at the end of the string.
  const std::vector<Case> certificate_cases{
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[]", "invalid length 0, expected struct SenderCertificateJson with 1 element at line 1 column 2"},
      {"[\"AAEC\",\"AAEC\"]", "trailing characters at line 1 column 9"},
      {"\"AAEC\"", "invalid type: string \"AAEC\", expected struct SenderCertificateJson at line 1 column 6"},
      {R"({"certificate":"AAEC","certificate":"AAEC"})", "duplicate field `certificate` at line 1 column 35"},
      {R"({"certificate":"AAEC"}{})", "trailing characters at line 1 column 23"},
      {R"({"certificate":"AA\u0045C"})",
       "invalid type: string \"AAEC\", expected a borrowed string at line 1 column 26"},
      {R"({"certificate":"AAF"})", "invalid last symbol 0x46 at offset 2 at line 1 column 21"},
      {R"({"other":1})", "missing field `certificate` at line 1 column 11"},
  };
  for (const auto& c : certificate_cases) {
    auto read = sender_certificate_decode_text(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }

  // This prefix is 51 characters long, so "-1" ends at column 53 and "1.0" at 54. The credential
  // "a" is not whole base64, yet the error reported is the one about the time.
  const std::string before_time = R"({"credentials":[{"credential":"a","redemptionTime":)";
  // A negative integer is a wrong value, while 18446744073709551616, one past the largest u64, is
  // read as a floating point number and so reported as a wrong type.
  const std::vector<Case> credential_cases{
      {before_time + "-1}]}", "invalid value: integer `-1`, expected u64 at line 1 column 53"},
      {before_time + "1.0}]}", "invalid type: floating point `1.0`, expected u64 at line 1 column 54"},
      {before_time + "1e3}]}", "invalid type: floating point `1000.0`, expected u64 at line 1 column 54"},
      {before_time + "\"1\"}]}", "invalid type: string \"1\", expected u64 at line 1 column 54"},
      {before_time + "18446744073709551616}]}",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 71"},
      {R"({"credentials":{}})", "invalid type: map, expected a sequence at line 1 column 15"},
      {R"({"credentials":[["a"]]})",
       "invalid length 1, expected struct TemporalCredential with 2 elements at line 1 column 21"},
      {R"({"credentials":[{"redemptionTime":1}]})", "missing field `credential` at line 1 column 36"},
  };
  for (const auto& c : credential_cases) {
    auto read = credential_response_decode_text(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }

  EXPECT_EQ(username_hash_response_decode_text(R"({"uuid":5})").error(),
            "invalid type: integer `5`, expected a string at line 1 column 9");
  // Unlike the certificate, this text may hold escapes, and its form as a UUID is not checked at
  // this step.
  EXPECT_EQ(*username_hash_response_decode_text(R"({"uuid":"a\"b"})"), "a\"b");
  // A reply without a body gives the same error as an empty text.
  WebSocketResponse reply;
  EXPECT_EQ(username_hash_response_decode(reply).error().text(),
            "Error decoding JSON: EOF while parsing a value at line 1 column 0");
}
