/*
 * Builds the protobuf messages the account sends: texts, edits, reactions, deletions, typing
 * notices, read receipts and read syncs. For a group, backend_group_context supplies the context
 * that the data message builders move into place; for attachments, uploaded_pointers supplies the
 * pointers. New messages and edits share one conversion of mentions. No state is kept between
 * calls, and the builders take their times as arguments instead of reading a clock.
 */
#include "backend/convert/outgoing.hpp"

#include <limits>

#include "platform/log/log.hpp"
#include "platform/signal/random.hpp"
#include "service/proto/body_range_offsets.hpp"

namespace ovla::backend {
namespace {

namespace pb = brenik::proto;

// Has to divide 65536, or the remainder in read_sync_padding would favour the shorter lengths.
constexpr std::size_t kMaxReadSyncPadding = 512;
constexpr std::string_view kTarget = "ovla_quarnet::backend";

}  // namespace

// A clock set before 1970 gives 0; cast to unsigned, its negative count would become a time far in
// the future.
std::uint64_t wall_clock_millis(std::chrono::system_clock::time_point now) {
  auto since = now.time_since_epoch();
  if (since.count() < 0) return 0;
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return static_cast<std::uint64_t>(millis);
}

// Success with an empty optional means a direct conversation, which needs no context; a group
// absent from `groups` is NotFound, so a group message can't go out looking like a direct one.
std::expected<std::optional<pb::GroupContextV2>, core::BackendFailure> backend_group_context(
    const GroupMap& groups, const core::ConversationId& conversation) {
  const core::GroupId* id = conversation.group_id();
  if (!id) return std::optional<pb::GroupContextV2>{};
  auto found = groups.find(*id);
  if (found == groups.end()) return std::unexpected(core::BackendFailure{core::BackendFailure::NotFound{}});
  pb::GroupContextV2 context;
  context.master_key = std::vector<std::uint8_t>(found->second.master_key.begin(), found->second.master_key.end());
  context.revision = found->second.revision;
  return std::optional<pb::GroupContextV2>{std::move(context)};
}

// Turns byte offsets into the UTF-16 offsets of the wire: in "é @Bo" the mention at byte 3, length
// 3, becomes start 2, length 3, as "é" is two bytes but one unit. A mention that can't be
// converted is dropped and the rest are kept, so the result may be shorter than the input.
std::vector<pb::BodyRange> mentions_to_body_ranges(std::string_view body,
                                                   std::span<const core::MentionRecord> mentions) {
  std::vector<pb::BodyRange> ranges;
  for (const core::MentionRecord& mention : mentions) {
    if (mention.service_id.kind != core::ServiceIdKind::Aci) continue;
    // Keeps the sum on the next line from wrapping: start 5 with length 2^64 - 3 would add up to 2
    // and pass as inside the body.
    if (mention.start > std::numeric_limits<std::uint64_t>::max() - mention.length) continue;
    if (mention.start > body.size() || mention.start + mention.length > body.size()) continue;
    auto units = pb::byte_range_to_utf16(body, static_cast<std::size_t>(mention.start),
                                         static_cast<std::size_t>(mention.length));
    if (!units || units->length == 0) continue;
    if (ranges.empty()) ranges.reserve(4);
    pb::BodyRange range;
    range.start = units->start;
    range.length = units->length;
    range.associated_value = pb::BodyRange::MentionAci{core::uuid_display(mention.service_id.uuid)};
    ranges.push_back(std::move(range));
  }
  return ranges;
}

// All or nothing: the first failed upload in order discards the pointers already gathered and is
// reported as Network, whatever its cause. On success the pointers keep the order of `results`.
std::expected<std::vector<pb::AttachmentPointer>, core::BackendFailure> uploaded_pointers(
    std::vector<std::expected<pb::AttachmentPointer, brenik::AttachmentUploadError>> results) {
  std::vector<pb::AttachmentPointer> pointers;
  pointers.reserve(results.size());
  for (auto& result : results) {
    if (!result) {
      const std::string text = result.error().text();
      OVLA_WARN(kTarget, "attachment upload rejected", {"error", text});
      return std::unexpected(core::BackendFailure{core::BackendFailure::Network{text}});
    }
    pointers.push_back(std::move(*result));
  }
  return pointers;
}

pb::DataMessage outgoing_data_message(const core::OutgoingMessage& message, std::vector<pb::AttachmentPointer> pointers,
                                      std::optional<pb::GroupContextV2> group) {
  const std::string text = message.body.value_or("");
  pb::DataMessage data;
  data.timestamp = message.sent_at;
  // An empty text is left out only when attachments go with it; without them the body is set even
  // if empty. Has to run before `pointers` is moved from on the next line.
  if (!(text.empty() && !pointers.empty())) data.body = text;
  data.attachments = std::move(pointers);
  data.body_ranges = mentions_to_body_ranges(text, message.mentions);
  if (message.quote) {
    pb::DataMessage::Quote quote;
    quote.id = message.quote->sent_at;
    quote.author_aci = core::service_id_display(message.quote->author);
    quote.text = message.quote->preview;
    quote.type = pb::DataMessage_Quote_Type::Normal;
    data.quote = std::move(quote);
  }
  data.group_v2 = std::move(group);
  return data;
}

// The target is named by its author and send time together, while `now` is the reaction's own
// time. A removal carries the emoji too.
pb::DataMessage reaction_data_message(std::string emoji, bool remove, const core::MessageRef& target, std::uint64_t now,
                                      std::optional<pb::GroupContextV2> group) {
  pb::DataMessage data;
  data.timestamp = now;
  pb::DataMessage::Reaction reaction;
  reaction.emoji = std::move(emoji);
  reaction.remove = remove;
  reaction.target_author_aci = core::service_id_display(target.sender);
  reaction.target_sent_timestamp = target.sent_at;
  data.reaction = std::move(reaction);
  data.group_v2 = std::move(group);
  return data;
}

// A group is named by its bare id here, not by a master key context, so no group lookup is needed.
// An action other than Stopped goes out as Started.
pb::TypingMessage typing_message(core::TypingAction action, std::uint64_t now,
                                 const core::ConversationId& conversation) {
  pb::TypingMessage typing;
  typing.timestamp = now;
  typing.action =
      action == core::TypingAction::Stopped ? pb::TypingMessage_Action::Stopped : pb::TypingMessage_Action::Started;
  if (const core::GroupId* id = conversation.group_id())
    typing.group_id = std::vector<std::uint8_t>(id->begin(), id->end());
  return typing;
}

pb::EditMessage edit_message(std::uint64_t target_sent_at, std::uint64_t edited_at, std::string body,
                             std::span<const core::MentionRecord> mentions, std::optional<pb::GroupContextV2> group) {
  pb::DataMessage data;
  data.timestamp = edited_at;
  // The ranges are computed from `body`, so this has to come before the move below empties it.
  data.body_ranges = mentions_to_body_ranges(body, mentions);
  data.body = std::move(body);
  data.group_v2 = std::move(group);
  pb::EditMessage edit;
  edit.target_sent_timestamp = target_sent_at;
  edit.data_message = std::move(data);
  return edit;
}

// The target is given by its send time alone; `now` is the time of the deletion message itself.
pb::DataMessage delete_data_message(std::uint64_t target_sent_at, std::uint64_t now,
                                    std::optional<pb::GroupContextV2> group) {
  pb::DataMessage data;
  data.timestamp = now;
  data.delete_ = pb::DataMessage::Delete{.target_sent_timestamp = target_sent_at};
  data.group_v2 = std::move(group);
  return data;
}

// Senders come in the order they first appear, each with its times in input order, repeats
// included: A at 1, B at 2, A at 3 gives A {1, 3}, then B {2}. The account's own messages are
// skipped.
std::vector<std::pair<core::ServiceId, std::vector<std::uint64_t>>> read_receipts_by_sender(
    std::span<const core::MessageRef> messages, const core::ServiceId& own) {
  std::vector<std::pair<core::ServiceId, std::vector<std::uint64_t>>> grouped;
  std::map<core::ServiceId, std::size_t> index;
  for (const core::MessageRef& message : messages) {
    if (message.sender == own) continue;
    // `grouped.size()` is the position the next line fills for a new sender. The map holds
    // positions because growing the vector would invalidate pointers into it.
    auto [at, inserted] = index.try_emplace(message.sender, grouped.size());
    if (inserted) grouped.emplace_back(message.sender, std::vector<std::uint64_t>{});
    grouped[at->second].second.push_back(message.sent_at);
  }
  return grouped;
}

pb::ReceiptMessage read_receipt_message(std::vector<std::uint64_t> sent_at) {
  pb::ReceiptMessage receipt;
  receipt.type = pb::ReceiptMessage_Type::Read;
  receipt.timestamp = std::move(sent_at);
  return receipt;
}

// Only ACI senders are listed, since the entry holds a bare UUID in an ACI field. Returns nothing
// when no message is left, so callers have no empty sync to send.
std::optional<pb::SyncMessage> read_sync_message(std::span<const core::MessageRef> messages, const core::ServiceId& own,
                                                 std::vector<std::uint8_t> padding) {
  pb::SyncMessage sync;
  for (const core::MessageRef& message : messages) {
    if (message.sender.kind != core::ServiceIdKind::Aci || message.sender == own) continue;
    pb::SyncMessage::Read entry;
    entry.sender_aci = core::uuid_display(message.sender.uuid);
    entry.timestamp = message.sent_at;
    sync.read.push_back(std::move(entry));
  }
  if (sync.read.empty()) return std::nullopt;
  sync.padding = std::move(padding);
  return sync;
}

// One to 512 random bytes: a draw of 512 leaves remainder 0 and gives length 1, a draw of 511
// gives 512. The added 1 keeps the padding from being empty.
std::vector<std::uint8_t> read_sync_padding() {
  std::uint8_t draw[2];
  platform::signal::random_fill(draw);
  // 65536 is a multiple of 512, so the remainder is uniform.
  const std::size_t length = (std::size_t{draw[0]} << 8 | draw[1]) % kMaxReadSyncPadding + 1;
  std::vector<std::uint8_t> padding(length);
  platform::signal::random_fill(padding);
  return padding;
}

}  // namespace ovla::backend
