#pragma once
// What a download learns from an attachment's content, and the transcriber the transcription task
// calls.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/events/app_event.hpp"
#include "app/settings/settings.hpp"
#include "core/model/records.hpp"
#include "platform/runtime/task.hpp"

namespace ovla::loop {

// What audio tells: 16 levels from 0 to 7 and the duration in seconds, when known.
struct VoiceAnalysis {
  std::vector<std::uint8_t> waveform;
  std::optional<std::uint32_t> duration_secs;
  bool operator==(const VoiceAnalysis&) const = default;
};

// Width and height of a PNG, GIF, JPEG or WebP image, read from its header (the format from the
// content's own signature); nothing when the header cannot be read.
std::optional<std::pair<std::uint32_t, std::uint32_t>> image_dimensions(std::span<const std::uint8_t> content);

// 16 levels from 1 to 7 drawn from the content's FNV-1a hash (first and last capped at 3): the
// same content always gives the same levels.
std::vector<std::uint8_t> placeholder_waveform(std::span<const std::uint8_t> content);

// The waveform and duration of a WAV recording; nothing for other content.
std::optional<VoiceAnalysis> wav_analyse(std::span<const std::uint8_t> content);

// The waveform and duration of a written audio file as decoded by ffmpeg within `time_limit`;
// nothing when it cannot be decoded in that time.
platform::runtime::Task<std::optional<VoiceAnalysis>> audio_decode_pcm(
    std::filesystem::path path, std::chrono::milliseconds time_limit = std::chrono::seconds(5));

// Transcribes one voice note with the configured engine: the text and whether it came from the
// remote endpoint, or the failure text.
platform::runtime::Task<std::expected<std::pair<std::string, bool>, std::string>> transcribe_voice_note(
    std::optional<std::uint32_t> duration_secs, core::MessageRef key, std::uint64_t index,
    std::filesystem::path attachments_dir, std::filesystem::path file, app::VoiceSettings settings);

}  // namespace ovla::loop
