/*
 * Turns content types and sender-supplied names into file names using two fixed tables and plain
 * string work. attachment_file_name builds the final name from the message's time, sender and
 * attachment index and ends it with safe_file_name, which cleans the name and falls back on
 * extension_for_content_type when nothing is left. received_file_name decides, through the voice
 * note and inline image checks, whether the sender's extension is kept or replaced by that of the
 * type. No state is shared, so the functions can be called in any order.
 */
#include "core/files/file_names.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/text/properties.hpp"
#include "platform/text/simple.hpp"

namespace ovla::core {
namespace {

using platform::text::ascii_iequals;
using platform::text::ascii_lower;

// Content type (lower case) and the extension it is kept under.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> extension_table{{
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
}};

// Extension and the content type it is read as. Where two types share an extension the table
// names the one that files with it usually hold (an .m4a file is an MPEG-4 container).
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> mime_table{{
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"mp4", "video/mp4"},
    {"m4a", "audio/mp4"},
    {"ogg", "audio/ogg"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"txt", "text/plain"},
    {"csv", "text/csv"},
    {"pdf", "application/pdf"},
}};

// Spelled out as ASCII ranges so that the answer does not depend on the locale, as isalnum would.
bool is_safe_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Every character that is not safe becomes one "_"; a multi-byte UTF-8 character counts once
// (its continuation bytes are skipped).
std::string replace_unsafe(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    // For example "é" is the bytes C3 A9: C3 becomes "_" and A9 is dropped. A stray continuation
    // byte with no lead byte vanishes without a "_".
    if ((c & 0xC0) == 0x80) continue;  // continuation byte of a character already replaced
    out.push_back(is_safe_char(c) ? static_cast<char>(c) : '_');
  }
  return out;
}

// Counted in bytes, which equal characters here because shorten runs after replace_unsafe has left
// only ASCII; a cut can't split a character.
constexpr std::size_t max_name = 64;
constexpr std::size_t max_extension = 10;

std::string shorten(std::string name) {
  if (name.size() <= max_name) return name;
  auto dot = name.rfind('.');
  if (dot != std::string::npos) {
    std::size_t extension = name.size() - dot - 1;
    if (extension >= 1 && extension <= max_extension) {
      // The stem gets what the dot and extension leave: for ".jpeg" 64 - 1 - 4 = 59 characters,
      // then the 5 of ".jpeg". The name is longer than 64, so this cut falls before the dot and
      // never repeats part of the extension.
      return name.substr(0, max_name - 1 - extension) + name.substr(dot);
    }
  }
  // Reached with no dot, with a dot at the very end, or with an extension over 10 characters,
  // which is cut like any other text.
  name.resize(max_name);
  return name;
}

}  // namespace

bool attachment_is_voice_note(const AttachmentRecord& attachment) {
  // The flag is tested before the type, so it also covers types that are not audio.
  if (attachment.voice_note) return true;
  if (!ascii_lower(attachment.content_type).starts_with("audio/")) return false;
  if (!attachment.file_name) return true;
  return attachment.file_name->starts_with("voice-") || attachment.file_name->starts_with("signal-voice");
}

bool content_type_is_inline_image(std::string_view content_type) {
  static constexpr std::array<std::string_view, 5> inline_types{"image/jpeg", "image/jpg", "image/png", "image/gif",
                                                                "image/webp"};
  std::string lower = ascii_lower(content_type);
  return std::ranges::find(inline_types, lower) != inline_types.end();
}

std::string_view extension_for_content_type(std::string_view content_type) {
  std::string lower = ascii_lower(content_type);
  for (const auto& [type, extension] : extension_table) {
    // The returned view points to a literal in the table, not to `lower`, so it stays valid after
    // the call.
    if (type == lower) return extension;
  }
  return "bin";
}

std::string_view mime_type_from_extension(std::string_view extension) {
  for (const auto& [ext, type] : mime_table) {
    if (ascii_iequals(ext, extension)) return type;
  }
  return "application/octet-stream";
}

std::string safe_file_name(const std::optional<std::string>& file_name, std::string_view content_type) {
  if (file_name) {
    std::string_view name = *file_name;
    // Both separators count on every platform, as the sender's system may differ from this one.
    // This has to come before replace_unsafe, which would turn them into "_" and leave the folders
    // in the name.
    auto slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    std::string safe = replace_unsafe(name);
    // Runs after the replacement so that a "_" made from an unsafe character is stripped too. A
    // name of only "_" and "." gives npos, which erases everything and leads to the fallback.
    safe.erase(0, safe.find_first_not_of("_."));
    safe = shorten(std::move(safe));
    if (!safe.empty()) return safe;
  }
  return "attachment." + std::string(extension_for_content_type(content_type));
}

std::optional<std::string> received_file_name(const AttachmentRecord& attachment) {
  // Other attachments pass through unchanged, and a missing name stays missing.
  if (!attachment_is_voice_note(attachment) && !content_type_is_inline_image(attachment.content_type))
    return attachment.file_name;
  std::string_view stem = attachment.file_name ? std::string_view(*attachment.file_name) : std::string_view();
  // The folder goes first, so a dot in it isn't taken for the start of an extension: "a.b/photo"
  // gives "photo".
  if (const std::size_t slash = stem.find_last_of("/\\"); slash != std::string_view::npos)
    stem.remove_prefix(slash + 1);
  // Only the last extension is removed, so "a.tar.gz" keeps "a.tar". A name like ".hidden" leaves
  // an empty stem and becomes "attachment".
  if (const std::size_t dot = stem.rfind('.'); dot != std::string_view::npos) stem = stem.substr(0, dot);
  if (stem.empty()) stem = "attachment";
  return std::string(stem) + "." + std::string(extension_for_content_type(attachment.content_type));
}

std::string attachment_file_name(const MessageRef& message, std::uint64_t index,
                                 const std::optional<std::string>& file_name, std::string_view content_type) {
  // The first four bytes of the sender's UUID: the first eight digits of its text form.
  const std::string sender_prefix = uuid_display(message.sender.uuid).substr(0, 8);
  // The prefix is added outside the limit of safe_file_name, so the whole name can be longer than
  // 64 characters.
  return std::to_string(message.sent_at) + "-" + sender_prefix + "-" + std::to_string(index) + "-" +
         safe_file_name(file_name, content_type);
}

std::optional<std::string> preferred_image_type(std::span<const std::string> offered) {
  static constexpr std::array<std::string_view, 5> preference{"image/png", "image/jpeg", "image/gif", "image/webp",
                                                              "image/tiff"};
  // The outer loop runs over the preferences, so the order of the offer doesn't matter: gif
  // offered before png still gives png.
  for (std::string_view wanted : preference) {
    if (std::ranges::find(offered, wanted) != offered.end()) return std::string(wanted);
  }
  return std::nullopt;
}

}  // namespace ovla::core
