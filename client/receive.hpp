#pragma once
// The receive loop: the identified websocket's message pipe becomes a stream of items. Each
// envelope is opened with the cipher of the identity it is addressed to, its protocol changes and
// content are kept, and only then is it acknowledged to the service; then its side effects are
// applied (sync requests answered, contacts synced, sticker packs installed or removed, account keys
// kept, group state brought up to date) and the content is saved. Whatever was acknowledged is
// stored, and a crash before that leads to redelivery.
//
// Envelopes that arrive together (a catch-up delivers its queue in a burst) are dealt with as a
// batch, so that the disk is waited on per batch rather than per envelope: each opens on top of the
// protocol changes of the batch's earlier ones, all are kept in one transaction and acknowledged
// once it commits, and the plain messages among them are saved and marked dealt with together.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "client-store/contents.hpp"
#include "client-store/received_envelopes.hpp"
#include "client/contacts_sync.hpp"
#include "client/error.hpp"
#include "client/group_looks.hpp"
#include "client/groups.hpp"
#include "client/receive_allowlist.hpp"
#include "client/save.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/task.hpp"
#include "service/envelope/cipher.hpp"
#include "service/websocket/message_pipe.hpp"

namespace quarnet {

// Answers to the account's other devices, sent through the message sender (the manager wires
// them in; an empty one is not answered). Each returns its failure's text.
struct SyncAnswers {
  using Result = platform::runtime::Task<std::expected<void, std::string>>;
  std::function<Result(std::vector<ContactRecord> contacts)> contacts;
  std::function<Result()> blocked;
  std::function<Result(std::optional<std::string> account_entropy_pool)> keys;
  std::function<Result()> request_keys;
};

// The points between opening a batch of envelopes and dealing with their contents.
enum class ReceiveStep : std::uint8_t {
  Opened,        // decrypted; nothing written yet
  Kept,          // protocol changes and contents written; not acknowledged yet
  Acknowledged,  // acknowledged; the contents not yet dealt with
  Saved,         // dealt with (the plain messages' saves held back); not yet marked so
};

// How many contents one sender may have waiting, kept, for the message they revise (which may never
// come): enough for a conversation's burst, few enough that a stranger's can't slow down each
// connection. What waits for a check is not bounded so: it may still prove valid.
inline constexpr std::size_t waiting_per_sender_bound = 64;

// The ciphers' protocol stores are those of `save.store` (ACI and PNI identities): an envelope's
// protocol changes are written there together with its content.
struct ReceiveState {
  brenik::MessagePipe pipe;
  AttachmentFetch attachment_fetch;
  brenik::ServiceCipher aci_cipher;
  brenik::ServiceCipher pni_cipher;
  GroupsManager groups;
  brenik::ServiceClient service;  // sticker pack downloads
  SaveContext save;               // the store, the first-sight profile fetch, and the tasks the
                                  // work beside the loop belongs to
  SyncAnswers answers;
  Uuid own_aci{};
  Uuid own_pni{};
  std::optional<std::string> account_entropy_pool;
  bool is_linked_device = true;
  // With an allowlist, contents that concern anyone not listed are dropped before they are
  // stored or anything is fetched for them.
  std::optional<ReceiveAllowlist> allowlist{};
  // Asked at each step of a batch; true ends the stream right there, as a crash would (tests).
  std::function<bool(ReceiveStep)> stop_at;
  // Held from opening a batch's first envelope until its protocol changes are written, shared with
  // the message sender: a send that advanced a session meanwhile would be written over (and its
  // next message reuse a message key). None: nothing else uses these sessions.
  std::shared_ptr<platform::runtime::Mutex> session_lock{};
  // The wall clock: when envelopes are kept, and so when handled ones are forgotten (tests set it).
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  // The monotonic clock that measures the account's time online, which a content waiting for its
  // check must spend before it is given up: the wall clock's jumps don't count (tests set it).
  std::function<std::chrono::steady_clock::time_point()> steady_now = [] { return std::chrono::steady_clock::now(); };
  // How many contents one sender may have waiting for the message they revise; past it the oldest
  // are given up. None: no bound (what a benchmark measures the bound against).
  std::optional<std::size_t> waiting_per_sender = waiting_per_sender_bound;
};

namespace receive_item {
struct CaughtUp {};
struct ContactsSynced {
  std::size_t saved = 0;
};
// A contacts sync that could not be carried out (never reported as synced).
struct ContactsSyncFailed {
  ClientManagerError error;
};
struct Undecryptable {
  ServiceId sender;
};
struct Content {
  std::unique_ptr<ReceivedContent> content;
};
}  // namespace receive_item

using ReceiveItem = std::variant<receive_item::CaughtUp, receive_item::ContactsSynced, receive_item::ContactsSyncFailed,
                                 receive_item::Undecryptable, receive_item::Content>;

// The stream of received items. Work that must not hold up the loop (contacts sync, sticker pack
// downloads, answers to sync requests) runs beside it, in the save context's tasks (the client
// manager's, which its stop ends); the contacts sync reports back as an item.
class ReceiveStream {
 public:
  // Starts reading the pipe on the current executor.
  static platform::runtime::Task<std::unique_ptr<ReceiveStream>> open(ReceiveState state);

  // The next item; nothing once the message pipe has ended.
  platform::runtime::Task<std::optional<ReceiveItem>> next();

  ~ReceiveStream();

 private:
  using PipeItem = std::expected<brenik::MessagePipeItem, brenik::ServiceError>;
  struct Side;
  // A content to deal with: kept under its envelope's key (marked handled once dealt with), or kept
  // nowhere (its envelope acknowledged once dealt with). Or only an item to hand on.
  struct KeptContent {
    std::optional<Uuid> key;
    std::optional<ReceivedContent> content;
    brenik::MessagePipeEnvelope* unkept = nullptr;
    std::optional<ReceiveItem> item;
  };
  // An edit or a deletion for everyone, kept, that waits for the message it names: dealt with again
  // once a content of its thread is saved and the message is there.
  struct WaitingRevision {
    std::vector<std::uint8_t> thread_key;
    Thread thread;
    std::int64_t target = 0;
    Uuid key{};
    ReceivedContent content;
  };
  // What dealing with one content of a run came to, not yet written: its held-back save, its mark
  // (dealt with), a try (it waited for a check, or for the message it names), or nothing (it is
  // left as it is); and its item, handed on once that is written. Or only an item.
  struct Dealt {
    enum class Outcome : std::uint8_t { Handled, Waited, WaitedForMessage, Left };
    std::optional<Uuid> key{};
    Outcome outcome = Outcome::Left;
    std::vector<ThreadMessageRow> saves{};
    std::optional<ReceiveItem> item{};
    // Who sent it and when (for the line that gives it up).
    ServiceId sender{};
    std::int64_t sent_at = 0;
  };

  explicit ReceiveStream(ReceiveState state);

  // Forgets what was dealt with long ago, and starts reading what an earlier run kept.
  platform::runtime::Task<void> start_pending();
  // The next page of what an earlier run kept, dealt with as a batch.
  platform::runtime::Task<void> handle_pending_page();
  // The service has delivered what it held: the keys are asked for if the account has none.
  platform::runtime::Task<ReceiveItem> caught_up();
  // Adds to `batch` the envelopes the pipe has ready behind it (up to a batch's size).
  platform::runtime::Task<void> gather(std::vector<brenik::MessagePipeEnvelope>& batch);
  // A batch of envelopes opened, kept and acknowledged together, then its contents dealt with;
  // their items go to `ready_`.
  platform::runtime::Task<void> handle_batch(std::vector<brenik::MessagePipeEnvelope> batch);
  // Contents dealt with in order, and marked so; their items go to `ready_` once marked. One whose
  // handling fails because the store does ends the stream (what was dealt with before it is written
  // first) and stays as it is, its tries untouched: a failure of the store is never a content's try.
  platform::runtime::Task<void> handle_contents(std::vector<KeptContent> contents);
  // Writes what `run` has come to (with the time online) and hands on its items; false when the
  // store failed, which ends the stream (nothing counted). When the writing fails and held-back
  // saves were in it, it is done again a content at a time, so that a save refused for its own
  // values (dealt with without it, and handed on) is told from a store that fails. The contents
  // given up on the way are logged and forgotten.
  platform::runtime::Task<bool> settle(std::vector<Dealt>& run);
  // One writing of `run`: the contents it gave up.
  platform::runtime::Task<StoreResult<std::vector<Uuid>>> write_run(const std::vector<Dealt>& run);
  // After `run` is written: its items handed on, the lines of those `given_up`.
  void finish_run(std::vector<Dealt>& run, const std::vector<Uuid>& given_up);
  // The edits and deletions waiting for a message in one of `threads` whose message is now stored,
  // dealt with.
  platform::runtime::Task<void> retry_revisions(const std::set<std::vector<std::uint8_t>>& threads);
  // Whether contents kept by earlier runs for the thread are still to be read.
  bool behind_kept(const std::vector<std::uint8_t>& thread_key) const;
  // Deals with what arrived for a thread whose kept contents have been read since.
  platform::runtime::Task<void> release_deferred();
  // The account's time online so far (what earlier streams kept, and this one's since it began).
  std::chrono::milliseconds online() const;
  // Writes it (also with every settlement), when the stream has caught up and when it ends.
  platform::runtime::Task<void> keep_online();
  // Ends the stream: the store failed, and what arrived is left for the next connection.
  void stop_for_storage(std::string_view reason, bool kept);
  // The test hook: true when the stream is to end at `step`.
  bool stops_at(ReceiveStep step);
  // `held`: where a plain message's save is held back (none: saved at once).
  platform::runtime::Task<std::optional<ReceiveItem>> handle_content(ReceivedContent content, bool& acknowledge,
                                                                     std::vector<ThreadMessageRow>* held);
  platform::runtime::Task<void> handle_sync_request(const brenik::proto::SyncMessage& sync);
  platform::runtime::Task<void> handle_sticker_packs(const brenik::proto::SyncMessage& sync);
  platform::runtime::Task<void> handle_keys(const brenik::proto::SyncMessage& sync);
  // Brings the group a content's group context names up to date, as far as this connection's looks
  // at groups allow (`group_looks_`), and tells what a message from `sender` naming it is judged by;
  // or why the store failed (reading the group, or saving what was fetched), which judges nothing.
  platform::runtime::Task<std::expected<GroupStanding, std::string>> look_at_group(
      const brenik::proto::GroupContextV2& context, const ServiceId& sender);
  // What a check of a content's sender found: it may go on, it is dropped (and acknowledged), it
  // can't be told for now (the group can't be fetched, or what it reads is not as it must be) and
  // waits, or the store failed while checking (`content_failure_` says how): nothing is decided,
  // and the content is left as a failed save leaves it.
  enum class SenderCheck : std::uint8_t { Allowed, Refused, Unchecked, StoreFailed };
  // The check ends for a failure of the store.
  SenderCheck check_failed(std::string reason);
  // Whether a group content's sender may speak in the group, by the group's stored state, brought
  // up to date first from the content's group context: data messages, edits and typing from anyone
  // but a member are refused, and so is whatever names a group the group server refuses the
  // account. A group that isn't stored or doesn't read leaves a message unchecked, and so does a
  // stored group that doesn't list the sender while it may be older than the message and this
  // connection brings it no newer (the sender may have joined since); one it lists goes on, so that
  // an outage of the group server doesn't hold back the whole group.
  platform::runtime::Task<SenderCheck> group_sender_check(const ReceivedContent& content);
  // Refuses a receipt naming one of the account's messages that didn't go to its sender (the
  // direct conversation's other person, or a member of the group); unchecked when the message or
  // its group doesn't read.
  platform::runtime::Task<SenderCheck> receipt_from_recipient(const ReceivedContent& content);
  // For each sender whose contents waited for their message meanwhile (`waited_senders_`), gives up
  // the oldest of those past the number one sender may keep so (`ReceiveState::waiting_per_sender`),
  // with a line each.
  platform::runtime::Task<void> give_up_past_cap();
  // Logs, once per sender and connection, how many of the sender's contents waited for a check
  // (`waits_untold_`): when the connection has caught up, and for a sender whose contents first
  // wait after that, once the contents dealt with together are written.
  void tell_waiting();
  // Whether a content goes on past a check. One that doesn't is dropped (refused: acknowledged),
  // waits (unchecked: left as it is, its try counted; given up once its tries and a week of being
  // online are spent), or is left as it is, nothing counted (the store failed).
  bool passes(SenderCheck check, bool& acknowledge);

  ReceiveState state_;
  std::optional<platform::runtime::Receiver<PipeItem>> pipe_items_;
  std::optional<platform::runtime::Receiver<ReceiveItem>> side_items_;
  std::optional<platform::runtime::UnboundedSender<ReceiveItem>> side_sender_;
  bool pipe_ended_ = false;
  bool stopped_ = false;                             // ended early (storage failure); nothing more is read
  std::optional<PendingCursor> pending_;             // how far the kept contents of earlier runs are read
  bool pipe_turn_ = false;                           // the pipe's turn, between two pages of them
  bool caught_up_waits_ = false;                     // the service's queue is delivered; they aren't yet
  std::deque<ReceiveItem> ready_;                    // items dealt with, to hand on before anything else
  std::deque<brenik::MessagePipeEnvelope> carried_;  // envelopes a batch left for the next one
  std::optional<PipeItem> held_item_;                // what ended a batch's gathering, for after it
  std::optional<Uuid> kept_guid_;                    // the GUID of the kept content being dealt with
  // What the content being dealt with waits for, if it does.
  enum class Wait : std::uint8_t { None, ForCheck, ForMessage };
  Wait content_waits_ = Wait::None;
  std::optional<std::string> content_failure_;  // why the store failed the content being dealt with
  platform::runtime::TaskSet reader_;           // the pipe's reader; dropped (aborted) with the stream
  // What this connection has asked the group server, and what it answered.
  GroupLooks group_looks_;
  // While what earlier runs kept is read: how far each thread's kept contents reach (by thread key),
  // and the last one kept without its thread; what arrives for a thread behind them waits here.
  std::map<std::vector<std::uint8_t>, std::int64_t> kept_thread_last_;
  std::int64_t kept_unknown_last_ = 0;
  std::vector<KeptContent> deferred_;
  std::vector<WaitingRevision> revisions_;  // this connection's edits and deletions waiting for their message
  std::set<ServiceId> waited_senders_;      // whose contents waited for their message since last bounded
  // How many contents waited for a check this connection, by sender, not yet logged; and the senders
  // logged (one line each per connection).
  std::map<ServiceId, std::size_t> waits_untold_;
  std::set<ServiceId> waits_told_;
  bool caught_up_once_ = false;  // the connection has caught up (the service's queue and what was kept)
  // The account's time online when the stream began reading, and the monotonic time it began at.
  std::chrono::milliseconds online_base_{};
  std::chrono::steady_clock::time_point online_since_{};
  bool online_kept_at_end_ = false;
};

// A content as the client store keeps it, from what opening an envelope gave.
ReceivedContent received_content_from(brenik::ReceivedContent opened);

}  // namespace quarnet
