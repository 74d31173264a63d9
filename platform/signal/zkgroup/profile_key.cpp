/*
 * Derives public and access values from a profile key. The commitment and the version hash the key
 * together with the ACI under separate labels, so the same key gives different values for
 * different accounts, while the access key depends on the profile key alone. Each derivation is
 * deterministic, so repeating it gives the same bytes.
 */
#include "platform/signal/zkgroup/profile_key.hpp"

#include <cstring>

#include "platform/base/hex.hpp"
#include "platform/signal/aes.hpp"
#include "platform/signal/zkgroup/sho.hpp"

namespace platform::signal::zkgroup {

namespace {
// The labels are hashed in, so changing a single character changes every commitment or version
// derived.
constexpr std::string_view kLabelJ3 = "Signal_ZKGroup_20200424_ProfileKeyAndUid_ProfileKeyCommitment_Calcj3";
constexpr std::string_view kLabelVersion = "Signal_ZKGroup_20200424_ProfileKeyAndUid_ProfileKey_GetProfileKeyVersion";

// Fixed points decoded on first use and then kept. The result of decode is used unchecked, so each
// constant must be a valid encoding in lowercase hex, the only letters nib handles.
const std::array<Point, 3>& commitment_points() {
  static const std::array<Point, 3> points = [] {
    auto decode = [](const char* hex) {
      Bytes b;
      auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
      for (int k = 0; k < 32; ++k) b.push_back(static_cast<std::uint8_t>(nib(hex[2 * k]) * 16 + nib(hex[2 * k + 1])));
      return *Point::decode(b);
    };
    return std::array<Point, 3>{decode("a8ca0bbd1148c466725860640ac53d2772b14eeae0170a38c62c7b3dd29c3e4a"),
                                decode("14b9462d948f059450799f4cc2a06e55dec807735670b94a5ce80f59f1950861"),
                                decode("b0c0f7b91f6ef9c7556093d8930a86bd36188cec740554657d92dcd86aad251c")};
  }();
  return points;
}
}  // namespace

ProfileKeyCommitment ProfileKeyCommitment::of(const ProfileKey& key, const Uuid& aci) {
  auto s = ProfileKeyStruct::of(key, aci);
  // Key first, then ACI, 48 bytes in all; the order is part of the derivation.
  Bytes input = concat({key, aci});
  ShoHmacSha256 sho(as_bytes(kLabelJ3), input);
  secure_wipe(input);
  Scalar j3 = sho.get_scalar();
  const auto& g = commitment_points();
  // j3 masks both points of the key's pair, and the third component commits to j3 itself.
  return {j3 * g[0] + s.m3, j3 * g[1] + s.m4, j3 * g[2]};
}

Result<ProfileKeyCommitment> ProfileKeyCommitment::deserialize(ByteView bytes) {
  if (bytes.size() != kSize)
    return std::unexpected(SignalError::invalid_argument("ProfileKeyCommitment has the wrong length"));
  if (bytes[0] != 0)
    return std::unexpected(SignalError::invalid_argument("ProfileKeyCommitment has an unknown version"));
  ProfileKeyCommitment c;
  // The points follow the version byte at offsets 1, 33 and 65, which makes up the 97 bytes.
  Point* fields[3] = {&c.j1, &c.j2, &c.j3};
  for (int i = 0; i < 3; ++i) {
    auto p = Point::decode(bytes.subspan(1 + 32 * i, 32));
    if (!p)
      return std::unexpected(SignalError::invalid_argument("ProfileKeyCommitment holds a point that does not decode"));
    *fields[i] = *p;
  }
  return c;
}

Bytes ProfileKeyCommitment::serialize() const { return concat({Bytes{0}, j1.bytes(), j2.bytes(), j3.bytes()}); }

std::string profile_key_version(const ProfileKey& key, const Uuid& aci) {
  Bytes input = concat({key, aci});
  ShoHmacSha256 sho(as_bytes(kLabelVersion), input);
  secure_wipe(input);
  Bytes v = sho.squeeze_and_ratchet(32);
  return platform::base::hex_encode(v);
}

std::array<std::uint8_t, 16> derive_access_key(const ProfileKey& key) {
  // One AES-256 block: CBC with a zero IV encrypts the first block exactly as ECB does.
  std::array<std::uint8_t, 16> block{};
  // The encrypted block is fifteen zero bytes followed by a 2; output beyond its first 16 bytes is
  // not used.
  block[15] = 0x02;
  std::array<std::uint8_t, 16> iv{};
  auto out = aes256_cbc_encrypt(key, iv, block);
  std::array<std::uint8_t, 16> access{};
  if (out && out->size() >= 16) std::memcpy(access.data(), out->data(), 16);
  return access;
}

}  // namespace platform::signal::zkgroup
