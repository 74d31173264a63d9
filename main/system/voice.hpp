#pragma once
// The waveform and duration of a voice note from its audio, decoded by ffmpeg to mono 16-bit
// samples at 8000 per second.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "main/seam/media.hpp"

namespace ovla::system {

// The most decoded samples read from ffmpeg for one voice note: at 16,000 bytes a second of audio,
// 64 MiB hold 70 minutes, far more than a voice note lasts. A file that decodes to more (one made
// to, most likely) is measured no further: ffmpeg is killed and the note keeps its placeholder.
inline constexpr std::uint64_t voice_samples_limit = 67'108'864;

// 16 levels (0 to 7, relative to the loudest bar) and the duration in whole seconds (halves up, at
// least 1 for any sample) from signed 16-bit little-endian samples at 8000 per second.
loop::VoiceAnalysis voice_levels(std::string_view samples);

// The ffmpeg input format of audio from its first bytes: Ogg, MPEG-4, WAV, MP3, ADTS AAC, FLAC,
// Matroska/WebM or AMR; nothing for anything else. ffmpeg is told the format rather than left to
// guess it from the name or content, which could make it a playlist that fetches addresses.
std::optional<std::string> audio_input_format(std::string_view head);

}  // namespace ovla::system
