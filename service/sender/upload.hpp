#pragma once
// What an attachment upload needs beside the network: the description of an attachment, the
// padded length of its plaintext, reading its file under a cap, and the contacts blob of a
// contacts sync.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "service/config/error.hpp"
#include "service/contacts/contact_details.hpp"

namespace brenik {

struct AttachmentSpec {
    std::string content_type;
    std::size_t length = 0;
    std::optional<std::string> file_name;
    std::optional<std::vector<std::uint8_t>> preview;
    std::optional<bool> voice_note;
    std::optional<bool> borderless;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::string> caption;
    std::optional<std::string> blur_hash;
    // All ten fields by name; the preview as its length only.
    std::string debug() const;
};

// The plaintext length an attachment of `length` bytes is padded to: 1.05 to the power of
// ceil(log_1.05(length)), rounded down, at least 541.
std::uint64_t attachment_padded_length(std::uint64_t length);

// The largest attachment file accepted for upload.
inline constexpr std::uint64_t kAttachmentFileCap = 100ull * 1024 * 1024;

// Reads a regular file of at most `cap` bytes in fixed-size chunks into one buffer, refusing a
// larger one before reading it (IoError "Could not read attachment contents"), as well as one
// that grows past the cap while it is read.
std::expected<std::vector<std::uint8_t>, AttachmentUploadError> read_attachment_file(
    const std::filesystem::path& path, std::uint64_t cap = kAttachmentFileCap);

// The contacts blob: per contact a varint length, the ContactDetails record and the avatar bytes.
std::vector<std::uint8_t> contact_details_blob(const std::vector<Contact>& contacts);

}  // namespace brenik
