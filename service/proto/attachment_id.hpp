#pragma once
// The Signal backend's handle of a received attachment: "p1:" and the encoding of its
// AttachmentPointer in lowercase hexadecimal, two digits per byte.

#include <optional>
#include <string>
#include <string_view>

#include "service/proto/attachment_pointer.pb.hpp"

namespace brenik::proto {

std::string attachment_id_from_pointer(const AttachmentPointer& pointer);

// The pointer of a "p1:" handle (hexadecimal digits of either case, an even number of them, that
// decode as a top-level AttachmentPointer); nothing for any other text.
std::optional<AttachmentPointer> attachment_pointer_from_id(std::string_view id);

}  // namespace brenik::proto
