#include "core/store/task.hpp"

#include "core/memstore/mem_dispatch.hpp"
#include "core/store/db/dispatch.hpp"
#include "platform/log/log.hpp"

namespace ovla::core {
namespace {

using platform::runtime::Task;

Task<void> handle_request(platform::sqlite::Database& db, StoreRequest& request) {
  return db_handle_request(db, request);
}
Task<void> handle_request(MemStore& store, StoreRequest& request) { return mem_handle_request(store, request); }
Task<StoreResult<void>> close_backend(platform::sqlite::Database& db) { return db_close(db); }
Task<StoreResult<void>> close_backend(MemStore& store) { return mem_close(store); }

Task<void> store_handle_request(StoreBackend& backend, StoreRequest& request) {
  return std::visit([&](auto& b) { return handle_request(b, request); }, backend);
}

Task<StoreResult<void>> store_close_backend(StoreBackend& backend) {
  return std::visit([](auto& b) { return close_backend(b); }, backend);
}

void log_close_failed(const StoreError& error) {
  std::string text = error.text();
  OVLA_WARN("ovla_core::store", "closing the store failed", {"error", platform::log::display(text)});
}

}  // namespace

Task<void> store_task(StoreBackend backend, platform::runtime::Receiver<StoreRequest> requests) {
  while (true) {
    auto request = co_await requests.recv();
    if (!request) {
      // Every handle is gone and the queue is drained.
      auto closed = co_await store_close_backend(backend);
      if (!closed) log_close_failed(closed.error());
      co_return;
    }
    if (auto* close = std::get_if<StoreRequest::Close>(&request->kind)) {
      // Later sends fail at once; requests still queued are dropped, so their callers get Closed.
      requests.close();
      while (requests.try_recv()) {}
      auto closed = co_await store_close_backend(backend);
      (void)close->reply.send(std::move(closed));
      co_return;
    }
    co_await store_handle_request(backend, *request);
  }
}

SpawnedStore store_spawn(const platform::runtime::Executor& executor, StoreBackend backend) {
  auto [sender, receiver] = platform::runtime::bounded_channel<StoreRequest>(executor, store_channel_capacity);
  auto task = platform::runtime::spawn(executor, store_task(std::move(backend), std::move(receiver)));
  return SpawnedStore{Store(executor, std::move(sender)), std::move(task)};
}

}  // namespace ovla::core
