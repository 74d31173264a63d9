#include "service/sender/outgoing.hpp"

#include <fmt/format.h>

namespace brenik {

namespace {

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) out += fmt::format("\\u{:04x}", c);
            else out += char(c);
        }
    }
    out += '"';
}

}  // namespace

std::string outgoing_push_messages_json(const OutgoingPushMessages& body) {
    std::string out;
    out.reserve(128);
    out += "{\"destination\":";
    append_json_string(out, service_id_text(body.destination));
    fmt::format_to(std::back_inserter(out), ",\"timestamp\":{},\"messages\":[", body.timestamp);
    bool first = true;
    for (const auto& m : body.messages) {
        if (!first) out += ',';
        first = false;
        fmt::format_to(std::back_inserter(out), "{{\"type\":{},\"destinationDeviceId\":{},\"destinationRegistrationId\":{},\"content\":",
                       m.type, unsigned(m.destination_device_id), m.destination_registration_id);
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
