/*
 * Pins the exact JSON text that an outgoing message body turns into, and how that body and its
 * content type are put into a websocket request. Bodies from a table go through
 * outgoing_push_messages_json and are compared with literal text, so key order, list order and
 * escaping are fixed along with the values. The serialize test then uses that same function as its
 * reference, so it checks only the placing of the body and header. The last test fixes the text,
 * binary and debug forms of a service id, the first of which is the body's destination.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "service/sender/outgoing.hpp"

namespace brenik {
namespace {

// The same UUID as kText below, byte for byte; the two must be changed together, since the tests
// compare one with the other.
const Uuid kUuid{0x79, 0x6a, 0xbe, 0xdb, 0xca, 0x4e, 0x4f, 0x18, 0x88, 0x03, 0x1f, 0xde, 0x5b, 0x92, 0x1f, 0x9f};
constexpr std::string_view kText = "796abedb-ca4e-4f18-8803-1fde5b921f9f";

TEST(OutgoingBody, DocumentsByteForByte) {
  struct Case {
    const char* name;
    OutgoingPushMessages body;
    std::string expected;
  };
  const ServiceId aci{ServiceIdKind::Aci, kUuid};
  const ServiceId pni{ServiceIdKind::Pni, kUuid};
  std::vector<Case> cases = {
      {"empty device list",
       {aci, 1700000000123, {}, false},
       fmt::format(R"({{"destination":"{}","timestamp":1700000000123,"messages":[],"online":false}})", kText)},
      {"one device, pni, online",
       {pni, 0, {{1, 1, 42, "AAEC"}}, true},
       fmt::format(
           R"({{"destination":"PNI:{}","timestamp":0,"messages":[{{"type":1,"destinationDeviceId":1,"destinationRegistrationId":42,"content":"AAEC"}}],"online":true}})",
           kText)},
      {"three devices in list order",
       {aci, 18446744073709551615ull, {{3, 9, 0, "a+/="}, {6, 255, 4294967295u, "b=="}, {1, 10, 7, ""}}, false},
       fmt::format(
           R"({{"destination":"{}","timestamp":18446744073709551615,"messages":[{{"type":3,"destinationDeviceId":9,"destinationRegistrationId":0,"content":"a+/="}},{{"type":6,"destinationDeviceId":255,"destinationRegistrationId":4294967295,"content":"b=="}},{{"type":1,"destinationDeviceId":10,"destinationRegistrationId":7,"content":""}}],"online":false}})",
           kText)},
      {"escaping",
       {aci, 5, {{1, 100, 1, "q\"\\\n\x01"}}, false},
       fmt::format(
           R"({{"destination":"{}","timestamp":5,"messages":[{{"type":1,"destinationDeviceId":100,"destinationRegistrationId":1,"content":"q\"\\\n\u0001"}}],"online":false}})",
           kText)},
      {"escapes at the ends and side by side, runs between",
       {aci,
        5,
        {{1, 2, 3,
          "\tab\r\n\x1f"
          "\x7f"
          "c/\b\f"}},
        false},
       fmt::format(
           R"({{"destination":"{}","timestamp":5,"messages":[{{"type":1,"destinationDeviceId":2,"destinationRegistrationId":3,"content":"\tab\r\n\u001f)"
           "\x7f"
           R"(c/\b\f"}}],"online":false}})",
           kText)},
  };
  for (const auto& c : cases) EXPECT_EQ(outgoing_push_messages_json(c.body), c.expected) << c.name;
}

TEST(OutgoingBody, SerializeReplacesBodyAndAppendsHeader) {
  proto::WebSocketRequestMessage request;
  request.verb = "PUT";
  request.path = "/v1/messages/x";
  // Bytes that are not the JSON, so anything left of the old body would show in the comparison
  // below.
  request.body = platform::proto::Bytes{1, 2, 3};
  request.headers = {"Unidentified-Access-Key:AAAA"};
  OutgoingPushMessages body{ServiceId{ServiceIdKind::Aci, kUuid}, 1, {}, false};
  auto out = outgoing_push_messages_serialize(request, body);
  ASSERT_TRUE(out);
  std::string text(out->body->begin(), out->body->end());
  EXPECT_EQ(text, outgoing_push_messages_json(body));
  EXPECT_EQ(out->headers, (std::vector<std::string>{"Unidentified-Access-Key:AAAA", "content-type:application/json"}));
  EXPECT_EQ(out->verb, "PUT");
  EXPECT_EQ(out->path, "/v1/messages/x");
}

TEST(OutgoingBody, ServiceIdForms) {
  const ServiceId aci{ServiceIdKind::Aci, kUuid};
  const ServiceId pni{ServiceIdKind::Pni, kUuid};
  EXPECT_EQ(aci.text(), kText);
  EXPECT_EQ(pni.text(), "PNI:" + std::string(kText));
  EXPECT_EQ(aci.binary(), std::vector<std::uint8_t>(kUuid.begin(), kUuid.end()));
  auto binary = pni.binary();
  // Stops before the index below if the prefix byte is missing: 17 is the 0x01 that marks a PNI
  // plus the 16 UUID bytes, whereas an ACI is the 16 bytes alone.
  ASSERT_EQ(binary.size(), 17u);
  EXPECT_EQ(binary[0], 0x01);
  EXPECT_EQ(service_id_debug(pni), "<PNI:" + std::string(kText) + ">");
  EXPECT_EQ(service_id_debug(aci), "<ACI:" + std::string(kText) + ">");
}

}  // namespace
}  // namespace brenik
