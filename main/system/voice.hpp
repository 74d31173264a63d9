#pragma once
// The waveform and duration of a voice note from its audio, decoded by ffmpeg to mono 16-bit
// samples at 8000 per second.

#include <string_view>

#include "main/seam/media.hpp"

namespace ovla::system {

// 16 levels (0 to 7, relative to the loudest bar) and the duration in whole seconds (halves up, at
// least 1 for any sample) from signed 16-bit little-endian samples at 8000 per second.
loop::VoiceAnalysis voice_levels(std::string_view samples);

}  // namespace ovla::system
