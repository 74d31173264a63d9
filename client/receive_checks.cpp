// Who may speak: a group content's sender against the group (brought up to date first), a
// receipt's against those its message went to, and what a check that can't be made now comes to.
#include "client/receive.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "client/membership.hpp"
#include "client/receive_local.hpp"
#include "platform/base/peer_time.hpp"

namespace quarnet {

using namespace receive_local;

namespace {

// The group context of a data message, an edit's new message or a sent transcript's message, when
// it names a master key.
const proto::GroupContextV2* group_context_of(const ReceivedContent& content) {
  const proto::DataMessage* message = std::get_if<proto::DataMessage>(&content.body);
  if (const auto* edit = std::get_if<proto::EditMessage>(&content.body); edit && edit->data_message) {
    message = &*edit->data_message;
  }
  if (!message) {
    if (const auto* sync = sync_of(content)) {
      if (const auto* sent = sync_part<proto::SyncMessage::Sent>(*sync); sent && sent->value.message) {
        message = &*sent->value.message;
      }
    }
  }
  if (!message || !message->group_v2) return nullptr;
  const auto& context = *message->group_v2;
  return context.master_key ? &context : nullptr;
}

}  // namespace

rt::Task<GroupFetch> ReceiveStream::upsert_group(const proto::GroupContextV2& context) {
  const auto& key = *context.master_key;
  const std::uint32_t revision = context.revision.value_or(0);
  std::optional<GroupMasterKey> master_key;
  if (key.size() == std::tuple_size_v<GroupMasterKey>) {
    master_key.emplace();
    std::copy(key.begin(), key.end(), master_key->begin());
    // Refused at this revision, refused again: the group server isn't asked twice. The group
    // reaches a newer revision when it changes (the account joins it, say), and that one is asked.
    if (auto refused = refused_groups_.find(*master_key);
        refused != refused_groups_.end() && revision <= refused->second)
      co_return GroupFetch::Refused;
  }
  auto upsert = manager_upsert_group(state_.save.store, state_.groups, key, revision);
  auto upserted = co_await std::move(upsert);
  // The fetched state didn't decrypt, or the store couldn't read the group back: the group isn't
  // brought up to date, for now.
  if (!upserted) co_return GroupFetch::Failed;
  if (master_key) {
    if (upserted->fetch == GroupFetch::Refused) refused_groups_.insert_or_assign(*master_key, revision);
    if (upserted->fetch == GroupFetch::Fetched) refused_groups_.erase(*master_key);
  }
  if (upserted->group) {
    OVLA_TRACE(target, "upserted group",
               {"group", platform::log::display(fmt::format("<elided {} bytes>", upserted->group->title.size()))});
  }
  co_return upserted->fetch;
}

rt::Task<ReceiveStream::SenderCheck> ReceiveStream::group_sender_check(const ReceivedContent& content) {
  // The group is brought up to date first, whoever sent the content (the account's own sent
  // transcripts too).
  GroupFetch fetched = GroupFetch::NotNeeded;
  if (const auto* context = group_context_of(content)) {
    auto upsert = upsert_group(*context);
    fetched = co_await std::move(upsert);
  }
  const ServiceId& sender = content.metadata.sender;
  if (sender == ServiceId::aci(state_.own_aci)) co_return SenderCheck::Allowed;
  const bool typing = std::holds_alternative<proto::TypingMessage>(content.body);
  Membership membership = Membership::Member;
  if (const auto* message = std::get_if<proto::TypingMessage>(&content.body)) {
    GroupId group_id{};
    if (!message->group_id || message->group_id->size() != group_id.size()) co_return SenderCheck::Allowed;
    std::copy(message->group_id->begin(), message->group_id->end(), group_id.begin());
    auto check = group_membership_by_id(state_.save.store, group_id, sender);
    membership = co_await std::move(check);
  } else if (std::holds_alternative<proto::DataMessage>(content.body) ||
             std::holds_alternative<proto::EditMessage>(content.body)) {
    auto thread = thread_of_content(content);
    if (!thread || !thread->group_key()) co_return SenderCheck::Allowed;  // a direct conversation: its two people
    auto check = group_membership(state_.save.store, *thread->group_key(), sender);
    membership = co_await std::move(check);
    if (membership == Membership::Unknown && fetched == GroupFetch::Refused) {
      OVLA_WARN(target, "dropping a message in a group the group server refuses the account",
                {"sender", sender.text()});
      co_return SenderCheck::Refused;
    }
    // The stored group is older than the message and couldn't be fetched: someone it doesn't list
    // may have joined since, and is judged once the group comes.
    if (membership == Membership::NotMember && fetched == GroupFetch::Failed) {
      OVLA_WARN(target,
                "a group message from someone the stored group doesn't list waits until the group can be fetched",
                {"sender", sender.text()});
      co_return SenderCheck::Unchecked;
    }
  }
  switch (membership) {
    case Membership::Member: co_return SenderCheck::Allowed;
    case Membership::NotMember:
      OVLA_WARN(target, "dropping a group message from someone who isn't a member of the group",
                {"sender", sender.text()});
      co_return SenderCheck::Refused;
    case Membership::Unknown:
    case Membership::Unreadable: break;
  }
  // Typing is gone by the time the group can be read; a message waits for its group.
  if (typing) co_return SenderCheck::Refused;
  OVLA_WARN(target, "a group message waits until its group can be read", {"sender", sender.text()});
  co_return SenderCheck::Unchecked;
}

rt::Task<ReceiveStream::SenderCheck> ReceiveStream::receipt_from_recipient(const ReceivedContent& content) {
  const auto* receipt = std::get_if<proto::ReceiptMessage>(&content.body);
  if (!receipt) co_return SenderCheck::Allowed;
  const ServiceId& sender = content.metadata.sender;
  const ServiceId own = ServiceId::aci(state_.own_aci);
  ContentStore contents{state_.save.store};
  for (std::uint64_t sent_at : receipt->timestamp) {
    if (!platform::base::peer_time_fits(sent_at)) continue;  // names nothing stored
    auto find = contents.thread_of_message(own, static_cast<std::int64_t>(sent_at));
    auto thread = co_await std::move(find);
    if (!thread) {
      // Whom the message went to can't be told for now: the receipt waits rather than pass unchecked.
      OVLA_WARN(target, "a receipt waits until its message can be read", {"sender", sender.text()},
                {"error", thread.error().text()});
      co_return SenderCheck::Unchecked;
    }
    if (!*thread) continue;  // not stored: nothing to mark
    bool went_to_sender = true;
    if (const auto* key = (*thread)->group_key()) {
      auto check = group_membership(state_.save.store, *key, sender);
      const Membership membership = co_await std::move(check);
      if (membership == Membership::Unreadable) {
        OVLA_WARN(target, "a receipt waits until its group can be read", {"sender", sender.text()});
        co_return SenderCheck::Unchecked;
      }
      went_to_sender = membership == Membership::Member;
    } else {
      went_to_sender = (*thread)->contact_id()->uuid == sender.uuid;
    }
    if (!went_to_sender) {
      OVLA_DEBUG(target, "refused a receipt from someone the message didn't go to", {"sender", sender.text()});
      co_return SenderCheck::Refused;
    }
  }
  co_return SenderCheck::Allowed;
}

bool ReceiveStream::passes(SenderCheck check, bool& acknowledge) {
  switch (check) {
    case SenderCheck::Allowed: return true;
    case SenderCheck::Refused: acknowledge = true; return false;
    case SenderCheck::Unchecked: break;
  }
  // Not done: it comes again (kept or redelivered), and the check with it. A kept one's tries are
  // counted, and it is given up once they are spent (give_up_rule).
  content_waits_ = true;
  return false;
}

}  // namespace quarnet
