#pragma once
// A budget of bytes that blocking jobs share. A task reserves what its job will hold at most before
// it hands the job to the pool, and gets it once it fits beside what the others hold, so that jobs
// side by side never hold more than the budget between them. Reservations are granted in the order
// they were asked (a small one never passes a large one that waits); one larger than the whole
// budget is granted once nothing else is held, and its job runs alone rather than never.
//
//   auto reserving = budget->reserve(bytes);
//   MemoryGrant grant = co_await std::move(reserving);
//   auto job = [grant = std::move(grant), ...] { ... };  // the bytes go back when the job is dropped
//   auto done = co_await spawn_blocking(std::move(job));
//
// A grant gives its bytes back when it is dropped, on whatever thread: it travels with the job to
// the pool, and a job that runs on after its task was cancelled keeps its bytes until it ends.
// Reserving belongs to the loop thread; the grants and the probes may be used anywhere.

#include <cstddef>
#include <memory>

#include "platform/runtime/task.hpp"

namespace platform::runtime {

namespace detail {
struct BudgetState;
}

// Bytes held from a budget; given back when dropped or on `release()`. Move-only.
class MemoryGrant {
 public:
  MemoryGrant(MemoryGrant&& other) noexcept;
  MemoryGrant& operator=(MemoryGrant&& other) noexcept;
  MemoryGrant(const MemoryGrant&) = delete;
  MemoryGrant& operator=(const MemoryGrant&) = delete;
  ~MemoryGrant() { release(); }

  std::size_t bytes() const { return bytes_; }
  void release();

 private:
  friend class MemoryBudget;
  MemoryGrant(std::shared_ptr<detail::BudgetState> state, std::size_t bytes);

  std::shared_ptr<detail::BudgetState> state_;
  std::size_t bytes_ = 0;
};

class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t total);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Waits until `bytes` fit (in the order asked) and holds them. A cancelled wait gives up its
  // place, or the bytes when they had just been granted.
  Task<MemoryGrant> reserve(std::size_t bytes);

  std::size_t total() const;
  // What the grants hold now.
  std::size_t held() const;
  // How many reservations wait.
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::BudgetState> state_;
};

}  // namespace platform::runtime
