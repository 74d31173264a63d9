/*
 * Tests sealed sender from the certificates up to the full receive step. A root key signs a server
 * certificate, the server key signs a sender certificate, and that certificate travels with the
 * message type, contents, hint and group id inside a sealed envelope. Fixed keys and stored
 * vectors pin the bytes of both envelope versions, and altered copies check which step refuses
 * them and with what text. The final fixture opens messages as Bob with in-memory stores and
 * checks that refused messages leave his records as they were.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "platform/base/hex.hpp"
#include "platform/signal/in_memory_stores.hpp"
#include "platform/test_support/run.hpp"
#include "platform/signal/sealed_sender.hpp"
#include "platform/signal/sender_keys.hpp"
#include "platform/signal/session.hpp"

namespace platform::signal {
namespace {

using platform::test_support::run;

Bytes unhex(std::string_view text) { return platform::base::hex_decode(text).value(); }

// Repeating one byte 32 times gives the same private key in each run, which is what lets the
// results be compared with stored bytes.
PrivateKey key_of(std::uint8_t byte) { return *PrivateKey::deserialize(Bytes(32, byte)); }
IdentityKeyPair identity_of(std::uint8_t byte) {
  auto k = key_of(byte);
  return IdentityKeyPair(IdentityKey(k.public_key()), k);
}

// Sender certificates of the reference's own tests, signed under the all-zero key's root.
Bytes signed_message(std::string_view certificate, std::string_view signature) {
  const Bytes c = unhex(certificate), s = unhex(signature);
  Bytes out{0x0a};
  std::size_t n = c.size();
  // Writes the length as a varint, seven bits at a time from the low end with the high bit set
  // while more follow: 200 becomes 0xc8 0x01. A length below 128 skips the loop and takes one
  // byte.
  while (n >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(n | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), c.begin(), c.end());
  out.push_back(0x12);
  // The length 64 is written as a constant, so the signature passed in has to be exactly that
  // long.
  out.push_back(0x40);
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// The three certificates below have different bytes but must parse to the same sender, device and
// expiry; the test that uses them checks this in one loop.
const char* kCase1Cert =
    "100119697a0000000000002221056c9d1f8deb82b9a898f9c277a1b74989ec009afb5c0acb5e8e69e3d5ca29d6322a690a250801122105"
    "3b03ca070e6f6b2f271d32f27321689cdf4e59b106c10b58fbe15063ed868a5a124024bc92954e52ad1a105b5bda85c9db410dcfeb42a671b4"
    "5a523b3a46e9594a8bde0efc671d8e8e046b32c67f59b80a46ffdf24071850779bc21325107902af89322461616161616161612d373030302d"
    "313165622d623332612d333362386138613438376136ba3e136372617368696e6720726967687420646f776e";
const char* kCase1Sig =
    "a22d8f86f5d00794f319add821e342c6ffffb6b34f741e569f8b321ab0255f2d1757ecf648e53a3602cae8f09b3fc80dcf27534d67efd272b6"
    "739afc31f75c8c";
const char* kCase2Cert =
    "100119697a000000000000222105e083a8ce423d1c1955174107a85a6a7f3bcbf566723624077f75eafe8e0a07752a690a2508011221050"
    "7a24397ae27d06fa76d2f02cfb5546e0b23a7e0c3670c1eb1e73b135a8e1e4d12407d127509ae1f5e9dcaa511793d3e94350dcb269e4ca545"
    "00da6e1f4dc13d95940c15badef019edfe8666315500c54e4489d4b83f6ce79c7f65c9772a1a83d88c3a10aaaaaaaa700011ebb32a33b8a8a4"
    "87a6";
const char* kCase2Sig =
    "755c428e9bf6ba367152f1e545834649b4e8f70df8383a352a953fdb774862af5d42fab573fc52b90ad47c331c36f93b1a4fa7a2504917d895"
    "452ffe7f44bd0e";
const char* kCase3Cert =
    "100119697a000000000000222105d75b13e15c7700079dd226f51e5a790ba395e819e88a74d0cf5cedfad8b4334840d786df9a073224616161"
    "61616161612d373030302d313165622d623332612d333362386138613438376136";
const char* kCase3Sig =
    "e62667bce627caed56ca2ab309b6ae7bc890a30a7482c0e1fd77ec9c3b7528abfd45c8c42b240509a71d973ef5e0f1dbd2685fe01410f0fdba"
    "a"
    "8fb247a67e08f";

TEST(SenderCertificate, ReferenceVectorsValidateUpToTheirExpiry) {
  const std::vector<PublicKey> roots = {key_of(0).public_key()};
  // Pairs each certificate with its own signature; swapping two of them would still parse but no
  // longer validate.
  for (auto [cert, sig] : {std::pair{kCase1Cert, kCase1Sig}, {kCase2Cert, kCase2Sig}, {kCase3Cert, kCase3Sig}}) {
    auto c = SenderCertificate::deserialize(signed_message(cert, sig));
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->sender_uuid(), "aaaaaaaa-7000-11eb-b32a-33b8a8a487a6");
    EXPECT_EQ(c->sender_device().value(), 1);
    EXPECT_FALSE(c->sender_e164());
    EXPECT_EQ(c->expiration(), 31337u);
    // The result is compared with a bool because a refusal is a successful result holding false;
    // testing the result itself would only show that no error occurred. The expiry is inclusive:
    // 31337 still passes and 31338 does not.
    EXPECT_EQ(c->validate(roots, 31336), true);
    EXPECT_EQ(c->validate(roots, 31337), true);
    EXPECT_EQ(c->validate(roots, 31338), false);
    // With no trust roots nothing can validate, and that is reported as false, not as an error.
    EXPECT_EQ(c->validate({}, 0), false);
  }
}

// Holds one full chain built from fixed keys: root, server certificate, sender certificate.
// Googletest makes a new object for each test. Members are initialised in the order they are
// declared, so the keys have to stay above the certificates that use them.
class Certificates : public ::testing::Test {
 protected:
  PrivateKey root = key_of(0x11);
  PrivateKey server_key = key_of(0x22);
  IdentityKeyPair sender = identity_of(0x33);
  ServerCertificate server = ServerCertificate::create(1, server_key.public_key(), root);
  SenderCertificate certificate =
      SenderCertificate::create("9d0652a3-dcc3-4d11-975f-74d61598733f", std::nullopt, sender.public_key(),
                                *DeviceId::create(1), 1700000000000, server, server_key);
};

TEST_F(Certificates, OurCertificatesHaveTheReferenceLayoutAndValidate) {
  // The reference's bytes apart from the (randomised) signatures.
  EXPECT_EQ(server.certificate(), unhex("08011221050faa684ed28867b97f4a6a2dee5df8ce974e76b7018e3f22a1c4cf2678570f20"));
  auto parsed = SenderCertificate::deserialize(certificate.serialized());
  ASSERT_TRUE(parsed);
  // The first root is a random key that signed nothing here, so validation passes only if the
  // later roots are tried too.
  const std::vector<PublicKey> roots = {KeyPair::generate().public_key, root.public_key()};
  EXPECT_EQ(parsed->validate(roots, 1700000000000), true);   // the second root signed it
  EXPECT_EQ(parsed->validate(roots, 1700000000001), false);  // expired
  EXPECT_EQ(parsed->validate(roots, 0), true);
  // Leaves just the unrelated root, and time 0 rules out expiry as the reason for the false.
  EXPECT_EQ(parsed->validate(std::span(roots).first(1), 0), false);
  // A revoked server key id, and a certificate signed by another key.
  auto revoked = ServerCertificate::create(kRevokedServerCertificateId, server_key.public_key(), root);
  auto c2 = SenderCertificate::create("9d0652a3-dcc3-4d11-975f-74d61598733f", std::nullopt, sender.public_key(),
                                      *DeviceId::create(1), 5, revoked, server_key);
  EXPECT_EQ(c2.validate(roots, 0), false);
  // The server certificate names the public key of 0x22 while 0x23 signs, so the sender
  // certificate's signature does not match. It still parses, which the phone number check below
  // relies on.
  auto c3 = SenderCertificate::create("9d0652a3-dcc3-4d11-975f-74d61598733f", "+14151111111", sender.public_key(),
                                      *DeviceId::create(1), 5, server, key_of(0x23));
  EXPECT_EQ(c3.validate(roots, 0), false);
  EXPECT_EQ(SenderCertificate::deserialize(c3.serialized())->sender_e164(), "+14151111111");
}

// Frames certificate bytes like signed_message, but with 64 zero bytes as the signature. Parsing
// does not check the signature, as the unchanged certificate is expected to parse in this form, so
// a refusal in the cases below comes from the edited contents.
Bytes wrap_signed(const Bytes& inner) {
  Bytes out{0x0a};
  std::size_t n = inner.size();
  while (n >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(n | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), inner.begin(), inner.end());
  out.insert(out.end(), {0x12, 0x40});
  out.insert(out.end(), 64, 0);
  return out;
}

TEST(SenderCertificate, MalformedAreRefused) {
  auto server_key = key_of(0x22);
  auto server = ServerCertificate::create(1, server_key.public_key(), key_of(0x11));
  // Takes the inner certificate without its signature, so that each edit can be framed again. The
  // uuid is the single letter u, which keeps the last field at three bytes.
  const Bytes good = SenderCertificate::create("u", std::nullopt, key_of(0x33).public_key(), *DeviceId::create(1), 5,
                                               server, server_key)
                         .certificate();
  // The edits below change these bytes by position, so the certificate has to start with the
  // device field: key 0x10, value 1.
  ASSERT_EQ(Bytes(good.begin(), good.begin() + 2), unhex("1001"));
  Bytes device0 = good;
  device0[1] = 0;
  Bytes device128 = good;
  // 128 needs two varint bytes (80 01), so the two-byte device field is removed and a three-byte
  // one put in its place.
  device128.erase(device128.begin(), device128.begin() + 2);
  device128.insert(device128.begin(), {0x10, 0x80, 0x01});
  Bytes no_uuid(good.begin(), good.end() - 3);  // `32 01 75` is the uuid text
  Bytes short_uuid_bytes = no_uuid;
  // Adds the uuid in its binary field, 7, with two bytes where 16 are needed.
  short_uuid_bytes.insert(short_uuid_bytes.end(), {0x3a, 0x02, 0xaa, 0xbb});
  Bytes uuid_not_utf8 = no_uuid;
  // The byte 0xff never occurs in UTF-8, so this one-byte text cannot be valid.
  uuid_not_utf8.insert(uuid_not_utf8.end(), {0x32, 0x01, 0xff});
  Bytes bad_server = good;
  // The embedded certificate is 105 bytes: 2 + 37 for its body and 2 + 64 for its signature. It
  // ends just before the three uuid bytes, and offset 2 within it is the first key byte of the
  // body. 0x08 ^ 0xff gives 0xf7, whose low three bits are 7, which is no wire type.
  bad_server[good.size() - 3 - 105 + 2] ^= 0xff;  // inside the embedded server certificate's framing
  struct Case {
    const char* name;
    Bytes serialized;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"no signature", Bytes{0x0a, 0x00}},
      {"truncated", wrap_signed(good).size() > 5 ? Bytes(good.begin(), good.begin() + 5) : Bytes{}},
      {"device 0", wrap_signed(device0)},
      {"device 128", wrap_signed(device128)},
      {"no uuid", wrap_signed(no_uuid)},
      {"uuid bytes not 16", wrap_signed(short_uuid_bytes)},
      {"uuid text not UTF-8", wrap_signed(uuid_not_utf8)},
      {"bad embedded server certificate", wrap_signed(bad_server)},
      {"no fields", wrap_signed({})},
  };
  // Parsing has to refuse these itself; validate() is not reached.
  for (const auto& c : cases) EXPECT_FALSE(SenderCertificate::deserialize(c.serialized)) << c.name;
  EXPECT_TRUE(SenderCertificate::deserialize(wrap_signed(good)));
  EXPECT_TRUE(ServerCertificate::built_in(2));
  EXPECT_TRUE(ServerCertificate::built_in(3));
  EXPECT_FALSE(ServerCertificate::built_in(1));
  // A certificate naming an unknown server certificate id parses, and validating it is an error.
  Bytes by_unknown_id = unhex(kCase3Cert);
  const Bytes id_field = unhex("40d786df9a07");
  // Searching avoids a fixed offset. The edit then turns 0xd7 into 0xd9, which keeps the varint's
  // continuation bit, so the field stays the same length and only the number changes.
  auto at = std::search(by_unknown_id.begin(), by_unknown_id.end(), id_field.begin(), id_field.end());
  ASSERT_NE(at, by_unknown_id.end());
  *(at + 1) = 0xd9;  // another id
  auto unknown = SenderCertificate::deserialize(wrap_signed(by_unknown_id));
  ASSERT_TRUE(unknown);
  // Without a known server certificate there is no key to check the sender's signature with, so
  // the outcome is an error and not a plain false.
  auto v = unknown->validate(std::vector<PublicKey>{key_of(0).public_key()}, 0);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, SignalErrorKind::UnknownServerCertificateId);
}

// Sealed sender v1 of the reference's vector: USMC and message are deterministic.
const char* kUsmc =
    "08081284020abf011001190068e5cf8b0100002221057b0d47d93427f8311160781c7c733fd89f88970aef490d8aa0ee19a4cb8a1b142a690a"
    "2508011221050faa684ed28867b97f4a6a2dee5df8ce974e76b7018e3f22a1c4cf2678570f201240f8c32b58a912fa252e13c5bbc37d003261"
    "f6ffd14e495127b7f8470b7d6b88100827366db000d1b43861b00e71f6e14153d1a7400e7409896a65416b4ef6a88632243964303635326133"
    "2d"
    "646363332d346431312d393735662d37346436313539383733336612400d47c57f7df608e272d5bec8025a96100d48ffbd019349ec213bad8b"
    "27"
    "7008172670d2477ac5f89f0b41afe14c20472ce49da6c8578d0725864a9338ee850c051a0dc0420910fbd095ffbc3118018020012a04010203"
    "04";
// The content above sealed from identity 0x33 to identity 0x44 with the key of 0x55, as the next
// test reproduces.
const char* kSealedV1 =
    "110a210538ab664bd86f77d7e66bdd9ae0792913a94fd8b33a1260027e4b46c1f4884c67122b8c371db390f41b1019bb0ffc12f9a407f6c26e"
    "c6b2a65514c38516897803db3b7482ec98bcb7a7d6cded0a1aaa02f65bd7e0596f96e2b6a95ecf932f1c264069d456fe2c9a4aba913ab3cb2a"
    "53"
    "6d28c5aa2c05fd819b491ba42957586e2a6b7bda8a4efab3d6c028f6addfb6efb9aeec74fa87c021fdb4d4e229187ca58fb0fbf5dee9d1930c"
    "67"
    "df93746e4f7d1f37a5c56f78398bb9acb0c318990a652fb39623cf19f2633147dca0fd154ab5cbb3b2c64390c2e3d98ad4eb208c5ecad2374c"
    "92"
    "660904eda93ffb72cffd41a7aa1a94bbefddb8868b3b912fc53653e40fcef780b4b913921231fe1d51b9747f2b2816fba26c4fb04eafae5d27"
    "20"
    "90654ef7789dc4a84a2ff4d12e3a665df2458bd82295c976da4ad8afda5ab525a866b02fa6b6e7e7e5eaf79c28df50c365b25f780c7fea4b30"
    "38"
    "254a6f90577deafe2895d1769e85cc89a7236294512a18c0bdefb8c06cec01c857313c";

TEST(SealedSenderV1, ReferenceVector) {
  auto usmc = UnidentifiedSenderMessageContent::deserialize(unhex(kUsmc));
  ASSERT_TRUE(usmc);
  EXPECT_EQ(usmc->message_type(), CiphertextMessageType::Plaintext);
  EXPECT_EQ(usmc->content_hint(), content_hint::kResendable);
  EXPECT_EQ(usmc->group_id(), unhex("01020304"));
  // Rebuilds the content from its parsed parts. Equal bytes show that nothing was lost in parsing
  // and that writing uses the same field order.
  auto again = UnidentifiedSenderMessageContent::create(usmc->message_type(), usmc->sender(), usmc->contents(),
                                                        usmc->content_hint(), *usmc->group_id());
  EXPECT_EQ(again.serialized(), unhex(kUsmc));
  // The last key is passed only to make the output repeatable; seal() below leaves it out.
  auto sealed = sealed_sender_encrypt_v1(identity_of(0x44).identity_key(), *usmc, identity_of(0x33), key_of(0x55));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed, unhex(kSealedV1));
  auto opened = sealed_sender_decrypt_to_usmc(unhex(kSealedV1), identity_of(0x44));
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->serialized(), unhex(kUsmc));
}

TEST(SealedSenderV1, RefusedForms) {
  const Bytes good = unhex(kSealedV1);
  struct Case {
    const char* name;
    // Takes the message by value and returns the altered copy, so the good message is unchanged
    // for the next case.
    std::function<Bytes(Bytes)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty", [](Bytes) { return Bytes{}; }, "invalid sealed sender message: Message was empty"},
      {"version 3",
       [](Bytes m) {
         // The version is the upper half of the first byte, so 0x31 reads as version 3.
         m[0] = 0x31;
         return m;
       },
       "unknown sealed sender message version 3"},
      {"static MAC",
       [](Bytes m) {
         // Byte 40 lies in the encrypted message key, which is opened first. The last byte,
         // changed in the next case, belongs to the contents, so there the key still opens and
         // only the second step fails.
         m[40] ^= 1;
         return m;
       },
       "invalid sealed sender message: failed to decrypt sealed sender v1 message key"},
      {"content MAC",
       [](Bytes m) {
         m.back() ^= 1;
         return m;
       },
       "invalid sealed sender message: failed to decrypt sealed sender v1 message contents"},
      {"truncated",
       [](Bytes m) {
         // 100 bytes end inside a field, so the protobuf framing fails before anything is
         // decrypted.
         m.resize(100);
         return m;
       },
       "protobuf encoding was invalid"},
  };
  for (const auto& c : cases) {
    auto r = sealed_sender_decrypt_to_usmc(c.change(good), identity_of(0x44));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
  // An upper half of 0 or 1 is read as version 1, and the lower half is ignored. The first byte is
  // not covered by a MAC either, since the message still opens after the change.
  for (std::uint8_t version : {0x00, 0x01, 0x10, 0x1f}) {
    Bytes m = good;
    m[0] = version;
    EXPECT_TRUE(sealed_sender_decrypt_to_usmc(m, identity_of(0x44))) << int(version);
  }
  // The message was sealed to 0x44, so another identity derives different keys.
  EXPECT_FALSE(sealed_sender_decrypt_to_usmc(good, identity_of(0x45)));
}

TEST(UnidentifiedSenderMessageContent, MalformedAreRefused) {
  const Bytes good = unhex(kUsmc);
  auto with_type = [&](std::uint8_t type) {
    Bytes b = good;
    // Byte 1 is the value of the first field, the message type; the rest stays valid, so only the
    // type can cause a refusal.
    b[1] = type;
    return b;
  };
  for (std::uint8_t type : {0, 3, 4, 6, 9})
    EXPECT_FALSE(UnidentifiedSenderMessageContent::deserialize(with_type(type)));
  // These are the numbers on the wire. The vector itself uses 8, which stands for Plaintext.
  for (auto [type, expected] : {std::pair{1, CiphertextMessageType::PreKey},
                                {2, CiphertextMessageType::Whisper},
                                {7, CiphertextMessageType::SenderKey}}) {
    auto m = UnidentifiedSenderMessageContent::deserialize(with_type(static_cast<std::uint8_t>(type)));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->message_type(), expected);
  }
  EXPECT_FALSE(UnidentifiedSenderMessageContent::deserialize(Bytes(good.begin(), good.begin() + 200)));
  // Only the type field is left, so the required certificate and contents are absent.
  EXPECT_FALSE(UnidentifiedSenderMessageContent::deserialize(Bytes(good.begin(), good.begin() + 2)));
  // An unknown hint is kept as it is.
  auto m = *UnidentifiedSenderMessageContent::deserialize(good);
  auto odd = UnidentifiedSenderMessageContent::create(m.message_type(), m.sender(), m.contents(), 200, {});
  EXPECT_EQ(UnidentifiedSenderMessageContent::deserialize(odd.serialized())->content_hint(), 200u);
  // An empty group id passed to create reads back as no group id.
  EXPECT_FALSE(UnidentifiedSenderMessageContent::deserialize(odd.serialized())->group_id());
}

TEST(SealedSenderV2, RefusedInputs) {
  auto usmc = *UnidentifiedSenderMessageContent::deserialize(unhex(kUsmc));
  const auto id = *parse_service_id("796abedb-ca4e-4f18-8803-1fde5b921f9f");
  // 0x4000 is 2^14, just past the largest 14-bit number, and is refused; the vector below sends
  // 0x2abc without trouble.
  std::vector<MultiRecipient> too_big = {{id, identity_of(0x44).identity_key(), {{*DeviceId::create(1), 0x4000}}}};
  auto r = sealed_sender_multi_recipient_encrypt(too_big, {}, usmc, identity_of(0x33));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SignalErrorKind::InvalidRegistrationId);
  // A recipient without devices is refused too, not left out of the message.
  std::vector<MultiRecipient> no_devices = {{id, identity_of(0x44).identity_key(), {}}};
  EXPECT_FALSE(sealed_sender_multi_recipient_encrypt(no_devices, {}, usmc, identity_of(0x33)));
  // Plain text stands for an ACI, so an explicit ACI: prefix is not accepted. The next two are one
  // digit short and have a wrong separator.
  EXPECT_FALSE(parse_service_id("ACI:796abedb-ca4e-4f18-8803-1fde5b921f9f"));
  EXPECT_FALSE(parse_service_id("796abedb-ca4e-4f18-8803-1fde5b921f9"));
  EXPECT_FALSE(parse_service_id("796abedbxca4e-4f18-8803-1fde5b921f9f"));
  // The PNI: prefix and upper-case digits are accepted, and the first byte of the binary form is
  // then 1. An ACI has 0 there.
  EXPECT_EQ((*parse_service_id("PNI:796ABEDB-ca4e-4f18-8803-1fde5b921f9f"))[0], 1);
}

TEST(SealedSenderV2, ReferenceVector) {
  auto usmc = *UnidentifiedSenderMessageContent::deserialize(unhex(kUsmc));
  std::vector<MultiRecipient> recipients = {
      {*parse_service_id("796abedb-ca4e-4f18-8803-1fde5b921f9f"),
       identity_of(0x44).identity_key(),
       {{*DeviceId::create(2), 0x1234}, {*DeviceId::create(3), 0x2abc}}},
      {*parse_service_id("PNI:e80f7bbe-5b94-471e-bd8c-2173654ea3d1"),
       identity_of(0x77).identity_key(),
       {{*DeviceId::create(1), 0x0042}}},
  };
  std::vector<ServiceIdBinary> excluded = {*parse_service_id("3f0f4734-e331-4434-bd4f-6d8f6ea6dcc7")};
  // The fixed 32 bytes replace the random input, so the output can be compared. The excluded
  // recipient gets an entry but no key.
  auto sent = sealed_sender_multi_recipient_encrypt(recipients, excluded, usmc, identity_of(0x33), Bytes(32, 0x66));
  ASSERT_TRUE(sent);
  // Adds up as 2 header bytes, 71 for the ACI (17 id, 2 devices of 3, 48 of key material), 68 for
  // the PNI with one device, 18 for the excluded id, and 32 + 304 shared bytes.
  ASSERT_EQ(sent->size(), 495u);
  // Version 0x23, then 3 entries counting the excluded one, then the first service id: type 0 and
  // the first uuid byte 0x79.
  EXPECT_EQ(Bytes(sent->begin(), sent->begin() + 4), unhex("23030079"));
  // The service's split for the ACI: 0x22 || C || AT || E || ciphertext.
  const std::size_t aci_entry = 2 + 17 + 6;
  Bytes received{0x22};
  received.insert(received.end(), sent->begin() + aci_entry, sent->begin() + aci_entry + 48);
  // The last 336 bytes are the same for all recipients: 32 for the ephemeral public key and 304 of
  // ciphertext.
  received.insert(received.end(), sent->end() - 32 - 304, sent->end());
  EXPECT_EQ(Bytes(received.begin() + 1, received.begin() + 33),
            unhex("1e2ae3d6929cdfd91ff4d7ab7c6495fb5e7583602ed1e877b8aab5e4265d6b1f"));
  auto opened = sealed_sender_decrypt_to_usmc(received, identity_of(0x44));
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->serialized(), unhex(kUsmc));
  // Corrupted C, AT and ciphertext, and the wrong recipient.
  struct Case {
    std::size_t at;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {5, "invalid sealed sender message: derived ephemeral key did not match key provided in message"},
           {40, "invalid sealed sender message: sender certificate key does not match authentication tag"},
           {received.size() - 1, "invalid sealed sender message: failed to decrypt inner message"}}) {
    // In the received form byte 0 is the version, 1 to 32 are C, 33 to 48 are AT, 49 to 80 are E,
    // and the ciphertext starts at 81. So bytes 5 and 40 and the last byte each hit a different
    // part, and the three texts show the order of the checks.
    Bytes bad = received;
    bad[c.at] ^= 1;
    auto r = sealed_sender_decrypt_to_usmc(bad, identity_of(0x44));
    ASSERT_FALSE(r) << c.at;
    EXPECT_EQ(r.error().text(), c.error);
  }
  EXPECT_FALSE(sealed_sender_decrypt_to_usmc(received, identity_of(0x77)));
  // Too short for the header; a ciphertext shorter than its tag.
  auto short_header = sealed_sender_decrypt_to_usmc(Bytes(received.begin(), received.begin() + 80), identity_of(0x44));
  ASSERT_FALSE(short_header);
  // The header takes 1 + 32 + 16 + 32 = 81 bytes, so 80 is one short. The 90 bytes below pass that
  // check but leave only nine bytes of ciphertext.
  EXPECT_EQ(short_header.error().text(), "protobuf encoding was invalid");
  EXPECT_FALSE(sealed_sender_decrypt_to_usmc(Bytes(received.begin(), received.begin() + 90), identity_of(0x44)));
}

// The whole receive step: certificate, self-send rule, dispatch, and nothing stored on refusal.
class SealedSenderDecrypt : public ::testing::Test {
 protected:
  // The server certificate further down is signed with these keys while the members are
  // initialised, so they have to be declared first.
  PrivateKey root = key_of(0x11);
  PrivateKey server_key = key_of(0x22);
  ServerCertificate server = ServerCertificate::create(1, server_key.public_key(), root);
  std::vector<PublicKey> roots = {root.public_key()};
  IdentityKeyPair alice_identity = IdentityKeyPair::generate();
  IdentityKeyPair bob_identity = IdentityKeyPair::generate();
  InMemorySignalProtocolStore alice{alice_identity, 1};
  // Bob's registration id is 2, and the pre-key bundle in a later test has to give the same
  // number.
  InMemorySignalProtocolStore bob{bob_identity, 2};
  std::string alice_uuid = "9d0652a3-dcc3-4d11-975f-74d61598733f";
  std::string bob_uuid = "796abedb-ca4e-4f18-8803-1fde5b921f9f";
  ProtocolAddress bob_address{bob_uuid, *DeviceId::create(1)};

  // Issues a certificate for Alice's identity under whatever name the test gives. Creating one
  // does not check that the text is a service id, which the refusal tests need.
  SenderCertificate certificate(const std::string& uuid, std::uint8_t device, std::uint64_t expires = 1000,
                                std::optional<std::string> e164 = std::nullopt) {
    return SenderCertificate::create(uuid, e164, alice_identity.public_key(), *DeviceId::create(device), expires,
                                     server, server_key);
  }
  // Seals from Alice to Bob with the default hint and no group id. The contents are not checked
  // against the type, so a test can seal bytes that fail only when Bob opens them.
  Bytes seal(CiphertextMessageType type, ByteView contents, const SenderCertificate& c) {
    auto usmc = UnidentifiedSenderMessageContent::create(type, c, contents, content_hint::kDefault, {});
    return *sealed_sender_encrypt_v1(bob_identity.identity_key(), usmc, alice_identity);
  }
  // Opens the message as Bob, whose one store object serves as all six store arguments. By default
  // he is bob_address without a phone number; a test can pass another local address to try the
  // self-send rule.
  std::expected<UnsealedMessage, SealedSenderDecryptionError> open(const Bytes& m, std::uint64_t time,
                                                                   std::optional<std::string> e164 = std::nullopt,
                                                                   std::optional<ProtocolAddress> local = {}) {
    return run(sealed_sender_decrypt(m, roots, time, e164, local.value_or(bob_address), bob, bob, bob, bob, bob, bob));
  }
  const Bytes plaintext_content = unhex("c0420910fbd095ffbc31180180");
};

TEST_F(SealedSenderDecrypt, CertificateAndSelfSendRules) {
  const auto m = seal(CiphertextMessageType::Plaintext, plaintext_content, certificate(alice_uuid, 2));
  auto ok = open(m, 1000);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->sender_uuid, alice_uuid);
  EXPECT_EQ(ok->sender_device.value(), 2);
  // The leading 0xc0 of the content is removed and the rest is returned as it is, including the
  // final 0x80.
  EXPECT_EQ(ok->plaintext, unhex("420910fbd095ffbc31180180"));
  EXPECT_TRUE(open(m, 0));
  auto expired = open(m, 1001);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().text(), "error: invalid sealed sender message: trust root validation failed, usmc: false");
  // The certificate did not validate, so its claim about the sender is not passed on in the error.
  EXPECT_FALSE(expired.error().sender);

  struct Case {
    const char* name;
    std::string cert_uuid;
    std::optional<std::string> cert_e164;
    std::uint8_t cert_device;
    std::optional<std::string> local_e164;
    std::string local_name;
    bool self;
  };
  // The same uuid as bob_uuid in capitals; a self send has to be recognised whatever the case of
  // the letters.
  const std::string upper = "796ABEDB-CA4E-4F18-8803-1FDE5B921F9F";
  const std::vector<Case> cases = {
      {"same uuid and device", bob_uuid, {}, 1, {}, bob_uuid, true},
      {"same uuid other device", bob_uuid, {}, 2, {}, bob_uuid, false},
      {"uuid in upper case", upper, {}, 1, {}, bob_uuid, true},
      {"local PNI form", bob_uuid, {}, 1, {}, "PNI:" + bob_uuid, true},
      {"same e164", alice_uuid, "+15550001", 1, "+15550001", bob_uuid, true},
      {"other e164", alice_uuid, "+15550001", 1, "+15550002", bob_uuid, false},
  };
  // Bob is always device 1 here. A message counts as a self send when the device matches and
  // either the uuid or the phone number does too, so the same uuid on device 2 is delivered, and
  // so is a different number under another uuid.
  for (const auto& c : cases) {
    auto sealed = seal(CiphertextMessageType::Plaintext, plaintext_content,
                       certificate(c.cert_uuid, c.cert_device, 1000, c.cert_e164));
    auto r = open(sealed, 5, c.local_e164, ProtocolAddress(c.local_name, *DeviceId::create(1)));
    if (c.self) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), "error: self send of a sealed sender message, usmc: false") << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->sender_uuid, c.cert_uuid) << c.name;
    }
  }
}

// The sender's text addresses its records in the protocol stores: a certificate whose text is no
// service id is refused as invalid before any of them is touched (the pre-key a pre-key message
// would use up stays, and no session or identity is kept under that text); the same message
// under a service id opens and keeps them.
TEST_F(SealedSenderDecrypt, ASenderTextThatIsNoServiceIdIsRefusedBeforeTheStores) {
  const auto& bob_key = bob_identity.private_key();
  const auto pre_key = KeyPair::generate();
  // Bob needs the private halves of all three pre-keys in his store, because Alice's first message
  // refers to them by id.
  ASSERT_TRUE(run(bob.save_pre_key(1, PreKeyRecord(1, pre_key))));
  const auto signed_pre_key = KeyPair::generate();
  const auto signed_signature = bob_key.calculate_signature(signed_pre_key.public_key.serialize());
  ASSERT_TRUE(run(bob.save_signed_pre_key(2, SignedPreKeyRecord(2, 1, signed_pre_key, signed_signature))));
  // This test needs a build with a KEM, since the pair comes from the default backend.
  const auto kyber = *KemKeyPair::generate();
  const auto kyber_signature = bob_key.calculate_signature(kyber.public_key().serialize());
  ASSERT_TRUE(run(bob.save_kyber_pre_key(3, KyberPreKeyRecord(3, 1, kyber, kyber_signature))));
  // The ids 1, 2 and 3 have to match those just saved, and the two signatures have to be by Bob's
  // identity key.
  const PreKeyBundle bundle{
      .registration_id = 2,
      .device_id = 1,
      .pre_key = PreKeyBundle::OneTimePreKey{1, pre_key.public_key},
      .signed_pre_key_id = 2,
      .signed_pre_key = signed_pre_key.public_key,
      .signed_pre_key_signature = Bytes(signed_signature.begin(), signed_signature.end()),
      .identity_key = bob_identity.identity_key(),
      .kyber_pre_key_id = 3,
      .kyber_pre_key = kyber.public_key(),
      .kyber_pre_key_signature = Bytes(kyber_signature.begin(), kyber_signature.end()),
  };
  const auto now = SessionClock::now();
  // Gives Alice a session with Bob. Her first message then has to be of the pre-key type, which is
  // asserted below and is what makes Bob use up pre-key 1.
  ASSERT_TRUE(run(process_prekey_bundle(bundle, bob_address, alice, alice, now)));
  auto message = run(message_encrypt(as_bytes("hello"), bob_address, alice, alice, now));
  ASSERT_TRUE(message);
  ASSERT_EQ(message->type, CiphertextMessageType::PreKey);

  // Near misses as well as plain nonsense: a uuid with a trailing NUL, one with its first letter
  // cut off, a prefix with nothing after it, the empty text, and a prefix that is not accepted.
  const std::string texts[] = {
      "alice", alice_uuid + std::string(1, '\0'), alice_uuid.substr(1), "PNI:", "", "ACI:" + alice_uuid};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // The same encrypted message is sealed anew under each text. The certificate is properly
    // signed and time 5 is before its expiry, so only the name can be the reason.
    auto refused = open(seal(CiphertextMessageType::PreKey, message->serialized, certificate(text, 1)), 5);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "error: invalid sealed sender message: invalid sender UUID, usmc: false");
    EXPECT_FALSE(refused.error().sender);
    const ProtocolAddress named(text, *DeviceId::create(1));
    // The outer value says the store could be read; the one inside is empty when nothing is kept
    // under that address.
    EXPECT_FALSE(*run(bob.load_session(named)));
    EXPECT_FALSE(*run(bob.get_identity(named)));
  }
  EXPECT_TRUE(run(bob.get_pre_key(1)));

  // Opening the very same message under a valid uuid shows that the refusals were not caused by
  // the message and had used up nothing it needs.
  auto opened = open(seal(CiphertextMessageType::PreKey, message->serialized, certificate(alice_uuid, 1)), 5);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->plaintext, Bytes({'h', 'e', 'l', 'l', 'o'}));
  const ProtocolAddress alice_address(alice_uuid, *DeviceId::create(1));
  EXPECT_TRUE(*run(bob.load_session(alice_address)));
  // Pre-key 1 serves one message only, so it is gone once the session has been set up.
  EXPECT_FALSE(run(bob.get_pre_key(1)));
}

TEST_F(SealedSenderDecrypt, InnerFailuresNameTheSenderAndStoreNothing) {
  // A sender-key message of a chain Bob has not been given.
  const DistributionId id{1, 2, 3};
  ProtocolAddress alice_address{alice_uuid, *DeviceId::create(1)};
  // Creates Alice's sending chain, which group_encrypt needs. The distribution message is kept
  // back from Bob until further down.
  auto skdm = run(create_sender_key_distribution_message(alice_address, id, alice));
  ASSERT_TRUE(skdm);
  auto group_message = run(group_encrypt(alice_address, id, as_bytes("hi"), alice));
  ASSERT_TRUE(group_message);
  const auto sealed = seal(CiphertextMessageType::SenderKey, *group_message, certificate(alice_uuid, 1));
  auto r = open(sealed, 0);
  ASSERT_FALSE(r);
  // The certificate was valid and only the inner decryption failed, so the error can name the
  // sender; its text then ends in true where the earlier refusals end in false.
  EXPECT_EQ(r.error().sender, alice_address);
  EXPECT_TRUE(r.error().text().ends_with(", usmc: true"));
  // An expired certificate refuses the message before the sender key is used.
  ASSERT_TRUE(run(process_sender_key_distribution_message(alice_address, *skdm, bob)));
  // A copy of Bob's sender key record, to show that a refused message does not move the chain
  // forward.
  const auto before = (*run(bob.load_sender_key(alice_address, id)))->serialize();
  const auto expired = seal(CiphertextMessageType::SenderKey, *group_message, certificate(alice_uuid, 1, 10));
  EXPECT_FALSE(open(expired, 11));
  EXPECT_EQ((*run(bob.load_sender_key(alice_address, id)))->serialize(), before);
  // The same sealed bytes open at time 10, the last moment the certificate is valid. The key they
  // need was therefore not spent by the attempt at 11.
  auto ok = open(expired, 10);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->plaintext, Bytes({'h', 'i'}));
  // A Signal message without a session.
  auto whisper = open(seal(CiphertextMessageType::Whisper, Bytes(60, 0x44), certificate(alice_uuid, 1)), 0);
  ASSERT_FALSE(whisper);
  EXPECT_TRUE(whisper.error().sender);
}

}  // namespace
}  // namespace platform::signal
