#pragma once
// Identifiers shared by every layer above the Signal client: service ids (people) and
// conversation ids (a person or a group). Plain values with total orders; no Asio here.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ovla::core {

// 16 bytes in the byte order of the canonical text form.
using Uuid = std::array<std::uint8_t, 16>;
// A group's 32-byte identifier.
using GroupId = std::array<std::uint8_t, 32>;

// Lower-case hyphenated 8-4-4-4-12 form.
std::string uuid_display(const Uuid& uuid);
// Accepts hyphenated, 32 plain hex digits, braced ("{...}") and URN ("urn:uuid:...") forms in
// either letter case.
std::optional<Uuid> uuid_parse(std::string_view text);

enum class ServiceIdKind : std::uint8_t { Aci = 0, Pni = 1 };

// A Signal account identifier. Ordered by kind (ACI first), then by the UUID bytes.
struct ServiceId {
  ServiceIdKind kind = ServiceIdKind::Aci;
  Uuid uuid{};

  static ServiceId aci(const Uuid& uuid) { return {ServiceIdKind::Aci, uuid}; }
  static ServiceId pni(const Uuid& uuid) { return {ServiceIdKind::Pni, uuid}; }

  auto operator<=>(const ServiceId&) const = default;
  bool operator==(const ServiceId&) const = default;
};

// The UUID text for an ACI, "PNI:" + the UUID text for a PNI.
std::string service_id_display(const ServiceId& id);

// 64 lower-case hex digits, first byte first.
std::string group_id_hex_display(const GroupId& id);

// The key of a conversation: a direct conversation with one person, or a group.
// Ordered Direct before Group, then by the service id or the group id bytes.
struct ConversationId {
  struct Direct {
    ServiceId peer;
    auto operator<=>(const Direct&) const = default;
    bool operator==(const Direct&) const = default;
  };
  struct Group {
    GroupId id{};
    auto operator<=>(const Group&) const = default;
    bool operator==(const Group&) const = default;
  };

  std::variant<Direct, Group> kind;

  static ConversationId direct(const ServiceId& peer) { return {Direct{peer}}; }
  static ConversationId group(const GroupId& id) { return {Group{id}}; }

  bool is_direct() const { return std::holds_alternative<Direct>(kind); }
  bool is_group() const { return std::holds_alternative<Group>(kind); }
  // The other person of a direct conversation, or null.
  const ServiceId* direct_peer() const;
  // The group id of a group conversation, or null.
  const GroupId* group_id() const;

  auto operator<=>(const ConversationId&) const = default;
  bool operator==(const ConversationId&) const = default;
};

// "direct:" + service id text, or "group:" + 64 hex digits.
std::string conversation_id_display(const ConversationId& id);
// The inverse of conversation_id_display; also accepts the other UUID forms and upper-case
// group hex digits. Nothing for any other text.
std::optional<ConversationId> conversation_id_parse(std::string_view text);

}  // namespace ovla::core
