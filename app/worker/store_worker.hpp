#pragma once
// The store worker: runs one storage effect of the update step (the kinds of StorageEffect) through
// the history store's handle and turns the outcome into at most one AppEvent. It keeps nothing
// between effects; the effects task runs one effect to completion before the next, so effects
// reach the store in queue order.
//
// It lives beside the pure app library because it awaits the store through the async kit.
// The handle is a template parameter: core::Store in the program, a scripted handle in tests.

#include <expected>
#include <iterator>
#include <optional>
#include <string>
#include <variant>

#include "app/events/app_event.hpp"
#include "app/events/effect.hpp"
#include "app/versions/version.hpp"
#include "app/worker/stored_facts.hpp"
#include "core/store/store_error.hpp"
#include "platform/runtime/task.hpp"

namespace ovla::app {

inline constexpr std::uint32_t messages_page_limit = 200;
inline constexpr std::uint32_t messages_around_limit = 100;
inline constexpr std::uint32_t search_hits_limit = 50;
// An expiry pass removes the messages due a batch (one transaction) at a time.
inline constexpr std::uint32_t expiry_batch_limit = 500;

using WorkerResult = std::expected<std::optional<AppEvent>, core::StoreError>;

// Logs "a non-store effect reached the store worker; dropped" at ERROR.
void log_stray_store_effect();
// Whether writing the event may bring the next expiry closer: a message whose disappearing-messages
// timer runs from the start (one the account sent elsewhere), the report that one the account
// sent here went out, which starts its timer, a deletion for the account alone (its messages
// are due at once), a deletion for everyone (it starts a timer that waited for a reading), or a
// kept read sync a catch-up applies (it starts the timers of what it reads).
inline bool event_starts_timer(const core::BackendEvent& event) {
  if (std::holds_alternative<core::BackendEvent::LocalDelete>(event.kind)) return true;
  if (std::holds_alternative<core::BackendEvent::RemoteDelete>(event.kind)) return true;
  if (std::holds_alternative<core::BackendEvent::ReadElsewhere>(event.kind)) return true;
  if (const auto* receipt = std::get_if<core::BackendEvent::Receipt>(&event.kind))
    return receipt->at && core::status_went_out(receipt->status);
  const auto* message = std::get_if<core::BackendEvent::Message>(&event.kind);
  return message && core::message_expires_at(message->message).has_value();
}

// Logs "store operation failed" at WARN with the error's text, and returns StorageFailed.
AppEvent storage_failed(const core::StoreError& error);

// Whether a storage effect changes the history store (every other one only reads it). What changes
// it keeps its order behind what the store has yet to take. One overload per storage effect: a new
// kind does not compile until it says.
constexpr bool changes_store(const effect::LoadStartup&) { return false; }
constexpr bool changes_store(const effect::LoadMessages&) { return false; }
constexpr bool changes_store(const effect::LoadOlderMessages&) { return false; }
constexpr bool changes_store(const effect::LoadMessagesAround&) { return false; }
constexpr bool changes_store(const effect::SearchMessages&) { return false; }
constexpr bool changes_store(const effect::LoadMessageDetail&) { return false; }
constexpr bool changes_store(const effect::StoreBackendEvent&) { return true; }
constexpr bool changes_store(const effect::SaveAttachment&) { return true; }
constexpr bool changes_store(const effect::MarkConversationRead&) { return true; }
constexpr bool changes_store(const effect::MarkMessagesRead&) { return true; }
constexpr bool changes_store(const effect::ExpireMessages&) { return true; }
constexpr bool changes_store(const effect::DropExpiredMarks&) { return true; }
constexpr bool changes_store(const effect::SaveConversationState&) { return true; }
constexpr bool changes_store(const effect::SaveLastOpenConversation&) { return true; }
constexpr bool changes_store(const effect::StoreNickname&) { return true; }
constexpr bool changes_store(const effect::SaveRecentReactions&) { return true; }
constexpr bool changes_store(const effect::LoadUpdateState&) { return false; }
constexpr bool changes_store(const effect::SaveUpdateState&) { return true; }
// Only reads, but what it reads is what the writes made before it list: it keeps its place.
constexpr bool changes_store(const effect::ListFilesToRemove&) { return true; }
constexpr bool changes_store(const effect::ForgetRemovedFiles&) { return true; }
// So does the list read again after a start's held catch-up: it reads what that catch-up wrote.
constexpr bool changes_store(const effect::LoadConversations&) { return true; }
// Keeps its place too: a download of a message the store has yet to take starts once it is taken
// (its file is then saved to it), and one the run ends before leaves nothing written.
constexpr bool changes_store(const effect::ListDownload&) { return true; }
// Runs at once, held writes or not: a send doesn't wait for the store (its message, written after
// the listing, names the copies whenever it is).
constexpr bool changes_store(const effect::ListSend&) { return false; }
// Runs at once: what it asks of the messages is how the history counts them before the writes that
// remove them, held or not (the app asks before it queues them).
constexpr bool changes_store(const effect::FindUnreadLeaving&) { return false; }
// Runs at once: where a read sync reaches on the screen, told now, held writes or not (those held
// are applied to its answer as to a page's).
constexpr bool changes_store(const effect::FindReadReach&) { return false; }

// Whether the effect is a storage effect that changes the history store.
inline bool effect_changes_store(const Effect& effect) {
  return std::visit(
      [](const auto& e) {
        if constexpr (detail::is_alternative<std::decay_t<decltype(e)>, StorageEffect>::value) {
          return changes_store(e);
        } else {
          return false;
        }
      },
      effect);
}

// Adds to a pass's outcome the marks earlier passes left that the backend has not forgotten yet,
// those the pass itself did not list.
void unforgotten_add(event::MessagesExpired& outcome, std::vector<core::ExpiredMessage> marks);
// Logs at WARN that what a pass the store failed would remove couldn't be read (it stays shown).
void due_unread_log(const core::StoreError& error);
// Logs at WARN that the marks the backend has yet to forget couldn't be read (a later start does).
void unforgotten_failed_log(const core::StoreError& error);
// Logs "expiry pass failed" at WARN with the error's text, and returns it as the pass's error.
AppError expiry_failed(const core::StoreError& error);
// What writes told (a reading's lowering, the readings kept, the unread messages removed), with the
// next expiry read after them; when it couldn't be read, the failure (logged as expiry_failed) in
// its place: the writes stand, and are told all the same.
event::ReadMarked written_with_next_expiry(event::ReadMarked marked,
                                           const std::expected<std::optional<std::uint64_t>, core::StoreError>& next);
// Logs at WARN that files about to be written (a download's, a send's copies) couldn't be listed,
// and returns the failure of what was to write them.
core::BackendFailure files_unlisted(const core::StoreError& error);

// What a pass at `now` would remove, read from the store as it is (it reads while the store can't
// take writes); none when the store can't say, or its handle has no such read (tests).
template <class StoreHandle>
platform::runtime::Task<std::vector<core::ExpiredMessage>> messages_due_read(StoreHandle& store, std::uint64_t now) {
  if constexpr (requires(StoreHandle & s) { s.messages_due(now, expiry_batch_limit); }) {
    auto reading = store.messages_due(now, expiry_batch_limit);
    auto due = co_await std::move(reading);
    if (due) co_return std::move(*due);
    due_unread_log(due.error());
  }
  co_return std::vector<core::ExpiredMessage>{};
}

namespace worker_detail {

using Out = WorkerResult;
using platform::runtime::Task;

// One overload per storage effect; a storage effect without one does not compile.
#define OVLA_STORE_TRY(var, call) \
  auto var = co_await (call);     \
  if (!var) co_return std::unexpected(std::move(var.error()))

template <class StoreHandle>
Task<Out> run_storage(StoreHandle& store, effect::LoadStartup) {
  OVLA_STORE_TRY(rows, store.load_conversations());
  OVLA_STORE_TRY(last_open, store.get_app_state(std::string(last_open_key)));
  OVLA_STORE_TRY(reactions, store.get_app_state(std::string(recent_reactions_key)));
  event::StoreLoaded loaded;
  loaded.conversations = std::move(*rows);
  loaded.recent_reactions = *reactions ? recent_reactions_parse(**reactions) : std::vector<std::string>{};
  loaded.last_open = last_open_parse(*last_open);
  co_return Out(AppEvent(std::move(loaded)));
}

template <class StoreHandle>
Task<Out> run_storage(StoreHandle& store, effect::LoadConversations) {
  OVLA_STORE_TRY(rows, store.load_conversations());
  co_return Out(AppEvent(event::ConversationsReloaded{std::move(*rows)}));
}

template <class StoreHandle>
Task<Out> run_storage(StoreHandle& store, effect::LoadMessages e) {
  OVLA_STORE_TRY(messages, store.messages_before(e.conversation, messages_page_limit, std::nullopt));
  co_return Out(AppEvent(event::MessagesLoaded{std::move(e.conversation), std::move(*messages)}));
}

template <class StoreHandle>
Task<Out> run_storage(StoreHandle& store, effect::LoadOlderMessages e) {
  OVLA_STORE_TRY(messages, store.messages_before(e.conversation, messages_page_limit, e.before));
  co_return Out(AppEvent(event::OlderMessagesLoaded{std::move(e.conversation), std::move(*messages)}));
}

template <class StoreHandle>
Task<Out> run_storage(StoreHandle& store, effect::LoadMessagesAround e) {
  OVLA_STORE_TRY(messages, store.messages_around(e.conversation, messages_around_limit, e.target.sent_at));
  co_return Out(
      AppEvent(event::MessagesAroundLoaded{std::move(e.conversation), std::move(e.target), std::move(*messages)}));
}

template <class StoreHandle>
Task<Out> run_storage(StoreHandle& store, effect::SearchMessages e) {
  OVLA_STORE_TRY(hits, store.search_messages(e.scope, e.query, search_hits_limit));
  event::SearchResults results{std::move(e.scope), std::move(e.query), std::move(*hits)};
  co_return Out(AppEvent(std::move(results)));
}

template <class StoreHandle>
Task<Out> run_storage(StoreHandle& store, effect::LoadMessageDetail e) {
  OVLA_STORE_TRY(receipts, store.load_receipts(e.message));
  co_return Out(
      AppEvent(event::MessageDetailLoaded{std::move(e.conversation), std::move(e.message), std::move(*receipts)}));
}

template <class StoreHandle>
Task<Out> run_storage(StoreHandle& store, effect::StoreBackendEvent e) {
  const bool timer = event_starts_timer(e.event);
  OVLA_STORE_TRY(done, store.apply_event(std::move(e.event)));
  if (!timer) co_return Out(std::nullopt);
  OVLA_STORE_TRY(next, store.next_expiry());
  co_return Out(AppEvent(event::NextExpiry{*next}));
}

// A handle that can't say (tests of other effects) finds none.
template <class StoreHandle>
Task<Out> run_storage([[maybe_unused]] StoreHandle& store, effect::FindUnreadLeaving e) {
  event::UnreadLeaving leaving;
  if constexpr (requires(StoreHandle & s) { s.unread_among(std::move(e.messages)); }) {
    OVLA_STORE_TRY(unread, store.unread_among(std::move(e.messages)));
    leaving.messages = std::move(*unread);
    if (e.conversation)
      std::erase_if(leaving.messages, [&](const auto& m) { return m.conversation != *e.conversation; });
  }
  if (leaving.messages.empty()) co_return Out(std::nullopt);
  co_return Out(AppEvent(std::move(leaving)));
}

// A handle that can't say (tests of other effects) places none.
template <class StoreHandle>
Task<Out> run_storage([[maybe_unused]] StoreHandle& store, effect::FindReadReach e) {
  event::ReadReached reached{e.conversation, {}, e.at};
  if constexpr (requires(StoreHandle & s) { s.read_places(std::vector<core::MessageRef>{}); }) {
    OVLA_STORE_TRY(places, store.read_places(e.messages));
    for (std::size_t i = 0; i < e.messages.size() && i < places->size(); ++i) {
      if ((*places)[i] == e.conversation) reached.messages.push_back(e.messages[i]);
    }
  }
  co_return Out(AppEvent(std::move(reached)));
}

template <class StoreHandle>
Task<Out> run_storage(StoreHandle& store, effect::SaveAttachment e) {
  OVLA_STORE_TRY(done, store.update_attachment(e.key.message, e.key.index, std::move(e.attachment)));
  co_return Out(std::nullopt);
}

// Reading starts the timers of what it reads: the next expiry may be sooner. A reading the backend
// kept meanwhile is forgotten there once written. What it wrote is told whether or not the next
// expiry can be read after it (written again, its lowering of the counts would be lost).
template <class StoreHandle>
Task<Out> run_storage(StoreHandle& store, effect::MarkConversationRead e) {
  OVLA_STORE_TRY(done, store.mark_read(std::move(e.conversation), e.at));
  auto asking = store.next_expiry();
  auto next = co_await std::move(asking);
  if (next && !e.kept) co_return Out(AppEvent(event::NextExpiry{*next}));
  event::ReadMarked marked{{}, std::nullopt, {}};
  if (e.kept) marked.kept_syncs.push_back(e.at);
  co_return Out(AppEvent(written_with_next_expiry(std::move(marked), next)));
}

template <class StoreHandle>
Task<Out> run_storage(StoreHandle& store, effect::MarkMessagesRead e) {
  OVLA_STORE_TRY(decreases, store.read_elsewhere(std::move(e.messages), e.at));
  auto asking = store.next_expiry();
  auto next = co_await std::move(asking);
  event::ReadMarked marked{unread_reduced_from_store(*decreases), std::nullopt, {}, {}, e.sync};
  if (e.kept) marked.kept_syncs.push_back(e.at);
  co_return Out(AppEvent(written_with_next_expiry(std::move(marked), next)));
}

// Every message due, a batch at a time, then the next expiry. A failure ends the pass with what
// it removed before, and what it would have removed next (read, for the screen): the app tries the
// rest again later.
template <class StoreHandle>
Task<Out> run_storage(StoreHandle& store, effect::ExpireMessages e) {
  event::MessagesExpired outcome;
  for (bool more = true; more;) {
    auto removing = store.expire_due(e.now, expiry_batch_limit);
    auto removed = co_await std::move(removing);
    if (!removed) {
      outcome.error = expiry_failed(removed.error());
      auto reading = messages_due_read(store, e.now);
      outcome.due = co_await std::move(reading);
      co_return Out(AppEvent(std::move(outcome)));
    }
    more = removed->size() >= expiry_batch_limit;
    std::move(removed->begin(), removed->end(), std::back_inserter(outcome.expired));
  }
  auto asking = store.next_expiry();
  auto next = co_await std::move(asking);
  if (next) {
    outcome.next = *next;
  } else {
    outcome.error = expiry_failed(next.error());
  }
  if (e.unforgotten) {
    auto reading = store.expired_unforgotten();
    auto marks = co_await std::move(reading);
    if (marks) {
      unforgotten_add(outcome, std::move(*marks));
    } else {
      unforgotten_failed_log(marks.error());
    }
  }
  co_return Out(AppEvent(std::move(outcome)));
}

template <class StoreHandle>
Task<Out> run_storage(StoreHandle& store, effect::DropExpiredMarks e) {
  OVLA_STORE_TRY(done, store.drop_expired_marks(std::move(e.messages)));
  co_return Out(std::nullopt);
}

template <class StoreHandle>
Task<Out> run_storage(StoreHandle& store, effect::ListFilesToRemove) {
  OVLA_STORE_TRY(paths, store.files_to_remove());
  co_return Out(AppEvent(event::FilesToRemove{std::move(*paths)}));
}

template <class StoreHandle>
Task<Out> run_storage(StoreHandle& store, effect::ForgetRemovedFiles e) {
  OVLA_STORE_TRY(done, store.files_removed(std::move(e.paths)));
  co_return Out(std::nullopt);
}

// A file the store can't list is not written: the download fails, as the user sees one fail.
template <class StoreHandle>
Task<Out> run_storage(StoreHandle& store, effect::ListDownload e) {
  auto listing = store.file_to_write(e.fetch.path);
  auto listed = co_await std::move(listing);
  if (!listed) {
    co_return Out(AppEvent(event::DownloadResult{std::unexpected(files_unlisted(listed.error())),
                                                 std::move(e.fetch.key), std::move(e.fetch.conversation)}));
  }
  co_return Out(AppEvent(event::DownloadListed{std::move(e.fetch)}));
}

// Copies the store can't list are not made: the send fails, as the user sees one fail.
template <class StoreHandle>
Task<Out> run_storage(StoreHandle& store, effect::ListSend e) {
  for (std::string& path : e.copies) {
    auto listing = store.file_to_write(std::move(path));
    auto listed = co_await std::move(listing);
    if (!listed) co_return Out(AppEvent(event::SendResult{e.send.sent_at, files_unlisted(listed.error())}));
  }
  co_return Out(AppEvent(event::SendListed{std::move(e.send)}));
}

template <class StoreHandle>
Task<Out> run_storage(StoreHandle& store, effect::SaveConversationState e) {
  OVLA_STORE_TRY(done, store.set_conversation_state(std::move(e.conversation), std::move(e.state)));
  co_return Out(std::nullopt);
}

template <class StoreHandle>
Task<Out> run_storage(StoreHandle& store, effect::SaveLastOpenConversation e) {
  OVLA_STORE_TRY(done, store.set_app_state(std::string(last_open_key), core::conversation_id_display(e.conversation)));
  co_return Out(std::nullopt);
}

template <class StoreHandle>
Task<Out> run_storage(StoreHandle& store, effect::StoreNickname e) {
  OVLA_STORE_TRY(done, store.set_nickname(std::move(e.person), std::move(e.nickname)));
  co_return Out(std::nullopt);
}

template <class StoreHandle>
Task<Out> run_storage(StoreHandle& store, effect::SaveRecentReactions e) {
  OVLA_STORE_TRY(done, store.set_app_state(std::string(recent_reactions_key), recent_reactions_fmt(e.reactions)));
  co_return Out(std::nullopt);
}

template <class StoreHandle>
Task<Out> run_storage(StoreHandle& store, effect::LoadUpdateState) {
  OVLA_STORE_TRY(checked_at, store.get_app_state(std::string(checked_at_key)));
  OVLA_STORE_TRY(latest, store.get_app_state(std::string(latest_release_key)));
  co_return Out(AppEvent(
      event::UpdateState{event::UpdateState::Stored{checked_at_read(*checked_at), latest_release_read(*latest)}}));
}

template <class StoreHandle>
Task<Out> run_storage(StoreHandle& store, effect::SaveUpdateState e) {
  // Both entries together, so a failure leaves neither written.
  std::vector<std::pair<std::string, std::string>> entries;
  entries.emplace_back(std::string(checked_at_key), std::to_string(e.checked_at));
  entries.emplace_back(std::string(latest_release_key), latest_release_fmt(e.latest));
  OVLA_STORE_TRY(saved, store.set_app_states(std::move(entries)));
  co_return Out(std::nullopt);
}

#undef OVLA_STORE_TRY

}  // namespace worker_detail

template <class StoreHandle>
platform::runtime::Task<WorkerResult> store_worker(StoreHandle& store, Effect effect) {
  std::optional<StorageEffect> storage = storage_effect_take(std::move(effect));
  if (!storage) {
    log_stray_store_effect();
    co_return WorkerResult(std::nullopt);
  }
  auto dispatch = [&store](auto&& request) { return worker_detail::run_storage(store, std::move(request)); };
  platform::runtime::Task<WorkerResult> task = std::visit(dispatch, std::move(*storage));
  co_return co_await std::move(task);
}

// Runs the effect; a store failure becomes StorageFailed (after a WARN line).
template <class StoreHandle>
platform::runtime::Task<std::optional<AppEvent>> store_effect_run(StoreHandle& store, Effect effect) {
  WorkerResult result = co_await store_worker(store, std::move(effect));
  if (!result) co_return storage_failed(result.error());
  co_return std::move(*result);
}

}  // namespace ovla::app
