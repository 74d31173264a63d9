#pragma once
// The typed body of a received or sent content: exactly one of the nine kinds a Content carries,
// and the conversion of a decoded Content into it.

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "platform/proto/decode_error.hpp"
#include "service/proto/content.pb.hpp"

namespace brenik::proto {

// Alternatives in the order of the kinds: NullMessage, DataMessage, SynchronizeMessage,
// CallMessage, ReceiptMessage, TypingMessage, DecryptionErrorMessage, StoryMessage, EditMessage.
using ContentPayload = std::variant<NullMessage, DataMessage, SyncMessage, CallMessage, ReceiptMessage, TypingMessage,
                                    DecryptionErrorMessage, StoryMessage, EditMessage>;

// Why a Content gives no payload. The two kinds are those the service client's error reports with
// the same texts: "Error decoding protobuf frame: " and the decode error, or "unsupported content".
struct PayloadError {
  enum class Kind { ProtobufDecodeError, UnsupportedContent };
  Kind kind;
  std::optional<platform::proto::DecodeError> decode_error;  // for ProtobufDecodeError

  std::string text() const;
};

// Moves the held member of `content` into its payload kind; a decryption-error member is decoded
// from its bytes as a top-level message. Fields 7 and 10 are not carried over.
std::expected<ContentPayload, PayloadError> content_payload_from(Content content);

// The kind's name around the message's rendering: NullMessage(NullMessage { padding: None }).
std::string debug(const ContentPayload& payload);
std::string debug_alternate(const ContentPayload& payload);
// The same compact rendering without what people wrote, for log lines.
std::string debug_log_safe(const ContentPayload& payload);

}  // namespace brenik::proto
