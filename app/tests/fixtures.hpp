#pragma once
// Small builders for app-state tests.

#include <string>

#include "app/state/app_state.hpp"

namespace ovla::app::testing {

// An ACI whose UUID starts with the given bytes: person(0xab, 0x12) is "ab12…".
inline ServiceId person(std::uint8_t a, std::uint8_t b = 0) {
  core::Uuid u{};
  u[0] = a;
  u[1] = b;
  u[15] = 0x77;
  return ServiceId::aci(u);
}

inline GroupId group_id(std::uint8_t first) {
  GroupId g{};
  g[0] = first;
  return g;
}

inline ConversationId direct(const ServiceId& id) { return ConversationId::direct(id); }

inline ConversationRow row(const ConversationId& id, std::optional<std::uint64_t> last_activity = 1000) {
  ConversationRow r;
  r.id = id;
  r.last_activity = last_activity;
  return r;
}

inline RecipientRecord contact(std::optional<std::string> contact_name,
                               std::optional<std::string> profile_name = std::nullopt,
                               std::optional<std::string> phone = std::nullopt) {
  return {std::move(contact_name), std::move(profile_name), std::move(phone)};
}

}  // namespace ovla::app::testing
