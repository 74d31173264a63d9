#pragma once
// The Signal backend: the Backend of a linked account, over the client manager. Start it with
// signal_backend_start and end it with signal_backend_stop, which ends every task the backend
// started and closes the client store before the loop they run on goes.
//
// Every operation runs on the loop thread. The group map is shared by the operations, the backend
// task and the profile tasks; nobody holds on to it across a wait.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/convert/outgoing.hpp"
#include "backend/ops/operations.hpp"
#include "backend/signal/profiles.hpp"
#include "backend/store/reads.hpp"
#include "client/manager.hpp"
#include "core/model/backend.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/task_group.hpp"

namespace ovla::backend {

// Whether the outbox is being sent (backend/signal/outbox.hpp), and whether a change was kept
// meanwhile.
struct OutboxFlush {
  bool running = false;
  bool again = false;
  // Whether the connection stands (caught up, not ended since), and how many have caught up: a
  // change that failed in a way that may pass is tried again on its own only while it stands.
  bool connected = false;
  std::uint64_t connections = 0;
  // Told when the connection comes or goes, so that a wait between tries notices (made by it).
  std::optional<platform::runtime::Notify> wake;
  // The service asked to wait until then (a rate limit): nothing of the outbox goes before.
  std::optional<platform::runtime::SteadyTime> not_before;
  // Told each time a flush ends, so that the stop can wait for one under way (made by that wait).
  std::optional<platform::runtime::Notify> ended;
};

// The account's messages whose send is under way in this run, by their time (unique among the
// account's own), those whose last send the service refused for good, and those the service took in
// this run (the client store may have failed to keep the sent copy): the outbox holds a change of
// a message back until its send has ended, so that the change never reaches anyone before the
// message itself (outbox.cpp).
struct OwnSends {
  std::multiset<std::uint64_t> under_way;
  std::set<std::uint64_t> refused;
  std::set<std::uint64_t> taken;
};

// What the backend, its task and its side tasks share.
struct SignalShared {
  quarnet::ClientManager manager;
  core::ServiceId own;
  std::shared_ptr<GroupMap> groups;
  platform::runtime::Sender<core::BackendEvent> events;
  platform::runtime::Executor executor;
  platform::runtime::Clock* clock = nullptr;
  std::shared_ptr<platform::runtime::Clock> owned_clock;  // when the backend made its own
  WallClock wall;
  platform::runtime::TaskGroup side_tasks;  // the contacts request, the profile fetches and refreshes
  // The group server's parameters, which judge the group changes in groups' messages (none when
  // the configuration's don't read: no change counts).
  std::shared_ptr<const GroupServerKey> group_server{};
  std::shared_ptr<OutboxFlush> outbox_flush = std::make_shared<OutboxFlush>();
  OwnSends own_sends{};

  ProfileContext profile_context() const;
};

// The one road by which the backend sends a content: to a person, or to a group the map knows
// (NotFound, before anything is sent, for one it doesn't). A failure is logged once ("sending
// failed") and converted; a content the service took is sent, even when the client store couldn't
// keep the sent copy (logged).
boost::asio::awaitable<core::BackendResult<void>> backend_send_content(std::shared_ptr<SignalShared> shared,
                                                                       core::ConversationId conversation,
                                                                       OutgoingContent content,
                                                                       std::uint64_t timestamp);
SendContent backend_send_road(std::shared_ptr<SignalShared> shared);

// The people the account knows (stored contacts and group members), sorted, with their stored
// names; starts one background profile fetch for them.
boost::asio::awaitable<core::BackendResult<std::vector<core::ContactRecord>>> backend_contacts(
    std::shared_ptr<SignalShared> shared);

class SignalBackend final : public core::Backend {
 public:
  explicit SignalBackend(std::shared_ptr<SignalShared> shared) : shared_(std::move(shared)) {}

  core::BackendCapabilities capabilities() const override { return core::BackendCapabilities::all(); }

  core::BackendTask<core::AccountIdentity> account() override;
  core::BackendTask<std::vector<core::ContactRecord>> contacts() override;
  core::BackendTask<std::vector<core::GroupRecord>> groups() override;
  core::BackendTask<std::vector<core::BackendEvent>> kept_events(
      std::vector<core::ConversationId> conversations) override;
  core::BackendTask<void> send_message(core::ConversationId conversation, core::OutgoingMessage message) override;
  core::BackendTask<void> send_reaction(core::ConversationId conversation, std::string emoji, bool remove,
                                        core::MessageRef target) override;
  // The edit and the deletion are made at the wall clock's time of the call and kept in the outbox
  // with what they change (backend/signal/outbox.hpp), which sends them: done once kept.
  core::BackendTask<void> edit_message(core::ConversationId conversation, std::uint64_t target_sent_at,
                                       std::string new_body, std::vector<core::MentionRecord> new_mentions) override;
  core::BackendTask<void> delete_message(core::ConversationId conversation, std::uint64_t target_sent_at) override;
  core::BackendTask<void> send_read_receipts(std::vector<core::MessageRef> messages) override;
  core::BackendTask<void> send_typing(core::ConversationId conversation, core::TypingAction action) override;
  // The plaintext, held in memory: the download is bounded by the pointer's size.
  core::BackendTask<std::vector<std::uint8_t>> fetch_attachment(core::AttachmentId id) override;
  // The timer update to the contact (and the transcript to the account's devices), or the group's
  // change through the group server; then the Contact or Group event with the new timer and the
  // account's notice of it (timers.cpp). A group whose access control keeps the account from
  // changing it fails with Protocol "Only admins can change this group's disappearing messages".
  core::BackendTask<void> set_expire_timer(core::ConversationId conversation, std::uint32_t seconds) override;
  // What the client store keeps of them and of what names them (manager_forget_messages).
  core::BackendTask<void> forget_messages(std::vector<core::MessageRef> messages) override;
  // What the client store keeps of the read syncs (manager_forget_read_syncs).
  core::BackendTask<void> forget_read_syncs(std::vector<std::uint64_t> sent_at) override;
  // As a read sync of this device in the client store (manager_keep_reading).
  core::BackendTask<void> keep_reading(std::vector<core::MessageRef> read, std::uint64_t at) override;
  // Once no round of the outbox is under way (outbox_flush_settled).
  core::BackendTask<void> changes_settled() override;

  const std::shared_ptr<SignalShared>& shared() const { return shared_; }

 private:
  std::shared_ptr<SignalShared> shared_;
};

// A started Signal backend: the handle the app calls, the receiving end of its event channel
// (capacity core::backend_event_capacity) and the backend task. The caller ends it with
// signal_backend_stop.
struct SignalRun {
  std::shared_ptr<core::Backend> backend;
  platform::runtime::Receiver<core::BackendEvent> events;
  platform::runtime::JoinHandle<void> task;
  std::shared_ptr<SignalShared> shared;
};

// Builds the backend over `manager` and spawns its task on `executor`, on the system's clocks.
SignalRun signal_backend_start(quarnet::ClientManager manager, const platform::runtime::Executor& executor);
// The same on `clock` (reconnection waits, profile limits), which must outlive the run.
SignalRun signal_backend_start(quarnet::ClientManager manager, platform::runtime::Clock& clock,
                               const platform::runtime::Executor& executor);

// Ends a started backend, once the app no longer calls it, in this order: the backend task (with
// the receive stream it holds), then the side tasks, then the client manager's own work and
// sockets, and last the client store, which waits for its queued statements and stops its worker
// thread. Each step waits for what it ends, so nothing of the backend runs or posts back to the
// loop afterwards. The steps before the store get kStopLimit on the backend's clock: work still
// waiting then is left to go with the loop, and the store closes anyway, so quitting never hangs.
// A failure to close the store is logged.
inline constexpr std::chrono::seconds kStopLimit{5};
platform::runtime::Task<void> signal_backend_stop(SignalRun& run);

}  // namespace ovla::backend
