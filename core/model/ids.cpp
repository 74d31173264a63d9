/*
 * Converts identifiers to text and back. A conversation's text is a prefix followed by the text of
 * its person or group, so the conversation functions build on the UUID and hex ones, and parsing
 * must undo exactly what display writes. Text that fits no accepted form comes back as nothing.
 */
#include "core/model/ids.hpp"

#include "platform/base/hex.hpp"
#include "platform/base/uuid.hpp"

namespace ovla::core {

using platform::base::hex_decode_array;
using platform::base::uuid_parse_hyphenated;

std::string uuid_display(const Uuid& uuid) { return platform::base::uuid_text(uuid); }

std::optional<Uuid> uuid_parse(std::string_view text) {
  // The length picks the form, so at most one branch applies: 32, 36, 38, or 45 characters for the
  // URN (9 of prefix and 36 of UUID). The prefix must be in lower case.
  constexpr std::string_view urn = "urn:uuid:";
  if (text.size() == 32) return hex_decode_array<16>(text);
  if (text.size() == 36) return uuid_parse_hyphenated(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return uuid_parse_hyphenated(text.substr(1, 36));
  }
  if (text.size() == urn.size() + 36 && text.starts_with(urn)) {
    return uuid_parse_hyphenated(text.substr(urn.size()));
  }
  return std::nullopt;
}

std::string service_id_display(const ServiceId& id) {
  if (id.kind == ServiceIdKind::Pni) return "PNI:" + uuid_display(id.uuid);
  return uuid_display(id.uuid);
}

std::string group_id_hex_display(const GroupId& id) { return platform::base::hex_encode(id); }

const ServiceId* ConversationId::direct_peer() const {
  const auto* direct = std::get_if<Direct>(&kind);
  return direct ? &direct->peer : nullptr;
}

const GroupId* ConversationId::group_id() const {
  const auto* group = std::get_if<Group>(&kind);
  return group ? &group->id : nullptr;
}

std::string conversation_id_display(const ConversationId& id) {
  if (const auto* peer = id.direct_peer()) return "direct:" + service_id_display(*peer);
  // The kind is either Direct or Group, so without a peer the group id can't be null. A third kind
  // would need its own branch before this dereference.
  return "group:" + group_id_hex_display(*id.group_id());
}

std::optional<ConversationId> conversation_id_parse(std::string_view text) {
  constexpr std::string_view direct = "direct:";
  constexpr std::string_view group = "group:";
  constexpr std::string_view pni = "PNI:";
  if (text.starts_with(direct)) {
    std::string_view rest = text.substr(direct.size());
    // The marker has to come off before uuid_parse, which takes none: "PNI:" with a hyphenated
    // UUID is 40 characters, a length it refuses. Without the marker the id is read as an ACI.
    bool is_pni = rest.starts_with(pni);
    auto uuid = uuid_parse(is_pni ? rest.substr(pni.size()) : rest);
    if (!uuid) return std::nullopt;
    return ConversationId::direct(is_pni ? ServiceId::pni(*uuid) : ServiceId::aci(*uuid));
  }
  if (text.starts_with(group)) {
    auto bytes = hex_decode_array<32>(text.substr(group.size()));
    if (!bytes) return std::nullopt;
    return ConversationId::group(*bytes);
  }
  return std::nullopt;
}

}  // namespace ovla::core
