/*
 * Pins the naming rules with tables of inputs and expected results, one test for each group of
 * related functions. The rows sit at the edges of the rules: upper case, types with parameters,
 * missing or empty names, and lengths on both sides of a limit. A table loop prints the failing
 * row's type or name, so a new case needs only a new row.
 */
#include "core/files/file_names.hpp"

#include <gtest/gtest.h>

namespace ovla::core {
namespace {

// One input with the answers expected from both classifiers, so each row also shows that a type
// accepted by one is not mistaken for the other.
struct TypeCase {
  std::string content_type;
  std::optional<std::string> file_name;
  bool voice_note;
  bool inline_image;
};

TEST(FileNames, VoiceNotesAndInlineImages) {
  // "AUDIO/OGG" and "Voice-001.ogg" form a contrast: case is ignored in the type but not in the
  // name. The row with a charset shows that a type with parameters matches nothing.
  const TypeCase cases[] = {
      {"audio/ogg", std::nullopt, true, false},
      {"audio/mpeg", "song.mp3", false, false},
      {"AUDIO/OGG", "voice-001.ogg", true, false},
      {"audio/ogg", "Voice-001.ogg", false, false},
      {"audio/aac", "signal-voice-2024.aac", true, false},
      {"IMAGE/PNG", "x.png", false, true},
      {"image/png; charset=binary", "x.png", false, false},
      {"image/tiff", "x.tiff", false, false},
      {"image/jpg", std::nullopt, false, true},
      {"", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    AttachmentRecord a;
    a.content_type = c.content_type;
    a.file_name = c.file_name;
    EXPECT_EQ(attachment_is_voice_note(a), c.voice_note) << c.content_type << " " << c.file_name.value_or("none");
    EXPECT_EQ(content_type_is_inline_image(c.content_type), c.inline_image) << c.content_type;
  }
  // The flag alone is enough, even on a type that is not audio.
  AttachmentRecord flagged;
  flagged.content_type = "application/pdf";
  flagged.voice_note = true;
  EXPECT_TRUE(attachment_is_voice_note(flagged));
}

TEST(FileNames, ExtensionsAndTheirInverse) {
  const std::pair<std::string, std::string> table[] = {
      {"image/jpeg", "jpg"},
      {"image/jpg", "jpg"},
      {"image/png", "png"},
      {"image/gif", "gif"},
      {"image/webp", "webp"},
      {"video/mp4", "mp4"},
      {"audio/aac", "m4a"},
      {"audio/mp4", "m4a"},
      {"audio/ogg", "ogg"},
      {"audio/mpeg", "mp3"},
      {"audio/wav", "wav"},
      {"text/plain", "txt"},
      {"text/csv", "csv"},
      {"application/pdf", "pdf"},
      {"Image/JPEG", "jpg"},
      {"application/zip", "bin"},
      {"", "bin"},
      {"image/png; x=y", "bin"},
  };
  for (const auto& [type, ext] : table) EXPECT_EQ(extension_for_content_type(type), ext) << type;

  // Every extension reads back as a type that gives the same extension again.
  for (const auto& [type, ext] : table) {
    // "bin" stands for any unknown type and has no entry among the extensions; what it reads back
    // as is checked separately below.
    if (ext == "bin") continue;
    // The round trip starts from the extension because types don't survive it: "image/jpg" gives
    // "jpg", which reads back as "image/jpeg", and "audio/aac" comes back as "audio/mp4".
    EXPECT_EQ(extension_for_content_type(mime_type_from_extension(ext)), ext) << ext;
  }
  EXPECT_EQ(mime_type_from_extension("JPG"), "image/jpeg");
  EXPECT_EQ(mime_type_from_extension("jpeg"), "image/jpeg");
  EXPECT_EQ(mime_type_from_extension("m4a"), "audio/mp4");
  EXPECT_EQ(mime_type_from_extension("bin"), "application/octet-stream");
  EXPECT_EQ(mime_type_from_extension(""), "application/octet-stream");
  // The extension is expected without its dot, so ".png" is unknown.
  EXPECT_EQ(mime_type_from_extension(".png"), "application/octet-stream");
}

TEST(FileNames, SafeFileNames) {
  const std::string stem100(100, 'a');
  // The two-byte "é" becomes a single "_". The long names test the limit of 64: ".jpeg" leaves 59
  // for the stem, a 10-character extension leaves 53, and one of 11 characters is not kept, so the
  // name is simply cut. A name of exactly 64 stays as it is.
  const std::tuple<std::optional<std::string>, std::string, std::string> cases[] = {
      {"../../etc/passwd", "text/plain", "passwd"},
      {"C:\\Users\\me\\photo.png", "image/png", "photo.png"},
      {"my résumé.pdf", "application/pdf", "my_r_sum_.pdf"},
      {"...hidden", "text/plain", "hidden"},
      {"___", "application/pdf", "attachment.pdf"},
      {"..", "image/png", "attachment.png"},
      {"dir/", "image/png", "attachment.png"},
      {"", "image/png", "attachment.png"},
      {"a\nb;rm -rf", "", "a_b_rm_-rf"},
      {std::nullopt, "application/zip", "attachment.bin"},
      {std::nullopt, "Image/JPEG", "attachment.jpg"},
      {stem100 + ".jpeg", "image/jpeg", std::string(59, 'a') + ".jpeg"},
      {stem100, "", std::string(64, 'a')},
      {stem100 + ".abcdefghijk", "", std::string(64, 'a')},
      {stem100 + ".abcdefghij", "", std::string(53, 'a') + ".abcdefghij"},
      {std::string(64, 'b'), "", std::string(64, 'b')},
  };
  for (const auto& [name, type, expected] : cases) {
    std::string got = safe_file_name(name, type);
    EXPECT_EQ(got, expected) << name.value_or("none");
    // Holds for each row, including those that fall back to "attachment." and an extension.
    EXPECT_LE(got.size(), 64u);
  }
}

TEST(FileNames, AttachmentFileNameIgnoresTheServiceIdKind) {
  // The first four bytes, 0a 1b 2c 3d, are what appears as "0a1b2c3d" in both names below.
  Uuid uuid{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(attachment_file_name(MessageRef{42, ServiceId::aci(uuid)}, 0, "My Photo.JPG", "image/jpeg"),
            "42-0a1b2c3d-0-My_Photo.JPG");
  // The same UUID as a PNI gives the same sender part as the ACI above. With no file name the
  // ending comes from the content type.
  EXPECT_EQ(attachment_file_name(MessageRef{42, ServiceId::pni(uuid)}, 3, std::nullopt, "audio/ogg"),
            "42-0a1b2c3d-3-attachment.ogg");
}

TEST(FileNames, VoiceNotesAndPicturesAreWrittenUnderTheirTypesExtension) {
  // Builds an attachment from just the three fields that decide the name, so each line below reads
  // as input and result.
  const auto name = [](std::string type, std::optional<std::string> file_name, bool flagged) {
    AttachmentRecord a;
    a.content_type = std::move(type);
    a.file_name = std::move(file_name);
    a.voice_note = flagged;
    return received_file_name(a);
  };
  EXPECT_EQ(name("audio/aac", "x.m3u8", true), "x.m4a");
  // The flag makes this a voice note although its type is unknown, so the playlist extension gives
  // way to "bin".
  EXPECT_EQ(name("application/vnd.apple.mpegurl", "list.m3u8", true), "list.bin");
  EXPECT_EQ(name("audio/ogg", std::nullopt, false), "attachment.ogg");
  // The folder is dropped first, then everything from the last dot, which leaves no stem and so
  // gives "attachment".
  EXPECT_EQ(name("audio/ogg", "dir/.hidden", true), "attachment.ogg");
  // A picture needs no flag: its type alone replaces the extension.
  EXPECT_EQ(name("image/png", "a.jpeg", false), "a.png");
  EXPECT_EQ(name("IMAGE/JPG", "photo", false), "photo.jpg");
  // Other attachments keep the sender's name.
  EXPECT_EQ(name("audio/mpeg", "song.m3u8", false), "song.m3u8");
  // image/tiff is not an inline type, so "tif" is kept.
  EXPECT_EQ(name("image/tiff", "scan.tif", false), "scan.tif");
  EXPECT_EQ(name("application/pdf", std::nullopt, false), std::nullopt);
}

TEST(FileNames, PreferredImageType) {
  using List = std::vector<std::string>;
  // The result follows the order of preference, not the order of the list.
  EXPECT_EQ(preferred_image_type(List{"image/gif", "image/png"}), "image/png");
  EXPECT_EQ(preferred_image_type(List{"text/plain", "image/tiff"}), "image/tiff");
  // Types are compared exactly here, unlike in the functions above that ignore case.
  EXPECT_EQ(preferred_image_type(List{"IMAGE/PNG"}), std::nullopt);
  EXPECT_EQ(preferred_image_type(List{}), std::nullopt);
}

}  // namespace
}  // namespace ovla::core
