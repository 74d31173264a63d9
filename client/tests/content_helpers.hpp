#pragma once
// What the client layer's tests build contents from: ids by a fill byte, the account and two
// people, and their contents to the account.

#include <cstdint>
#include <string>

#include "client-store/contents.hpp"

namespace quarnet::content_testing {

namespace proto = brenik::proto;

inline Uuid uuid(std::uint8_t fill) {
  Uuid u{};
  u.fill(fill);
  return u;
}

inline const ServiceId me = ServiceId::aci(uuid(0xee));
inline const ServiceId alice = ServiceId::aci(uuid(0xa1));
inline const ServiceId bob = ServiceId::aci(uuid(0xb0));

inline ReceivedContent content_of(const ServiceId& sender, std::int64_t millis, proto::ContentPayload body) {
  ReceivedContent content;
  content.metadata.sender = sender;
  content.metadata.destination = me;
  content.metadata.timestamp = timestamp_from_millis(millis);
  content.metadata.server_timestamp = content.metadata.timestamp;
  content.body = std::move(body);
  return content;
}

inline proto::DataMessage text(std::string body) {
  proto::DataMessage message;
  message.body = std::move(body);
  return message;
}

}  // namespace quarnet::content_testing
