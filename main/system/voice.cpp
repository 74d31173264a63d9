/*
 * Turns a voice note's file into sixteen loudness levels and a length in seconds. A blocking job
 * reads the file's first 16 bytes, picks a demuxer from them and has ffmpeg write raw samples,
 * which the coroutine then measures once the job is done. The rate, channel count and sample
 * format in the ffmpeg arguments must match what the measuring code assumes. Failure at any step
 * before measuring gives an empty result.
 */
#include "main/system/voice.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>

#include "main/system/process.hpp"
#include "platform/runtime/blocking.hpp"

namespace ovla::system {

// An odd last byte is ignored. The zeros set first are what empty or near-silent input returns.
loop::VoiceAnalysis voice_levels(std::string_view samples) {
  const std::uint64_t n = samples.size() / 2;
  loop::VoiceAnalysis result;
  result.waveform.assign(16, 0);
  if (n == 0) {
    result.duration_secs = 0;
    return result;
  }
  auto sample = [&](std::uint64_t i) {
    const auto lo = std::uint8_t(samples[2 * i]);
    const auto hi = std::uint8_t(samples[2 * i + 1]);
    return double(std::int16_t(std::uint16_t(lo | (hi << 8)))) / 32768.0;
  };
  double bars[16];
  for (std::uint64_t i = 0; i < 16; ++i) {
    const std::uint64_t start = i * n / 16;
    std::uint64_t end = (i + 1) * n / 16;
    // With fewer than 16 samples a slice can be empty, so it is widened to one sample: for n = 4,
    // bars 0 to 3 all read sample 0.
    end = std::min(std::max(end, start + 1), n);
    // Long slices are sampled sparsely to bound the work: 80,000 samples give 5,000 a bar, stride
    // 9 and 556 reads.
    const std::uint64_t stride = std::max<std::uint64_t>((end - start) / 512, 1);
    double sum = 0;
    std::uint64_t count = 0;
    for (std::uint64_t k = start; k < end; k += stride) {
      const double x = sample(k);
      sum += x * x;
      ++count;
    }
    bars[i] = count ? std::sqrt(sum / double(count)) : 0.0;
  }
  const double peak = *std::max_element(bars, bars + 16);
  // Also keeps the division below from dividing by zero.
  if (peak > 0.000001) {
    for (int i = 0; i < 16; ++i) {
      result.waveform[i] = std::uint8_t(std::round(std::clamp(bars[i] / peak, 0.0, 1.0) * 7.0));
    }
  }
  // 11,999 samples give 1, 12,000 give 2, and 100 would give 0 but are raised to 1.
  const std::uint64_t seconds = std::max<std::uint64_t>((n + 4000) / 8000, 1);
  if (seconds <= std::numeric_limits<std::uint32_t>::max()) result.duration_secs = std::uint32_t(seconds);
  return result;
}

std::optional<std::string> audio_input_format(std::string_view head) {
  // Bytes past the end read as zero, so a short head fails the sync tests below.
  const auto byte = [&](std::size_t i) { return i < head.size() ? static_cast<unsigned char>(head[i]) : 0u; };
  if (head.starts_with("OggS")) return "ogg";
  if (head.size() >= 8 && head.substr(4, 4) == "ftyp") return "mov";
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WAVE") return "wav";
  if (head.starts_with("fLaC")) return "flac";
  if (head.starts_with("\x1a\x45\xdf\xa3")) return "matroska";
  if (head.starts_with("#!AMR")) return "amr";
  if (head.starts_with("ID3")) return "mp3";
  // The mask ignores the version and CRC bits: 0xf1 passes, while 0xfb has layer bits set and
  // falls through to mp3.
  if (byte(0) == 0xff && (byte(1) & 0xf6) == 0xf0) return "aac";                           // ADTS: sync word, layer 0
  if (byte(0) == 0xff && (byte(1) & 0xe0) == 0xe0 && (byte(1) & 0x06) != 0) return "mp3";  // MPEG audio frame
  return std::nullopt;
}

}  // namespace ovla::system

namespace ovla::loop {

platform::runtime::Task<std::optional<VoiceAnalysis>> audio_decode_pcm(std::filesystem::path path,
                                                                       std::chrono::milliseconds time_limit) {
  auto job = [path, time_limit]() -> std::optional<std::string> {
    std::string head(16, '\0');
    std::ifstream in(path, std::ios::binary);
    in.read(head.data(), std::streamsize(head.size()));
    // A file that can't be opened leaves an empty head, which matches no format, so ffmpeg isn't
    // started.
    head.resize(std::size_t(in.gcount()));
    const std::optional<std::string> format = system::audio_input_format(head);
    if (!format) return std::nullopt;
    // Only the local file may be read, as the format it is.
    const std::vector<std::string> args{"-v",   "error",       "-protocol_whitelist",
                                        "file", "-f",          *format,
                                        "-i",   path.string(), "-ac",
                                        "1",    "-ar",         "8000",
                                        "-f",   "s16le",       "-"};
    // The time limit counts from here, not from when the job was queued.
    auto bytes = system::command_output_bytes("ffmpeg", args, std::chrono::steady_clock::now() + time_limit,
                                              system::voice_samples_limit);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  };
  auto done = co_await platform::runtime::spawn_blocking(std::move(job));
  // The outer check is for the job itself, the inner for its result.
  if (!done || !*done) co_return std::nullopt;
  co_return system::voice_levels(**done);
}

}  // namespace ovla::loop
