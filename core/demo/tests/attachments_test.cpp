/*
 * Checks the demo's attachment catalogue against a table of expected entries, and the voice
 * summary that is read out of WAV bytes. The catalogue's own bodies serve for the first two tests;
 * the edge cases assemble small files from chunks with the helpers wav, fmt16 and silence, so each
 * can leave out, reorder or damage one part.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/demo/attachments.hpp"

namespace ovla::core::demo {
namespace {

TEST(DemoAttachments, CatalogueEntriesAndBodySizes) {
  struct Row {
    const char* id;
    const char* type;
    std::optional<std::string_view> file;
    MockAttachmentKind kind;
    std::size_t size;
  };
  using K = MockAttachmentKind;
  // A row's position is the catalogue index it is checked against, and the branches below rely on
  // it too: 0 to 5 are JPEGs, 6 is the WebP sticker. Entries moved in the catalogue must move here
  // as well.
  const Row rows[12] = {
      {"mock:stapler-jello", "image/jpeg", "stapler-jello.jpg", K::Image, 13612},
      {"mock:office-park", "image/jpeg", "office-park-watercolour.jpg", K::Image, 12582},
      {"mock:grey-cat", "image/jpeg", "pebble.jpg", K::Image, 8958},
      {"mock:beet-field", "image/jpeg", "beet-field.jpg", K::Image, 22087},
      {"mock:chili-pot", "image/jpeg", "chili-pot.jpg", K::Image, 21789},
      {"mock:pretzel", "image/jpeg", "pretzel.jpg", K::Image, 20456},
      {"mock:sticker-trophy", "image/webp", std::nullopt, K::Sticker, 2782},
      {"mock:emergency-protocol", "text/plain", "emergency-protocol.txt", K::Document, 651},
      {"mock:laurels-nominees", "text/plain", "laurels-nominees.txt", K::Document, 445},
      {"mock:invoice-4471", "text/plain", "invoice-4471.txt", K::Document, 260},
      {"mock:voice-birch", "audio/wav", "voice-birch.wav", K::VoiceNote, 48044},
      {"mock:voice-cedar", "audio/wav", "voice-cedar.wav", K::VoiceNote, 80044},
  };
  for (std::size_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const auto& e = mock_attachment_entry(i);
    EXPECT_EQ(e.backend_id, rows[i].id);
    EXPECT_EQ(e.content_type, rows[i].type);
    EXPECT_EQ(e.file_name, rows[i].file);
    EXPECT_EQ(e.kind, rows[i].kind);
    const auto body = mock_attachment_body(i);
    EXPECT_EQ(body.size(), rows[i].size);
    if (i < 6) {
      EXPECT_EQ(e.dimensions, (std::pair<std::uint32_t, std::uint32_t>{320, 240}));
      // Stops the test before the signature checks could read past a short body; the furthest of
      // them ends at byte 9.
      ASSERT_GT(body.size(), 11u);
      // A JPEG opens with the marker FF D8, names JFIF from byte 6 and closes with FF D9, so a
      // body cut short at its end is noticed.
      EXPECT_EQ(body[0], 0xFF);
      EXPECT_EQ(body[1], 0xD8);
      EXPECT_EQ(std::memcmp(body.data() + 6, "JFIF", 4), 0);
      EXPECT_EQ(body[body.size() - 2], 0xFF);
      EXPECT_EQ(body[body.size() - 1], 0xD9);
    } else if (i == 6) {
      EXPECT_EQ(e.dimensions, (std::pair<std::uint32_t, std::uint32_t>{160, 160}));
      // WebP and WAV share the RIFF container and differ in the form name at byte 8, which is what
      // the summary has to look at.
      EXPECT_EQ(std::memcmp(body.data(), "RIFF", 4), 0);
      EXPECT_EQ(std::memcmp(body.data() + 8, "WEBP", 4), 0);
      EXPECT_FALSE(wav_voice_summary(body)) << "a WebP is no WAV";
    } else {
      EXPECT_FALSE(e.dimensions);
    }
    if (rows[i].kind == K::Document) {
      EXPECT_EQ(body.back(), '\n');
    }
    EXPECT_EQ(mock_attachment_index(rows[i].id), i);
    const auto record = mock_attachment_record(i);
    EXPECT_EQ(record.size, rows[i].size);
    EXPECT_EQ(record.voice_note, rows[i].kind == K::VoiceNote);
  }
  // Ids match exactly: a capital, a trailing space or a lost prefix finds nothing.
  EXPECT_FALSE(mock_attachment_index("mock:Pretzel"));
  EXPECT_FALSE(mock_attachment_index("mock:pretzel "));
  EXPECT_FALSE(mock_attachment_index("pretzel"));
}

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  // The lowest byte comes first. The top byte is made unsigned before its shift, as 128 or more
  // shifted by 24 would not fit a signed int.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}

TEST(DemoAttachments, VoiceNotesAreSquareWavesWithTheirEnvelopes) {
  const auto birch = mock_attachment_body(10);
  // 44 bytes of header and 48000 of samples: 24000 samples of two bytes at 8000 a second make 3
  // seconds. The size at byte 4 leaves out the first 8 bytes, hence 48036.
  EXPECT_EQ(birch.size(), 48044u);
  EXPECT_EQ(le32(birch, 4), 48036u);
  EXPECT_EQ(le32(birch, 40), 48000u);
  EXPECT_EQ(le32(birch, 24), 8000u);
  // First sample +1800, sample 18 flips to -1800.
  EXPECT_EQ(static_cast<std::int16_t>(birch[44] | birch[45] << 8), 1800);
  // Samples start at byte 44 and take two bytes each, so sample 18 stands at byte 80.
  EXPECT_EQ(static_cast<std::int16_t>(birch[44 + 36] | birch[45 + 36] << 8), -1800);

  const auto b = wav_voice_summary(birch);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->duration_secs, 3u);
  EXPECT_EQ(b->levels, (std::array<std::uint8_t, 16>{1, 3, 5, 7, 4, 2, 5, 7, 4, 2, 5, 6, 4, 3, 2, 1}));
  const auto c = wav_voice_summary(mock_attachment_body(11));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->duration_secs, 5u);
  EXPECT_EQ(c->levels, (std::array<std::uint8_t, 16>{2, 3, 5, 6, 6, 6, 5, 4, 4, 5, 6, 7, 6, 4, 3, 1}));

  const auto record = mock_attachment_record(11);
  EXPECT_EQ(record.duration_secs, 5u);
  EXPECT_EQ(record.waveform, (std::vector<std::uint8_t>(c->levels.begin(), c->levels.end())));
}

// A 16-bit mono WAV from its chunks.
std::vector<std::uint8_t> wav(std::vector<std::pair<std::string, std::vector<std::uint8_t>>> chunks) {
  // The RIFF size stays 0; the summaries below are found without it.
  std::vector<std::uint8_t> out{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  for (auto& [id, data] : chunks) {
    out.insert(out.end(), id.begin(), id.end());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(data.size() >> (8 * i)));
    out.insert(out.end(), data.begin(), data.end());
    // Chunks begin at even offsets: an odd one gets a padding byte that its size does not count.
    if (data.size() & 1) out.push_back(0);
  }
  return out;
}

std::vector<std::uint8_t> fmt16(std::uint32_t rate = 8000) {
  // The 16 bytes of a plain PCM format: tag 1, one channel, the rate, the bytes per second (16000
  // for 8000), 2 bytes a frame and 16 bits a sample.
  std::vector<std::uint8_t> f{1, 0, 1, 0};
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(rate >> (8 * i)));
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>((rate * 2) >> (8 * i)));
  f.insert(f.end(), {2, 0, 16, 0});
  return f;
}

std::vector<std::uint8_t> silence(std::size_t frames) { return std::vector<std::uint8_t>(frames * 2, 0); }

TEST(DemoAttachments, WavSummaryEdgeCases) {
  // data before fmt: nothing, unless a second data chunk follows the fmt.
  EXPECT_FALSE(wav_voice_summary(wav({{"data", silence(10)}, {"fmt ", fmt16()}})));
  auto second = wav_voice_summary(wav({{"data", silence(10)}, {"fmt ", fmt16()}, {"data", silence(8000)}}));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->duration_secs, 1u);

  // Silence: zero levels and the true duration.
  auto quiet = wav_voice_summary(wav({{"fmt ", fmt16()}, {"data", silence(16000)}}));
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->levels, (std::array<std::uint8_t, 16>{}));
  EXPECT_EQ(quiet->duration_secs, 2u);

  struct Case {
    std::size_t frames;
    std::uint32_t seconds;
  };
  // 12000 frames are 1.5 seconds and count as 2; 3999 are just under half a second and count as 1.
  // An empty data chunk still gives a summary, of 0 seconds.
  for (auto [frames, seconds] : {Case{12000, 2}, Case{3999, 1}, Case{0, 0}}) {
    auto s = wav_voice_summary(wav({{"fmt ", fmt16()}, {"data", silence(frames)}}));
    ASSERT_TRUE(s) << frames;
    EXPECT_EQ(s->duration_secs, seconds) << frames;
  }
  // One byte: shorter than a frame.
  auto tiny = wav_voice_summary(wav({{"fmt ", fmt16()}, {"data", {1}}}));
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->duration_secs, 0u);

  // Unusable formats and broken files.
  auto bad_fmt = fmt16();
  bad_fmt[0] = 2;  // ADPCM
  EXPECT_FALSE(wav_voice_summary(wav({{"fmt ", bad_fmt}, {"data", silence(10)}})));
  // Four bytes end before the sample rate, so the format cannot be read.
  EXPECT_FALSE(wav_voice_summary(wav({{"fmt ", {1, 0, 1, 0}}, {"data", silence(10)}})));
  EXPECT_FALSE(wav_voice_summary(std::vector<std::uint8_t>{'R', 'I', 'F'}));
  EXPECT_FALSE(wav_voice_summary(wav({{"fmt ", fmt16()}})));
  auto truncated = wav({{"fmt ", fmt16()}, {"data", silence(100)}});
  // The 100 frames take 200 bytes; 50 of them remain, while the chunk's size still says 200.
  truncated.erase(truncated.end() - 150, truncated.end());
  EXPECT_TRUE(wav_voice_summary(truncated)) << "a data chunk clipped by the end of the file is read as far as it goes";
}

}  // namespace
}  // namespace ovla::core::demo
