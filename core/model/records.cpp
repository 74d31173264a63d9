/*
 * Maps the records' states to their short texts and back, and works out when a disappearing
 * message is due to go.
 */
#include "core/model/records.hpp"

#include <array>

namespace ovla::core {
namespace {

// Both tables serve writing and parsing, and a text's position is its enumerator's value: "read"
// is at 3, as MessageStatus::Read. Reordering one without its enum would change what texts mean in
// both directions.
constexpr std::array<std::string_view, 5> status_texts = {"sending", "sent", "delivered", "read", "failed"};
constexpr std::array<std::string_view, 3> transcript_texts = {"local", "remote", "demo"};

}  // namespace

std::string_view message_status_text(MessageStatus status) { return status_texts[static_cast<std::size_t>(status)]; }

std::optional<MessageStatus> message_status_parse(std::string_view text) {
  for (std::size_t i = 0; i < status_texts.size(); ++i) {
    if (status_texts[i] == text) return static_cast<MessageStatus>(i);
  }
  return std::nullopt;
}

std::string_view change_sending_text(ChangeSending state) {
  return state == ChangeSending::Sending ? "sending" : "failed";
}

std::optional<ChangeSending> change_sending_parse(std::string_view text) {
  if (text == "sending") return ChangeSending::Sending;
  if (text == "failed") return ChangeSending::Failed;
  return std::nullopt;
}

std::string_view attachment_status_text(const AttachmentStatus& status) {
  constexpr std::array<std::string_view, 3> texts = {"remote", "downloaded", "failed"};
  // The variant's index selects the text, so the alternatives of AttachmentStatus and these texts
  // must keep the same order. A downloaded file's path isn't part of it.
  return texts[status.kind.index()];
}

std::string_view transcript_source_text(TranscriptSource source) {
  return transcript_texts[static_cast<std::size_t>(source)];
}

std::optional<TranscriptSource> transcript_source_parse(std::string_view text) {
  for (std::size_t i = 0; i < transcript_texts.size(); ++i) {
    if (transcript_texts[i] == text) return static_cast<TranscriptSource>(i);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> message_expires_at(const MessageRecord& message) {
  if (!message.expire_timer || *message.expire_timer == 0 || !message.expire_started_at) return std::nullopt;
  // The timer is widened to 64 bits before it becomes milliseconds, as 32 bits would overflow from
  // 4,294,968 seconds on. A start of 1,000,000 with a timer of 60 gives 1,060,000.
  return *message.expire_started_at + std::uint64_t{*message.expire_timer} * 1000;
}

}  // namespace ovla::core
