#pragma once
// The waveform and duration of a voice note from its audio, decoded by ffmpeg to mono 16-bit
// samples at 8000 per second.

#include <optional>
#include <string>
#include <string_view>

#include "main/seam/media.hpp"

namespace ovla::system {

// 16 levels (0 to 7, relative to the loudest bar) and the duration in whole seconds (halves up, at
// least 1 for any sample) from signed 16-bit little-endian samples at 8000 per second.
loop::VoiceAnalysis voice_levels(std::string_view samples);

// The ffmpeg input format of audio from its first bytes: Ogg, MPEG-4, WAV, MP3, ADTS AAC, FLAC,
// Matroska/WebM or AMR; nothing for anything else. ffmpeg is told the format rather than left to
// guess it from the name or content, which could make it a playlist that fetches addresses.
std::optional<std::string> audio_input_format(std::string_view head);

}  // namespace ovla::system
