#pragma once
// The requests the command runner carries out against the Backend (and the transcriber). Each
// names one operation; the variant index is the kind, in declaration order.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/settings/settings.hpp"
#include "app/state/types.hpp"
#include "core/model/records.hpp"

namespace ovla::app {

namespace request {

// Backend::send_message; answered by SendResult.
struct SendMessage {
  ConversationId conversation;
  std::uint64_t sent_at = 0;
  std::string body;  // empty when there is none
  std::vector<core::MentionRecord> mentions;
  std::vector<StagedAttachment> attachments;  // files to upload
  struct Quote {
    std::string preview;
    MessageKey message;
    bool operator==(const Quote&) const = default;
  };
  std::optional<Quote> quote;
  // Made again by Retry after a failed send, which may have reached some recipients.
  bool again = false;
  bool operator==(const SendMessage&) const = default;
};

// Backend::send_reaction; answered by ReactionResult.
struct SendReaction {
  ConversationId conversation;
  MessageKey target;
  bool remove = false;
  std::string emoji;                    // for a removal, the emoji being removed
  std::optional<std::string> previous;  // the user's reaction in place before
  bool operator==(const SendReaction&) const = default;
};

// Backend::edit_message; answered by EditResult.
struct EditMessage {
  ConversationId conversation;
  std::uint64_t sent_at = 0;  // of the edited message
  ServiceId own_id;
  std::string body;
  std::vector<core::MentionRecord> mentions;
  std::uint64_t edited_at = 0;
  bool operator==(const EditMessage&) const = default;
};

// Backend::delete_message; answered by DeleteResult.
struct DeleteMessage {
  ConversationId conversation;
  MessageKey target;
  bool operator==(const DeleteMessage&) const = default;
};

// Backend::fetch_attachment, written to `path` (in the attachments folder); answered by
// DownloadResult.
struct FetchAttachment {
  AttachmentKey key;
  ConversationId conversation;
  core::AttachmentRecord attachment;
  std::string path;
  bool operator==(const FetchAttachment&) const = default;
};

// The transcription task; answered by TranscriptionResult.
struct Transcribe {
  std::string path;
  VoiceSettings settings;
  std::optional<std::uint32_t> duration_secs;
  AttachmentKey key;
  ConversationId conversation;
  bool operator==(const Transcribe&) const = default;
};

// Stops the transcription running for the attachment (its message left): its program is ended,
// and it answers nothing.
struct StopTranscription {
  AttachmentKey key;
  bool operator==(const StopTranscription&) const = default;
};

// Backend::send_read_receipts; failures are only logged.
struct SendReadReceipts {
  std::vector<MessageKey> messages;
  bool operator==(const SendReadReceipts&) const = default;
};

// Backend::send_typing; failures are only logged.
struct SendTyping {
  ConversationId conversation;
  bool stopped = false;
  bool operator==(const SendTyping&) const = default;
};

// Backend::set_expire_timer; answered by ExpireTimerSet.
struct SetExpireTimer {
  ConversationId conversation;
  std::uint32_t seconds = 0;  // 0: off
  bool operator==(const SetExpireTimer&) const = default;
};

// Backend::forget_messages, for messages that disappeared; answered by MessagesForgotten.
struct ForgetMessages {
  std::vector<MessageKey> messages;
  bool operator==(const ForgetMessages&) const = default;
};

// Backend::forget_read_syncs, for read syncs the history took; answered by nothing (a failure leaves
// them kept, and the next start applies and asks again).
struct ForgetReadSyncs {
  std::vector<std::uint64_t> sent_at;
  bool operator==(const ForgetReadSyncs&) const = default;
};

}  // namespace request

using BackendRequest = std::variant<request::SendMessage, request::SendReaction, request::EditMessage,
                                    request::DeleteMessage, request::FetchAttachment, request::Transcribe,
                                    request::SendReadReceipts, request::SendTyping, request::SetExpireTimer,
                                    request::ForgetMessages, request::ForgetReadSyncs, request::StopTranscription>;

}  // namespace ovla::app
