#include "main/system/voice.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>

#include "main/system/tests/fake_programs.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovla::system {
namespace {

std::string samples(std::size_t count, std::int16_t value) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += char(std::uint16_t(value) & 0xFF);
    out += char(std::uint16_t(value) >> 8);
  }
  return out;
}

TEST(VoiceLevels, DurationsAndLevels) {
  struct Case {
    std::size_t count;
    std::uint32_t seconds;
  };
  for (const auto& c : std::vector<Case>{{3200, 1}, {12000, 2}, {19200, 2}, {4000, 1}, {1, 1}}) {
    EXPECT_EQ(voice_levels(samples(c.count, 0)).duration_secs, c.seconds) << c.count;
  }
  const auto empty = voice_levels("x");  // one odd byte: no whole sample
  EXPECT_EQ(empty.duration_secs, 0u);
  EXPECT_EQ(empty.waveform, std::vector<std::uint8_t>(16, 0));
  EXPECT_EQ(voice_levels(samples(8000, 0)).waveform, std::vector<std::uint8_t>(16, 0));

  // Quiet at a quarter of the loudest bar, which is the last one.
  const auto rising = voice_levels(samples(15 * 100, 1000) + samples(100, 4000));
  std::vector<std::uint8_t> expected(16, 2);  // 0.25 * 7 = 1.75 -> 2
  expected[15] = 7;
  EXPECT_EQ(rising.waveform, expected);

  // Fewer than 16 samples: every bar still covers one.
  const auto few = voice_levels(samples(3, -32768));
  EXPECT_EQ(few.waveform, std::vector<std::uint8_t>(16, 7));
}

TEST(VoiceLevels, DecodedByFfmpeg) {
  testing::FakePrograms fakes;
  std::ofstream(fakes.dir() / "pcm.raw", std::ios::binary) << samples(8000, 2000);
  fakes.add_script("ffmpeg", "printf '%s\\n' \"$@\" > '" + (fakes.dir() / "ffmpeg.args").string() + "'\n/bin/cat '" +
                                 (fakes.dir() / "pcm.raw").string() + "'");
  // An Ogg file, whatever its name says: ffmpeg reads only the local file, as Ogg.
  const auto note = fakes.dir() / "a b.m3u8";
  std::ofstream(note, std::ios::binary) << "OggS\0\2 rest of the page";
  boost::asio::io_context io;
  auto analysis = platform::runtime::block_on(io, loop::audio_decode_pcm(note));
  ASSERT_TRUE(analysis && *analysis);
  EXPECT_EQ((*analysis)->duration_secs, 1u);
  EXPECT_EQ((*analysis)->waveform, std::vector<std::uint8_t>(16, 7));
  EXPECT_EQ(fakes.args("ffmpeg"),
            (std::vector<std::string>{"-v", "error", "-protocol_whitelist", "file", "-f", "ogg", "-i", note.string(),
                                      "-ac", "1", "-ar", "8000", "-f", "s16le", "-"}));

  // A playlist or anything not recognised as audio never reaches ffmpeg.
  std::filesystem::remove(fakes.dir() / "ffmpeg.args");
  const auto playlist = fakes.dir() / "list.ogg";
  std::ofstream(playlist) << "#EXTM3U\n#EXTINF:1,\nhttp://example.com/x.ts\n";
  auto refused = platform::runtime::block_on(io, loop::audio_decode_pcm(playlist));
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(fakes.dir() / "ffmpeg.args"));

  fakes.add_script("ffmpeg", "exit 1");
  auto failed = platform::runtime::block_on(io, loop::audio_decode_pcm(note));
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, std::nullopt);
}

// ffmpeg's output is read up to voice_samples_limit: a file that decodes to more is not measured,
// and ffmpeg is stopped there rather than left to fill memory until its time runs out. Reading the
// most allowed takes about a second here, longer on a busy machine: the time limit is no part of
// what is tested.
TEST(VoiceLevels, DecodedSamplesAreCapped) {
  constexpr std::chrono::minutes unhurried{5};
  testing::FakePrograms fakes;
  const auto note = fakes.dir() / "note.ogg";
  std::ofstream(note, std::ios::binary) << "OggS\0\2 rest of the page";
  boost::asio::io_context io;
  fakes.add_script("ffmpeg", "exec head -c " + std::to_string(voice_samples_limit) + " /dev/zero");
  auto longest = platform::runtime::block_on(io, loop::audio_decode_pcm(note, unhurried));
  ASSERT_TRUE(longest && *longest);
  EXPECT_EQ((*longest)->duration_secs, voice_samples_limit / 16'000);

  fakes.add_script("ffmpeg", "exec head -c " + std::to_string(voice_samples_limit + 1) + " /dev/zero");
  auto over = platform::runtime::block_on(io, loop::audio_decode_pcm(note, unhurried));
  ASSERT_TRUE(over);
  EXPECT_EQ(*over, std::nullopt);
}

TEST(VoiceLevels, InputFormatFromTheFirstBytes) {
  using namespace std::string_literals;
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {std::string("OggS\0\2", 6), "ogg"},
      {std::string("\0\0\0\x20"
                   "ftypM4A ",
                   12),
       "mov"},
      {"RIFF\x24\0\0\0WAVEfmt "s, "wav"},
      {"fLaC\0\0\0\x22"s, "flac"},
      {"\x1a\x45\xdf\xa3\x01"s, "matroska"},
      {"#!AMR\n"s, "amr"},
      {"ID3\x04\0"s, "mp3"},
      {"\xff\xfb\x90\x64"s, "mp3"},
      {"\xff\xf1\x50\x80"s, "aac"},
      {"#EXTM3U\n"s, std::nullopt},
      {"<?xml version"s, std::nullopt},
      {""s, std::nullopt},
      {"\xff"s, std::nullopt},
  };
  for (const auto& [head, format] : cases) EXPECT_EQ(audio_input_format(head), format) << head;
}

}  // namespace
}  // namespace ovla::system
