// Who may speak: a group content's sender against the group (brought up to date first), a
// receipt's against those its message went to, and what a check that can't be made now comes to
// (how many contents one sender may have waiting included). A check the store fails decides
// nothing: the content is left as a failed save leaves it, its tries untouched.
#include "client/receive.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "client/group_looks.hpp"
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

rt::Task<std::expected<GroupStanding, std::string>> ReceiveStream::look_at_group(const proto::GroupContextV2& context,
                                                                                 const ServiceId& sender) {
  const auto& bytes = *context.master_key;
  const std::uint32_t revision = context.revision.value_or(0);
  // A key that isn't a group's names no stored group: the message waits, and is given up in time.
  if (bytes.size() != std::tuple_size_v<GroupMasterKey>) co_return GroupStanding::Behind;
  GroupMasterKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  GroupStore groups{state_.save.store};
  auto reading = groups.group(key);
  auto stored = co_await std::move(reading);
  if (!stored) {
    if (stored.error().is_storage_failure()) co_return std::unexpected(stored.error().text());
    // The stored group doesn't read: nothing is asked, and the message waits.
    co_return GroupStanding::Behind;
  }
  std::optional<std::uint32_t> stored_revision;
  if (*stored) stored_revision = (*stored)->revision;
  const bool own = sender == ServiceId::aci(state_.own_aci);
  const auto plan = group_looks_.plan(key, revision, stored_revision, own);
  bool by_member = false;
  if (plan.fetch_if_member && own) {
    by_member = true;
  } else if (plan.fetch_if_member) {
    auto checking = group_membership(state_.save.store, key, sender);
    auto membership = co_await std::move(checking);
    if (!membership) co_return std::unexpected(membership.error().text());
    by_member = *membership == Membership::Member;
  }
  if (!plan.fetch && !by_member) co_return plan.standing;
  auto fetching = manager_fetch_group(state_.save.store, state_.groups, key);
  auto fetched = co_await std::move(fetching);
  // The group server answered, but the store failed to save the group or read it back: that is no
  // answer of the group server's, and not remembered as one (the stream ends with this content).
  if (!fetched && fetched.error().is_storage_failure()) co_return std::unexpected(fetched.error().text());
  // The fetched state didn't decrypt, or the group read back doesn't read: the group isn't brought
  // up to date this connection.
  GroupFetch answer = GroupFetch::Failed;
  std::uint32_t fetched_revision = 0;
  if (fetched) {
    answer = fetched->fetch;
    if (fetched->group) {
      fetched_revision = fetched->group->revision;
      OVLA_TRACE(target, "upserted group",
                 {"group", platform::log::display(fmt::format("<elided {} bytes>", fetched->group->title.size()))});
    }
  }
  co_return group_looks_.looked(key, revision, stored_revision.has_value(), own, answer, fetched_revision, by_member);
}

rt::Task<ReceiveStream::SenderCheck> ReceiveStream::group_sender_check(const ReceivedContent& content) {
  // The group is brought up to date first, whoever sent the content (the account's own sent
  // transcripts too), as far as this connection's looks at groups allow.
  const ServiceId& sender = content.metadata.sender;
  GroupStanding standing = GroupStanding::Current;
  if (const auto* context = group_context_of(content)) {
    auto looking = look_at_group(*context, sender);
    auto looked = co_await std::move(looking);
    if (!looked) co_return check_failed(std::move(looked.error()));
    standing = *looked;
  }
  if (sender == ServiceId::aci(state_.own_aci)) co_return SenderCheck::Allowed;
  const bool typing = std::holds_alternative<proto::TypingMessage>(content.body);
  Membership membership = Membership::Member;
  if (const auto* message = std::get_if<proto::TypingMessage>(&content.body)) {
    GroupId group_id{};
    if (!message->group_id || message->group_id->size() != group_id.size()) co_return SenderCheck::Allowed;
    std::copy(message->group_id->begin(), message->group_id->end(), group_id.begin());
    auto check = group_membership_by_id(state_.save.store, group_id, sender);
    auto checked = co_await std::move(check);
    if (!checked) co_return check_failed(checked.error().text());
    membership = *checked;
  } else if (std::holds_alternative<proto::DataMessage>(content.body) ||
             std::holds_alternative<proto::EditMessage>(content.body)) {
    auto thread = thread_of_content(content);
    if (!thread || !thread->group_key()) co_return SenderCheck::Allowed;  // a direct conversation: its two people
    auto check = group_membership(state_.save.store, *thread->group_key(), sender);
    auto checked = co_await std::move(check);
    if (!checked) co_return check_failed(checked.error().text());
    membership = *checked;
    if (membership == Membership::Unknown && standing == GroupStanding::Refused) {
      OVLA_WARN(target, "dropping a message in a group the group server refuses the account",
                {"sender", sender.text()});
      co_return SenderCheck::Refused;
    }
    // The stored group may be older than the message, and this connection brings it no newer:
    // someone it doesn't list may have joined since, and is judged by a later connection's look.
    if (membership == Membership::NotMember && standing == GroupStanding::Behind) {
      OVLA_DEBUG(target,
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
  OVLA_DEBUG(target, "a group message waits until its group can be read", {"sender", sender.text()});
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
      if (thread.error().is_storage_failure()) co_return check_failed(thread.error().text());
      // Whom the message went to can't be told: the receipt waits rather than pass unchecked.
      OVLA_DEBUG(target, "a receipt waits until its message can be read", {"sender", sender.text()},
                 {"error", thread.error().text()});
      co_return SenderCheck::Unchecked;
    }
    if (!*thread) continue;  // not stored: nothing to mark
    bool went_to_sender = true;
    if (const auto* key = (*thread)->group_key()) {
      auto check = group_membership(state_.save.store, *key, sender);
      const auto membership = co_await std::move(check);
      if (!membership) co_return check_failed(membership.error().text());
      if (*membership == Membership::Unreadable) {
        OVLA_DEBUG(target, "a receipt waits until its group can be read", {"sender", sender.text()});
        co_return SenderCheck::Unchecked;
      }
      went_to_sender = *membership == Membership::Member;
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

rt::Task<void> ReceiveStream::give_up_past_cap() {
  const auto senders = std::exchange(waited_senders_, {});
  if (!state_.waiting_per_sender) co_return;
  ReceivedEnvelopes kept{state_.save.store};
  for (const ServiceId& sender : senders) {
    auto giving_up = kept.give_up_waiting_past(sender.text(), *state_.waiting_per_sender);
    auto given_up = co_await std::move(giving_up);
    if (!given_up) {
      stop_for_storage(given_up.error().text(), true);
      co_return;
    }
    if (given_up->empty()) continue;
    std::erase_if(revisions_, [&](const WaitingRevision& revision) {
      return std::ranges::find(*given_up, revision.key) != given_up->end();
    });
    OVLA_WARN(
        target,
        "gave up on the oldest edits and deletions of a sender who had more waiting for their message than one sender "
        "may keep; they are dropped",
        {"sender", sender.text()}, {"given_up", given_up->size()}, {"kept", *state_.waiting_per_sender});
  }
}

void ReceiveStream::tell_waiting() {
  for (const auto& [sender, waiting] : std::exchange(waits_untold_, {})) {
    OVLA_WARN(target, "messages of a sender wait for a check that can't be made yet; they are kept and checked again",
              {"sender", sender.text()}, {"waiting", waiting});
    waits_told_.insert(sender);
  }
}

ReceiveStream::SenderCheck ReceiveStream::check_failed(std::string reason) {
  content_failure_ = std::move(reason);
  return SenderCheck::StoreFailed;
}

bool ReceiveStream::passes(SenderCheck check, bool& acknowledge) {
  switch (check) {
    case SenderCheck::Allowed: return true;
    case SenderCheck::Refused: acknowledge = true; return false;
    case SenderCheck::StoreFailed: return false;  // left as it is (`content_failure_`)
    case SenderCheck::Unchecked: break;
  }
  // Not done: it comes again (kept or redelivered), and the check with it. A kept one's tries are
  // counted, and it is given up once they are spent (give_up_rule).
  content_waits_ = Wait::ForCheck;
  return false;
}

}  // namespace quarnet
