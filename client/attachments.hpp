#pragma once
// Attachment download: an attachment pointer becomes the attachment's plain bytes after the
// download from its CDN, the digest check and the decryption.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "client/error.hpp"
#include "platform/runtime/task.hpp"
#include "service/config/error.hpp"
#include "service/http/client.hpp"
#include "service/proto/attachment_pointer.pb.hpp"

namespace quarnet {

// Blobs up to this size are decrypted on the calling task; longer ones on the blocking pool.
inline constexpr std::size_t inline_decrypt_limit = 102400;

// Refuses a pointer without a digest before any request; then downloads (capped by the pointer's
// size), checks the SHA-256 digest, decrypts with the 64-byte key and cuts to the pointer's size.
platform::runtime::Task<std::expected<std::vector<std::uint8_t>, ClientManagerError>> manager_get_attachment(
    const brenik::ServiceClient& client, const brenik::proto::AttachmentPointer& pointer);

// The steps after the download, for a blob already in memory.
platform::runtime::Task<std::expected<std::vector<std::uint8_t>, ClientManagerError>> attachment_open(
    std::vector<std::uint8_t> blob, const brenik::proto::AttachmentPointer& pointer);

}  // namespace quarnet
