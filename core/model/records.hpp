#pragma once
// The message, attachment, quote, mention, reaction, receipt, contact and group records that the
// backends, the history store and the app exchange. Plain owning values; no Asio here.
//
// Every time is an unsigned count of milliseconds since the Unix epoch.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/model/ids.hpp"

namespace ovla::core {

// Delivery progress of an outgoing message. A message without a status is incoming.
enum class MessageStatus : std::uint8_t { Sending = 0, Sent = 1, Delivered = 2, Read = 3, Failed = 4 };

// "sending", "sent", "delivered", "read", "failed".
std::string_view message_status_text(MessageStatus status);
// Exactly the five texts above, case-sensitive; nothing otherwise.
std::optional<MessageStatus> message_status_parse(std::string_view text);
// Whether the status says the message went out (sent, delivered or read): the timer of a message
// the account sends runs from then, not from its writing, so that it can't disappear (and its file
// with it) before it is sent.
inline bool status_went_out(MessageStatus status) {
  return status == MessageStatus::Sent || status == MessageStatus::Delivered || status == MessageStatus::Read;
}

// Where the account's own latest edit or deletion for everyone of one of its messages stands until
// the service has taken it: still going out (it is sent again until the service takes or refuses
// it), or stopped for good (the service refused it, or it failed for too long).
enum class ChangeSending : std::uint8_t { Sending = 0, Failed = 1 };

// "sending", "failed".
std::string_view change_sending_text(ChangeSending state);
// Exactly the two texts above; nothing otherwise.
std::optional<ChangeSending> change_sending_parse(std::string_view text);

// Where an attachment's content stands. Downloads in progress are not a stored state.
struct AttachmentStatus {
  struct Remote {
    bool operator==(const Remote&) const = default;
  };
  struct Downloaded {
    std::string path;  // the local file
    bool operator==(const Downloaded&) const = default;
  };
  struct Failed {
    bool operator==(const Failed&) const = default;
  };

  std::variant<Remote, Downloaded, Failed> kind;

  static AttachmentStatus remote() { return {Remote{}}; }
  static AttachmentStatus downloaded(std::string path) { return {Downloaded{std::move(path)}}; }
  static AttachmentStatus failed() { return {Failed{}}; }

  bool operator==(const AttachmentStatus&) const = default;
};

// "remote", "downloaded", "failed".
std::string_view attachment_status_text(const AttachmentStatus& status);

// Who produced a voice note's transcript.
enum class TranscriptSource : std::uint8_t { Local = 0, Remote = 1, Demo = 2 };

// "local", "remote", "demo".
std::string_view transcript_source_text(TranscriptSource source);
std::optional<TranscriptSource> transcript_source_parse(std::string_view text);

// One mention inside a message body; offsets are bytes into the UTF-8 body.
struct MentionRecord {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  ServiceId service_id;
  bool operator==(const MentionRecord&) const = default;
};

// One person's reaction to a message (at most one per sender).
struct ReactionRecord {
  std::string emoji;
  ServiceId sender;
  bool operator==(const ReactionRecord&) const = default;
};

// The message a reply quotes.
struct QuoteRecord {
  std::uint64_t sent_at = 0;
  ServiceId author;
  std::optional<std::string> preview;
  bool operator==(const QuoteRecord&) const = default;
};

// A backend's own opaque handle for fetching an attachment's content.
using AttachmentId = std::string;

// One attachment of a message, fields in their stored column order.
struct AttachmentRecord {
  AttachmentId backend_id;
  std::string content_type;
  std::optional<std::string> file_name;
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  AttachmentStatus status = AttachmentStatus::remote();
  bool voice_note = false;
  std::optional<std::uint32_t> duration_secs;
  std::optional<std::vector<std::uint8_t>> waveform;
  std::optional<std::string> transcript;
  std::optional<TranscriptSource> transcript_source;
  bool operator==(const AttachmentRecord&) const = default;
};

// One message. Identified everywhere by (sender, sent_at). Carries no receipts and no receive
// time: the history store keeps those itself.
struct MessageRecord {
  ConversationId conversation;
  ServiceId sender;
  std::uint64_t sent_at = 0;
  std::optional<std::string> body;
  std::optional<QuoteRecord> quote;
  std::optional<std::uint64_t> edited_at;
  bool deleted = false;
  std::optional<MessageStatus> status;  // absent: incoming
  std::vector<AttachmentRecord> attachments;
  std::vector<MentionRecord> mentions;
  std::vector<ReactionRecord> reactions;
  // Disappearing messages: the timer this message was sent with, in seconds (absent or 0: it stays).
  std::optional<std::uint32_t> expire_timer{};
  // When its time started, ms since the epoch: an outgoing message's sending, an incoming one's first reading.
  std::optional<std::uint64_t> expire_started_at{};
  // A notice, not a text: `sender` set the conversation's timer to this many seconds (0: turned it off). Such a
  // message has no body, attachments or timer of its own, never counts as unread and never disappears.
  std::optional<std::uint32_t> timer_change{};
  // The notice of a timer that the message (sender, sent_at) changed in passing (a plain message
  // carrying a newer timer), rather than that message itself: part of its key (MessageRef).
  bool in_passing = false;
  // The account's own edit or deletion of it that the service hasn't taken yet (absent: none, or
  // taken).
  std::optional<ChangeSending> change_sending{};

  bool is_outgoing() const { return status.has_value(); }
  bool operator==(const MessageRecord&) const = default;
};

// When the message disappears (ms since the epoch): its start plus its timer; none while either is missing/0.
std::optional<std::uint64_t> message_expires_at(const MessageRecord& message);

// What one recipient of an outgoing message has acknowledged.
struct ReceiptRecord {
  ServiceId recipient;
  MessageStatus status = MessageStatus::Delivered;  // Delivered or Read
  std::uint64_t updated_at = 0;
  bool operator==(const ReceiptRecord&) const = default;
};

// The identity of a message: its author's timestamp and the author. The notice of a timer that a
// message changed in passing has the message's time and author and is told apart by `in_passing`:
// no message of anyone's has its key, and it comes right after that message.
struct MessageRef {
  std::uint64_t sent_at = 0;
  ServiceId sender;
  bool in_passing = false;
  auto operator<=>(const MessageRef&) const = default;
  bool operator==(const MessageRef&) const = default;
};

inline MessageRef message_ref(const MessageRecord& m) { return MessageRef{m.sent_at, m.sender, m.in_passing}; }

// What a backend knows of a person.
struct ContactRecord {
  ServiceId service_id;
  std::optional<std::string> contact_name;
  std::optional<std::string> profile_name;
  std::optional<std::string> phone;
  // The disappearing-messages timer of the one-to-one conversation, in seconds (0: off); absent: unknown, keep
  // what's stored.
  std::optional<std::uint32_t> expire_timer{};
  bool operator==(const ContactRecord&) const = default;
};

// What a backend knows of a group.
struct GroupRecord {
  GroupId id{};
  std::string title;
  std::vector<ServiceId> members;
  // The group's disappearing-messages timer, in seconds (0: off); absent: unknown, keep what's stored.
  std::optional<std::uint32_t> expire_timer{};
  bool operator==(const GroupRecord&) const = default;
};

// A message that disappeared from the history store.
struct ExpiredMessage {
  ConversationId conversation;
  MessageRef message;
  std::vector<std::string> files;  // its downloaded attachments' local paths
  bool unread = false;             // it counted in its conversation's unread count, which it left
  bool operator==(const ExpiredMessage&) const = default;
};

}  // namespace ovla::core
