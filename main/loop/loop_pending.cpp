// TEMPORARY: the WAV reader of the demo, until the demo's lands; without it every voice note
// gets the placeholder waveform.

#include "main/loop/media.hpp"

namespace ovla::loop {

std::optional<VoiceAnalysis> wav_analyse(std::span<const std::uint8_t>) { return std::nullopt; }

}  // namespace ovla::loop
