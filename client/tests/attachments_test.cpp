// From a downloaded blob to the attachment's bytes: digest, key, decryption on or off the loop, size.

#include <gtest/gtest.h>

#include "client-store/tests/test_support.hpp"
#include "client/attachments.hpp"
#include "service/attachments/attachment_cipher.hpp"

namespace quarnet {
namespace {

using testing::run;
namespace proto = brenik::proto;

// A plaintext, its encrypted form and the pointer that describes it. Tests alter one of them to
// break the agreement between them.
struct Encrypted {
  std::vector<std::uint8_t> plain, blob;
  proto::AttachmentPointer pointer;
};

// The digest covers the encrypted blob, so it is computed after encryption, while the pointer's
// size is the plaintext length. All bytes are fixed by position, for example plain byte 37 is 259
// cut to 3, which makes runs repeatable.
Encrypted encrypted(std::size_t size) {
  Encrypted e;
  for (std::size_t i = 0; i < size; ++i) e.plain.push_back(static_cast<std::uint8_t>(i * 7));
  brenik::AttachmentKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  brenik::AttachmentIv iv{};
  iv.fill(3);
  e.blob = e.plain;
  brenik::attachment_encrypt_in_place(iv, key, e.blob);
  auto digest = brenik::sha256(e.blob);
  e.pointer.digest = platform::proto::Bytes(digest.begin(), digest.end());
  e.pointer.key = platform::proto::Bytes(key.begin(), key.end());
  e.pointer.size = static_cast<std::uint32_t>(size);
  return e;
}

TEST(AttachmentOpen, DecryptsOnAndOffTheLoopAndCutsToSize) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1000}, std::size_t{200'000}}) {
    auto e = encrypted(size);
    // Ties the sizes to the limit: 0 and 1000 must stay at or below it once encrypted and 200,000
    // must exceed it. If the limit moves too far, this fails instead of one decryption path going
    // untested.
    ASSERT_EQ(e.blob.size() > inline_decrypt_limit, size == 200'000);
    auto plain = run(attachment_open(e.blob, e.pointer));
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(*plain, e.plain) << size;
  }
  // The pointer's size can only shorten the result: 10 cuts 1000 bytes to 10, while 5000 or no
  // size leaves all 1000.
  auto e = encrypted(1000);
  e.pointer.size = 10;
  EXPECT_EQ(run(attachment_open(e.blob, e.pointer))->size(), 10u);
  e.pointer.size = 5000;
  EXPECT_EQ(run(attachment_open(e.blob, e.pointer))->size(), 1000u);
  e.pointer.size.reset();
  EXPECT_EQ(run(attachment_open(e.blob, e.pointer))->size(), 1000u);
}

// The expected texts also pin the order of the checks. A changed blob byte is reported as a digest
// mismatch, so the digest is checked before the MAC; a changed key byte leaves blob and digest in
// agreement and gets as far as the MAC.
TEST(AttachmentOpen, RefusesWhatDoesNotCheckOut) {
  struct Case {
    const char* name;
    void (*spoil)(Encrypted&);
    const char* text;
  };
  const Case cases[] = {
      {"short digest", [](Encrypted& e) { e.pointer.digest->pop_back(); }, "attachment sha256 checksum did not match"},
      {"changed last byte", [](Encrypted& e) { e.blob.back() ^= 1; }, "attachment sha256 checksum did not match"},
      {"32-byte key", [](Encrypted& e) { e.pointer.key->resize(32); },
       "wrong slice size: could not convert slice to array"},
      {"no key", [](Encrypted& e) { e.pointer.key.reset(); }, "wrong slice size: could not convert slice to array"},
      {"wrong key", [](Encrypted& e) { (*e.pointer.key)[40] ^= 1; },
       "failed to decrypt attachment: MAC verification error"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so one case's damage doesn't reach the next.
    auto e = encrypted(100);
    c.spoil(e);
    auto opened = run(attachment_open(e.blob, e.pointer));
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().text(), c.text) << c.name;
  }
}

TEST(AttachmentDownload, APointerWithoutDigestMakesNoRequest) {
  // The configuration points nowhere reachable: a request would fail with a service error.
  auto client = brenik::service_client_create(brenik::service_configuration_for(brenik::ServiceEnvironment::Staging),
                                              brenik::ServiceEnvironment::Staging, std::nullopt);
  auto e = encrypted(10);
  e.pointer.digest.reset();
  auto got = run(manager_get_attachment(client, e.pointer));
  ASSERT_FALSE(got);
  // This kind, rather than a service error, shows that the digest was missed before any request.
  EXPECT_EQ(got.error().kind, ClientManagerError::Kind::UnexpectedAttachmentChecksum);
}

}  // namespace
}  // namespace quarnet
