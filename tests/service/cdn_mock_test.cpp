// Attachments through the mock's CDN: encrypted, uploaded resumably, downloaded, checked, decrypted.
#include <gtest/gtest.h>

#include "service/attachments/attachment_cipher.hpp"
#include "service/http/cdn.hpp"
#include "tests/service/mock_service.hpp"

using namespace brenik;
using brenik::testing::MockService;
using brenik::testing::run_task;
using platform::runtime::Task;

namespace {

// pointer_for needs both halves: the key and CDN number come from the form, the digest from the
// finished upload.
struct Uploaded {
  AttachmentUploadForm form;
  std::vector<std::uint8_t> digest;
};

// Runs form, location and upload in that order, since each step takes what the one before
// returned; the first failure ends the chain and its error is passed on. The blob is only a view,
// so the caller's buffer must live until run_task has finished the coroutine.
Task<std::expected<Uploaded, ServiceError>> upload(const ServiceClient& client, std::span<const std::uint8_t> blob) {
  auto form = co_await get_attachment_upload_form(client);
  if (!form) co_return std::unexpected(form.error());
  auto location = co_await get_attachment_resumable_upload_url(client, *form);
  if (!location) co_return std::unexpected(location.error());
  auto digest = co_await upload_attachment_v4(client, form->cdn, *location, form->headers, blob);
  if (!digest) co_return std::unexpected(digest.error());
  // The form is moved out only here, because the upload above still reads its CDN number and
  // headers.
  co_return Uploaded{std::move(*form), std::move(*digest)};
}

// The size is the plaintext's length, not the encrypted blob's; the download limit is worked out
// from it, with room on top for what encryption adds.
proto::AttachmentPointer pointer_for(const Uploaded& up, std::uint32_t size) {
  proto::AttachmentPointer p;
  p.attachment_identifier = proto::AttachmentPointer::CdnKey{up.form.key};
  p.cdn_number = up.form.cdn;
  p.size = size;
  p.digest = up.digest;
  return p;
}

// What the attachment fetch does: download, compare the digest, decrypt.
std::expected<std::vector<std::uint8_t>, std::string> fetch(const ServiceClient& client,
                                                            const proto::AttachmentPointer& p, const AttachmentKey& key,
                                                            bool tamper = false) {
  auto download = run_task(cdn_get_attachment(client, p));
  if (!download) return std::unexpected(download.error().text());
  std::vector<std::uint8_t> blob(download->body.begin(), download->body.end());
  // Changed before the digest check, so the digest reports it and decryption is never reached. The
  // blob must hold at least 21 bytes.
  if (tamper) blob[20] ^= 0x01;
  // A pointer without a digest is refused with the same text as a wrong one, and the test for it
  // must come first, before the digest is dereferenced.
  if (!p.digest || !attachment_digest_matches(blob, *p.digest)) return std::unexpected(std::string("digest mismatch"));
  // Works in place, so after success the blob holds the plaintext. The pointer's size isn't passed
  // in: the right length has to come out of decryption itself.
  if (auto r = attachment_decrypt_in_place(key, blob); !r)
    return std::unexpected(std::string(attachment_cipher_error_text(r.error())));
  return blob;
}

}  // namespace

TEST(MockCdn, AttachmentRoundTripThroughCdn3) {
  MockService mock;
  ASSERT_TRUE(mock.ok());
  auto client = mock.client(mock.credentials());
  AttachmentKey key;
  AttachmentIv iv;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(i * 13 + 1);
  for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = std::uint8_t(i * 5 + 2);
  std::vector<std::uint8_t> plaintext(200'000);
  // A period of 251 doesn't line up with power-of-two chunks: byte 256 is 5, not 0, so a repeated
  // or swapped chunk shows in the final comparison.
  for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = std::uint8_t(i % 251);
  // Encryption overwrites its buffer, so it gets a copy and the plaintext stays for comparing.
  auto blob = plaintext;
  attachment_encrypt_in_place(iv, key, blob);

  auto up = run_task(upload(client, blob));
  ASSERT_TRUE(up) << up.error().text();
  // std::equal below walks only this digest's length, so without the size check an empty or
  // cut-off digest would pass as a prefix.
  EXPECT_EQ(up->digest.size(), 32u);
  // Taken over the encrypted blob, which is what the CDN holds and what fetch hashes before it
  // decrypts.
  auto expected_digest = sha256(blob);
  EXPECT_TRUE(std::equal(up->digest.begin(), up->digest.end(), expected_digest.begin()));

  auto pointer = pointer_for(*up, std::uint32_t(plaintext.size()));
  auto back = fetch(client, pointer, key);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, plaintext);

  // A changed byte is caught by the digest; with a matching digest, by the tag.
  EXPECT_EQ(fetch(client, pointer, key, true).error(), "digest mismatch");
  // The reverse case: the blob is intact and the digest is wrong. A copy is changed because the
  // good pointer is used again below.
  auto wrong = pointer;
  (*wrong.digest)[0] ^= 1;
  EXPECT_EQ(fetch(client, wrong, key).error(), "digest mismatch");
  auto download = run_task(cdn_get_attachment(client, pointer));
  ASSERT_TRUE(download);
  std::vector<std::uint8_t> tampered(download->body.begin(), download->body.end());
  // Decrypts directly instead of through fetch, whose digest check would stop first and hide the
  // tag's own error.
  tampered[30] ^= 0x80;
  EXPECT_EQ(attachment_decrypt_in_place(key, tampered).error(), AttachmentCipherError::MacError);

  // A blob much longer than its pointer declares is refused while it arrives.
  auto understated = pointer;
  // The blob is over 200,000 bytes, far past the limit that a declared size of 100 gives.
  understated.size = 100;
  auto refused = run_task(cdn_get_attachment(client, understated));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "HTTP Beast error: reply body exceeds its limit");

  // Uploading again to a finished upload sends nothing more and still returns the whole digest.
  auto location = boost::urls::url(up->form.signed_upload_location);
  // Goes straight to the location of the first upload, without asking for a new form. The digest
  // must cover the whole blob even though none of it is sent this time.
  auto again = run_task(upload_to_cdn3(client, location, {}, blob));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, up->digest);
}

TEST(MockCdn, DownloadErrors) {
  MockService mock;
  ASSERT_TRUE(mock.ok());
  auto client = mock.client(mock.credentials());
  proto::AttachmentPointer missing;
  // No CDN number is set, yet the request still goes out: the error is the server's 404, not a
  // refusal of the pointer.
  missing.attachment_identifier = proto::AttachmentPointer::CdnKey{"0123456789abcdef"};
  auto r = run_task(cdn_get_attachment(client, missing));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ServiceErrorKind::Http);
  EXPECT_EQ(r.error().http_status(), 404);

  proto::AttachmentPointer none;
  EXPECT_EQ(run_task(cdn_get_attachment(client, none)).error().text(),
            "Invalid frame: no attachment identifier in pointer");
  // Copied from a pointer with a well-formed key, so the CDN number is the only thing left to
  // refuse.
  proto::AttachmentPointer cdn1 = missing;
  cdn1.cdn_number = 1;
  EXPECT_EQ(run_task(cdn_get_attachment(client, cdn1)).error().text(), "Unknown CDN version 1");
}

TEST(CdnPaths, PeerKeysStayOneSegment) {
  // Gives the path or the error's text as one string, so good and bad keys are compared the same
  // way.
  auto path = [](proto::AttachmentPointer::CdnKey key) {
    proto::AttachmentPointer p;
    p.attachment_identifier = key;
    auto r = attachment_path(p);
    return r ? *r : r.error().text();
  };
  proto::AttachmentPointer id;
  id.attachment_identifier = proto::AttachmentPointer::CdnId{123};
  EXPECT_EQ(*attachment_path(id), "attachments/123");
  EXPECT_EQ(path({"abc"}), "attachments/abc");
  // A key must add exactly one segment: "a/b" would make two, ".." would climb out of attachments,
  // and some URL parsers read a backslash as a slash.
  for (const char* bad : {"", ".", "..", "a/b", "../x", "a\\b"})
    EXPECT_EQ(path({bad}), "Invalid frame: invalid attachment key in pointer") << bad;
  // What a path may not hold is percent-encoded by the endpoint: no query, no fragment.
  auto config = service_configuration_for(ServiceEnvironment::Production);
  auto url = service_endpoint_url(CdnEndpoint{0, path({"a?x=1#f"}), std::nullopt}, config);
  ASSERT_TRUE(url);
  // "?" becomes %3F and "#" becomes %23, while "=" may stand in a path and stays.
  EXPECT_EQ(url->buffer(), "https://cdn.signal.org/attachments/a%3Fx=1%23f");
  EXPECT_FALSE(url->has_query());
}

TEST(CdnPaths, DownloadCapFollowsTheDeclaredSizeWithinTheMaximum) {
  EXPECT_EQ(attachment_download_cap(std::nullopt), http_max_body);
  // 5,796 bytes in all: the declared size plus an allowance.
  EXPECT_EQ(attachment_download_cap(1600), 1600u + 100u + 4096u);
  // Added up in 32 bits, this size would wrap round to a small limit; it has to end at the maximum
  // instead.
  EXPECT_EQ(attachment_download_cap(UINT32_MAX), http_max_body);
}

TEST(MockCdn, AttachmentRoundTripThroughCdn2WithPartialRounds) {
  MockService mock;
  ASSERT_TRUE(mock.ok());
  auto client = mock.client(mock.credentials());
  AttachmentKey key;
  AttachmentIv iv{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(i + 40);
  // Longer than two full rounds of 65,536 bytes (131,072), so the upload needs at least three
  // requests.
  std::vector<std::uint8_t> plaintext(150'000, 0x42);
  auto blob = plaintext;
  attachment_encrypt_in_place(iv, key, blob);

  // The fixture's CDN 2 takes at most 64 KiB per request and answers 308 until it holds all.
  AttachmentUploadForm form;
  // Filled in by hand rather than requested, which fixes the CDN at 2. The key also ends the
  // creation URL, so the later download by key finds this blob.
  form.cdn = 2;
  form.key = "00aa11bb22cc33dd";
  form.headers = {{"x-goog-test", "1"}};
  form.signed_upload_location =
      boost::urls::url("https://127.0.0.1:" + std::to_string(mock.port()) + "/cdn2-create/" + form.key);
  // The signed location only opens the upload; the bytes go to the URL returned here, which is
  // also the one queried again at the end.
  auto location = run_task(get_attachment_resumable_upload_url(client, form));
  ASSERT_TRUE(location) << location.error().text();
  EXPECT_TRUE(location->has_query());
  auto digest = run_task(upload_attachment_v4(client, 2, *location, form.headers, blob));
  ASSERT_TRUE(digest) << digest.error().text();
  auto expected = sha256(blob);
  EXPECT_TRUE(std::equal(digest->begin(), digest->end(), expected.begin()));

  Uploaded up{form, *digest};
  auto back = fetch(client, pointer_for(up, std::uint32_t(plaintext.size())), key);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, plaintext);

  // A finished upload: the status query says so and nothing more is sent.
  auto again = run_task(upload_to_cdn2(client, *location, blob));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *digest);

  // A form for an unknown CDN sends nothing.
  form.cdn = 7;
  EXPECT_EQ(run_task(get_attachment_resumable_upload_url(client, form)).error().text(), "Unknown CDN version 7");
}
