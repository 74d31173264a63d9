// The provisioning cipher, the provisioning URL, the error texts and the reading of the
// provisioning message.

#include <functional>

#include <gtest/gtest.h>

#include "platform/proto/message.hpp"
#include "platform/signal/aes.hpp"
#include "platform/signal/hash.hpp"
#include "service/account/link.hpp"
#include "service/account/provisioning_cipher.hpp"
#include "service/account/tests/test_support.hpp"

namespace brenik {
namespace {

namespace signal = platform::signal;
using account_testing::from_hex;
using K = ProvisioningErrorKind;

// Sealed for the key pair of known_cipher. One test opens it as it stands, and another alters
// copies of it to reach each refusal.
constexpr std::string_view envelope_hex =
    "0a21056b0b616d718e53691236d3be3ce6d44f9d28836426d81305d131f488206f8d2b125101000102030405060708090a0b0c0d0e0f82f5"
    "603436364172e9df9920fecf438bee637f4a78c878a0aa0e03b7573660db11605b020803efe5ed1dd1c340e4651c88fbcb1d288e48d1a1af"
    "21e35f20c240";

// The private key is 32 equal bytes, so the public key is the same on every run and the fixed
// envelope above can be opened.
ProvisioningCipher known_cipher() {
  auto key = signal::PrivateKey::deserialize(signal::Bytes(32, 0xcc));
  return ProvisioningCipher::from_key_pair(signal::KeyPair::from_private(*key));
}

// An envelope as a primary device makes it, for our public key, with a chosen body tweak.
proto::ProvisionEnvelope seal(const signal::PublicKey& device_key, signal::ByteView plaintext,
                              std::uint8_t version = 1) {
  // A new key pair for each envelope; the agreed secret is stretched to 64 bytes, of which the
  // first 32 encrypt and the last 32 authenticate.
  auto ephemeral = signal::KeyPair::generate();
  auto shared = *ephemeral.private_key.calculate_agreement(device_key);
  auto keys = *signal::hkdf_sha256(shared, {}, signal::as_bytes("TextSecure Provisioning Message"), 64);
  signal::Bytes iv(16, 7);
  auto ciphertext = *signal::aes256_cbc_encrypt(signal::ByteView(keys.data(), 32), iv, plaintext);
  // The MAC further down is taken over everything gathered from here on: version byte, IV and
  // ciphertext.
  signal::Bytes body{version};
  body.insert(body.end(), iv.begin(), iv.end());
  body.insert(body.end(), ciphertext.begin(), ciphertext.end());
  auto mac = signal::hmac_sha256(signal::ByteView(keys.data() + 32, 32), body);
  body.insert(body.end(), mac.begin(), mac.end());
  proto::ProvisionEnvelope envelope;
  envelope.public_key = ephemeral.public_key.serialize();
  envelope.body = body;
  return envelope;
}

// The same as seal, but with a MAC computed over a ciphertext of the caller's choice.
// `make_ciphertext` is given the AES key (the IV is zeros).
proto::ProvisionEnvelope seal_raw(const signal::PublicKey& device_key,
                                  const std::function<signal::Bytes(signal::ByteView)>& make_ciphertext) {
  auto ephemeral = signal::KeyPair::generate();
  auto shared = *ephemeral.private_key.calculate_agreement(device_key);
  auto keys = *signal::hkdf_sha256(shared, {}, signal::as_bytes("TextSecure Provisioning Message"), 64);
  // The caller's bytes are used as they are, with no padding added, but are given the real AES key
  // so that they can be crafted to decrypt to something chosen.
  const signal::Bytes raw_ciphertext = make_ciphertext(signal::ByteView(keys.data(), 32));
  signal::Bytes body{1};
  body.insert(body.end(), 16, 0);
  body.insert(body.end(), raw_ciphertext.begin(), raw_ciphertext.end());
  // The MAC is genuine for these bytes, so decryption gets past its MAC check and fails only on
  // what follows.
  auto mac = signal::hmac_sha256(signal::ByteView(keys.data() + 32, 32), body);
  body.insert(body.end(), mac.begin(), mac.end());
  proto::ProvisionEnvelope envelope;
  envelope.public_key = ephemeral.public_key.serialize();
  envelope.body = body;
  return envelope;
}

TEST(ProvisioningCipher, DecryptsTheKnownEnvelope) {
  auto cipher = known_cipher();
  // The public key is 33 bytes, a type byte of 5 and 32 bytes of key, and must follow from the
  // private key alone.
  EXPECT_EQ(account_testing::to_hex(cipher.public_key()),
            "05e8980c4ea5ebf8fb6c281098b75cdd32862922a638778251979b6d322ed7e02e");
  auto envelope = platform::proto::decode<proto::ProvisionEnvelope>(from_hex(envelope_hex));
  ASSERT_TRUE(envelope);
  auto message = cipher.decrypt(*envelope);
  ASSERT_TRUE(message) << message.error().text();
  EXPECT_EQ(message->number, "+14151111111");
  EXPECT_EQ(message->provisioning_code, "123456");
  EXPECT_EQ(message->provisioning_version, 1u);

  // A public key with a byte beyond the 33rd still decrypts.
  auto longer = *envelope;
  longer.public_key->push_back(0x42);
  EXPECT_TRUE(cipher.decrypt(longer));
}

TEST(ProvisioningCipher, RefusesTamperedAndMalformedEnvelopes) {
  auto cipher = known_cipher();
  auto good = *platform::proto::decode<proto::ProvisionEnvelope>(from_hex(envelope_hex));
  // Taken once and captured by the MAC case, which changes the body's very last byte.
  const std::size_t n = good.body->size();
  struct Case {
    const char* what;
    std::function<void(proto::ProvisionEnvelope&)> change;
    K kind;
  };
  // Byte 0 is the version, bytes 1 to 16 the IV, and ciphertext starts at 17, so indexes 3 and 20
  // hit the parts they are named for. The MAC covers both, which is why either change shows up as
  // a MAC mismatch. A body needs at least 1 + 16 + 32 = 49 bytes; at 48 with the right version it
  // is reported as a mismatch too.
  std::vector<Case> cases = {
      {"IV byte", [](auto& e) { (*e.body)[3] ^= 1; }, K::MismatchedMac},
      {"ciphertext byte", [](auto& e) { (*e.body)[20] ^= 1; }, K::MismatchedMac},
      {"MAC byte", [n](auto& e) { (*e.body)[n - 1] ^= 1; }, K::MismatchedMac},
      {"version 2", [](auto& e) { (*e.body)[0] = 2; }, K::BadVersionNumber},
      {"version 2, short body",
       [](auto& e) {
         // Too short for an IV or a MAC, yet the version is what gets reported, so the version is
         // looked at before the length.
         e.body = signal::Bytes{2, 0, 0};
       },
       K::BadVersionNumber},
      {"empty body", [](auto& e) { e.body = signal::Bytes{}; }, K::BadVersionNumber},
      {"version 1, below 49 bytes", [](auto& e) { e.body->resize(48); }, K::MismatchedMac},
      {"no body", [](auto& e) { e.body.reset(); }, K::MissingMessage},
      {"no public key", [](auto& e) { e.public_key.reset(); }, K::MissingPublicKey},
      {"empty public key", [](auto& e) { e.public_key = signal::Bytes{}; }, K::InvalidPublicKey},
      {"wrong key type", [](auto& e) { (*e.public_key)[0] = 0x06; }, K::InvalidPublicKey},
      {"short public key", [](auto& e) { e.public_key->resize(32); }, K::InvalidPublicKey},
      {"low-order public key",
       [](auto& e) {
         // Type byte and length are right, so this key passes the checks that give
         // InvalidPublicKey in the cases above and is refused under another kind.
         e.public_key = signal::concat({signal::Bytes{5}, signal::Bytes(32, 0)});
       },
       K::InvalidPrivateKey},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy; otherwise the changes would add up and later cases would
    // fail for an earlier reason.
    auto envelope = good;
    c.change(envelope);
    auto result = cipher.decrypt(envelope);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().kind(), c.kind) << c.what << ": " << result.error().text();
  }

  // Built from a public key alone, so it has nothing to decrypt with. The envelope is the
  // unaltered one, which leaves the mode as the reason for the refusal.
  auto encrypt_only = ProvisioningCipher::encrypt_only(signal::KeyPair::generate().public_key);
  auto refused = encrypt_only.decrypt(good);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "ProvisioningCipher in encrypt-only mode");
}

TEST(ProvisioningCipher, PaddingAndDecodingFailures) {
  auto pair = signal::KeyPair::generate();
  auto cipher = ProvisioningCipher::from_key_pair(pair);
  // A correctly authenticated ciphertext of 40 bytes (not whole blocks), an empty one, and one
  // whose last block decrypts to a final byte of 0 (never valid padding).
  const std::function<signal::Bytes(signal::ByteView)> ciphertexts[] = {
      [](signal::ByteView) { return signal::Bytes(40, 1); },
      [](signal::ByteView) { return signal::Bytes{}; },
      [](signal::ByteView key) {
        // Sixteen bytes of plaintext fill a block, so the padding takes a whole second block of
        // bytes with value 16. The zero IV is the one seal_raw puts into the body.
        auto blocks = *signal::aes256_cbc_encrypt(key, signal::Bytes(16, 0), signal::Bytes(16, 7));
        // In CBC a bit flipped in one ciphertext block flips the same bit in the next plaintext
        // block: 16 ^ 0x10 is 0. The first block decrypts to noise, which does not matter because
        // only the end is checked for padding.
        blocks[15] ^= 0x10;  // the full padding block's last byte, 16, becomes 0
        return blocks;
      },
  };
  for (const auto& ciphertext : ciphertexts) {
    auto result = cipher.decrypt(seal_raw(pair.public_key, ciphertext));
    ASSERT_FALSE(result);
    // All three give one and the same text, so the error does not tell a wrong length from wrong
    // padding.
    EXPECT_EQ(result.error().text(), "AES CBC padding error: Padding error");
  }
  // A plaintext that is no ProvisionMessage.
  auto not_proto = cipher.decrypt(seal(pair.public_key, signal::Bytes{0xff, 0xff}));
  // Both bytes have the continuation bit set, so the first field tag never ends. MAC and padding
  // are right here, which leaves the decoder to fail.
  ASSERT_FALSE(not_proto);
  EXPECT_EQ(not_proto.error().kind(), K::DecodeError);
  // Only the prefix is fixed; what follows is the decoder's own detail.
  EXPECT_TRUE(not_proto.error().text().starts_with("Protobuf decoding error: ")) << not_proto.error().text();
  // Our own sealing round-trips.
  proto::ProvisionMessage message;
  message.number = "+15550001";
  auto opened = cipher.decrypt(seal(pair.public_key, platform::proto::encode(message)));
  ASSERT_TRUE(opened);
  // Compares the whole message, so a field that was lost or added on the way would show.
  EXPECT_EQ(*opened, message);
}

TEST(ProvisioningUrl, FormEncodesAddressAndKey) {
  signal::Bytes key(33, 0xfb);  // Base64 full of "+" and "/"
  key[0] = 5;
  // The address holds one of each troublesome character: the space becomes a plus, the slash %2F
  // and the equals sign %3D.
  auto url = provisioning_url("a b/c=d", key);
  EXPECT_TRUE(url.starts_with("sgnl://linkdevice?uuid=a+b%2Fc%3Dd&pub_key=")) << url;
  // Skips the 8 characters of "pub_key=" so that the search below does not meet the parameter's
  // own equals sign.
  auto key_part = url.substr(url.find("pub_key=") + 8);
  // A bare plus would be read back as a space and spoil the key. Padding signs cannot occur
  // anyway, as 33 bytes make exactly 44 Base64 characters.
  EXPECT_EQ(key_part.find_first_of("+/="), std::string::npos) << key_part;
  EXPECT_NE(key_part.find("%2B"), std::string::npos);
  EXPECT_NE(key_part.find("%2F"), std::string::npos);
  EXPECT_EQ(provisioning_url("", key).substr(0, 29), "sgnl://linkdevice?uuid=&pub_k");
  // Letters, digits and the marks * - . _ stay as they are. The tilde is escaped, and a byte
  // outside ASCII is escaped on its own in upper-case hex, whether or not it is valid UTF-8.
  EXPECT_EQ(form_urlencode("AZaz09*-._ ~\xff"), "AZaz09*-._+%7E%FF");

  auto known = known_cipher();
  EXPECT_EQ(provisioning_url("abc", known.public_key()),
            "sgnl://linkdevice?uuid=abc&pub_key=BeiYDE6l6%2Fj7bCgQmLdc3TKGKSKmOHeCUZebbTIu1%2BAu");
}

TEST(ProvisioningError, Texts) {
  EXPECT_EQ(ProvisioningError(K::MissingUrl).text(), "no provisioning URL received");
  EXPECT_EQ(ProvisioningError(K::InvalidPrivateKey).text(), "invalid privat key");
  // The detail follows the prefix that belongs to the kind; the pipe's refusals use the same form.
  EXPECT_EQ(ProvisioningError::with_detail(K::WsError, "Incorrect request").text(),
            "Websocket error: Incorrect request");
  EXPECT_EQ(ProvisioningError::ephemeral_backup_key_length(31).text(),
            "invalid ephemeral backup key length: expected 32 bytes, got 31");
  // A service error keeps its own text behind the prefix, so the cause stays readable.
  EXPECT_EQ(ProvisioningError::service(ServiceError::simple(ServiceErrorKind::Unauthorized)).text(),
            "Service error: Authorization failed");
  EXPECT_EQ(ProvisioningError(K::InvalidProfileKey).text(), "invalid profile key bytes");
}

// Sets every field the reader insists on and leaves the entropy pool and backup key unset, so a
// case can break one field and know the rest is right. The identities are new on each call.
proto::ProvisionMessage complete_message() {
  proto::ProvisionMessage m;
  auto aci = signal::IdentityKeyPair::generate();
  auto pni = signal::IdentityKeyPair::generate();
  m.aci_identity_key_public = aci.public_key().serialize();
  m.aci_identity_key_private = aci.private_key().serialize();
  m.pni_identity_key_public = pni.public_key().serialize();
  m.pni_identity_key_private = pni.private_key().serialize();
  m.profile_key = signal::Bytes(32, 1);
  m.number = "+14151111111";
  m.provisioning_code = "123456";
  return m;
}

TEST(ProvisionMessage, ReadInOrderWithEachFailure) {
  auto ok = provisioned_account_read(complete_message());
  ASSERT_TRUE(ok) << ok.error().text();
  // The plus is dropped and the digits become an integer.
  EXPECT_EQ(ok->phone_number, 14151111111u);
  EXPECT_FALSE(ok->account_entropy_pool);
  EXPECT_FALSE(ok->ephemeral_backup_key);

  struct Case {
    const char* what;
    std::function<void(proto::ProvisionMessage&)> change;
    std::string text;
  };
  // Each input is wrong in one way only. The upper-case pool has the right length of 64, and "abc"
  // has allowed letters but the wrong length. "000" is all digits but has the value zero, and
  // 18446744073709551616 is exactly one more than 64 bits can hold.
  std::vector<Case> cases = {
      {"no ACI public key", [](auto& m) { m.aci_identity_key_public.reset(); }, "missing public key"},
      {"bad ACI public key", [](auto& m) { (*m.aci_identity_key_public)[0] = 9; }, "invalid public key"},
      {"no ACI private key", [](auto& m) { m.aci_identity_key_private.reset(); }, "missing private key"},
      {"short PNI private key", [](auto& m) { m.pni_identity_key_private->pop_back(); }, "invalid privat key"},
      {"no PNI public key", [](auto& m) { m.pni_identity_key_public.reset(); }, "missing public key"},
      {"no profile key", [](auto& m) { m.profile_key.reset(); }, "missing profile key"},
      {"bad pool", [](auto& m) { m.account_entropy_pool = std::string(64, 'A'); },
       "invalid account entropy pool: only lower-case letters and digits are allowed"},
      {"short pool", [](auto& m) { m.account_entropy_pool = "abc"; },
       "invalid account entropy pool: expected 64 characters, got 3"},
      {"backup key", [](auto& m) { m.ephemeral_backup_key = signal::Bytes(31, 0); },
       "invalid ephemeral backup key length: expected 32 bytes, got 31"},
      {"no number", [](auto& m) { m.number.reset(); }, "missing phone number"},
      {"plus only", [](auto& m) { m.number = "+"; }, "invalid phone number: no digits"},
      {"zeros", [](auto& m) { m.number = "000"; }, "invalid phone number: zero is not a phone number"},
      {"letters", [](auto& m) { m.number = "+1415a"; }, "invalid phone number: not a decimal number"},
      {"too long", [](auto& m) { m.number = "+18446744073709551616"; }, "invalid phone number: too large for 64 bits"},
      {"no code", [](auto& m) { m.provisioning_code.reset(); }, "missing provisioning code"},
  };
  for (const auto& c : cases) {
    // Starts again from a complete message, so no case inherits the damage of the one before.
    auto m = complete_message();
    c.change(m);
    auto result = provisioned_account_read(m);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().text(), c.text) << c.what;
  }

  // Optional fields present and valid; the number with and without its plus.
  auto m = complete_message();
  // 60 letters and 4 digits make the required 64 characters and use both allowed groups.
  m.account_entropy_pool = std::string(60, 'a') + "0123";
  m.ephemeral_backup_key = signal::Bytes(32, 9);
  m.number = "14151111111";
  auto full = provisioned_account_read(m);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->phone_number, 14151111111u);
  EXPECT_TRUE(full->account_entropy_pool);
  EXPECT_TRUE(full->ephemeral_backup_key);
  // The largest number that fits, one below the value refused in the table, so the limit is tested
  // from both sides.
  EXPECT_EQ(*e164_parse("18446744073709551615"), UINT64_MAX);
}

TEST(RegistrationId, DrawnFrom1To255) {
  // Indexed by the id itself; slot 0 stays unused because 0 is not a valid id.
  std::array<int, 256> seen{};
  // With 255 values an even draw gives each about 78 hits, so the chance of one being missed in a
  // working generator is negligible.
  for (int i = 0; i < 20000; ++i) {
    auto id = registration_id_generate();
    // The range checks come before the count because they end the test on failure and so keep the
    // index inside the array.
    ASSERT_GE(id, 1u);
    ASSERT_LE(id, 255u);
    ++seen[id];
  }
  for (int id = 1; id <= 255; ++id) EXPECT_GT(seen[id], 0) << id;
}

}  // namespace
}  // namespace brenik
