/*
 * Turns a decoded Content into a payload and renders payloads as text. The conversion moves the
 * held message out as it is, except for a decryption error, whose bytes need a second decode that
 * can fail. The debug functions share one renderer and differ only in the flags they pass.
 */
#include "service/proto/content_payload.hpp"

#include <array>
#include <string_view>

namespace brenik::proto {
namespace {

// Indexed by payload.index(), so the order must follow the alternatives of ContentPayload. The
// third name is not that of its type, SyncMessage.
constexpr std::array<std::string_view, 9> kKindNames = {
    "NullMessage",    "DataMessage",   "SynchronizeMessage",     "CallMessage",
    "ReceiptMessage", "TypingMessage", "DecryptionErrorMessage", "StoryMessage",
    "EditMessage"};

std::string render(const ContentPayload& payload, bool alternate, bool log_safe = false) {
  platform::proto::Debug d(alternate, log_safe);
  d.open_tuple(kKindNames[payload.index()]);
  std::visit([&](const auto& message) { platform::proto::render(d, message); }, payload);
  d.close_tuple();
  return d.take();
}

}  // namespace

std::string PayloadError::text() const {
  if (kind == Kind::UnsupportedContent) return "unsupported content";
  // Without a decode error the text ends after the prefix.
  return "Error decoding protobuf frame: " + (decode_error ? decode_error->text() : std::string());
}

std::expected<ContentPayload, PayloadError> content_payload_from(Content content) {
  if (!content.content) return std::unexpected(PayloadError{PayloadError::Kind::UnsupportedContent, std::nullopt});
  return std::visit(
      [](auto&& member) -> std::expected<ContentPayload, PayloadError> {
        using Member = std::decay_t<decltype(member)>;
        // Chosen at compile time, since this member's value is undecoded bytes while the others
        // already hold their message.
        if constexpr (std::is_same_v<Member, Content::DecryptionErrorMessage>) {
          auto decoded = platform::proto::decode<DecryptionErrorMessage>(member.value);
          if (!decoded) {
            return std::unexpected(PayloadError{PayloadError::Kind::ProtobufDecodeError, std::move(decoded.error())});
          }
          return ContentPayload(std::move(*decoded));
        } else {
          return ContentPayload(std::move(member.value));
        }
      },
      std::move(*content.content));
}

std::string debug(const ContentPayload& payload) { return render(payload, false); }
std::string debug_alternate(const ContentPayload& payload) { return render(payload, true); }
std::string debug_log_safe(const ContentPayload& payload) { return render(payload, false, true); }

}  // namespace brenik::proto
