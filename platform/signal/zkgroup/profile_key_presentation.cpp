/*
 * Reads a presentation in one pass: the version decides whether an expiration time must follow,
 * the proof's length field locates the ciphertexts, and the four points there become the two
 * ciphertexts. Sizes are checked before the bytes they cover are read.
 */
#include "platform/signal/zkgroup/profile_key_presentation.hpp"

#include <string>

namespace platform::signal::zkgroup {

namespace {

constexpr std::size_t kLeadingPoints = 8;
// The length field sits at 1 + 8 * 32 = 257 and the proof starts at 265.
constexpr std::size_t kProofLengthAt = 1 + kLeadingPoints * 32;
constexpr std::size_t kProofAt = kProofLengthAt + 8;
constexpr std::size_t kCiphertextsSize = 4 * 32;
constexpr std::size_t kExpirationSize = 8;
// Versions before this one carry no expiration time.
constexpr std::uint8_t kFirstExpiringVersion = 2;

SignalError bad(std::string_view what) {
  return SignalError::invalid_argument("ProfileKeyCredentialPresentation " + std::string(what));
}

// Starts with the last byte, the most significant; v must hold at least 8 bytes.
std::uint64_t le64(ByteView v) {
  std::uint64_t r = 0;
  for (int i = 7; i >= 0; --i) r = (r << 8) | v[i];
  return r;
}

}  // namespace

Result<ProfileKeyCredentialPresentation> ProfileKeyCredentialPresentation::deserialize(ByteView bytes) {
  if (bytes.empty()) return std::unexpected(bad("is empty"));
  if (bytes[0] > kNewestVersion) return std::unexpected(bad("has an unknown version"));
  const bool expiring = bytes[0] >= kFirstExpiringVersion;
  if (bytes.size() < kProofAt) return std::unexpected(bad("is too short"));

  const std::uint64_t proof_length = le64(bytes.subspan(kProofLengthAt, 8));
  const std::size_t tail = kCiphertextsSize + (expiring ? kExpirationSize : 0);
  // The input's proof_length is compared with what is left after subtracting, since adding to a
  // value near 2^64 would wrap. For a version 2 input of 500 bytes, 235 follow the length field
  // and the tail takes 136, so the proof may have at most 99.
  if (bytes.size() - kProofAt < tail || proof_length > bytes.size() - kProofAt - tail) {
    return std::unexpected(bad("is too short"));
  }

  // The leading points belong to the proof, which is not checked here; they must still decode,
  // or the presentation is malformed.
  for (std::size_t k = 0; k < kLeadingPoints; ++k) {
    if (!Point::decode(bytes.subspan(1 + 32 * k, 32)))
      return std::unexpected(bad("holds a point that does not decode"));
  }
  // The check above bounds proof_length by the input size, so the cast loses nothing.
  const std::size_t at = kProofAt + static_cast<std::size_t>(proof_length);
  Point p[4];
  for (std::size_t k = 0; k < 4; ++k) {
    auto decoded = Point::decode(bytes.subspan(at + 32 * k, 32));
    if (!decoded) return std::unexpected(bad("holds a point that does not decode"));
    p[k] = *decoded;
  }

  ProfileKeyCredentialPresentation out;
  out.version = bytes[0];
  out.uuid_ciphertext.ciphertext = {p[0], p[1]};
  out.profile_key_ciphertext.ciphertext = {p[2], p[3]};
  return out;
}

}  // namespace platform::signal::zkgroup
