#include "core/demo/attachments.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace ovla::core::demo {

namespace {

using namespace std::string_view_literals;
using Dim = std::pair<std::uint32_t, std::uint32_t>;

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

constexpr std::array<std::int16_t, 16> birch_envelope{1800, 4200, 7500, 9800, 6100, 2400, 8200, 10500,
                                                      5400, 3100, 7000, 9100, 6400, 4500, 2900, 1400};
constexpr std::array<std::int16_t, 16> cedar_envelope{3000, 5500, 8000,  9500,  10500, 9500, 8000, 6000,
                                                      7000, 9000, 11000, 12000, 10000, 7500, 4500, 2000};

void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint32_t le(std::span<const std::uint8_t> b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= std::uint32_t(b[at + i]) << (8 * i);
  return v;
}

struct Format {
  bool is_float = false;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
};

std::optional<Format> read_format(std::span<const std::uint8_t> d) {
  if (d.size() < 16) return std::nullopt;
  std::uint16_t tag = static_cast<std::uint16_t>(le(d, 0, 2));
  Format f;
  f.channels = static_cast<std::uint16_t>(le(d, 2, 2));
  f.rate = le(d, 4, 4);
  f.bits = static_cast<std::uint16_t>(le(d, 14, 2));
  if (tag == 0xFFFE) {
    if (d.size() < 26) return std::nullopt;
    tag = static_cast<std::uint16_t>(le(d, 24, 2));
  }
  if (tag == 3 && f.bits == 32) {
    f.is_float = true;
  } else if (tag == 1 && (f.bits == 8 || f.bits == 16 || f.bits == 24 || f.bits == 32)) {
    f.is_float = false;
  } else {
    return std::nullopt;
  }
  if (f.channels == 0 || f.rate == 0) return std::nullopt;
  return f;
}

double sample_at(std::span<const std::uint8_t> data, std::size_t offset, const Format& f) {
  const std::size_t width = f.bits / 8;
  if (offset + width > data.size()) return 0.0;
  if (f.is_float) {
    float value;
    std::uint32_t raw = le(data, offset, 4);
    std::memcpy(&value, &raw, 4);
    if (!std::isfinite(value)) return 0.0;
    return std::clamp(static_cast<double>(value), -1.0, 1.0);
  }
  switch (f.bits) {
    case 8: return std::clamp((double(data[offset]) - 128.0) / 128.0, -1.0, 1.0);
    case 16: return double(static_cast<std::int16_t>(le(data, offset, 2))) / 32768.0;
    case 24: {
      std::int32_t v = static_cast<std::int32_t>(le(data, offset, 3) << 8) >> 8;
      return double(v) / 8388608.0;
    }
    default: return double(static_cast<std::int32_t>(le(data, offset, 4))) / 2147483648.0;
  }
}

VoiceSummary summarise(std::span<const std::uint8_t> data, const Format& f, bool& ok) {
  VoiceSummary summary;
  const std::uint64_t frame_size = std::uint64_t(f.channels) * (f.bits / 8);
  if (frame_size == 0) {
    ok = false;
    return summary;
  }
  ok = true;
  const std::uint64_t frames = data.size() / frame_size;
  if (frames == 0) {
    summary.duration_secs = 0;
  } else {
    std::uint64_t secs = std::max<std::uint64_t>(1, (frames + f.rate / 2) / f.rate);
    if (secs <= std::numeric_limits<std::uint32_t>::max()) summary.duration_secs = static_cast<std::uint32_t>(secs);
  }
  std::array<double, 16> values{};
  for (std::uint64_t b = 0; b < 16; ++b) {
    const std::uint64_t start = frames * b / 16;
    const std::uint64_t end = std::min(frames, std::max(frames * (b + 1) / 16, start + 1));
    if (start >= end) continue;
    const std::uint64_t step = std::max<std::uint64_t>(1, (end - start) / 512);
    double sum = 0;
    std::uint64_t taken = 0;
    for (std::uint64_t i = start; i < end; i += step) {
      double loud = 0;
      for (std::uint16_t c = 0; c < f.channels; ++c)
        loud += std::abs(sample_at(data, i * frame_size + std::uint64_t(c) * (f.bits / 8), f));
      loud /= f.channels;
      sum += loud * loud;
      ++taken;
    }
    values[b] = taken ? std::sqrt(sum / double(taken)) : 0.0;
  }
  const double m = *std::max_element(values.begin(), values.end());
  if (m <= 0.000001) return summary;
  for (std::size_t b = 0; b < 16; ++b) {
    double level = std::round(std::clamp(values[b] / m, 0.0, 1.0) * 7.0);
    summary.levels[b] = static_cast<std::uint8_t>(std::min(level, 7.0));
  }
  return summary;
}

}  // namespace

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
  const std::uint64_t n = std::uint64_t(seconds) * 8000;
  std::vector<std::uint8_t> out;
  out.reserve(44 + 2 * n);
  for (char c : std::string_view("RIFF")) out.push_back(static_cast<std::uint8_t>(c));
  put_le(out, 36 + 2 * n, 4);
  for (char c : std::string_view("WAVEfmt ")) out.push_back(static_cast<std::uint8_t>(c));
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
    const std::int32_t a = envelope[(16 * i) / n];
    const std::int32_t value = ((i / 18) % 2 == 0) ? a : -a;
    const auto sample = static_cast<std::int16_t>(std::clamp<std::int32_t>(value, -32768, 32767));
    put_le(out, static_cast<std::uint16_t>(sample), 2);
  }
  return out;
}

std::optional<VoiceSummary> wav_voice_summary(std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= 3 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return std::nullopt;
  if (bytes.size() <= 11 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) return std::nullopt;
  std::optional<Format> format;
  std::uint64_t pos = 12;
  for (;;) {
    if (pos + 8 > bytes.size()) return std::nullopt;
    const auto id = bytes.subspan(pos, 4);
    const std::uint64_t size = le(bytes, pos + 4, 4);
    const std::uint64_t start = pos + 8;
    const std::uint64_t end = std::min<std::uint64_t>(bytes.size(), start + size);
    const auto data = bytes.subspan(start, end - start);
    if (std::memcmp(id.data(), "fmt ", 4) == 0) {
      format = read_format(data);
    } else if (std::memcmp(id.data(), "data", 4) == 0 && format) {
      bool ok = false;
      auto summary = summarise(data, *format, ok);
      if (!ok) return std::nullopt;
      return summary;
    }
    pos = start + size + (size & 1);
  }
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
    if (auto summary = wav_voice_summary(body)) {
      record.duration_secs = summary->duration_secs;
      record.waveform = std::vector<std::uint8_t>(summary->levels.begin(), summary->levels.end());
    }
  }
  return record;
}

}  // namespace ovla::core::demo
