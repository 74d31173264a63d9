#include <gtest/gtest.h>

#include "service/http/cdn.hpp"
#include "service/http/certificates.hpp"
#include "service/http/json.hpp"
#include "service/http/prekeys.hpp"
#include "service/http/profile.hpp"
#include "service/http/response.hpp"
#include "service/http/send_replies.hpp"

using namespace brenik;

namespace {

// Runs every reader of a service body on the text; a reader may accept or refuse, never throw.
void read_with_every_reader(std::string_view body) {
  (void)pre_key_status_decode_text(body);
  (void)pre_key_response_decode_text(body);
  (void)signal_service_profile_decode_text(body);
  (void)sender_certificate_decode_text(body);
  (void)credential_response_decode_text(body);
  (void)username_hash_response_decode_text(body);
  (void)attachment_upload_form_decode(body);
  (void)registration_lock_failure_decode(body);
  (void)mismatched_devices_decode(body);
  (void)stale_devices_decode(body);
  (void)proof_required_decode(body);
  (void)linked_device_number_error_decode(body);
  (void)link_response_decode(body);
}

}  // namespace

TEST(ServiceJson, HostileBodiesAreReadWithoutThrowing) {
  const std::string bodies[] = {
      R"({"\u001duplicates":1,"count":1,"pqCount":2})",   // close to the marker, but another key
      R"({"\u0001duplicates":1,"count":1,"pqCount":2})",  // the marker itself, sent by the body
      R"({"\u0001duplicates":[1,{}],"count":1,"pqCount":2})",
      R"({"\u0001duplicates":"x","count":1,"count":1,"pqCount":2})",
      R"({"count":1e400,"pqCount":2})",
      R"([{"\u0001duplicates":null}])",
      R"({"cdn":2,"key":"k","headers":{"\u0001duplicates":7},"signedUploadLocation":"https://cdn.example/"})",
  };
  for (const auto& body : bodies) EXPECT_NO_THROW(read_with_every_reader(body)) << body;
}

TEST(ServiceJson, TheDuplicateMarkerIsTheParsersOwn) {
  EXPECT_EQ(json::duplicate_marker, std::string_view("\x01"
                                                     "duplicates"));
  // A body naming the marker reads as if it hadn't; a real repetition is still refused.
  auto status = pre_key_status_decode_text(R"({"\u0001duplicates":1,"count":1,"pqCount":2})");
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->count, 1u);
  EXPECT_EQ(pre_key_status_decode_text(R"({"\u0001duplicates":"x","count":1,"count":1,"pqCount":2})").error(),
            "duplicate field `count` at line 1 column 41");
  auto form = attachment_upload_form_decode(
      R"({"cdn":2,"key":"k","headers":{"\u0001duplicates":7,"a":"b"},"signedUploadLocation":"https://cdn.example/"})");
  ASSERT_TRUE(form.has_value()) << form.error();
  EXPECT_EQ(form->headers.size(), 1u);
  EXPECT_FALSE(pre_key_status_decode_text(R"({"count":1e400,"pqCount":2})").has_value());
}

// Nothing but white space may follow the value: the parser underneath takes a NUL byte for the end
// of the text, and what follows it would pass unread. Bodies with a NUL are refused whatever
// follows it; the same bodies without it, or with white space after the value, are read.
TEST(ServiceJson, BytesAfterANulAreRefused) {
  using namespace std::string_literals;
  const std::string body = R"({"missingDevices":[2],"extraDevices":[]})";
  struct Case {
    std::string text;
    const char* error;  // none: read
  };
  const Case cases[] = {
      {body, nullptr},
      {body + " \n\t", nullptr},
      {body + "\0"s, "trailing characters at line 1 column 41"},
      {body + "\0{\"extraDevices\":[3]}"s, "trailing characters at line 1 column 41"},
      {body + "\n \0junk"s, "trailing characters at line 2 column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = json::parse(c.text);
    auto devices = mismatched_devices_decode(c.text);
    if (c.error) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.error);
      ASSERT_FALSE(devices);
      EXPECT_EQ(devices.error(), c.error);
    } else {
      ASSERT_TRUE(devices) << devices.error();
      EXPECT_EQ(devices->missing_devices, std::vector<DeviceId>{2});
    }
  }
}
