/*
 * Runs checkpoints of the write-ahead log one after another on a database handle of its own. A
 * call to copy() spawns the rounds, or, while they run, only sets a flag they read after each
 * checkpoint, so three calls during one checkpoint lead to one more, not three. close() joins the
 * rounds before it closes the database they use.
 */
#include "core/store/db/log_copier.hpp"

#include <optional>
#include <string>

#include "core/store/db/dispatch.hpp"
#include "platform/log/log.hpp"

namespace ovla::core {

using platform::runtime::Task;
using platform::sqlite::Connection;
using platform::sqlite::Database;

// Held through a pointer, so its address, which the running task refers to, survives a move of the
// LogCopier.
struct LogCopier::State {
  explicit State(Database db) : db(std::move(db)) {}
  Database db;
  std::optional<platform::runtime::JoinHandle<void>> running;
  bool again = false;
};

// Copies until no copy is asked for; a failure (a full disk) leaves the log to the next copy, or
// to the store's close.
Task<void> LogCopier::rounds(State& state) {
  do {
    // Cleared before the checkpoint: cleared after it, a request made meanwhile would be lost.
    state.again = false;
    auto job = [](Connection& c) { return c.execute("PRAGMA wal_checkpoint(PASSIVE)"); };
    auto copied = co_await state.db.run(std::move(job));
    if (!copied) {
      OVLA_WARN("ovla_core::store", "copying the history's log back into its file failed",
                {"error", platform::log::display(copied.error().message)});
    }
  } while (state.again);
}

LogCopier::LogCopier(Database db) : state_(std::make_unique<State>(std::move(db))) {}
LogCopier::LogCopier(LogCopier&&) noexcept = default;
LogCopier& LogCopier::operator=(LogCopier&&) noexcept = default;
LogCopier::~LogCopier() = default;

void LogCopier::copy(const platform::runtime::Executor& executor) {
  if (copying()) {
    state_->again = true;
    return;
  }
  state_->running.emplace(platform::runtime::spawn(executor, rounds(*state_)));
}

// A finished handle stays in `running` until the next copy or close, so its presence alone doesn't
// tell.
bool LogCopier::copying() const { return state_->running && !state_->running->is_finished(); }

Task<StoreResult<void>> LogCopier::close() {
  if (state_->running) {
    auto joining = state_->running->join();
    (void)co_await std::move(joining);
    state_->running.reset();
  }
  co_return co_await db_close(state_->db);
}

}  // namespace ovla::core
