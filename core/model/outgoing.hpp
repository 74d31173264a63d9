#pragma once
// What the app asks a backend to send, and who the backend acts for. No Asio here.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/ids.hpp"
#include "core/model/records.hpp"

namespace ovla::core {

// A local file to send; it is read when the message is sent.
struct OutgoingAttachment {
  std::string path;
  std::string content_type;
  std::optional<std::string> file_name;
  // The picture's size in pixels, when the file is an image whose header was read on staging.
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  bool operator==(const OutgoingAttachment&) const = default;
};

// What send_message sends. With the account's own service id, sent_at is the message's identity.
struct OutgoingMessage {
  std::uint64_t sent_at = 0;
  std::optional<std::string> body;
  std::optional<QuoteRecord> quote;
  std::vector<MentionRecord> mentions;
  std::vector<OutgoingAttachment> attachments;
  bool operator==(const OutgoingMessage&) const = default;
};

// The account a backend acts for; its service id is the sender of every outgoing message.
struct AccountIdentity {
  ServiceId service_id;
  bool operator==(const AccountIdentity&) const = default;
};

}  // namespace ovla::core
