#include "service/proto/attachment_id.hpp"

#include <cstdint>
#include <vector>

namespace brenik::proto {
namespace {

constexpr std::string_view kPrefix = "p1:";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string attachment_id_from_pointer(const AttachmentPointer& pointer) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::vector<std::uint8_t> bytes = platform::proto::encode(pointer);
  std::string id(kPrefix);
  id.reserve(kPrefix.size() + 2 * bytes.size());
  for (std::uint8_t b : bytes) {
    id.push_back(kDigits[b >> 4]);
    id.push_back(kDigits[b & 15]);
  }
  return id;
}

std::optional<AttachmentPointer> attachment_pointer_from_id(std::string_view id) {
  if (!id.starts_with(kPrefix)) return std::nullopt;
  std::string_view hex = id.substr(kPrefix.size());
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_digit(hex[i]);
    int lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  auto pointer = platform::proto::decode<AttachmentPointer>(bytes);
  if (!pointer) return std::nullopt;
  return std::move(*pointer);
}

}  // namespace brenik::proto
