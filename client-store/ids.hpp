#pragma once
// Identifiers of the client layer as the client store keeps them: UUIDs, service ids and the
// thread (conversation) key.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/base/uuid.hpp"
#include "platform/signal/service_id.hpp"

namespace quarnet {

// 16 bytes in the order of the UUID's text form.
using Uuid = std::array<std::uint8_t, 16>;
// A group's master key.
using GroupMasterKey = std::array<std::uint8_t, 32>;

// uuid_text: the lower-case hyphenated 8-4-4-4-12 form. uuid_parse_hyphenated: exactly the
// 36-character hyphenated form, hexadecimal digits of either case. uuid_parse_any: any standard form.
using platform::base::uuid_parse_any;
using platform::base::uuid_parse_hyphenated;
using platform::base::uuid_text;

// An ACI or a PNI: text() is the bare UUID for an ACI and "PNI:" and the UUID for a PNI, parse()
// accepts exactly those two forms.
using platform::signal::ServiceId;
using platform::signal::ServiceIdKind;

// A message by its sender and its own sending time (the one later contents name it by).
using MessageKey = std::pair<ServiceId, std::int64_t>;

// The conversation a stored content belongs to: a contact or a group.
struct Thread {
  std::variant<ServiceId, GroupMasterKey> key;

  static Thread contact(const ServiceId& id) { return {id}; }
  static Thread group(const GroupMasterKey& master_key) { return {master_key}; }
  const ServiceId* contact_id() const { return std::get_if<ServiceId>(&key); }
  const GroupMasterKey* group_key() const { return std::get_if<GroupMasterKey>(&key); }

  bool operator==(const Thread&) const = default;
};

}  // namespace quarnet
