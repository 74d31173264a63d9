#pragma once
// Replies whose statuses mean more than the general table says: the message send (over the
// websocket) and the link request (over HTTP), with the JSON records of their error bodies and
// the body of a successful link.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "service/http/response.hpp"

namespace brenik {

using DeviceId = std::uint8_t;  // valid from 1 to 127

struct MismatchedDevices {
  std::vector<DeviceId> missing_devices;
  std::vector<DeviceId> extra_devices;
  std::string debug() const;
};
struct StaleDevices {
  std::vector<DeviceId> stale_devices;
  std::string debug() const;
};
struct ProofRequired {
  std::string token;
  std::vector<std::string> options;
  std::string debug() const;
};
struct LinkedDeviceNumberError {
  std::uint32_t current = 0;
  std::uint32_t max = 0;
};
struct LinkResponse {
  std::string aci;  // hyphenated UUID text
  std::string pni;
  DeviceId device_id = 0;
};

std::expected<std::vector<DeviceId>, std::string> device_id_list_decode(const json::Json& value);
std::expected<MismatchedDevices, std::string> mismatched_devices_decode(std::string_view text);
std::expected<StaleDevices, std::string> stale_devices_decode(std::string_view text);
std::expected<ProofRequired, std::string> proof_required_decode(std::string_view text);
std::expected<LinkedDeviceNumberError, std::string> linked_device_number_error_decode(std::string_view text);
std::expected<LinkResponse, std::string> link_response_decode(std::string_view text);

// The message-send handler: 404, 409, 410 and 428 get their own kinds; the rest (413 and 429, a
// throttled send, among it) is passed on.
std::expected<WebSocketResponse, ServiceError> service_status_to_error_sender(WebSocketResponse reply);
// The link handler: 403, 409 and 411 get their own kinds; the rest is passed on.
std::expected<HttpResponse, ServiceError> link_status_to_error(HttpResponse reply);

}  // namespace brenik
