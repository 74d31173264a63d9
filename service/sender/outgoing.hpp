#pragma once
// The body of a message send: one encrypted copy of the same Content per device of the
// recipient, written as the compact JSON document the service reads, and the text and binary
// forms of a service id that the send path, its body and the sync transcripts use.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "service/config/error.hpp"
#include "service/ids/ids.hpp"
#include "service/proto/websocket.pb.hpp"

namespace brenik {

// Envelope types of an encrypted copy.
inline constexpr std::uint32_t kEnvelopeDoubleRatchet = 1;
inline constexpr std::uint32_t kEnvelopePrekeyMessage = 3;
inline constexpr std::uint32_t kEnvelopeUnidentifiedSender = 6;

// One device's copy.
struct OutgoingPushMessage {
  std::uint32_t type = 0;
  std::uint8_t destination_device_id = 0;
  std::uint32_t destination_registration_id = 0;
  std::string content;  // Base64, standard alphabet with padding
  bool operator==(const OutgoingPushMessage&) const = default;
};

// The whole body of one send request.
struct OutgoingPushMessages {
  ServiceId destination;
  std::uint64_t timestamp = 0;
  std::vector<OutgoingPushMessage> messages;
  bool online = false;
};

// The JSON document alone: {"destination":…,"timestamp":…,"messages":[…],"online":…}.
std::string outgoing_push_messages_json(const OutgoingPushMessages& messages);

// Replaces the request's body by the JSON document and appends the header text
// "content-type:application/json" after the headers it already has.
std::expected<proto::WebSocketRequestMessage, ServiceError> outgoing_push_messages_serialize(
    proto::WebSocketRequestMessage request, const OutgoingPushMessages& messages);

}  // namespace brenik
