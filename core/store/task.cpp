#include "core/store/task.hpp"

#include <boost/asio/this_coro.hpp>

#include "core/store/db/dispatch.hpp"
#include "core/store/db/log_copier.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/select.hpp"

namespace ovla::core {
namespace {

using platform::runtime::Task;

class DatabaseBackend final : public StoreBackend {
 public:
  DatabaseBackend(platform::sqlite::Database db, std::optional<platform::sqlite::Database> log_copier)
      : db_(std::move(db)) {
    if (log_copier) {
      copier_.emplace(std::move(*log_copier));
      upkeep_.copy_elsewhere = true;
    }
  }
  Task<void> handle(StoreRequest& request) override { return db_handle_request(db_, request); }
  // The copier first: the last connection to close copies what the log holds back and removes it.
  Task<StoreResult<void>> close() override {
    StoreResult<void> copier_closed;
    if (copier_) {
      auto closing = copier_->close();
      copier_closed = co_await std::move(closing);
    }
    auto closing = db_close(db_);
    auto closed = co_await std::move(closing);
    if (!closed) co_return closed;
    co_return copier_closed;
  }
  // After a failure (a read-only file, a full disk) the upkeep waits for the next start; the
  // searches do without the index meanwhile.
  Task<bool> idle() override {
    if (upkeep_failed_) co_return false;
    // Here, not on the database's thread: a request may come before the piece starts there.
    upkeep_.preemption.piece_starts();
    auto piece = db_idle(db_, upkeep_);
    auto done = co_await std::move(piece);
    if (upkeep_.copy_wanted) {
      upkeep_.copy_wanted = false;
      copier_->copy(co_await boost::asio::this_coro::executor);
    }
    if (!done) {
      std::string text = done.error().text();
      OVLA_WARN("ovla_core::store", "the store's upkeep failed; the search index can't be built",
                {"error", platform::log::display(text)});
      upkeep_failed_ = true;
      co_return false;
    }
    co_return *done;
  }
  void preempt() override {
    upkeep_.preemption.stop([this] { db_.interrupt(); });
  }

 private:
  platform::sqlite::Database db_;
  std::optional<LogCopier> copier_;
  DatabaseUpkeep upkeep_;
  bool upkeep_failed_ = false;
};

void log_close_failed(const StoreError& error) {
  std::string text = error.text();
  OVLA_WARN("ovla_core::store", "closing the store failed", {"error", platform::log::display(text)});
}

// A piece of the backend's upkeep, run beside the task, which watches for a request meanwhile. The
// state is shared, so that the piece may outlive a task stopped while waiting for it.
struct PieceState {
  explicit PieceState(const platform::runtime::Executor& executor) : done(executor) {}
  bool more = false;
  platform::runtime::Notify done;
};

Task<void> run_piece(StoreBackend& backend, std::shared_ptr<PieceState> state) {
  auto piece = backend.idle();
  state->more = co_await std::move(piece);
  state->done.notify_one();
}

struct PieceOutcome {
  bool more = false;
  // What the channel gave while the piece ran: a request, or nullopt once closed and drained.
  std::optional<std::optional<StoreRequest>> arrived;
};

// One piece of the backend's upkeep; a request that comes meanwhile has the backend cut the piece
// short, and is handed back once the piece has ended.
Task<PieceOutcome> upkeep_piece(StoreBackend& backend, platform::runtime::Receiver<StoreRequest>& requests) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<PieceState>(executor);
  auto running = platform::runtime::spawn(executor, run_piece(backend, state));
  PieceOutcome outcome;
  auto event = co_await platform::runtime::select(requests, state->done);
  if (event.index() == 0) {
    outcome.arrived.emplace(std::move(std::get<0>(event)));
    backend.preempt();
  }
  (void)co_await running.join();
  outcome.more = state->more;
  co_return outcome;
}

}  // namespace

Task<bool> StoreBackend::idle() { co_return false; }
void StoreBackend::preempt() {}

std::unique_ptr<StoreBackend> database_store_backend(platform::sqlite::Database db,
                                                     std::optional<platform::sqlite::Database> log_copier) {
  return std::make_unique<DatabaseBackend>(std::move(db), std::move(log_copier));
}

Task<void> store_task(std::unique_ptr<StoreBackend> backend, platform::runtime::Receiver<StoreRequest> requests) {
  bool upkeep = true;
  while (true) {
    std::optional<StoreRequest> request;
    if (upkeep) {
      if (auto ready = requests.try_recv()) {
        request = std::move(*ready);
      } else if (ready.error() == platform::runtime::TryRecvError::empty) {
        auto piece = upkeep_piece(*backend, requests);
        auto outcome = co_await std::move(piece);
        upkeep = outcome.more;
        if (!outcome.arrived) continue;
        // A channel closed and drained gives nothing more: the receive below says so again.
        request = std::move(*outcome.arrived);
      }
    }
    if (!request) request = co_await requests.recv();
    if (!request) {
      // Every handle is gone and the queue is drained.
      auto closing = backend->close();
      auto closed = co_await std::move(closing);
      if (!closed) log_close_failed(closed.error());
      co_return;
    }
    if (auto* close = std::get_if<StoreRequest::Close>(&request->kind)) {
      // Later sends fail at once; requests still queued are dropped, so their callers get Closed.
      requests.close();
      while (requests.try_recv()) {}
      auto closing = backend->close();
      auto closed = co_await std::move(closing);
      (void)close->reply.send(std::move(closed));
      co_return;
    }
    auto handling = backend->handle(*request);
    co_await std::move(handling);
    upkeep = true;
  }
}

SpawnedStore store_spawn(const platform::runtime::Executor& executor, std::unique_ptr<StoreBackend> backend) {
  auto [sender, receiver] = platform::runtime::bounded_channel<StoreRequest>(executor, store_channel_capacity);
  auto task = platform::runtime::spawn(executor, store_task(std::move(backend), std::move(receiver)));
  return SpawnedStore{Store(executor, std::move(sender)), std::move(task)};
}

}  // namespace ovla::core
