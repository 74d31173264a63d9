#pragma once
// The log targets of the client store's protocol state and of its received envelopes.

#include <string_view>

namespace quarnet {

inline constexpr std::string_view protocol_target = "quarnet_store_sqlite::protocol";
inline constexpr std::string_view received_target = "quarnet_store_sqlite::received";

}  // namespace quarnet
