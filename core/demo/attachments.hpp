#pragma once
// The demo's attachment catalogue: twelve items with "mock:" handles and their bodies (built-in
// pictures and documents, generated voice notes).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/files/wav.hpp"
#include "core/model/records.hpp"

namespace ovla::core::demo {

inline constexpr std::size_t attachment_count = 12;

enum class MockAttachmentKind : std::uint8_t { Image, Sticker, Document, VoiceNote };

struct MockAttachmentEntry {
  std::string_view backend_id;  // "mock:" and the item's name
  std::string_view content_type;
  std::optional<std::string_view> file_name;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> dimensions;  // width, height
  MockAttachmentKind kind = MockAttachmentKind::Image;
};

// The entry of an index 0 to 11.
const MockAttachmentEntry& mock_attachment_entry(std::size_t index);
// The body of an index 0 to 11, in a new buffer.
std::vector<std::uint8_t> mock_attachment_body(std::size_t index);
// The catalogue index whose handle is exactly `id`.
std::optional<std::size_t> mock_attachment_index(std::string_view id);

// A 16-bit mono 8000 Hz PCM WAV: a square wave whose loudness steps through the 16 amplitudes.
std::vector<std::uint8_t> mock_voice_wav(std::uint32_t seconds, const std::array<std::int16_t, 16>& envelope);

// The attachment record of a catalogue item as a message carries it: size from the body, the voice
// note's duration and waveform, status remote.
AttachmentRecord mock_attachment_record(std::size_t index);

// The committed file of a built-in body (indexes 0 to 9); defined by the generated source.
std::span<const unsigned char> builtin_attachment_body(std::size_t index);

}  // namespace ovla::core::demo
