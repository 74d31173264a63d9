/*
 * Turns a decrypted content into the events the app applies. content_to_events picks a handler by
 * payload kind, and the handlers share edit_message_to_event and the data message conversion, so a
 * message received directly and one sent from another device of the account go through the same
 * code with a different sender, conversation and status. The finished events then pass one check
 * of their times. group_named_by and quote_mentioned_people read the same payload without
 * converting it, to tell a caller which group it names and whose names a quote needs; those names
 * have to be known before the conversion, which takes them as `known`.
 */
#include "backend/convert/content.hpp"

#include <algorithm>
#include <span>
#include <variant>

#include "backend/convert/kept.hpp"
#include "backend/convert/peer_times.hpp"
#include "platform/base/overloaded.hpp"
#include "platform/log/log.hpp"
#include "service/ids/ids.hpp"

namespace ovla::backend {
namespace {

namespace pb = brenik::proto;
using core::BackendEvent;

constexpr std::string_view kTarget = "ovla_quarnet::convert";

// Keeps a failed parse as nullopt so that each caller decides what it means: deleted_here skips
// the message, sync_sent_to_event falls back to the account itself.
std::optional<core::ServiceId> from_brenik(const std::optional<brenik::ServiceId>& id) {
  if (!id) return std::nullopt;
  return core_service_id(*id);
}

// The span borrows from the vector inside `bytes`, which has to outlive its use.
std::optional<std::span<const std::uint8_t>> bytes_view(const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes) return std::nullopt;
  return std::span<const std::uint8_t>(*bytes);
}

// Gives one event per timestamp, all at the receipt's own time. A receipt speaks of messages this
// account sent, so `own` is the author and the receipt's sender is the recipient. Viewed counts as
// Read; a missing or other type counts as Delivered. A Read receipt listing 1000 and 2000 marks
// (1000, own) and (2000, own) as read by meta.sender.
std::vector<BackendEvent> receipt_events(const pb::ReceiptMessage& receipt, const ContentMeta& meta,
                                         const core::ServiceId& own) {
  const bool read = receipt.type && (*receipt.type == pb::ReceiptMessage_Type::Read ||
                                     *receipt.type == pb::ReceiptMessage_Type::Viewed);
  const std::uint64_t at = millis_since_epoch(meta.timestamp);
  std::vector<BackendEvent> events;
  events.reserve(receipt.timestamp.size());
  for (std::uint64_t sent_at : receipt.timestamp) {
    events.push_back(BackendEvent{
        BackendEvent::Receipt{.at = at,
                              .message = core::MessageRef{.sent_at = sent_at, .sender = own},
                              .recipient = meta.sender,
                              .status = read ? core::MessageStatus::Read : core::MessageStatus::Delivered}});
  }
  return events;
}

BackendEvent typing_event(const pb::TypingMessage& typing, const ContentMeta& meta) {
  core::ConversationId conversation = core::ConversationId::direct(meta.sender);
  // A typing message carries the group id itself, not the master key, so nothing is derived here.
  // An id that isn't 32 bytes long leaves the conversation with the sender.
  if (typing.group_id && typing.group_id->size() == 32) {
    core::GroupId id{};
    std::copy(typing.group_id->begin(), typing.group_id->end(), id.begin());
    conversation = core::ConversationId::group(id);
  }
  // A missing action counts as Started.
  const bool stopped = typing.action && *typing.action == pb::TypingMessage_Action::Stopped;
  return BackendEvent{
      BackendEvent::Typing{.conversation = conversation,
                           .sender = meta.sender,
                           .action = stopped ? core::TypingAction::Stopped : core::TypingAction::Started}};
}

// The messages a "delete for me" sync names, by their author (text or binary) and time.
std::vector<core::MessageRef> deleted_here(const pb::SyncMessage_DeleteForMe& deletions) {
  std::vector<core::MessageRef> messages;
  for (const auto& entry : deletions.message_deletes) {
    for (const pb::AddressableMessage& message : entry.messages) {
      // A message is identified by author and sent time together, so an entry lacking either names
      // nothing.
      if (!message.sent_timestamp || !message.author) continue;
      std::optional<std::string> text;
      std::optional<std::vector<std::uint8_t>> bytes;
      // The author is a variant, so at most one of `text` and `bytes` gets set; the parser takes
      // both forms in one call.
      if (const auto* id = std::get_if<pb::AddressableMessage::AuthorServiceId>(&*message.author)) text = id->value;
      if (const auto* id = std::get_if<pb::AddressableMessage::AuthorServiceIdBinary>(&*message.author)) {
        bytes = id->value;
      }
      auto author = from_brenik(brenik::service_id_parse_lenient(bytes_view(bytes), text));
      if (author) messages.push_back(core::MessageRef{.sent_at = *message.sent_timestamp, .sender = *author});
    }
  }
  return messages;
}

}  // namespace

std::optional<NamedGroup> group_named_by(const pb::ContentPayload& content) {
  const pb::DataMessage* data = std::get_if<pb::DataMessage>(&content);
  // For a sent transcript `data` moves to the message inside it, and to the edit's data message
  // only when there is no plain one. The pointer refers into `content`; only the key is copied
  // out. An edit message received directly leaves `data` null and names no group.
  if (const auto* sync = std::get_if<pb::SyncMessage>(&content); sync && sync->content) {
    if (const auto* sent = std::get_if<pb::SyncMessage::Sent>(&*sync->content)) {
      if (sent->value.message) {
        data = &*sent->value.message;
      } else if (sent->value.edit_message && sent->value.edit_message->data_message) {
        data = &*sent->value.edit_message->data_message;
      }
    }
  }
  if (!data || !data->group_v2 || !data->group_v2->master_key || data->group_v2->master_key->size() != 32) {
    return std::nullopt;
  }
  NamedGroup group;
  std::copy(data->group_v2->master_key->begin(), data->group_v2->master_key->end(), group.master_key.begin());
  group.revision = data->group_v2->revision.value_or(0);
  group.change = data->group_v2->group_change.has_value();
  return group;
}

std::vector<core::ServiceId> quote_mentioned_people(const pb::ContentPayload& content) {
  const pb::DataMessage* data = std::get_if<pb::DataMessage>(&content);
  if (const auto* sync = std::get_if<pb::SyncMessage>(&content); sync && sync->content) {
    if (const auto* sent = std::get_if<pb::SyncMessage::Sent>(&*sync->content); sent && sent->value.message) {
      data = &*sent->value.message;
    }
  }
  std::vector<core::ServiceId> people;
  if (!data || !data->quote || !data->quote->text) return people;
  // The ranges count within the quoted text, not within the body of the message that quotes it.
  for (const core::MentionRecord& mention : body_ranges_to_mentions(*data->quote->text, data->quote->body_ranges)) {
    people.push_back(mention.service_id);
  }
  // unique removes only neighbouring duplicates, so the ids are sorted first. The result is in id
  // order, not in the order of the text.
  std::sort(people.begin(), people.end());
  people.erase(std::unique(people.begin(), people.end()), people.end());
  return people;
}

std::uint64_t millis_since_epoch(ContentTime time) {
  const std::int64_t millis = time.time_since_epoch().count();
  // A plain cast would turn -5 into a time near 2^64, so times before the epoch become 0.
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

std::optional<BackendEvent> edit_message_to_event(const pb::EditMessage& edit, const core::ServiceId& sender,
                                                  const core::ConversationId& conversation) {
  // Unlike a plain message, an edit without its own timestamp gets no fallback time and is
  // dropped.
  if (!edit.target_sent_timestamp || !edit.data_message || !edit.data_message->timestamp) return std::nullopt;
  const pb::DataMessage& message = *edit.data_message;
  std::string body = message.body.value_or("");
  // Has to come before `body` is moved into the event, since the mention offsets are worked out
  // against it.
  std::vector<core::MentionRecord> mentions = body_ranges_to_mentions(body, message.body_ranges);
  return BackendEvent{
      BackendEvent::Edit{.conversation = group_conversation(message.group_v2, conversation),
                         .target = core::MessageRef{.sent_at = *edit.target_sent_timestamp, .sender = sender},
                         .edited_at = *message.timestamp,
                         .body = std::move(body),
                         .mentions = std::move(mentions)}};
}

std::vector<BackendEvent> sync_sent_to_event(const pb::SyncMessage& sync, const core::ServiceId& own, std::uint64_t at,
                                             const KnownNames& known) {
  std::vector<BackendEvent> events;

  std::vector<core::MessageRef> read;
  for (const pb::SyncMessage::Read& entry : sync.read) {
    // Entries without a time or a readable author are skipped one by one; the rest of the list
    // still counts.
    if (!entry.timestamp) continue;
    auto sender = author_id_rule(entry.sender_aci, entry.sender_aci_binary);
    if (!sender) continue;
    read.push_back(core::MessageRef{.sent_at = *entry.timestamp, .sender = *sender});
  }
  // A usable read list ends the conversion. If every entry was skipped, the sync's other content
  // is still looked at.
  if (!read.empty()) {
    events.push_back(BackendEvent{BackendEvent::ReadElsewhere{std::move(read), at}});
    return events;
  }

  if (sync.content) {
    if (const auto* deletions = std::get_if<pb::SyncMessage::DeleteForMe>(&*sync.content)) {
      if (auto messages = deleted_here(deletions->value); !messages.empty()) {
        events.push_back(BackendEvent{BackendEvent::LocalDelete{std::move(messages)}});
      }
      // Returns even when no deletion could be read, as this content holds no transcript.
      return events;
    }
  }

  const pb::SyncMessage::Sent* sent_member = nullptr;
  if (sync.content) sent_member = std::get_if<pb::SyncMessage::Sent>(&*sync.content);
  if (!sent_member) return events;
  const pb::SyncMessage_Sent& sent = sent_member->value;

  std::optional<std::string_view> destination_text;
  if (sent.destination_service_id) destination_text = *sent.destination_service_id;
  const core::ServiceId destination =
      from_brenik(brenik::service_id_parse_lenient(bytes_view(sent.destination_service_id_binary), destination_text))
          .value_or(own);
  const core::ConversationId conversation = core::ConversationId::direct(destination);

  if (sent.message) {
    MessageOrigin origin{.sender = own, .conversation = conversation, .status = core::MessageStatus::Sent};
    // Replaces the still empty list, so the message's events come before the edit added below. The
    // transcript's timestamp serves only if the message has none, and 0 if both are missing.
    events = data_message_to_event(*sent.message, origin, sent.timestamp.value_or(0), {own, known});
    // The account's own message started at its sending, on the device that sent it.
    start_timers_at(events, sent.expiration_start_timestamp);
  }
  if (sent.edit_message) {
    if (auto edit = edit_message_to_event(*sent.edit_message, own, conversation)) events.push_back(std::move(*edit));
  }
  return events;
}

std::vector<BackendEvent> content_to_events(const pb::ContentPayload& content, const ContentMeta& meta,
                                            const core::ServiceId& own, const KnownNames& known) {
  using Events = std::vector<BackendEvent>;
  // One handler per payload kind and no default: a new kind does not compile until someone decides
  // what it shows.
  auto events = std::visit(
      platform::base::overloaded{
          [&](const pb::DataMessage& body) -> Events {
            // A received message has no delivery status, unlike the account's own, which start as
            // Sent. The direct conversation is a default that a group context overrides.
            MessageOrigin origin{.sender = meta.sender,
                                 .conversation = core::ConversationId::direct(meta.sender),
                                 .status = std::nullopt};
            return data_message_to_event(body, origin, millis_since_epoch(meta.timestamp), {own, known});
          },
          [&](const pb::SyncMessage& body) -> Events {
            // Sync events change this account's own history, marking messages read, deleting them
            // or adding sent ones, so only its own devices may cause them.
            if (meta.sender != own) {
              OVLA_WARN(kTarget, "dropped a sync message that isn't from this account",
                        {"sender", core::service_id_display(meta.sender)});
              return {};
            }
            return sync_sent_to_event(body, own, millis_since_epoch(meta.timestamp), known);
          },
          [&](const pb::ReceiptMessage& body) -> Events { return receipt_events(body, meta, own); },
          [&](const pb::TypingMessage& body) -> Events { return {typing_event(body, meta)}; },
          [&](const pb::EditMessage& body) -> Events {
            Events edits;
            if (auto edit = edit_message_to_event(body, meta.sender, core::ConversationId::direct(meta.sender)))
              edits.push_back(std::move(*edit));
            return edits;
          },
          // Null, call, decryption-error and story messages show nothing.
          [](const pb::NullMessage&) -> Events { return {}; },
          [](const pb::CallMessage&) -> Events { return {}; },
          [](const pb::DecryptionErrorMessage&) -> Events { return {}; },
          [](const pb::StoryMessage&) -> Events { return {}; },
      },
      content);
  // Runs last, over the events of whichever handler was chosen, so the handlers needn't check
  // times themselves.
  refuse_out_of_range_times(events);
  return events;
}

}  // namespace ovla::backend
