#include "service/sender/outgoing.hpp"

#include <fmt/format.h>

namespace brenik {

namespace {

// Characters that need no escape are copied in runs, not one by one: Base64 copies are all run.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0;  // where the run not yet copied begins
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
    }
  }
  out.append(text.substr(run));
  out += '"';
}

}  // namespace

std::string outgoing_push_messages_json(const OutgoingPushMessages& body) {
  // The fixed text of the document and of each copy's fields stays under these sizes.
  std::size_t size = 160;
  for (const auto& m : body.messages) size += 100 + m.content.size();
  std::string out;
  out.reserve(size);
  out += "{\"destination\":";
  append_json_string(out, body.destination.text());
  fmt::format_to(std::back_inserter(out), ",\"timestamp\":{},\"messages\":[", body.timestamp);
  bool first = true;
  for (const auto& m : body.messages) {
    if (!first) out += ',';
    first = false;
    fmt::format_to(std::back_inserter(out),
                   "{{\"type\":{},\"destinationDeviceId\":{},\"destinationRegistrationId\":{},\"content\":", m.type,
                   unsigned(m.destination_device_id), m.destination_registration_id);
    append_json_string(out, m.content);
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
  request.body = platform::proto::Bytes(json.begin(), json.end());
  request.headers.push_back("content-type:application/json");
  return request;
}

}  // namespace brenik
