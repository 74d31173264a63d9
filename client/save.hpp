#pragma once
// Saving contents: every content the receive loop decrypts and every content this device sends
// passes through `manager_save_message`, which keeps what belongs in the history, applies the side
// effects some contents bring (a sender's profile key, a contact's disappearing-message timer, a
// deletion for everyone, deletions made on another device of the account) and stores the rest
// under its thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "client-store/contents.hpp"
#include "client/error.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/task.hpp"

namespace quarnet {

// Something that makes a task when called (a coroutine lambda).
template <class F>
concept TaskMaker = std::is_invocable_r_v<platform::runtime::Task<void>, F&>;

// The work the client manager runs beside its callers (answers to the phone's sync requests, the
// contacts sync, sticker pack downloads, the first-sight profile fetches): none is awaited by the
// code that starts it, and all of it belongs to the manager, whose stop aborts it and waits for its
// end. Copies share one set. Once stopped, nothing more is started. Finished tasks are let go as
// new ones come. A set dropped without a stop lets what still runs run on (loop thread only).
class ClientTasks {
 public:
  ClientTasks();

  // Starts `task` on `executor`; false, with the task dropped unstarted, once the set is stopped.
  bool spawn(const platform::runtime::Executor& executor, platform::runtime::Task<void> task) const;
  // The same for the task that `make_task()` returns, `make_task` (a lambda and its captures) kept
  // alive until the task ends.
  template <TaskMaker F>
  bool spawn(const platform::runtime::Executor& executor, F make_task) const {
    return spawn(executor, keeping(std::move(make_task)));
  }
  // Aborts every task still running and waits until each has ended; refuses new ones from then on.
  platform::runtime::Task<void> stop() const;
  bool stopped() const;
  // The tasks started and not yet ended.
  std::size_t running() const;
  // The tasks the set still keeps a hold on (running ones, and finished ones not yet let go).
  std::size_t held() const;

 private:
  template <class F>
  static platform::runtime::Task<void> keeping(F make_task) {
    auto task = make_task();
    co_await std::move(task);
  }

  struct State;
  std::shared_ptr<State> state_;
};

// Fetches a sender's profile with its profile key and decrypts its name (none: the profile has no
// name). The manager wires in the identified websocket and the profile cipher.
using ProfileNameFetch =
    std::function<boost::asio::awaitable<std::expected<std::optional<Profile::Name>, ClientManagerError>>(
        const Uuid& uuid, const std::array<std::uint8_t, 32>& profile_key)>;

struct SaveContext {
  ClientStore store;
  // Used by the first-sight task that a profile key starts; a context without one starts none.
  ProfileNameFetch fetch_profile_name;
  // Where the work started beside the save and the receive loop belongs (the manager's own set).
  ClientTasks tasks{};
};

// Stores `content` under its thread (the caller's `thread` when given; the content's own thread
// is derived first in every case and an unusable one fails with InvalidThread before any write).
// Errors: InvalidThread, Store.
boost::asio::awaitable<std::expected<void, ClientManagerError>> manager_save_message(
    const SaveContext& context, ReceivedContent content, std::optional<Thread> thread = std::nullopt);

// Sets a contact's timer when `version` is newer than the stored one (no stored contact: nothing),
// or a group's timer (cleared by 0; groups have no version).
boost::asio::awaitable<StoreResult<void>> store_update_expire_timer(ClientStore store, const Thread& thread,
                                                                    std::uint32_t timer, std::uint32_t version);

// The first-sight task: records the sender of a message that carried `profile_key` as a contact
// with its profile's name, unless it is already stored with that key. Started by the save in the
// context's tasks; its failures end in one ERROR line.
boost::asio::awaitable<void> contact_on_first_sight(ClientStore store, ProfileNameFetch fetch_profile_name,
                                                    ServiceId sender, std::array<std::uint8_t, 32> profile_key,
                                                    std::uint32_t expire_timer, std::uint32_t expire_timer_version);

}  // namespace quarnet
