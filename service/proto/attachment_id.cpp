/*
 * Packs a whole attachment pointer into its text handle and unpacks it again, so a handle alone is
 * enough to rebuild the pointer and no table of handles is kept.
 */
#include "service/proto/attachment_id.hpp"

#include <cstdint>
#include <vector>

#include "platform/base/hex.hpp"

namespace brenik::proto {
namespace {

constexpr std::string_view kPrefix = "p1:";

}  // namespace

std::string attachment_id_from_pointer(const AttachmentPointer& pointer) {
  const std::vector<std::uint8_t> bytes = platform::proto::encode(pointer);
  return std::string(kPrefix) + platform::base::hex_encode(bytes);
}

std::optional<AttachmentPointer> attachment_pointer_from_id(std::string_view id) {
  // A match also proves that the id reaches past the prefix, which the substr below needs.
  if (!id.starts_with(kPrefix)) return std::nullopt;
  auto bytes = platform::base::hex_decode(id.substr(kPrefix.size()));
  if (!bytes) return std::nullopt;
  auto pointer = platform::proto::decode<AttachmentPointer>(*bytes);
  if (!pointer) return std::nullopt;
  return std::move(*pointer);
}

}  // namespace brenik::proto
