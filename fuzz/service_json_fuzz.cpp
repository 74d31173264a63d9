// JSON bodies of the service's replies, read by every reader: each accepts or refuses with a text,
// never throws, and takes memory in proportion to the body.

#include "fuzz/engine.hpp"
#include "service/http/cdn.hpp"
#include "service/http/certificates.hpp"
#include "service/http/prekeys.hpp"
#include "service/http/profile.hpp"
#include "service/http/response.hpp"
#include "service/http/send_replies.hpp"

namespace {

using namespace brenik;
using ovla::fuzz::Input;

// Every reader gets the same bytes, so a seed shaped for one also tries the refusals of the
// others. The results are dropped, since both accepting and refusing are fine; an exception would
// leave through the engine, which doesn't catch it, and end the process.
void run(Input input) {
  const std::string_view body(reinterpret_cast<const char*>(input.data()), input.size());
  // One limit spans all the readers, but each result is destroyed at the end of its statement, so
  // the peak reflects the hungriest reader and not their sum. A 4096-byte body may take 1 MiB +
  // 256 * 4096 bytes, which is 2 MiB.
  ovla::fuzz::within_allocation((std::size_t{1} << 20) + 256 * body.size(), "reading took too much memory", [&] {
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
  });
}

std::vector<std::vector<std::uint8_t>> seeds() {
  std::vector<std::vector<std::uint8_t>> out;
  // Raw literals leave the backslashes for the JSON reader. In the second seed the escape takes
  // the d, giving U+001D and then "uplicates"; the third has U+0001 before the whole word and
  // repeats a key. 1e400 is beyond the range of a double.
  for (
      std::string_view s : {
          R"({"count":1,"pqCount":2})",
          R"({"\u001duplicates":1,"count":1,"pqCount":2})",
          R"({"\u0001duplicates":1,"count":1,"count":2,"pqCount":2})",
          R"({"count":1e400,"pqCount":2})",
          R"({"missingDevices":[2,3],"extraDevices":[]})",
          R"({"staleDevices":[1]})",
          R"({"token":"t","options":["captcha"]})",
          R"({"uuid":"0d5a1a3c-6f5e-4c1b-9a2b-3c4d5e6f7a8b","pni":"PNI:0d5a1a3c-6f5e-4c1b-9a2b-3c4d5e6f7a8b","deviceId":2})",
          R"({"cdn":3,"key":"k","headers":{"a":"b"},"signedUploadLocation":"https://cdn.example/u"})",
          R"({"identityKey":"BQ==","devices":[{"deviceId":1,"registrationId":2}]})",
      })
    out.push_back(ovla::fuzz::bytes_of(s));
  return out;
}

}  // namespace

int main(int argc, char** argv) { return ovla::fuzz::fuzz_main(argc, argv, {"service_json", seeds(), run}); }
