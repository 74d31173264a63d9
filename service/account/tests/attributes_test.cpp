// Account attributes, the capabilities this client declares, device-name encryption and the body
// of the link request, byte for byte.

#include <gtest/gtest.h>

#include "platform/proto/message.hpp"
#include "platform/signal/aes.hpp"
#include "platform/signal/hash.hpp"
#include "service/account/attributes.hpp"
#include "service/account/tests/test_support.hpp"
#include "service/http/json.hpp"

namespace brenik {
namespace {

namespace signal = platform::signal;
using account_testing::from_hex;
using account_testing::to_hex;

// Compares the whole text, so a change in member order or spacing fails as well as a changed
// value. The absent name is written as null, while the absent registration lock and recovery
// password are left out.
TEST(AccountAttributes, WhatThisClientSendsByteForByte) {
  std::array<std::uint8_t, 32> profile_key{};
  profile_key.fill(2);
  auto attributes = account_attributes_of_this_client(4711, 42, profile_key, std::nullopt);
  auto json = account_attributes_json(attributes);
  // The access key is taken from the attributes, so this test fixes its place and encoding in the
  // JSON but not how it is derived.
  auto key = base64_encode(attributes.unidentified_access_key->data(), 16);
  // 16 bytes make 24 Base64 characters, two of them padding.
  ASSERT_EQ(key.size(), 24u);
  EXPECT_TRUE(key.ends_with("=="));
  EXPECT_EQ(json,
            "{\"registrationId\":4711,\"voice\":false,\"video\":false,\"fetchesMessages\":true,"
            "\"unidentifiedAccessKey\":\"" +
                key +
                "\",\"unrestrictedUnidentifiedAccess\":false,"
                "\"discoverableByPhoneNumber\":true,\"capabilities\":{\"storage\":true,\"transfer\":false,"
                "\"attachmentBackfill\":false,\"spqr\":true,\"profiles_v2\":false,\"usernameChangeSyncMessage\":true},"
                "\"name\":null,\"pniRegistrationId\":42}");
}

// Sets what the test above leaves out. The unset access key is still written as null, whereas the
// capabilities, not set here, disappear altogether. The quote in the lock must come out escaped.
TEST(AccountAttributes, OptionalMembers) {
  AccountAttributes a;
  a.registration_id = 1;
  a.registration_lock = "lock\"";
  a.recovery_password = std::vector<std::uint8_t>{1, 2, 3};
  EncryptedDeviceName name;
  // Only the ciphertext is set, so the encoded message is 1a 01 ff: the tag of field 3, length 1
  // and the byte. In Base64 that is "GgH/".
  name.ciphertext = signal::Bytes{0xff};
  a.name = name;
  a.pni_registration_id = 2;
  EXPECT_EQ(account_attributes_json(a),
            "{\"registrationId\":1,\"voice\":false,\"video\":false,\"fetchesMessages\":false,"
            "\"registrationLock\":\"lock\\\"\",\"unidentifiedAccessKey\":null,"
            "\"unrestrictedUnidentifiedAccess\":false,\"discoverableByPhoneNumber\":false,"
            "\"name\":\"GgH/\",\"pniRegistrationId\":2,\"recoveryPassword\":\"AQID\"}");
  // The writers on their own: first member without a comma, absent values as null.
  std::string out;
  // Shared by the writers: the first one sets it, which tells the next to put a comma before its
  // member.
  bool has_member = false;
  account_attributes_write_recovery_password(out, has_member, std::nullopt);
  account_attributes_write_name(out, has_member, std::nullopt);
  EXPECT_EQ(out, "\"recoveryPassword\":null,\"name\":null");
}

// Fixed private keys on both sides make the encryption repeatable, so its output can be compared
// with constants.
TEST(DeviceName, KnownAnswerAndEncoding) {
  auto identity = signal::PrivateKey::deserialize(signal::Bytes(32, 0x33))->public_key();
  auto ephemeral = signal::KeyPair::from_private(*signal::PrivateKey::deserialize(signal::Bytes(32, 0xaa)));
  auto name = device_name_encrypt_with("Terminal on Linux", identity, ephemeral);
  ASSERT_TRUE(name);
  EXPECT_EQ(to_hex(*name->ephemeral_public_key), "0514ca9e4d387bccf35746e0407daaacc6b28a4f8445ef5a5158894db983e24070");
  EXPECT_EQ(to_hex(*name->synthetic_iv), "1aab4ec0266659eebb68750d7012d4df");
  EXPECT_EQ(to_hex(*name->ciphertext), "2e90f8a162ccdf79b70fb2a9b4f9e4c6a3");
  EXPECT_EQ(encrypted_device_name_base64(*name),
            "CiEFFMqeTTh7zPNXRuBAfaqsxrKKT4RF71pRWIlNuYPiQHASEBqrTsAmZlnuu2h1DXAS1N8aES6Q+KFizN95tw+yqbT55Maj");
  auto bytes = platform::proto::encode(*name);
  // Each field is a tag byte, a length byte and its data: 2 + 33 for the ephemeral key, then 2 +
  // 16 for the synthetic IV. The second tag is therefore at 35 and the third at 53, followed by
  // the ciphertext's length, 17, as long as the name itself.
  ASSERT_GE(bytes.size(), 2u + 33 + 2 + 16 + 2);
  EXPECT_EQ(bytes[0], 0x0a);
  EXPECT_EQ(bytes[1], 0x21);
  EXPECT_EQ(bytes[35], 0x12);
  EXPECT_EQ(bytes[36], 0x10);
  EXPECT_EQ(bytes[53], 0x1a);
  EXPECT_EQ(bytes[54], 17);
}

TEST(DeviceName, FreshEachTimeAndReadableByTheAccount) {
  auto account = signal::KeyPair::generate();
  // The dash takes three bytes in UTF-8, so the sizes compared below are bytes and not characters.
  std::string text = "ovla – on the laptop";
  auto a = device_name_encrypt(text, account.public_key);
  auto b = device_name_encrypt(text, account.public_key);
  ASSERT_TRUE(a && b);
  // Each call makes its own ephemeral key, so the same name encrypted twice can't be recognized as
  // the same.
  EXPECT_NE(a->ephemeral_public_key, b->ephemeral_public_key);
  EXPECT_EQ(a->ciphertext->size(), text.size());
  // The account's other devices decrypt it with the identity private key.
  auto master = *account.private_key.calculate_agreement(*signal::PublicKey::deserialize(*a->ephemeral_public_key));
  auto key2 = signal::hmac_sha256(master, signal::as_bytes("cipher"));
  // The cipher key depends on the synthetic IV, so it differs between names even under one shared
  // secret, and the counter can start at zero each time.
  auto cipher_key = signal::hmac_sha256(key2, *a->synthetic_iv);
  std::array<std::uint8_t, 16> counter{};
  auto plain = *signal::aes256_ctr(cipher_key, counter, *a->ciphertext);
  EXPECT_EQ(std::string(plain.begin(), plain.end()), text);
  auto key1 = signal::hmac_sha256(master, signal::as_bytes("auth"));
  // The synthetic IV is the first 16 bytes of an HMAC over the plaintext. A reader can therefore
  // check it only after decrypting, by computing it again as done here.
  auto iv = signal::hmac_sha256(key1, plain);
  EXPECT_EQ(signal::Bytes(iv.begin(), iv.begin() + 16), *a->synthetic_iv);
  // An empty name encrypts to an empty ciphertext.
  auto empty = device_name_encrypt("", account.public_key);
  ASSERT_TRUE(empty);
  // The field is present with no bytes in it; an absent field would make this dereference invalid.
  EXPECT_TRUE(empty->ciphertext->empty());
}

// The name is already Base64 when it is set and goes into the JSON unchanged, while key and
// signature bytes are encoded here: {5, 1} becomes "BQE=".
TEST(DeviceLinkRequest, SixMembersAndFiveAttributes) {
  DeviceLinkRequest r;
  r.verification_code = "code";
  r.name = "bmFtZQ==";
  r.registration_id = 17;
  r.pni_registration_id = 255;
  // The braces give the key id, the public key and the signature, in that order. All four keys
  // differ, so an exchange of ACI and PNI or of the two key types would show in the text.
  r.aci_signed_pre_key = {1, {5, 1}, {9}};
  r.pni_signed_pre_key = {2, {5, 2}, {8}};
  r.aci_pq_last_resort_pre_key = {3, {8, 3}, {7}};
  r.pni_pq_last_resort_pre_key = {4, {8, 4}, {6}};
  EXPECT_EQ(device_link_request_json(r),
            "{\"verificationCode\":\"code\",\"accountAttributes\":{\"fetchesMessages\":true,\"name\":\"bmFtZQ==\","
            "\"registrationId\":17,\"pniRegistrationId\":255,\"capabilities\":{\"attachmentBackfill\":false,"
            "\"spqr\":true,\"usernameChangeSyncMessage\":true}},"
            "\"aciSignedPreKey\":{\"keyId\":1,\"publicKey\":\"BQE=\",\"signature\":\"CQ==\"},"
            "\"pniSignedPreKey\":{\"keyId\":2,\"publicKey\":\"BQI=\",\"signature\":\"CA==\"},"
            "\"aciPqLastResortPreKey\":{\"keyId\":3,\"publicKey\":\"CAM=\",\"signature\":\"Bw==\"},"
            "\"pniPqLastResortPreKey\":{\"keyId\":4,\"publicKey\":\"CAQ=\",\"signature\":\"Bg==\"}}");
  auto parsed = json::parse(device_link_request_json(r));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 6u);
  // The capabilities object counts as one of the five, whatever it holds.
  EXPECT_EQ((*parsed)["accountAttributes"].size(), 5u);
}

}  // namespace
}  // namespace brenik
