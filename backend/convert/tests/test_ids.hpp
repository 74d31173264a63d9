/*
 * Gives the tests fixed identities and key bytes to compare against. The ACI and PNI of one person
 * share a UUID, so a test can show that the kind of id matters.
 */
#pragma once
// Service ids and conversations shared by the conversion tests.

#include <string>

#include "core/model/ids.hpp"

namespace ovla::backend::testing {

// Dereferences the parse unchecked, so the text has to be a valid UUID.
inline core::Uuid uuid_of(const char* text) { return *core::uuid_parse(text); }

inline const std::string kAliceText = "11111111-2222-4333-8444-555555555555";
inline const std::string kBobText = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
inline const std::string kOwnText = "01234567-89ab-4cde-8f01-23456789abcd";

inline const core::ServiceId kAlice = core::ServiceId::aci(uuid_of(kAliceText.c_str()));
inline const core::ServiceId kAlicePni = core::ServiceId::pni(uuid_of(kAliceText.c_str()));
inline const core::ServiceId kBob = core::ServiceId::aci(uuid_of(kBobText.c_str()));
inline const core::ServiceId kOwn = core::ServiceId::aci(uuid_of(kOwnText.c_str()));
inline const core::ServiceId kOwnPni = core::ServiceId::pni(uuid_of(kOwnText.c_str()));

inline std::vector<std::uint8_t> bytes_of(const core::Uuid& uuid) { return {uuid.begin(), uuid.end()}; }

// Bytes count up from fill, modulo 256: 9 gives 9 to 40.
inline std::array<std::uint8_t, 32> master_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(fill + i);
  return key;
}

}  // namespace ovla::backend::testing
