/*
 * Turns one data message into at most one event: a reaction, a deletion, a timer notice or a
 * message. data_message_to_event tries them in that order and stops at the first that applies,
 * building a message record from the helpers for attachments, stickers, quotes and mentions only
 * when none of the others did. The group context, when usable, decides the conversation for every
 * kind. Malformed optional parts, such as a mention or a quote without an author, are dropped
 * while the message around them is kept. start_timers_at is a separate pass that callers run over
 * finished events.
 */
#include "backend/convert/data_message.hpp"

#include <algorithm>
#include <cstring>

#include "core/store/text_forms.hpp"
#include "platform/signal/zkgroup/group_params.hpp"
#include "platform/text/properties.hpp"
#include "platform/text/utf8.hpp"
#include "service/proto/attachment_id.hpp"
#include "service/proto/body_range_offsets.hpp"
#include "service/proto/data_message_flags.hpp"

namespace ovla::backend {
namespace {

namespace pb = brenik::proto;
using core::BackendEvent;

constexpr std::string_view kPniPrefix = "PNI:";
constexpr std::uint32_t kVoiceNoteFlag = 1;
// Stands in for a sticker's width or height when the sender gave none.
constexpr std::uint32_t kStickerSide = 512;

// A mentioned account from a range's value: text ("PNI:" + UUID or a bare UUID) or 16 bytes.
std::optional<core::ServiceId> mentioned_id(const pb::BodyRange& range) {
  if (!range.associated_value) return std::nullopt;
  if (const auto* text = std::get_if<pb::BodyRange::MentionAci>(&*range.associated_value)) {
    std::string_view value = text->value;
    // The prefix settles the kind of id: a broken UUID after "PNI:" is not tried again as an ACI.
    if (value.starts_with(kPniPrefix)) {
      if (auto uuid = core::uuid_parse(value.substr(kPniPrefix.size()))) return core::ServiceId::pni(*uuid);
      return std::nullopt;
    }
    if (auto uuid = core::uuid_parse(value)) return core::ServiceId::aci(*uuid);
    return std::nullopt;
  }
  if (const auto* bytes = std::get_if<pb::BodyRange::MentionAciBinary>(&*range.associated_value)) {
    // The binary form has no prefix, so its 16 bytes are read as an ACI.
    if (bytes->value.size() != 16) return std::nullopt;
    core::Uuid uuid{};
    std::copy(bytes->value.begin(), bytes->value.end(), uuid.begin());
    return core::ServiceId::aci(uuid);
  }
  return std::nullopt;  // a style
}

// Treats an explicit 0 like an absent field, so callers test one condition for "not given".
std::optional<std::uint32_t> nonzero(const std::optional<std::uint32_t>& value) {
  if (value && *value != 0) return value;
  return std::nullopt;
}

// Starts from the ordinary record and overrides what differs for a sticker. The sides are filled
// in separately: width 0 and height 300 give 512 by 300. The file name and voice note mark are
// cleared whatever the pointer says.
core::AttachmentRecord sticker_attachment(const pb::AttachmentPointer& pointer) {
  core::AttachmentRecord record = attachment_record(pointer);
  if (record.content_type.empty()) record.content_type = "image/webp";
  record.width = nonzero(pointer.width).value_or(kStickerSide);
  record.height = nonzero(pointer.height).value_or(kStickerSide);
  record.file_name.reset();
  record.voice_note = false;
  return record;
}

std::optional<core::QuoteRecord> quote_of(const pb::DataMessage::Quote& quote, const MentionNames& names) {
  // A quote has to name its target by time and author. Without either the whole quote is left out,
  // though the message is still shown.
  if (!quote.id) return std::nullopt;
  auto author = author_id_rule(quote.author_aci, quote.author_aci_binary);
  if (!author) return std::nullopt;
  // The preview keeps no mentions of its own: it says who its placeholders named.
  std::optional<std::string> preview;
  if (quote.text) {
    preview =
        core::text_with_mention_names(*quote.text, body_ranges_to_mentions(*quote.text, quote.body_ranges), names);
  }
  return core::QuoteRecord{.sent_at = *quote.id, .author = *author, .preview = std::move(preview)};
}

}  // namespace

// Prefers the text form but, unlike mentioned_id, goes on to the bytes when the text doesn't
// parse: "abc" together with 16 bytes gives the ACI in those bytes. Bytes of another length are
// ignored.
std::optional<core::ServiceId> author_id_rule(const std::optional<std::string>& text,
                                              const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (text) {
    std::string_view value = *text;
    if (value.starts_with(kPniPrefix)) {
      if (auto uuid = core::uuid_parse(value.substr(kPniPrefix.size()))) return core::ServiceId::pni(*uuid);
    } else if (auto uuid = core::uuid_parse(value)) {
      return core::ServiceId::aci(*uuid);
    }
  }
  if (bytes && bytes->size() == 16) {
    core::Uuid uuid{};
    std::copy(bytes->begin(), bytes->end(), uuid.begin());
    return core::ServiceId::aci(uuid);
  }
  return std::nullopt;
}

// The context of a group message carries only the master key; the id that names the conversation
// is derived from it, so one key gives the same conversation each time.
core::GroupId group_id_from_master_key(const std::array<std::uint8_t, 32>& master_key) {
  auto params = platform::signal::zkgroup::GroupSecretParams::derive_from_master_key(master_key);
  return params.group_id();
}

core::ConversationId group_conversation(const std::optional<pb::GroupContextV2>& context,
                                        const core::ConversationId& fallback) {
  // The length check also guards the fixed 32-byte copy below. A context with an unusable key
  // sends the message to the fallback conversation instead of dropping it.
  if (!context || !context->master_key || context->master_key->size() != 32) return fallback;
  std::array<std::uint8_t, 32> master_key{};
  std::memcpy(master_key.data(), context->master_key->data(), 32);
  core::ConversationId conversation = core::ConversationId::group(group_id_from_master_key(master_key));
  std::fill(master_key.begin(), master_key.end(), 0);
  return conversation;
}

std::vector<core::MentionRecord> body_ranges_to_mentions(std::string_view body, std::span<const pb::BodyRange> ranges) {
  std::vector<core::MentionRecord> mentions;
  for (const pb::BodyRange& range : ranges) {
    auto id = mentioned_id(range);
    if (!id || !range.start || !range.length) continue;
    auto bytes = pb::utf16_range_to_bytes(body, *range.start, *range.length);
    if (!bytes) continue;
    mentions.push_back(core::MentionRecord{.start = bytes->offset, .length = bytes->length, .service_id = *id});
  }
  return mentions;
}

core::AttachmentRecord attachment_record(const pb::AttachmentPointer& pointer) {
  core::AttachmentRecord record;
  record.backend_id = pb::attachment_id_from_pointer(pointer);
  record.content_type = pointer.content_type.value_or("");
  record.file_name = pointer.file_name;
  // A size of 0 is kept as given, whereas a width or height of 0 is recorded as not given.
  if (pointer.size) record.size = std::uint64_t{*pointer.size};
  record.width = nonzero(pointer.width);
  record.height = nonzero(pointer.height);
  // Tests one bit, so other flags may be set too: 3 is a voice note, 2 is not.
  record.voice_note = pointer.flags && (*pointer.flags & kVoiceNoteFlag) != 0;
  record.status = core::AttachmentStatus::remote();
  return record;
}

// A notice is a message record without a body or attachments. It sets timer_change and not
// expire_timer, so start_timers_at passes over it and the notice itself doesn't expire.
core::MessageRecord timer_notice(const core::ConversationId& conversation, const MessageOrigin& origin,
                                 std::uint64_t sent_at, std::uint32_t seconds) {
  core::MessageRecord notice;
  notice.conversation = conversation;
  notice.sender = origin.sender;
  notice.sent_at = sent_at;
  notice.status = origin.status;
  notice.timer_change = seconds;
  return notice;
}

// Runs after the conversion, because it needs sent_at and expire_timer already set. For a message
// sent at 1000, a start of 1500 is used as it is; with no start given, the timer counts from 1000.
void start_timers_at(std::vector<BackendEvent>& events, std::optional<std::uint64_t> started_at) {
  for (BackendEvent& event : events) {
    auto* message = std::get_if<BackendEvent::Message>(&event.kind);
    if (!message || !message->message.expire_timer) continue;
    // A start the stores can't hold (its expiry would pass their integers) is no time the sending
    // device could have meant: the message is kept, started at its own time.
    const bool usable = started_at && core::expiry_start_fits(*started_at);
    message->message.expire_started_at = usable ? *started_at : message->message.sent_at;
  }
}

std::string sticker_body(const std::optional<std::string>& emoji) {
  // Without an emoji the trailing space is cut, giving "\n[sticker]"; the leading line feed stays
  // because only the end is trimmed.
  std::string body = "\n[sticker] ";
  if (emoji) body += *emoji;
  // Cut trailing Unicode white space: find the end of the last character that is not white space.
  std::size_t keep = 0;
  for (std::size_t at = 0; at < body.size();) {
    auto decoded = platform::text::decode_at(body, at);
    at += decoded.length;
    // Bytes that aren't valid UTF-8 count as visible, so they are kept. `keep` moves past each
    // such character and ends behind the last one.
    if (!decoded.valid || !platform::text::is_white_space(decoded.code_point)) keep = at;
  }
  body.resize(keep);
  return body;
}

// The order of the checks is the rule here: a message with both a reaction and a body gives only
// the reaction.
std::vector<BackendEvent> data_message_to_event(const pb::DataMessage& message, const MessageOrigin& origin,
                                                std::uint64_t fallback_sent_at, const MentionNames& names) {
  std::vector<BackendEvent> events;
  const core::ConversationId conversation = group_conversation(message.group_v2, origin.conversation);

  if (message.reaction) {
    const pb::DataMessage::Reaction& reaction = *message.reaction;
    auto target_author = author_id_rule(reaction.target_author_aci, reaction.target_author_aci_binary);
    // A reaction without a readable target ends the conversion, so a body beside it is not shown
    // either.
    if (!target_author || !reaction.target_sent_timestamp) return events;
    std::optional<std::string> emoji;
    // No emoji in the event means the sender's reaction is taken away, whatever emoji came with
    // the removal.
    if (!reaction.remove.value_or(false)) emoji = reaction.emoji;
    events.push_back(BackendEvent{BackendEvent::Reaction{
        .conversation = conversation,
        .sender = origin.sender,
        .target = core::MessageRef{.sent_at = *reaction.target_sent_timestamp, .sender = *target_author},
        .emoji = std::move(emoji)}});
    return events;
  }

  // A deletion without a target time doesn't count as one, and the message goes on to the checks
  // below.
  if (message.delete_ && message.delete_->target_sent_timestamp) {
    // The target is the sender's own message: (sender, sent time) names it, so nobody can delete
    // another person's message this way.
    events.push_back(BackendEvent{BackendEvent::RemoteDelete{
        .conversation = conversation,
        .target = core::MessageRef{.sent_at = *message.delete_->target_sent_timestamp, .sender = origin.sender}}});
    return events;
  }

  if (pb::is_expiration_timer_update(message)) {
    // A group's timer is its group state's: the flag on a group's message changes nothing there.
    if (message.group_v2) return events;
    // A missing expire_timer is passed on as 0 seconds.
    events.push_back(BackendEvent{BackendEvent::Message{timer_notice(
        conversation, origin, message.timestamp.value_or(fallback_sent_at), message.expire_timer.value_or(0))}});
    return events;
  }

  std::optional<std::string> body;
  // A non-empty body wins over the sticker's placeholder text; an empty one is treated as absent.
  if (message.body && !message.body->empty()) {
    body = *message.body;
  } else if (message.sticker) {
    body = sticker_body(message.sticker->emoji);
  }

  std::vector<core::AttachmentRecord> attachments;
  attachments.reserve(message.attachments.size() + 1);
  for (const pb::AttachmentPointer& pointer : message.attachments) attachments.push_back(attachment_record(pointer));
  // The sticker image comes after the ordinary attachments; the extra place reserved above is for
  // it.
  if (message.sticker && message.sticker->data) attachments.push_back(sticker_attachment(*message.sticker->data));

  // Nothing to show, as with a message that carries only a group context or a quote.
  if (!body && attachments.empty()) return events;

  core::MessageRecord record;
  record.conversation = conversation;
  record.sender = origin.sender;
  record.sent_at = message.timestamp.value_or(fallback_sent_at);
  record.body = std::move(body);
  if (message.quote) record.quote = quote_of(*message.quote, names);
  record.status = origin.status;
  record.attachments = std::move(attachments);
  // Reads message.body, since the local copy has been moved into the record. A sticker's
  // placeholder text gets no mentions because the ranges never referred to it.
  if (message.body) record.mentions = body_ranges_to_mentions(*message.body, message.body_ranges);
  // A timer of 0 has to be stored as absent: start_timers_at tests only whether a value is there.
  record.expire_timer = nonzero(message.expire_timer);
  events.push_back(BackendEvent{BackendEvent::Message{std::move(record)}});
  return events;
}

}  // namespace ovla::backend
