#pragma once
// One received DataMessage to at most one BackendEvent (a message, a reaction or a deletion), and
// the small rules the rest of the content conversion shares: reading an author from its text and
// byte forms, the group conversation of a group context, mentions from body ranges, and the
// attachment records of attachment pointers. Pure: nothing here performs input or output.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/backend_event.hpp"
#include "core/model/ids.hpp"
#include "core/model/mention_names.hpp"
#include "core/model/records.hpp"
#include "service/proto/data_message.pb.hpp"

namespace ovla::backend {

// Where a data message came from: its sender, the conversation it is filed under unless its group
// context says otherwise, and the status it gets (absent for an incoming message; Sent for a
// transcript of a message sent from another device of the account).
struct MessageOrigin {
  core::ServiceId sender;
  core::ConversationId conversation;
  std::optional<core::MessageStatus> status;
};

// The names the backend knows people by, for the mentions in a quote (core/model/mention_names.hpp).
using KnownNames = std::map<core::ServiceId, std::string>;
using core::MentionNames;

// Zero or one event: a Reaction, a RemoteDelete or a Message. `fallback_sent_at` is the send time
// of a message that carries no timestamp of its own. A message carries its own disappearing timer
// (when set and not 0); a timer update (the flag) is a notice of the new timer, never a text, and
// nothing in a group (whose timer is its group state's). A quote's mentions are written with `names`.
std::vector<core::BackendEvent> data_message_to_event(const brenik::proto::DataMessage& message,
                                                      const MessageOrigin& origin, std::uint64_t fallback_sent_at,
                                                      const MentionNames& names = {});

// The notice that `origin`'s sender set the conversation's timer to `seconds` (0: off) at `sent_at`.
core::MessageRecord timer_notice(const core::ConversationId& conversation, const MessageOrigin& origin,
                                 std::uint64_t sent_at, std::uint32_t seconds);

// Starts the disappearing timers of the account's own messages among `events`: at `started_at`, or
// without one (or with one the stores can't hold) at each message's sending.
void start_timers_at(std::vector<core::BackendEvent>& events, std::optional<std::uint64_t> started_at);

// The mentions of `body`, one per usable range, in range order: UTF-16 offsets become byte
// offsets; a range without a mentioned account, without start or length, or off a character
// boundary is skipped.
std::vector<core::MentionRecord> body_ranges_to_mentions(std::string_view body,
                                                         std::span<const brenik::proto::BodyRange> ranges);

// An author given twice: as text ("PNI:" and a UUID for a PNI, a bare UUID for an ACI) and as 16
// bytes (an ACI). The text is tried first; the bytes serve when it is absent or does not parse.
std::optional<core::ServiceId> author_id_rule(const std::optional<std::string>& text,
                                              const std::optional<std::vector<std::uint8_t>>& bytes);

// The group of a group context with a 32-byte master key; `fallback` for no context or a key of
// another length.
core::ConversationId group_conversation(const std::optional<brenik::proto::GroupContextV2>& context,
                                        const core::ConversationId& fallback);

// The group id derived from a group's master key (the id a group ConversationId carries).
core::GroupId group_id_from_master_key(const std::array<std::uint8_t, 32>& master_key);

// The attachment record of a received pointer, its handle made with attachment_id_from_pointer.
core::AttachmentRecord attachment_record(const brenik::proto::AttachmentPointer& pointer);

// The body shown for a sticker: a line feed, "[sticker] " and the emoji, trailing white space cut.
std::string sticker_body(const std::optional<std::string>& emoji);

}  // namespace ovla::backend
