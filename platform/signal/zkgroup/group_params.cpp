/*
 * Derives a group's keys from one master key and uses them to encrypt service ids, profile keys
 * and blobs. An id or profile key becomes two points, one from a hash and one from a reversible
 * encoding. Decryption recovers the second point, decodes it to candidates, and accepts one only
 * if its hashed point matches the first. Blobs use a symmetric key from the same derivation.
 * Parameters and point ciphertexts are serialised behind a zero version byte and read back through
 * Reader in the order written.
 */
#include "platform/signal/zkgroup/group_params.hpp"

#include <cstring>

#include "platform/signal/aes_gcm_siv.hpp"
#include "platform/signal/zkgroup/edwards.hpp"
#include "platform/signal/zkgroup/sho.hpp"

namespace platform::signal::zkgroup {

namespace {

// Each label separates one use of the hash from the others. Changing a byte of one changes every
// value derived under it, so existing groups or ciphertexts would no longer match.
constexpr std::string_view kLabelGenerate = "Signal_ZKGroup_20200424_Random_GroupSecretParams_Generate";
constexpr std::string_view kLabelDerive =
    "Signal_ZKGroup_20200424_GroupMasterKey_GroupSecretParams_DeriveFromMasterKey";
constexpr std::string_view kLabelBlob = "Signal_ZKGroup_20200424_Random_GroupSecretParams_EncryptBlob";
constexpr std::string_view kLabelM1 = "Signal_ZKGroup_20200424_UID_CalcM1";
constexpr std::string_view kLabelM3 = "Signal_ZKGroup_20200424_ProfileKeyAndUid_ProfileKey_CalcM3";

SignalError bad(std::string_view what) { return SignalError::invalid_argument(std::string(what)); }

// Expects 64 lower-case hex digits that decode to a point and checks neither, so it is only for
// literals like those below.
Point constant_point(const char* hex) {
  Bytes b;
  auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (int k = 0; k < 32; ++k) b.push_back(static_cast<std::uint8_t>(nib(hex[2 * k]) * 16 + nib(hex[2 * k + 1])));
  return *Point::decode(b);
}

// A reader over a serialised form that stops at the first bad field.
class Reader {
 public:
  explicit Reader(ByteView bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  std::uint8_t byte() {
    if (!ok_ || pos_ + 1 > bytes_.size()) return fail(), 0;
    return bytes_[pos_++];
  }
  ByteView take(std::size_t n) {
    // After one failure ok_ stays false and later reads return empty, zero or default values, so a
    // caller can read a whole record and test ok() once before using it.
    if (!ok_ || pos_ + n > bytes_.size()) return fail(), ByteView{};
    ByteView v = bytes_.subspan(pos_, n);
    pos_ += n;
    return v;
  }
  template <std::size_t N>
  std::array<std::uint8_t, N> array() {
    std::array<std::uint8_t, N> out{};
    ByteView v = take(N);
    if (ok_) std::memcpy(out.data(), v.data(), N);
    return out;
  }
  Point point() {
    ByteView v = take(32);
    if (!ok_) return {};
    auto p = Point::decode(v);
    if (!p) return fail(), Point{};
    return *p;
  }
  Scalar scalar() {
    ByteView v = take(32);
    if (!ok_) return {};
    auto s = Scalar::from_canonical(v);
    if (!s) return fail(), Scalar{};
    return *s;
  }

 private:
  void fail() { ok_ = false; }
  ByteView bytes_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

void put(Bytes& out, ByteView v) { out.insert(out.end(), v.begin(), v.end()); }

Result<AttributeCiphertext> parse_attribute(ByteView bytes, std::string_view what) {
  if (bytes.size() != 65) return std::unexpected(bad(std::string(what) + " has the wrong length"));
  if (bytes[0] != 0) return std::unexpected(bad(std::string(what) + " has an unknown version"));
  Reader r(bytes.subspan(1));
  // Braced initialisers run left to right, so e_a1 is read before e_a2, as serialize_attribute
  // writes them.
  AttributeCiphertext c{r.point(), r.point()};
  if (!r.ok()) return std::unexpected(bad(std::string(what) + " holds a point that does not decode"));
  return c;
}

Bytes serialize_attribute(const AttributeCiphertext& c) {
  Bytes out{0};
  put(out, c.e_a1.bytes());
  put(out, c.e_a2.bytes());
  return out;
}

// No randomness enters, so equal plaintexts under one key give equal ciphertexts. Subtracting k2 *
// e1 from the second point gives m2 back; k1 ties the first point to m1 for the check on
// decryption.
AttributeCiphertext encrypt_attribute(const Scalar& k1, const Scalar& k2, const Point& m1, const Point& m2) {
  Point e1 = k1 * m1;
  return {e1, k2 * e1 + m2};
}

}  // namespace

const Point& uid_g_a1() {
  static const Point p = constant_point("a6324c368df734691147981348b6e7eb42c3307e711b6c7eccd3032d45693f5a");
  return p;
}
const Point& uid_g_a2() {
  static const Point p = constant_point("048013525b76124bf2640c5e9369c76efbe80aba2a24aa5d8e18a98eba14f837");
  return p;
}
const Point& profile_key_g_b1() {
  static const Point p = constant_point("f6baa317ce1839c93d617e0cd837d19da9c8a4c520bf7c51b1e6c2cb2a049c61");
  return p;
}
const Point& profile_key_g_b2() {
  static const Point p = constant_point("2e0175894c8730b203ab3bd98ecb2d81abacb65f8a6124f49771d14a9852120c");
  return p;
}

UidStruct UidStruct::of(const ServiceId& id) {
  // m1 hashes id.binary(), but m2 encodes the uuid alone, so decryption has to learn the kind of
  // id from m1.
  ShoHmacSha256 sho(as_bytes(kLabelM1), id.binary());
  return {id, sho.get_point(), lizard_encode(id.uuid)};
}

ProfileKeyStruct ProfileKeyStruct::of(const ProfileKey& key, const Uuid& aci) {
  Bytes input = concat({key, aci});
  ShoHmacSha256 sho(as_bytes(kLabelM3), input);
  secure_wipe(input);
  ProfileKey masked = key;
  // Clears bit 0 and the top two bits, 254 and 255, before the mapping, so m4 does not carry them.
  // m3 hashes the unmasked key, which lets decrypt_profile_key find them again.
  masked[0] &= 0xfe;
  masked[31] &= 0x3f;
  ProfileKeyStruct s{sho.get_point_single_elligator(), Point::map(masked)};
  secure_wipe(masked);
  return s;
}

Result<UuidCiphertext> UuidCiphertext::deserialize(ByteView bytes) {
  auto c = parse_attribute(bytes, "UuidCiphertext");
  if (!c) return std::unexpected(c.error());
  return UuidCiphertext{*c};
}
Bytes UuidCiphertext::serialize() const { return serialize_attribute(ciphertext); }

Result<ProfileKeyCiphertext> ProfileKeyCiphertext::deserialize(ByteView bytes) {
  auto c = parse_attribute(bytes, "ProfileKeyCiphertext");
  if (!c) return std::unexpected(c.error());
  return ProfileKeyCiphertext{*c};
}
Bytes ProfileKeyCiphertext::serialize() const { return serialize_attribute(ciphertext); }

Result<GroupPublicParams> GroupPublicParams::deserialize(ByteView bytes) {
  if (bytes.size() != kSize) return std::unexpected(bad("GroupPublicParams has the wrong length"));
  if (bytes[0] != 0) return std::unexpected(bad("GroupPublicParams has an unknown version"));
  Reader r(bytes.subspan(1));
  GroupPublicParams p;
  p.group_id = r.array<32>();
  p.uid_public = r.point();
  p.profile_key_public = r.point();
  if (!r.ok()) return std::unexpected(bad("GroupPublicParams holds a point that does not decode"));
  return p;
}

Bytes GroupPublicParams::serialize() const {
  Bytes out{0};
  put(out, group_id);
  put(out, uid_public.bytes());
  put(out, profile_key_public.bytes());
  return out;
}

GroupSecretParams GroupSecretParams::derive_from_master_key(const std::array<std::uint8_t, 32>& master_key) {
  // The order of the draws is part of the derivation, as each one moves the hash state on:
  // swapping two would give different parameters for the same master key.
  ShoHmacSha256 sho(as_bytes(kLabelDerive), master_key);
  GroupSecretParams p;
  p.master_key_ = master_key;
  Bytes id = sho.squeeze_and_ratchet(32);
  std::memcpy(p.group_id_.data(), id.data(), 32);
  Bytes key = sho.squeeze_and_ratchet(32);
  std::memcpy(p.blob_key_.data(), key.data(), 32);
  secure_wipe(key);
  p.a1_ = sho.get_scalar();
  p.a2_ = sho.get_scalar();
  p.a_ = p.a1_ * uid_g_a1() + p.a2_ * uid_g_a2();
  p.b1_ = sho.get_scalar();
  p.b2_ = sho.get_scalar();
  p.b_ = p.b1_ * profile_key_g_b1() + p.b2_ * profile_key_g_b2();
  return p;
}

GroupSecretParams GroupSecretParams::generate(ByteView randomness) {
  ShoHmacSha256 sho(as_bytes(kLabelGenerate), randomness);
  // The randomness yields only the master key and the rest follows from it, so keeping those 32
  // bytes is enough to rebuild the same parameters.
  Bytes mk = sho.squeeze_and_ratchet(32);
  std::array<std::uint8_t, 32> master{};
  std::memcpy(master.data(), mk.data(), 32);
  secure_wipe(mk);
  auto p = derive_from_master_key(master);
  secure_wipe(master);
  return p;
}

GroupSecretParams::~GroupSecretParams() {
  secure_wipe(master_key_);
  secure_wipe(blob_key_);
  // The group id and the points a_ and b_ are not wiped, as public_params hands them out.
  for (Scalar* s : {&a1_, &a2_, &b1_, &b2_}) s->wipe();
}

Result<GroupSecretParams> GroupSecretParams::deserialize(ByteView bytes) {
  if (bytes.size() != kSize) return std::unexpected(bad("GroupSecretParams has the wrong length"));
  if (bytes[0] != 0) return std::unexpected(bad("GroupSecretParams has an unknown version"));
  Reader r(bytes.subspan(1));
  // Nine 32-byte fields follow the version byte, 289 bytes in all. The reads must keep serialize's
  // order: two swapped scalars would still decode.
  GroupSecretParams p;
  p.master_key_ = r.array<32>();
  p.group_id_ = r.array<32>();
  p.blob_key_ = r.array<32>();
  p.a1_ = r.scalar();
  p.a2_ = r.scalar();
  p.a_ = r.point();
  p.b1_ = r.scalar();
  p.b2_ = r.scalar();
  p.b_ = r.point();
  if (!r.ok()) return std::unexpected(bad("GroupSecretParams holds a point or scalar that does not decode"));
  return p;
}

Bytes GroupSecretParams::serialize() const {
  Bytes out{0};
  out.reserve(kSize);
  put(out, master_key_);
  put(out, group_id_);
  put(out, blob_key_);
  put(out, a1_.bytes());
  put(out, a2_.bytes());
  put(out, a_.bytes());
  put(out, b1_.bytes());
  put(out, b2_.bytes());
  put(out, b_.bytes());
  return out;
}

GroupPublicParams GroupSecretParams::public_params() const {
  GroupPublicParams p;
  p.group_id = group_id_;
  p.uid_public = a_;
  p.profile_key_public = b_;
  return p;
}

UuidCiphertext GroupSecretParams::encrypt_service_id(const ServiceId& id) const {
  auto s = UidStruct::of(id);
  return {encrypt_attribute(a1_, a2_, s.m1, s.m2)};
}

Result<ServiceId> GroupSecretParams::decrypt_service_id(const UuidCiphertext& ciphertext) const {
  const auto& c = ciphertext.ciphertext;
  auto failed = [] { return std::unexpected(SignalError::invalid_argument("service id ciphertext does not decrypt")); };
  if (c.e_a1 == Point::base()) return failed();
  const edwards::Extended e_a1 = edwards::decode(c.e_a1);
  // Removes a2 * E_A1 to leave M2, staying in curve coordinates so that only the final point is
  // encoded.
  const Point m2 = edwards::encode(edwards::sub(edwards::decode(c.e_a2), edwards::Cached::of(edwards::mul(a2_, e_a1))));
  auto uuid = lizard_decode(m2);
  if (!uuid) return failed();
  // E_A1 = a1 M1 with a1 invertible (not zero): checking each candidate's M1 forwards spares
  // inverting a1.
  if (a1_ == Scalar{}) return failed();
  // The uuid does not say whether it was an ACI or a PNI, so both are tried and the one whose M1
  // times a1 gives E_A1 is returned.
  for (auto id : {ServiceId::aci(*uuid), ServiceId::pni(*uuid)}) {
    ShoHmacSha256 sho(as_bytes(kLabelM1), id.binary());
    const edwards::Extended m1 = edwards::from_uniform(sho.squeeze_and_ratchet(64));
    // Equal elements may have different coordinates here, so a field-by-field comparison could
    // miss a match.
    if (edwards::same_element(edwards::mul(a1_, m1), e_a1)) return id;
  }
  return failed();
}

ProfileKeyCiphertext GroupSecretParams::encrypt_profile_key(const ProfileKey& key, const Uuid& aci) const {
  auto s = ProfileKeyStruct::of(key, aci);
  return {encrypt_attribute(b1_, b2_, s.m3, s.m4)};
}

Result<ProfileKey> GroupSecretParams::decrypt_profile_key(const ProfileKeyCiphertext& ciphertext,
                                                          const Uuid& aci) const {
  const auto& c = ciphertext.ciphertext;
  auto failed = [] {
    return std::unexpected(SignalError::invalid_argument("profile key ciphertext does not decrypt"));
  };
  if (c.e_a1 == Point::base()) return failed();
  // Undoes encrypt_attribute: this gives M4, and E1 divided by b1 gives the M3 that target holds.
  Point m4 = c.e_a2 - b2_ * c.e_a1;
  auto inv = b1_.invert();
  if (!inv) return failed();
  Point target = *inv * c.e_a1;
  int matches = 0;
  ProfileKey found{};
  for (const auto& candidate : map_inverse_nonnegative(m4)) {
    if (!candidate) continue;
    // Tries all eight settings of the three masked bits. For j = 5, binary 101, bit 0 of k[0] and
    // bit 6 (0x40) of k[31] are set.
    for (int j = 0; j < 8; ++j) {
      ProfileKey k = *candidate;
      if (j & 4) k[0] |= 0x01;
      if (j & 2) k[31] |= 0x80;
      if (j & 1) k[31] |= 0x40;
      if (ProfileKeyStruct::of(k, aci).m3 == target) {
        ++matches;
        found = k;
      }
      secure_wipe(k);
    }
  }
  // The search does not stop at the first match, so an ambiguous ciphertext shows up: two matches
  // fail just as none does.
  if (matches != 1) return failed();
  return found;
}

Result<Bytes> GroupSecretParams::encrypt_blob(ByteView plaintext, ByteView randomness,
                                              std::uint32_t padding_length) const {
  ShoHmacSha256 sho(as_bytes(kLabelBlob), randomness);
  // The nonce depends on the randomness alone, so each blob needs fresh randomness.
  Bytes nonce = sho.squeeze_and_ratchet(12);
  Bytes padded;
  // Reserving the full size keeps the appends from moving the buffer and leaving plaintext behind
  // where secure_wipe does not reach.
  padded.reserve(4 + plaintext.size() + padding_length);
  // The padding length goes first, big-endian: 260 becomes 00 00 01 04.
  for (int i = 3; i >= 0; --i) padded.push_back(static_cast<std::uint8_t>(padding_length >> (8 * i)));
  put(padded, plaintext);
  padded.resize(padded.size() + padding_length, 0);
  auto cipher = Aes256GcmSiv::create(blob_key_);
  if (!cipher) return std::unexpected(cipher.error());
  auto sealed = cipher->encrypt(padded, nonce, {});
  secure_wipe(padded);
  if (!sealed) return std::unexpected(sealed.error());
  // The output is ciphertext with its 16-byte tag, nonce, then one zero byte. Ten plaintext bytes
  // with padding 5 make 4 + 10 + 5 = 19 padded, 35 sealed and 48 in all.
  put(*sealed, nonce);
  sealed->push_back(0x00);
  return sealed;
}

Result<Bytes> GroupSecretParams::decrypt_blob(ByteView blob) const {
  auto failed = [] { return std::unexpected(SignalError::invalid_argument("blob does not decrypt")); };
  if (blob.size() < 13) return failed();
  ByteView body = blob.first(blob.size() - 1);  // the final reserved byte is not checked
  ByteView nonce = body.last(12);
  ByteView sealed = body.first(body.size() - 12);
  if (sealed.size() < 16) return failed();
  auto cipher = Aes256GcmSiv::create(blob_key_);
  if (!cipher) return std::unexpected(cipher.error());
  auto padded = cipher->decrypt(sealed, nonce, {});
  if (!padded) return failed();
  if (padded->size() < 4) return failed();
  std::uint32_t padding = (std::uint32_t{(*padded)[0]} << 24) | (std::uint32_t{(*padded)[1]} << 16) |
                          (std::uint32_t{(*padded)[2]} << 8) | (*padded)[3];
  // Keeps end() - padding from falling before begin() + 4. With 19 bytes and padding 5, 15 is
  // enough and bytes 4 to 13 are the plaintext.
  if (padded->size() - 4 < padding) return failed();
  Bytes out(padded->begin() + 4, padded->end() - padding);
  secure_wipe(*padded);
  return out;
}

}  // namespace platform::signal::zkgroup
