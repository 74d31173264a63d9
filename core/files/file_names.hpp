#pragma once
// How attachments are named on disk and how their content types are read. Pure text helpers:
// nothing here touches the file system. Content types are compared whole (a type with parameters
// after a ";" matches nothing) and, where noted, after ASCII lower-casing.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/model/records.hpp"

namespace ovla::core {

// Flagged as a voice note, or audio without a file name, or audio whose file name begins
// "voice-" or "signal-voice" (case matters in the name).
bool attachment_is_voice_note(const AttachmentRecord& attachment);

// image/jpeg, image/jpg, image/png, image/gif or image/webp, in any ASCII case.
bool content_type_is_inline_image(std::string_view content_type);

// The file name extension (without the dot) for a content type; "bin" for any unknown type.
std::string_view extension_for_content_type(std::string_view content_type);

// The content type for a file name extension (without the dot, any ASCII case): the inverse of
// extension_for_content_type, plus "jpeg"; "application/octet-stream" for anything else.
std::string_view mime_type_from_extension(std::string_view extension);

// A name that is safe on any file system: the last path component of `file_name` with every
// character but ASCII letters, digits, "-", "." and "_" replaced by "_", without leading "_" or
// ".", at most 64 characters (keeping an extension of 1 to 10 characters). "attachment." plus the
// content type's extension when nothing usable remains or there is no name.
std::string safe_file_name(const std::optional<std::string>& file_name, std::string_view content_type);

// The name a received attachment is written under, before safe_file_name: an inline image's or a
// voice note's name (or "attachment") with the extension of its content type in place of its own,
// so the programs that choose a reader by the extension (a playlist such as .m3u8 fetches
// addresses; pictures are decoded only as the format their extension names) read what the type
// says; any other attachment keeps its name.
std::optional<std::string> received_file_name(const AttachmentRecord& attachment);

// "<sent_at>-<first 8 hex digits of the sender's UUID>-<index>-<safe file name>": unique per
// attachment, the same for an ACI and a PNI of one UUID.
std::string attachment_file_name(const MessageRef& message, std::uint64_t index,
                                 const std::optional<std::string>& file_name, std::string_view content_type);

// The first of image/png, image/jpeg, image/gif, image/webp, image/tiff that is offered (exact
// comparison); nothing when none is.
std::optional<std::string> preferred_image_type(std::span<const std::string> offered);

}  // namespace ovla::core
