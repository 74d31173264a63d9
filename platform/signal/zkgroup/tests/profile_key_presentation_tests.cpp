// Reading profile-key credential presentations: a presentation the reference library made, and
// presentations of every version laid out around ciphertexts of our own, intact and damaged.
#include "platform/signal/zkgroup/profile_key_presentation.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/hex.hpp"

using namespace platform::signal;
using namespace platform::signal::zkgroup;

namespace {

Bytes unhex(std::string_view text) { return platform::base::hex_decode(text).value(); }
using platform::base::hex_encode;

// Made by the reference library for a fresh group (an expiring credential, version 3), with the
// ciphertexts its getters return.
const char* const kReferencePresentation =
    "03549bf6f3e7daae9bf0ded29cf715234ba1c6862d62a7ababc325e596e235d048fa02eb44a9593ad137f68d5127f343a32cbbd5e0a196c1"
    "62ee7ef74802703e79d644836b8a0097749b16a3e916852dd7019e953c44c202af6562af6165bdb21576ab79a28f62bafb489ef0ba4326c8"
    "80648d23158aa82dee99d2e750d8dcf1693c6af2c8556f46b5ec62b44d9c2f1c353bafe49971deca6a45cd30406d082509b89fcd4ed60c23"
    "beae1f1190dd117389d0f4f8ce2692026b9dbb2937cf7876661a77556df2e7e2d88f0ec43bebdab02927fce4cb03bca524cd48f5e8f4f7e4"
    "4266ffb9262dfb063d67f5e8f2fead493da8726a28f4492c5ace93a4cbb83a090c40010000000000009ed50d8ef23953959081083c75ff43"
    "6377a82145de5c0e032a034c004cacfb0a2c8fe04feca63f1f13b136802501cd2b45f00f6fb3b206564b0ab254fcbaac0294a3aef27a8563"
    "1b21e97abca4f98011ac0a1e647adf3bad552a496ed8f8bb09638f987c7a8f74214afad8aa216ba455a160501c5d9a6b4bd287c249071971"
    "0bcf2aa85919abf8ea01f540da334b77ab8fc6c31142a280e9082f0d08c952a20157356ae148c656282df6f5796df1fe2f4927b59dd59be0"
    "f1630861bd7101b200b13c0e4b6661a7016542c9b1c23c3c13c14f71799173da06a71d5639cbe3fd0a92824d4fdfe83f4f5d7e06cfe22f1d"
    "ecac59969bbb0a617d223b57a1b9e5d10262ca19253e294cd9f1a6280fbfad567d20ae842fc78212b234dc0833ae387a0f307e182caa3e0d"
    "9a8e61e1ce6c3cd3f9482d3a3192a0d1a1588eee551c9bf70b648370300670acd5e5555e3f336ab017c84e1699214d218895905eb3761ef4"
    "5ca4927dbb9aaec81c0934a750c4176c92f6f08df5423c2ee65eb888118b493524e4b811e6c00b43e46d861f97a9f86c4c9963193f13f8f2"
    "9e9d6c890469a9ee1b06e631df5c2b93f25ea00f2fedd51d5ed961faaa9730aff0b49f7bbe2d97445a80d4216b00000000";
const char* const kReferenceUuidCiphertext =
    "00648370300670acd5e5555e3f336ab017c84e1699214d218895905eb3761ef45ca4927dbb9aaec81c0934a750c4176c92f6f08df5423c2e"
    "e65eb888118b493524";
const char* const kReferenceProfileKeyCiphertext =
    "00e4b811e6c00b43e46d861f97a9f86c4c9963193f13f8f29e9d6c890469a9ee1b06e631df5c2b93f25ea00f2fedd51d5ed961faaa9730af"
    "f0b49f7bbe2d97445a";

// Least significant byte first: a proof length of 320, which is 0x0140, is written as 40 01 and
// six zero bytes.
void put_le64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }

// Builds presentations whose ciphertexts are known, so a test can compare what the reader returns.
// Members are initialized in declaration order and the ciphertexts are made from group and aci, so
// those two must stay first.
struct Fixture {
  GroupSecretParams group = GroupSecretParams::derive_from_master_key(std::array<std::uint8_t, 32>{7});
  // The high bits of 0x47 and 0x89 are the version 4 and variant marks of a UUID.
  Uuid aci{1, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 16};
  Bytes uuid_ct = group.encrypt_service_id(ServiceId::aci(aci)).serialize();
  Bytes key_ct = group.encrypt_profile_key(ProfileKey{9, 9, 9}, aci).serialize();
  // Valid points that are neither ciphertext, to stand for the proof's points.
  Bytes filler = group.encrypt_service_id(ServiceId::pni(aci)).serialize();

  // A presentation of the given version: eight points, a proof of proof_length bytes, the two
  // ciphertexts without their version byte, an expiration time from version 2 on.
  Bytes presentation(std::uint8_t version, std::size_t proof_length = 320) const {
    // Braces make a one-byte buffer holding the version; parentheses would make a buffer of that
    // many zero bytes.
    Bytes out{version};
    // Alternates between the filler's two points, skipping its version byte: even k takes bytes 1
    // to 32, odd k bytes 33 to 64. The eight points fill 256 bytes, which puts the proof length at
    // offset 257.
    for (int k = 0; k < 8; ++k) put(out, Bytes(filler.begin() + 1 + 32 * (k % 2), filler.begin() + 33 + 32 * (k % 2)));
    put_le64(out, proof_length);
    // The proof bytes are arbitrary, since reading a presentation does not check its proof. With
    // the default 320 of them, the service id ciphertext starts at 1 + 256 + 8 + 320 = 585 and the
    // profile key ciphertext at 649.
    put(out, Bytes(proof_length, 0x5a));
    put(out, Bytes(uuid_ct.begin() + 1, uuid_ct.end()));
    put(out, Bytes(key_ct.begin() + 1, key_ct.end()));
    if (version >= 2) put_le64(out, 1'700'000'000);
    return out;
  }
};

}  // namespace

TEST(ProfileKeyPresentation, ReadsTheReferenceLibrarysPresentation) {
  // These bytes were not laid out by the fixture, so a layout mistake shared by the fixture and
  // the reader would show here.
  auto p = ProfileKeyCredentialPresentation::deserialize(unhex(kReferencePresentation));
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->version, 3);
  EXPECT_EQ(hex_encode(p->uuid_ciphertext.serialize()), kReferenceUuidCiphertext);
  EXPECT_EQ(hex_encode(p->profile_key_ciphertext.serialize()), kReferenceProfileKeyCiphertext);
}

TEST(ProfileKeyPresentation, EveryVersionYieldsItsCiphertexts) {
  const Fixture f;
  for (std::uint8_t version = 0; version <= 3; ++version) {
    // The ciphertexts must be found through the length field: a proof of 0 bytes puts them at
    // offset 265, one of 7 bytes at 272. The 7 also shows that the length need not be a multiple
    // of 32.
    for (std::size_t proof_length : {0u, 7u, 320u}) {
      Bytes bytes = f.presentation(version, proof_length);
      // The loop value only labels failures. The first pass reads the exact buffer, and the insert
      // at the end of the body gives the second pass its five extra bytes.
      for (std::size_t trailing : {0u, 5u}) {
        auto p = ProfileKeyCredentialPresentation::deserialize(bytes);
        ASSERT_TRUE(p) << int(version) << " " << proof_length << " " << trailing;
        EXPECT_EQ(p->version, version);
        EXPECT_EQ(p->uuid_ciphertext.serialize(), f.uuid_ct);
        EXPECT_EQ(p->profile_key_ciphertext.serialize(), f.key_ct);
        // Bytes after the presentation are ignored.
        bytes.insert(bytes.end(), 5, 0xee);
      }
    }
  }
}

TEST(ProfileKeyPresentation, MalformedInputsAreRefused) {
  const Fixture f;
  // Starts each case from an intact presentation with a 320-byte proof and changes it in place, so
  // a refusal can be traced to that one change.
  auto with = [&](std::uint8_t version, auto change) {
    Bytes b = f.presentation(version);
    change(b);
    return b;
  };
  auto proof_length = [](std::uint64_t n) {
    return [n](Bytes& b) {
      // Overwrites only the length field at 1 + 8 * 32 = 257; the buffer keeps its real size.
      for (int i = 0; i < 8; ++i) b[257 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    };
  };
  // After the length field, version 3 has 320 + 128 + 8 = 456 bytes. A claimed proof of 322 leaves
  // 134, two short of the ciphertexts and the time. The two huge lengths would wrap or turn
  // negative in careless offset arithmetic. Cutting 9 bytes from 721 leaves 712, where version 1
  // needs 713. Flipping the low bit of a point's first byte makes it odd, and canonical
  // Ristretto255 encodings are even.
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"version 4", with(3, [](Bytes& b) { b[0] = 4; })},
      {"version 255", with(3, [](Bytes& b) { b[0] = 0xff; })},
      {"no proof length", Bytes(200, 0)},
      {"version 0 one byte short", with(0, [](Bytes& b) { b.pop_back(); })},
      {"version 1 one byte short", with(1, [](Bytes& b) { b.pop_back(); })},
      {"version 2 without its expiration", with(2, [](Bytes& b) { b.resize(b.size() - 8); })},
      {"version 3 one byte short", with(3, [](Bytes& b) { b.pop_back(); })},
      {"an older version laid out as an expiring one, less one byte",
       with(3, [](Bytes& b) { b[0] = 1, b.resize(b.size() - 9); })},
      {"proof longer than the rest", with(3, proof_length(321 + 1))},
      {"proof length 2^63", with(3, proof_length(1ull << 63))},
      {"proof length 2^64-1", with(3, proof_length(~0ull))},
      {"a leading point that does not decode", with(3, [](Bytes& b) { b[1 + 32 * 5] ^= 1; })},
      {"an encrypted service id that does not decode",
       with(3, [](Bytes& b) { std::fill_n(b.begin() + 585, 32, 0xff); })},
      {"an encrypted profile key that does not decode", with(0, [](Bytes& b) { b[649 + 32] ^= 1; })},
  };
  for (const auto& c : cases) {
    auto p = ProfileKeyCredentialPresentation::deserialize(c.bytes);
    EXPECT_FALSE(p) << c.name;
    // The error exists only when the parse failed; the guard lets a wrongly accepted case be
    // reported and the loop go on.
    if (!p) {
      EXPECT_EQ(p.error().kind, SignalErrorKind::InvalidArgument) << c.name;
    }
  }
}
