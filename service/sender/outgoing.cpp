/*
 * Writes the send body by appending to one string in a single pass, then places its bytes in a
 * request.
 */
#include "service/sender/outgoing.hpp"

#include <fmt/format.h>

#include "platform/base/json_string.hpp"

namespace brenik {

std::string outgoing_push_messages_json(const OutgoingPushMessages& body) {
  // The fixed text of the document and of each copy's fields stays under these sizes.
  std::size_t size = 160;
  // A copy needs at most 98 bytes beside its content: 71 of fixed field text, 23 digits (10 + 3 +
  // 10) and 4 for two quotes, the brace and the comma.
  for (const auto& m : body.messages) size += 100 + m.content.size();
  std::string out;
  out.reserve(size);
  out += "{\"destination\":";
  platform::base::json_string_append(out, body.destination.text());
  fmt::format_to(std::back_inserter(out), ",\"timestamp\":{},\"messages\":[", body.timestamp);
  bool first = true;
  for (const auto& m : body.messages) {
    // The comma goes before each copy but the first, so an empty list gives `[]`.
    if (!first) out += ',';
    first = false;
    fmt::format_to(std::back_inserter(out),
                   "{{\"type\":{},\"destinationDeviceId\":{},\"destinationRegistrationId\":{},\"content\":", m.type,
                   unsigned(m.destination_device_id), m.destination_registration_id);
    platform::base::json_string_append(out, m.content);
    out += '}';
  }
  out += "],\"online\":";
  out += body.online ? "true" : "false";
  out += '}';
  return out;
}

std::expected<proto::WebSocketRequestMessage, ServiceError> outgoing_push_messages_serialize(
    proto::WebSocketRequestMessage request, const OutgoingPushMessages& messages) {
  std::string json = outgoing_push_messages_json(messages);
  // The text is copied byte for byte, and no path here returns an error.
  request.body = platform::proto::Bytes(json.begin(), json.end());
  request.headers.push_back("content-type:application/json");
  return request;
}

}  // namespace brenik
