#pragma once
// The demo backend: the Backend that `ovla demo` runs the whole interface against. Nothing leaves
// the machine; a shared record (state.hpp) stands in for the account, its contacts and groups, a
// connection that comes and goes, and the progress of the messages the user sends.
//
// Start it with demo_backend_start (or build the pieces one by one: demo_state_build,
// DemoShared, demo_backend_task). The caller logs the start of the demo and owns the task's handle.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/demo/state.hpp"
#include "core/model/backend.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovla::core::demo {

// Why an operation fails during one of the demo's outages, in the words the footer shows.
inline constexpr std::string_view offline_text = "offline (a demo outage)";

class DemoBackend final : public Backend {
 public:
  explicit DemoBackend(std::shared_ptr<DemoShared> shared) : shared_(std::move(shared)) {}

  BackendCapabilities capabilities() const override { return shared_->state.capabilities; }

  BackendTask<AccountIdentity> account() override;
  BackendTask<std::vector<ContactRecord>> contacts() override;
  BackendTask<std::vector<GroupRecord>> groups() override;
  BackendTask<std::vector<BackendEvent>> kept_events(std::vector<ConversationId> conversations) override;
  BackendTask<void> send_message(ConversationId conversation, OutgoingMessage message) override;
  BackendTask<void> send_reaction(ConversationId conversation, std::string emoji, bool remove,
                                  MessageRef target) override;
  BackendTask<void> edit_message(ConversationId conversation, std::uint64_t target_sent_at, std::string new_body,
                                 std::vector<MentionRecord> new_mentions) override;
  BackendTask<void> delete_message(ConversationId conversation, std::uint64_t target_sent_at) override;
  BackendTask<void> send_read_receipts(std::vector<MessageRef> messages) override;
  BackendTask<void> send_typing(ConversationId conversation, TypingAction action) override;
  BackendTask<std::vector<std::uint8_t>> fetch_attachment(AttachmentId id) override;
  // The conversation's timer changes (its contact or group record too); the record and the account's
  // notice come as events.
  BackendTask<void> set_expire_timer(ConversationId conversation, std::uint32_t seconds) override;
  // Nothing of the demo names them again (forget_demo_messages).
  BackendTask<void> forget_messages(std::vector<MessageRef> messages) override;
  BackendTask<void> forget_read_syncs(std::vector<std::uint64_t> sent_at) override;
  BackendTask<void> keep_reading(std::vector<MessageRef> read, std::uint64_t at) override;
  // At once: nothing the demo keeps goes out over a network.
  BackendTask<void> changes_settled() override;

  // The account's phone number ("+15555550100").
  std::string account_phone() const { return shared_->state.account_phone; }
  const std::shared_ptr<DemoShared>& shared() const { return shared_; }

 private:
  std::shared_ptr<DemoShared> shared_;
};

// The settings a demo run fixes from its command line.
struct DemoSettings {
  std::uint64_t seed = 0;
  std::uint64_t activity_ms = 4000;  // 0 is taken as 1
  bool no_faults = false;
  // Deliver the start-up history of scenes already played. Off when an earlier demo run in the same
  // directory has stored it: its times are relative to now, so a second copy would not be a duplicate
  // the history store could recognise.
  bool history = true;
  // The conversations' timers as an earlier demo run in the same directory left them (the history
  // store's): they stand instead of the demo's own, as whatever else the user changed there does.
  std::vector<std::pair<ConversationId, std::uint32_t>> timers{};
};

// Start-up history budget, in script lines.
inline constexpr std::size_t history_budget = 60;
// The fixed seed of the cast's identities, whatever --seed says.
inline constexpr std::uint64_t cast_seed = 0x6f766c612d64656dULL;

// The whole initial state of a demo run: the account, the cast with its identities, the groups and
// conversations, the deck shuffled by the seed, the connection entries, the start-up history of
// already played scenes (all due at 400 ms) and the first activity tick. `epoch_ms` is the wall
// clock in milliseconds since the Unix epoch.
DemoState demo_state_build(const DemoSettings& settings, std::uint64_t epoch_ms);

// The backend's one task: releases queued events to the app at their due times, runs the activity
// ticks and the outages. Ends when the app's side of the channel is gone.
platform::runtime::Task<void> demo_backend_task(std::shared_ptr<DemoShared> shared,
                                                platform::runtime::Sender<BackendEvent> events);

// A started demo backend: the handle the app calls, the receiving end of its event channel
// (capacity backend_event_capacity) and the backend task, which the caller aborts at the end.
struct DemoRun {
  std::shared_ptr<DemoBackend> backend;
  platform::runtime::Receiver<BackendEvent> events;
  platform::runtime::JoinHandle<void> task;
};

// Builds the state from `settings` and the clock's wall time, starts the simulated clock and spawns
// the backend task on `executor`. The clock must outlive the run.
DemoRun demo_backend_start(const DemoSettings& settings, platform::runtime::Clock& clock,
                           const platform::runtime::Executor& executor);
// The same on the system's clocks (a RealClock on `executor`, kept by the backend).
DemoRun demo_backend_start(const DemoSettings& settings, const platform::runtime::Executor& executor);

}  // namespace ovla::core::demo
