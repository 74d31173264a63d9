#pragma once
// The log target of everything the registered client does (its receive stream, sends, groups,
// attachments and saves).

#include <string_view>

namespace quarnet {

inline constexpr std::string_view target = "quarnet::manager::registered";

}  // namespace quarnet
