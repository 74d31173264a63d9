/*
 * Serves a fixed catalogue in which an item's position is its index. A handle is resolved to that
 * index, and the index leads to the entry, the body and the record a message carries. Bodies are
 * either copied from built-in data or, for the two voice notes, synthesised on request from
 * constant envelopes, so repeated calls give equal bytes. The record is derived from the same body
 * that a download returns, which keeps its size, duration and waveform in step with it.
 */
#include "core/demo/attachments.hpp"

#include <algorithm>

namespace ovla::core::demo {

namespace {

using namespace std::string_view_literals;
using Dim = std::pair<std::uint32_t, std::uint32_t>;

// The order matters: mock_attachment_body() picks out 10 and 11 as the voice notes and passes the
// other indexes on to the built-in bodies. Moving an entry would pair its handle with another
// item's bytes.
const std::array<MockAttachmentEntry, attachment_count> catalogue{{
    {"mock:stapler-jello"sv, "image/jpeg"sv, "stapler-jello.jpg"sv, Dim{320, 240}, MockAttachmentKind::Image},
    {"mock:office-park"sv, "image/jpeg"sv, "office-park-watercolour.jpg"sv, Dim{320, 240}, MockAttachmentKind::Image},
    {"mock:grey-cat"sv, "image/jpeg"sv, "pebble.jpg"sv, Dim{320, 240}, MockAttachmentKind::Image},
    {"mock:beet-field"sv, "image/jpeg"sv, "beet-field.jpg"sv, Dim{320, 240}, MockAttachmentKind::Image},
    {"mock:chili-pot"sv, "image/jpeg"sv, "chili-pot.jpg"sv, Dim{320, 240}, MockAttachmentKind::Image},
    {"mock:pretzel"sv, "image/jpeg"sv, "pretzel.jpg"sv, Dim{320, 240}, MockAttachmentKind::Image},
    {"mock:sticker-trophy"sv, "image/webp"sv, std::nullopt, Dim{160, 160}, MockAttachmentKind::Sticker},
    {"mock:emergency-protocol"sv, "text/plain"sv, "emergency-protocol.txt"sv, std::nullopt,
     MockAttachmentKind::Document},
    {"mock:laurels-nominees"sv, "text/plain"sv, "laurels-nominees.txt"sv, std::nullopt, MockAttachmentKind::Document},
    {"mock:invoice-4471"sv, "text/plain"sv, "invoice-4471.txt"sv, std::nullopt, MockAttachmentKind::Document},
    {"mock:voice-birch"sv, "audio/wav"sv, "voice-birch.wav"sv, std::nullopt, MockAttachmentKind::VoiceNote},
    {"mock:voice-cedar"sv, "audio/wav"sv, "voice-cedar.wav"sv, std::nullopt, MockAttachmentKind::VoiceNote},
}};

// Sixteen loudness steps spread evenly over the note. In the 3 second note a step lasts 1500
// samples, in the 5 second one 2500.
constexpr std::array<std::int16_t, 16> birch_envelope{1800, 4200, 7500, 9800, 6100, 2400, 8200, 10500,
                                                      5400, 3100, 7000, 9100, 6400, 4500, 2900, 1400};
constexpr std::array<std::int16_t, 16> cedar_envelope{3000, 5500, 8000,  9500,  10500, 9500, 8000, 6000,
                                                      7000, 9000, 11000, 12000, 10000, 7500, 4500, 2000};

// Writes the lowest byte first, as WAV needs: 16000 in four bytes is 80 3E 00 00.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

// at() throws std::out_of_range for an index past 11.
const MockAttachmentEntry& mock_attachment_entry(std::size_t index) { return catalogue.at(index); }

std::vector<std::uint8_t> mock_attachment_body(std::size_t index) {
  if (index == 10) return mock_voice_wav(3, birch_envelope);
  if (index == 11) return mock_voice_wav(5, cedar_envelope);
  auto body = builtin_attachment_body(index);
  return {body.begin(), body.end()};
}

std::optional<std::size_t> mock_attachment_index(std::string_view id) {
  for (std::size_t i = 0; i < catalogue.size(); ++i)
    if (catalogue[i].backend_id == id) return i;
  return std::nullopt;
}

std::vector<std::uint8_t> mock_voice_wav(std::uint32_t seconds, const std::array<std::int16_t, 16>& envelope) {
  // Samples at 8000 per second, two bytes each. For 3 seconds n is 24000, the data size 48000 and
  // the RIFF size 48036, which is the 44-byte header less its first 8 bytes plus the data.
  const std::uint64_t n = std::uint64_t(seconds) * 8000;
  std::vector<std::uint8_t> out;
  out.reserve(44 + 2 * n);
  for (char c : std::string_view("RIFF")) out.push_back(static_cast<std::uint8_t>(c));
  put_le(out, 36 + 2 * n, 4);
  for (char c : std::string_view("WAVEfmt ")) out.push_back(static_cast<std::uint8_t>(c));
  // The format block, 16 bytes long: PCM, one channel, sample rate, bytes per second, bytes per
  // sample frame, bits per sample.
  put_le(out, 16, 4);
  put_le(out, 1, 2);
  put_le(out, 1, 2);
  put_le(out, 8000, 4);
  put_le(out, 16000, 4);
  put_le(out, 2, 2);
  put_le(out, 16, 2);
  for (char c : std::string_view("data")) out.push_back(static_cast<std::uint8_t>(c));
  put_le(out, 16000 * std::uint64_t(seconds), 4);
  for (std::uint64_t i = 0; i < n; ++i) {
    // Picks the step by position: with n = 24000, sample 1499 uses step 0, sample 1500 step 1 and
    // the last one step 15. With zero seconds the loop doesn't run, so n = 0 is never divided by.
    const std::int32_t a = envelope[(16 * i) / n];
    // The sign flips after 18 samples, so a full wave takes 36, about 222 Hz.
    const std::int32_t value = ((i / 18) % 2 == 0) ? a : -a;
    const auto sample = static_cast<std::int16_t>(std::clamp<std::int32_t>(value, -32768, 32767));
    put_le(out, static_cast<std::uint16_t>(sample), 2);
  }
  return out;
}

AttachmentRecord mock_attachment_record(std::size_t index) {
  const auto& entry = mock_attachment_entry(index);
  const auto body = mock_attachment_body(index);
  AttachmentRecord record;
  record.backend_id = std::string(entry.backend_id);
  record.content_type = std::string(entry.content_type);
  if (entry.file_name) record.file_name = std::string(*entry.file_name);
  record.size = body.size();
  if (entry.dimensions) {
    record.width = entry.dimensions->first;
    record.height = entry.dimensions->second;
  }
  if (entry.kind == MockAttachmentKind::VoiceNote) {
    record.voice_note = true;
    // If no summary can be made, the record is still marked as a voice note but gets no duration
    // or waveform here.
    if (auto summary = wav_voice_summary(body)) {
      record.duration_secs = summary->duration_secs;
      record.waveform = std::vector<std::uint8_t>(summary->levels.begin(), summary->levels.end());
    }
  }
  return record;
}

}  // namespace ovla::core::demo
