/*
 * Walks the RIFF chunks of a WAV file held in memory, keeps the latest format chunk and, at the
 * first data chunk after a readable one, reduces the samples to a length in seconds and sixteen
 * loudness levels. Headers that don't fit end the walk with nothing, while a data chunk cut short
 * by the end of the bytes is measured over what is there. Samples are scaled to the range -1 to 1
 * before they are averaged, so levels of different bit depths compare.
 */
#include "core/files/wav.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace ovla::core {

namespace {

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
  // The extensible tag keeps the real encoding in the first two bytes of its sub-format, at offset
  // 24, so the chunk has to be longer here.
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
    // A single NaN would spread through the bucket's sum and from there into the peak, so it
    // counts as silence.
    if (!std::isfinite(value)) return 0.0;
    return std::clamp(static_cast<double>(value), -1.0, 1.0);
  }
  switch (f.bits) {
    case 8: return std::clamp((double(data[offset]) - 128.0) / 128.0, -1.0, 1.0);
    case 16: return double(static_cast<std::int16_t>(le(data, offset, 2))) / 32768.0;
    case 24: {
      // Moves the 24-bit sign to the top bit and shifts back to copy it down: FF FF FF becomes
      // 0xFFFFFF00, then -1.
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
    // Rounds to the nearest second but gives at least 1: at 8000 Hz, 11999 frames make 1, 12000
    // make 2 and 100 still make 1.
    std::uint64_t secs = std::max<std::uint64_t>(1, (frames + f.rate / 2) / f.rate);
    if (secs <= std::numeric_limits<std::uint32_t>::max()) summary.duration_secs = static_cast<std::uint32_t>(secs);
  }
  std::array<double, 16> values{};
  for (std::uint64_t b = 0; b < 16; ++b) {
    const std::uint64_t start = frames * b / 16;
    // Gives a bucket at least one frame when there are fewer than 16: with 8 frames, buckets 0 and
    // 1 both read frame 0.
    const std::uint64_t end = std::min(frames, std::max(frames * (b + 1) / 16, start + 1));
    if (start >= end) continue;
    // Caps the work for a long file: 10000 frames in a bucket give a step of 19 and 527 frames
    // read.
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
    // Levels are relative to the loudest bucket, which gets 7; one half as loud gets 3.5, rounded
    // to 4.
    double level = std::round(std::clamp(values[b] / m, 0.0, 1.0) * 7.0);
    summary.levels[b] = static_cast<std::uint8_t>(std::min(level, 7.0));
  }
  return summary;
}

}  // namespace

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
    // Chunks are padded to an even length, so a size of 5 moves on by 6.
    pos = start + size + (size & 1);
  }
}

}  // namespace ovla::core
