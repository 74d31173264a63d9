#pragma once
// The duration and waveform of a WAV voice note, as a voice-note attachment carries them.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace ovla::core {

struct VoiceSummary {
  std::array<std::uint8_t, 16> levels{};  // each 0 to 7
  std::optional<std::uint32_t> duration_secs;
  bool operator==(const VoiceSummary&) const = default;
};

// The duration and 16-level waveform of the first playable data chunk of a WAV body; nothing when
// the bytes are not a WAV this can read.
std::optional<VoiceSummary> wav_voice_summary(std::span<const std::uint8_t> bytes);

}  // namespace ovla::core
