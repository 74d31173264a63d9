/*
 * Reads image sizes from raw header bytes, and gives audio content its waveform levels, either
 * measured from a WAV or derived from a hash. The byte readers do no bounds checks, so each caller
 * must compare the size first; starts checks its own range.
 */
#include "main/seam/media.hpp"

#include "core/files/wav.hpp"

namespace ovla::loop {

namespace {

std::uint32_t be16(std::span<const std::uint8_t> b, std::size_t at) { return (std::uint32_t(b[at]) << 8) | b[at + 1]; }
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }
std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t at) { return (std::uint32_t(b[at + 1]) << 8) | b[at]; }
std::uint32_t le24(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t(b[at]) | (std::uint32_t(b[at + 1]) << 8) | (std::uint32_t(b[at + 2]) << 16);
}
bool starts(std::span<const std::uint8_t> b, std::string_view prefix, std::size_t at = 0) {
  if (b.size() < at + prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (b[at + i] != static_cast<std::uint8_t>(prefix[i])) return false;
  return true;
}

}  // namespace

// Tries each signature in turn and reads the size at that format's fixed offsets; JPEG has none,
// so its segments are walked instead.
std::optional<std::pair<std::uint32_t, std::uint32_t>> image_dimensions(std::span<const std::uint8_t> b) {
  using Dims = std::pair<std::uint32_t, std::uint32_t>;
  if (starts(b, "\x89PNG\r\n\x1a\n") && b.size() >= 24 && starts(b, "IHDR", 12)) return Dims{be32(b, 16), be32(b, 20)};
  if ((starts(b, "GIF87a") || starts(b, "GIF89a")) && b.size() >= 10) return Dims{le16(b, 6), le16(b, 8)};
  if (starts(b, "RIFF") && starts(b, "WEBP", 8) && b.size() >= 30) {
    // The extended header stores each side less one in 24 bits: a stored 639 means 640.
    if (starts(b, "VP8X", 12)) return Dims{le24(b, 24) + 1, le24(b, 27) + 1};
    // The low 14 bits hold the size; the top two are a scaling hint and are masked off.
    if (starts(b, "VP8 ", 12) && b.size() >= 30) return Dims{le16(b, 26) & 0x3fff, le16(b, 28) & 0x3fff};
    if (starts(b, "VP8L", 12) && b.size() >= 25) {
      // Width and height, each less one, are packed as two 14-bit fields, lowest bits first.
      const std::uint32_t bits = std::uint32_t(b[21]) | (std::uint32_t(b[22]) << 8) | (std::uint32_t(b[23]) << 16) |
                                 (std::uint32_t(b[24]) << 24);
      return Dims{(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
    }
    return std::nullopt;
  }
  if (b.size() >= 4 && b[0] == 0xff && b[1] == 0xd8) {
    std::size_t at = 2;
    while (at + 4 <= b.size()) {
      if (b[at] != 0xff) return std::nullopt;
      const std::uint8_t marker = b[at + 1];
      // Extra 0xff bytes may pad a marker, so move one byte and look again.
      if (marker == 0xff) {
        ++at;
        continue;
      }
      // These markers stand alone, with no length field to skip by.
      if (marker == 0xd8 || (marker >= 0xd0 && marker <= 0xd7) || marker == 0x01) {
        at += 2;
        continue;
      }
      const std::uint32_t length = be16(b, at + 2);
      if (length < 2) return std::nullopt;
      // C4, C8 and CC lie in the frame range but do not start a frame.
      const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
      if (frame) {
        if (at + 9 > b.size()) return std::nullopt;
        // Height comes before width in a frame header, so the reads are swapped.
        return Dims{be16(b, at + 7), be16(b, at + 5)};
      }
      // The length counts its own two bytes but not the marker: 16 moves on by 18.
      at += 2 + length;
    }
  }
  return std::nullopt;
}

std::vector<std::uint8_t> placeholder_waveform(std::span<const std::uint8_t> content) {
  // The hash seeds a SplitMix64 sequence, one step per level. Empty content keeps the starting
  // hash and still yields 16 levels.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const auto byte : content) {
    h ^= byte;
    h *= 0x100000001b3ull;
  }
  std::uint64_t state = h;
  std::vector<std::uint8_t> levels(16);
  for (auto& level : levels) {
    state += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    level = static_cast<std::uint8_t>(z % 7 + 1);
  }
  levels.front() = std::min<std::uint8_t>(levels.front(), 3);
  levels.back() = std::min<std::uint8_t>(levels.back(), 3);
  return levels;
}

}  // namespace ovla::loop

namespace ovla::loop {

std::optional<VoiceAnalysis> wav_analyse(std::span<const std::uint8_t> content) {
  auto summary = core::wav_voice_summary(content);
  if (!summary) return std::nullopt;
  return VoiceAnalysis{std::vector<std::uint8_t>(summary->levels.begin(), summary->levels.end()),
                       summary->duration_secs};
}

}  // namespace ovla::loop
