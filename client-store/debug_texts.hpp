#pragma once
// The debug texts of the client store's row forms and records, written into the TRACE spans of the
// row conversions ("SqlContact { uuid: …, name: <elided 5 bytes>, … }"). Keys and passwords show
// only their length (<redacted 32 bytes>); what people wrote or what names them (names, phone
// numbers, titles, descriptions, labels, avatars) only its length too (<elided 5 bytes>). Lists
// and byte strings show their first elements, as every log-safe rendering does (platform/proto).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "client-store/contents.hpp"
#include "client-store/groups.hpp"

namespace quarnet {

// The log target of the row conversions' spans.
inline constexpr std::string_view data_target = "quarnet_store_sqlite::data";

std::string sql_contact_debug(const Contacts::Row& row);
std::string group_master_key_debug(std::span<const std::uint8_t> key);
std::string group_debug(const GroupRecord& group);
std::string sql_group_debug(const Groups::Row& row);

}  // namespace quarnet
