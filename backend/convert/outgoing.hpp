#pragma once
// The contents the Signal backend sends for the app's requests: a message (with its uploaded
// attachment pointers, quote, mentions and group context), a reaction, a typing indicator, an
// edit, a deletion for everyone, read receipts and the read sync to the account's own devices.
// Building them is pure; sending them is the backend's send helper's work.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/backend_event.hpp"
#include "core/model/backend_failure.hpp"
#include "core/model/ids.hpp"
#include "core/model/outgoing.hpp"
#include "core/model/records.hpp"
#include "service/config/error.hpp"
#include "service/proto/attachment_pointer.pb.hpp"
#include "service/proto/data_message.pb.hpp"
#include "service/proto/small_messages.pb.hpp"
#include "service/proto/sync_message.pb.hpp"

namespace ovla::backend {

// What the backend knows of a group it can send to.
struct GroupKeys {
  std::array<std::uint8_t, 32> master_key{};
  std::uint32_t revision = 0;
  bool operator==(const GroupKeys&) const = default;
};

// The groups the backend knows, by group id.
using GroupMap = std::map<core::GroupId, GroupKeys>;

// Milliseconds since the Unix epoch of a wall-clock reading; 0 before the epoch.
std::uint64_t wall_clock_millis(std::chrono::system_clock::time_point now);

// Nothing for a direct conversation; the group's context (master key, revision, no group change)
// for a known group; NotFound for a group the map does not hold.
std::expected<std::optional<brenik::proto::GroupContextV2>, core::BackendFailure> backend_group_context(
    const GroupMap& groups, const core::ConversationId& conversation);

// The wire form of the app's mentions: UTF-16 offsets and the mentioned ACI as text. A mention of
// a PNI, of length 0, or off the body's character boundaries is left out.
std::vector<brenik::proto::BodyRange> mentions_to_body_ranges(std::string_view body,
                                                              std::span<const core::MentionRecord> mentions);

// The pointers of a message's uploads, in the message's order; at the first failed upload, one
// WARN "attachment upload rejected" and Network with the upload error's text (nothing is sent
// then, and the pointers already obtained are dropped).
std::expected<std::vector<brenik::proto::AttachmentPointer>, core::BackendFailure> uploaded_pointers(
    std::vector<std::expected<brenik::proto::AttachmentPointer, brenik::AttachmentUploadError>> results);

// The data message of an outgoing message. `pointers` are the uploaded attachments in the order
// of the message's attachments; the body is left out when there are pointers and no text.
brenik::proto::DataMessage outgoing_data_message(const core::OutgoingMessage& message,
                                                 std::vector<brenik::proto::AttachmentPointer> pointers,
                                                 std::optional<brenik::proto::GroupContextV2> group);

// A reaction set (remove false) or taken back (remove true) on `target`, sent at `now`.
brenik::proto::DataMessage reaction_data_message(std::string emoji, bool remove, const core::MessageRef& target,
                                                 std::uint64_t now, std::optional<brenik::proto::GroupContextV2> group);

// A typing indicator; a group conversation carries its 32-byte group id.
brenik::proto::TypingMessage typing_message(core::TypingAction action, std::uint64_t now,
                                            const core::ConversationId& conversation);

// An edit of the account's message sent at `target_sent_at`, with the new text (always present,
// empty included) and its mentions; the group context goes on the inner data message.
brenik::proto::EditMessage edit_message(std::uint64_t target_sent_at, std::uint64_t edited_at, std::string body,
                                        std::span<const core::MentionRecord> mentions,
                                        std::optional<brenik::proto::GroupContextV2> group);

// A deletion for everyone of the account's message sent at `target_sent_at`.
brenik::proto::DataMessage delete_data_message(std::uint64_t target_sent_at, std::uint64_t now,
                                               std::optional<brenik::proto::GroupContextV2> group);

// The read messages grouped by sender (kind and UUID), senders in order of first appearance and
// each sender's times in input order, duplicates kept. The account itself gets no receipt.
std::vector<std::pair<core::ServiceId, std::vector<std::uint64_t>>> read_receipts_by_sender(
    std::span<const core::MessageRef> messages, const core::ServiceId& own);

// A read receipt for the given send times.
brenik::proto::ReceiptMessage read_receipt_message(std::vector<std::uint64_t> sent_at);

// The read sync for the account's other devices: one entry per message of an ACI other than the
// account, in input order; nothing when no entry remains. `padding` is random bytes.
std::optional<brenik::proto::SyncMessage> read_sync_message(std::span<const core::MessageRef> messages,
                                                            const core::ServiceId& own,
                                                            std::vector<std::uint8_t> padding);

// Random padding for a read sync: 1 to 512 random bytes, the length uniform.
std::vector<std::uint8_t> read_sync_padding();

}  // namespace ovla::backend
