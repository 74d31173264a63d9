#pragma once
// The profile the service answers for an account, and the capabilities a device declares.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/json_reader.hpp"
#include "service/http/response.hpp"

namespace brenik {

struct DeviceCapabilities {
  bool storage = false;
  bool transfer = false;
  bool attachment_backfill = false;
  bool spqr = false;
  bool profiles_v2 = false;
  bool username_change_sync_message = false;
};

struct Badge {
  std::string id, category, name, description;
  std::vector<std::string> sprites6;
  std::optional<double> expiration;
  bool visible = false;
  std::int64_t duration = 0;
};

struct SignalServiceProfile {
  std::optional<std::vector<std::uint8_t>> identity_key;
  std::optional<std::vector<std::uint8_t>> name;   // sealed with the profile key
  std::optional<std::vector<std::uint8_t>> about;  // sealed with the profile key
  std::optional<std::vector<std::uint8_t>> about_emoji;
  std::optional<std::string> avatar;
  std::optional<std::string> unidentified_access;
  bool unrestricted_unidentified_access = false;
  DeviceCapabilities capabilities;
  std::vector<Badge> badges;
};

// The "capabilities" and "badges" members of a profile, read where the reader stands.
platform::base::json::Read<DeviceCapabilities> device_capabilities_decode(platform::base::json::Reader& reader);
platform::base::json::Read<std::vector<Badge>> signal_profile_badge_decode(platform::base::json::Reader& reader);
// A profile body; the error text ends with where reading stopped (" at line 1 column 12").
std::expected<SignalServiceProfile, std::string> signal_service_profile_decode_text(std::string_view text);
// The body of an accepted profile reply; JsonDecodeError on any failure.
std::expected<SignalServiceProfile, ServiceError> signal_service_profile_decode(WebSocketResponse reply);

// Appends the "capabilities" member to an object being written; `has_member` tells whether a
// member was written before (and is set).
void account_attributes_write_capabilities(std::string& out, bool& has_member,
                                           const std::optional<DeviceCapabilities>& caps);

}  // namespace brenik
