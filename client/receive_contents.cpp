// Dealing with the contents of a batch or of a page of kept ones: each handled in order (sync
// messages, checks of its sender, edits and deletions that wait for their message, the save), and
// what they came to written together, with the tries of those that failed or waited.
#include "client/receive.hpp"

#include <algorithm>
#include <set>

#include <boost/asio/this_coro.hpp>

#include "client-store/content_names.hpp"
#include "client/contacts_sync.hpp"
#include "client/receive_local.hpp"
#include "platform/base/peer_time.hpp"
#include "platform/proto/message.hpp"

namespace quarnet {

using namespace receive_local;

namespace {

// The sent time of the message that an edit or a deletion for everyone names.
std::optional<std::uint64_t> revised_target_of(const ReceivedContent& content) {
  if (const auto* edit = std::get_if<proto::EditMessage>(&content.body)) return edit->target_sent_timestamp;
  if (const auto* data = std::get_if<proto::DataMessage>(&content.body); data && data->delete_) {
    return data->delete_->target_sent_timestamp;
  }
  return std::nullopt;
}

// The time that an edit or a deletion in a transcript of what the account sent names (its author
// is the account, so only its time is checked).
std::optional<std::uint64_t> transcript_target_of(const ReceivedContent& content) {
  const auto* sync = std::get_if<proto::SyncMessage>(&content.body);
  const auto* sent = sync ? sync_part<proto::SyncMessage::Sent>(*sync) : nullptr;
  if (!sent) return std::nullopt;
  if (sent->value.edit_message) return sent->value.edit_message->target_sent_timestamp;
  if (sent->value.message && sent->value.message->delete_) return sent->value.message->delete_->target_sent_timestamp;
  return std::nullopt;
}

// The sent time of the message that a deletion for everyone names, the account's own in a transcript
// included.
std::optional<std::uint64_t> deletion_target_of(const ReceivedContent& content) {
  const auto* data = std::get_if<proto::DataMessage>(&content.body);
  if (!data) {
    const auto* sync = std::get_if<proto::SyncMessage>(&content.body);
    const auto* sent = sync ? sync_part<proto::SyncMessage::Sent>(*sync) : nullptr;
    if (sent && sent->value.message) data = &*sent->value.message;
  }
  if (data && data->delete_) return data->delete_->target_sent_timestamp;
  return std::nullopt;
}

// What an edit or a deletion for everyone finds of the message it names.
enum class RevisedTarget : std::uint8_t {
  Own,        // stored, and the sender's own
  Others,     // stored, and someone else's
  Missing,    // not stored (yet)
  Unreadable  // stored, but it doesn't read: left to the save
};

// Finds the message sent at `sent_at` in `thread` that an edit or deletion by `sender` names; an
// error when the store itself fails to read (full, I/O, busy, ...), which tells nothing of it.
// (Whether any message is there is asked first: an edit that waits, kept, is asked again on each
// connection, and one read each is what that costs.)
rt::Task<StoreResult<RevisedTarget>> find_revised(ClientStore store, Thread thread, ServiceId sender,
                                                  std::int64_t sent_at) {
  ContentStore contents{store};
  auto read_any = contents.thread_message(thread, sent_at);
  auto any = co_await std::move(read_any);
  if (!any && any.error().is_storage_failure()) co_return std::unexpected(any.error());
  if (any && !*any) co_return RevisedTarget::Missing;
  auto read_own = contents.thread_message(thread, sent_at, sender);
  auto own = co_await std::move(read_own);
  if (!own && own.error().is_storage_failure()) co_return std::unexpected(own.error());
  if (own && *own) co_return RevisedTarget::Own;
  if (!own || !any) co_return RevisedTarget::Unreadable;
  co_return RevisedTarget::Others;
}

// What `content` is to the messages that disappeared or were deleted: one of them (a copy sent
// again), a reaction, an edit or a deletion of one, or a reply quoting one, whose quote's text is
// taken out of `content`. An error when the store fails to read.
rt::Task<StoreResult<Naming>> gone_naming(ClientStore store, ReceivedContent& content) {
  std::vector<MessageKey> keys = content_named_keys(content);
  if (keys.empty()) co_return Naming::Nothing;
  GoneMessages records{std::move(store)};
  auto finding = records.among(std::move(keys));
  auto gone = co_await std::move(finding);
  if (!gone) co_return std::unexpected(gone.error());
  if (gone->empty()) co_return Naming::Nothing;
  co_return content_naming(content, *gone, true);
}

// Whether `content` is a deletion for everyone of a message whose deletion is kept (its sender's,
// its body gone): the same deletion again, whose save was written before the content was marked
// dealt with. It is dealt with again, so that the history hears of it. An error when the store
// fails to read.
rt::Task<StoreResult<bool>> deleted_for_everyone(ClientStore store, const ReceivedContent& content) {
  const auto named = deletion_target_of(content);
  auto thread = thread_of_content(content);
  if (!named || !platform::base::peer_time_fits(*named) || !thread) co_return false;
  ContentStore contents{std::move(store)};
  auto reading = contents.thread_message(*thread, static_cast<std::int64_t>(*named), content.metadata.sender);
  auto stored = co_await std::move(reading);
  if (!stored) {
    if (stored.error().is_storage_failure()) co_return std::unexpected(stored.error());
    co_return false;
  }
  co_return stored->has_value() && std::holds_alternative<proto::NullMessage>((**stored).body);
}

// A plain message, whose save is nothing but its row and whose handling reads none of the messages
// saved before it (an edit's, a deletion's, a receipt's and a sync message's do): its save can be
// held back and written with the others.
bool holds_save(const ReceivedContent& content) {
  const auto* data = std::get_if<proto::DataMessage>(&content.body);
  return data && !data->delete_;
}

// Whether a contacts sync is over for good: it was carried out, or its blob is refused for itself
// (it does not decrypt, its pointer is unusable, or the CDN refuses it for good). A failed
// download or save is tried again with the next connection, as the kept envelope stays unhandled.
bool contacts_sync_over(const std::expected<std::size_t, ClientManagerError>& synced) {
  if (synced) return true;
  const auto& service = synced.error().service;
  if (!service) return false;
  switch (service->kind()) {
    case brenik::ServiceErrorKind::MacError:
    case brenik::ServiceErrorKind::InvalidFrame: return true;
    default: break;
  }
  const auto status = service->http_status();
  return status && *status >= 400 && *status < 500 && *status != 408 && *status != 429;
}

}  // namespace

rt::Task<void> ReceiveStream::handle_contents(std::vector<KeptContent> contents) {
  using Outcome = Dealt::Outcome;
  std::vector<Dealt> run;
  std::set<std::vector<std::uint8_t>> saved_threads;  // the threads of the contents dealt with
  // Whether dealing with a content wrote (or holds back) something that the contents after it may
  // read: anything but a content that only waited for a check (or only has an item to hand on).
  const auto changed_store = [](const Dealt& dealt) {
    return !dealt.saves.empty() || dealt.outcome == Outcome::Handled;
  };
  for (auto& kept : contents) {
    if (!kept.content) {
      if (kept.item) run.push_back(Dealt{.item = std::move(kept.item)});
      continue;
    }
    // Only a plain message's save is held back: whatever else a content does may read the
    // messages saved before it, so those go in first (and the marks of what was dealt with, as
    // its handling may write too). Contents that only waited changed nothing: their tries are
    // counted together.
    const bool holds = kept.key && holds_save(*kept.content);
    if (!holds && std::ranges::any_of(run, changed_store)) {
      auto settling = settle(run);
      if (!co_await std::move(settling)) co_return;
    }
    Dealt dealt{.key = kept.key,
                .sender = kept.content->metadata.sender,
                .sent_at = timestamp_millis(kept.content->metadata.timestamp)};
    auto thread_key = kept_thread_key(*kept.content);
    bool done = false;
    kept_guid_ = kept.key;
    auto handle = handle_content(std::move(*kept.content), done, holds ? &dealt.saves : nullptr);
    auto item = co_await std::move(handle);
    kept_guid_.reset();
    const Wait waits = std::exchange(content_waits_, Wait::None);
    auto failure = std::exchange(content_failure_, std::nullopt);
    if (stopped_) co_return;
    if (failure) {
      // The store failed: not dealt with, it stays kept (or unacknowledged) as it is, its tries
      // untouched, and comes again with the next connection. What was dealt with before it is
      // written first; that this writing works shows nothing about what this one needs.
      auto settling = settle(run);
      if (co_await std::move(settling)) stop_for_storage(*failure, kept.key.has_value());
      co_return;
    }
    if (!kept.key) {
      if (done) acknowledge(*kept.unkept);
      if (item) ready_.push_back(std::move(*item));
      continue;
    }
    if (done) {
      dealt.outcome = Outcome::Handled;
      saved_threads.insert(std::move(thread_key));
    } else if (waits == Wait::ForCheck) {
      dealt.outcome = Outcome::Waited;
      if (!waits_told_.contains(dealt.sender)) ++waits_untold_[dealt.sender];
    } else if (waits == Wait::ForMessage) {
      dealt.outcome = Outcome::WaitedForMessage;
      waited_senders_.insert(dealt.sender);
    }
    dealt.item = std::move(item);
    run.push_back(std::move(dealt));
  }
  if (stops_at(ReceiveStep::Saved)) co_return;
  auto settling = settle(run);
  if (!co_await std::move(settling)) co_return;
  auto capping = give_up_past_cap();
  co_await std::move(capping);
  if (stopped_) co_return;
  if (caught_up_once_) tell_waiting();
  auto retrying = retry_revisions(saved_threads);
  co_await std::move(retrying);
}

rt::Task<bool> ReceiveStream::settle(std::vector<Dealt>& run) {
  std::vector<Dealt> taken = std::exchange(run, {});
  auto writing = write_run(taken);
  auto written = co_await std::move(writing);
  if (written) {
    finish_run(taken, *written);
    co_return true;
  }
  if (std::ranges::none_of(taken, [](const Dealt& dealt) { return !dealt.saves.empty(); })) {
    // The store itself fails: nothing is counted, and everything not written comes again.
    stop_for_storage(written.error().text(), true);
    co_return false;
  }
  // Which of the held-back saves is refused for its own values (if one is rather than the store
  // failing) only a content at a time tells.
  for (auto& dealt : taken) {
    std::vector<Dealt> one;
    one.push_back(std::move(dealt));
    auto writing_one = write_run(one);
    auto written_one = co_await std::move(writing_one);
    if (!written_one && !one.front().saves.empty() && !written_one.error().is_storage_failure()) {
      // Never savable: dealt with as such, and handed on to be shown all the same.
      OVLA_ERROR(target, "error saving message to store", {"error", written_one.error().text()});
      one.front().saves.clear();
      auto writing_again = write_run(one);
      written_one = co_await std::move(writing_again);
    }
    if (!written_one) {
      // The store fails (for this one's save, or at all): it and those after it stay kept as they
      // are, and come again with the next connection.
      stop_for_storage(written_one.error().text(), true);
      co_return false;
    }
    finish_run(one, *written_one);
  }
  co_return true;
}

rt::Task<StoreResult<std::vector<Uuid>>> ReceiveStream::write_run(const std::vector<Dealt>& run) {
  using Outcome = Dealt::Outcome;
  Settlement settlement;
  for (const Dealt& dealt : run) {
    settlement.saves.insert(settlement.saves.end(), dealt.saves.begin(), dealt.saves.end());
    if (!dealt.key) continue;
    switch (dealt.outcome) {
      case Outcome::Handled: settlement.handled.push_back(*dealt.key); break;
      case Outcome::Waited: settlement.waited.push_back(*dealt.key); break;
      case Outcome::WaitedForMessage: settlement.waited_for_message.push_back(*dealt.key); break;
      case Outcome::Left: break;
    }
  }
  if (settlement.empty()) co_return std::vector<Uuid>{};
  settlement.online = online();
  ReceivedEnvelopes kept{state_.save.store};  // (named: the task refers to it)
  auto settling = kept.settle(std::move(settlement), give_up_rule);
  co_return co_await std::move(settling);
}

void ReceiveStream::finish_run(std::vector<Dealt>& run, const std::vector<Uuid>& given_up) {
  for (Dealt& dealt : run) {
    if (dealt.item) ready_.push_back(std::move(*dealt.item));
    if (!dealt.key || std::ranges::find(given_up, *dealt.key) == given_up.end()) continue;
    std::erase_if(revisions_, [&](const WaitingRevision& revision) { return revision.key == *dealt.key; });
    OVLA_WARN(target, "gave up on a message that waited through its tries and a week online; it is dropped",
              {"sender", dealt.sender.text()}, {"ts", dealt.sent_at});
  }
}

rt::Task<void> ReceiveStream::retry_revisions(const std::set<std::vector<std::uint8_t>>& threads) {
  std::vector<KeptContent> ready;
  ContentStore contents{state_.save.store};
  for (auto revision = revisions_.begin(); revision != revisions_.end();) {
    if (!threads.contains(revision->thread_key)) {
      ++revision;
      continue;
    }
    auto finding = contents.thread_message(revision->thread, revision->target);
    auto found = co_await std::move(finding);
    if (!found || !*found) {
      ++revision;
      continue;
    }
    ready.push_back(KeptContent{revision->key, std::move(revision->content), nullptr, std::nullopt});
    revision = revisions_.erase(revision);
  }
  if (ready.empty()) co_return;
  auto handle = handle_contents(std::move(ready));
  co_await std::move(handle);
}

rt::Task<std::optional<ReceiveItem>> ReceiveStream::handle_content(ReceivedContent content, bool& acknowledge,
                                                                   std::vector<ThreadMessageRow>* held) {
  const ServiceId own_aci = ServiceId::aci(state_.own_aci);
  if (const auto* error = std::get_if<proto::DecryptionErrorMessage>(&content.body)) {
    OVLA_ERROR(target, "got error decrypting a message", {"error", platform::proto::debug_log_safe(*error)});
    acknowledge = true;
    co_return ReceiveItem{receive_item::Undecryptable{content.metadata.sender}};
  }
  if (state_.allowlist) {
    auto check = receive_allowed(*state_.allowlist, state_.save.store, state_.own_aci, content);
    auto allowed = co_await std::move(check);
    if (!allowed) {
      // The store can't tell now: the content comes again, nothing counted against it.
      content_failure_ = allowed.error().text();
      co_return std::nullopt;
    }
    if (!*allowed) {
      OVLA_DEBUG(target, "dropping a message that concerns someone not on the allowlist");
      acknowledge = true;
      co_return std::nullopt;
    }
  }
  if (const auto* sync = sync_of(content)) {
    // Only the account's own devices speak for the account.
    if (content.metadata.sender != own_aci) {
      OVLA_WARN(target, "dropping a sync message that does not come from this account",
                {"sender", content.metadata.sender.text()});
      acknowledge = true;
      co_return std::nullopt;
    }
    auto request = handle_sync_request(*sync);
    co_await std::move(request);
    if (const auto* contacts = sync_part<proto::SyncMessage::Contacts>(*sync)) {
      // Synced beside the loop; its outcome comes back as an item of its own.
      auto executor = co_await boost::asio::this_coro::executor;
      // With an allowlist, only the people it lists are saved.
      std::optional<std::set<ServiceId>> listed;
      if (state_.allowlist) listed = state_.allowlist->people;
      // The kept envelope is marked handled once the contacts are saved (or can never be): until
      // then the next connection syncs them again.
      auto run = [store = state_.save.store, fetch = state_.attachment_fetch, blob = contacts->value.blob,
                  listed = std::move(listed), report = *side_sender_, guid = kept_guid_]() mutable -> rt::Task<void> {
        auto sync_task = contacts_sync_run(store, std::move(fetch), std::move(blob), std::move(listed));
        auto synced = co_await std::move(sync_task);
        const bool over = contacts_sync_over(synced);
        if (!synced) {
          OVLA_WARN(target, over ? "a contacts sync can never be carried out; given up"
                                 : "a contacts sync failed; it runs again with the next connection");
        }
        if (guid && over) {
          ReceivedEnvelopes kept{store};  // (named: the task refers to it)
          auto marking = kept.mark_handled(*guid);
          if (auto marked = co_await std::move(marking); !marked) {
            OVLA_WARN(target, "a contacts sync is done but not marked so; it runs again next time",
                      {"error", marked.error().text()});
          }
        }
        if (synced) {
          (void)report.send(ReceiveItem{receive_item::ContactsSynced{*synced}});
        } else {
          (void)report.send(ReceiveItem{receive_item::ContactsSyncFailed{synced.error()}});
        }
      };
      // Not started once the client is stopping: left unacknowledged (or kept), it comes again next
      // time. A kept one is marked handled by the sync itself.
      const bool started = state_.save.tasks.spawn(executor, std::move(run));
      acknowledge = started && !kept_guid_;
      co_return std::nullopt;
    }
    auto packs = handle_sticker_packs(*sync);
    co_await std::move(packs);
    auto keys = handle_keys(*sync);
    co_await std::move(keys);
    if (content_failure_) co_return std::nullopt;
  }

  auto check_sender = group_sender_check(content);
  if (!passes(co_await std::move(check_sender), acknowledge)) co_return std::nullopt;
  auto check_receipt = receipt_from_recipient(content);
  if (!passes(co_await std::move(check_receipt), acknowledge)) co_return std::nullopt;

  // Nothing brings back a message that is gone: a copy of it, a reaction, an edit, a deletion or a
  // receipt naming it alone is settled here and keeps nothing; a reply quoting it goes on without
  // the quote's text, a receipt naming others too without its time.
  auto checking_gone = gone_naming(state_.save.store, content);
  auto gone = co_await std::move(checking_gone);
  if (!gone) {
    content_failure_ = gone.error().text();
    co_return std::nullopt;
  }
  if (*gone == Naming::Revises) {
    auto checking_deleted = deleted_for_everyone(state_.save.store, content);
    auto deleted = co_await std::move(checking_deleted);
    if (!deleted) {
      content_failure_ = deleted.error().text();
      co_return std::nullopt;
    }
    if (!*deleted) {
      OVLA_DEBUG(target, "dropping a copy of a message that is gone, or what revises it",
                 {"sender", content.metadata.sender.text()});
      acknowledge = true;
      co_return std::nullopt;
    }
  }

  // An edit or a deletion for everyone counts only from the author of the message it names, and
  // waits for that message while it isn't stored (it may come later, or wait behind this one). One
  // naming a time the store's signed integers can't hold names no message: it is dropped.
  const auto named = revised_target_of(content);
  if (const auto any = named ? named : transcript_target_of(content); any && !platform::base::peer_time_fits(*any)) {
    OVLA_WARN(target, "dropping an edit or deletion naming a time out of range",
              {"sender", content.metadata.sender.text()}, {"ts", *any});
    acknowledge = true;
    co_return std::nullopt;
  }
  if (named) {
    if (auto thread = thread_of_content(content)) {
      const auto sent_at = static_cast<std::int64_t>(*named);
      auto finding = find_revised(state_.save.store, *thread, content.metadata.sender, sent_at);
      auto found = co_await std::move(finding);
      if (!found) {
        // Left for the next connection, as a failed save is, nothing counted.
        content_failure_ = found.error().text();
        co_return std::nullopt;
      }
      switch (*found) {
        case RevisedTarget::Own:
        case RevisedTarget::Unreadable: break;
        case RevisedTarget::Others:
          OVLA_WARN(target, "dropping an edit or deletion from someone who did not write the message",
                    {"sender", content.metadata.sender.text()});
          acknowledge = true;
          co_return std::nullopt;
        case RevisedTarget::Missing:
          OVLA_DEBUG(target, "an edit or deletion waits for the message it names",
                     {"sender", content.metadata.sender.text()}, {"ts", sent_at});
          content_waits_ = Wait::ForMessage;
          if (kept_guid_) {
            revisions_.push_back(
                WaitingRevision{thread_key_bytes(*thread), *thread, sent_at, *kept_guid_, std::move(content)});
          }
          co_return std::nullopt;
      }
    }
  }

  SaveContext context = state_.save;
  context.held_rows = held;
  auto save = manager_save_message(context, content);
  auto saved = co_await std::move(save);
  if (!saved) {
    OVLA_ERROR(target, "error saving message to store", {"error", saved.error().text()});
    if (saved.error().is_storage_failure()) {
      // Left for the next connection (kept, or on the server), and handed on then.
      content_failure_ = saved.error().text();
      co_return std::nullopt;
    }
  }
  // Saved, or never savable (a content naming an invalid thread).
  acknowledge = true;
  co_return ReceiveItem{receive_item::Content{std::make_unique<ReceivedContent>(std::move(content))}};
}

}  // namespace quarnet
