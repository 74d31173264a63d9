#pragma once
// Copies the history's log back into the file on a connection of its own, so that the store's
// connection goes on serving requests meanwhile: the copy writes every page the log holds and
// then waits for the disk, which took from ten to hundreds of milliseconds, and SQLite lets one
// connection copy while others read and write.

#include <memory>

#include "core/store/request.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/sqlite/database.hpp"

namespace ovla::core {

class LogCopier {
 public:
  explicit LogCopier(platform::sqlite::Database db);
  LogCopier(LogCopier&&) noexcept;
  LogCopier& operator=(LogCopier&&) noexcept;
  ~LogCopier();

  // Starts a copy of the log as it is now, or, while one runs, has another follow it (the pages
  // written since are copied too). Loop thread only.
  void copy(const platform::runtime::Executor& executor);
  // Whether a copy runs (or one is to follow).
  bool copying() const;
  // Waits for the copies started, then closes the connection.
  platform::runtime::Task<StoreResult<void>> close();

 private:
  struct State;
  static platform::runtime::Task<void> rounds(State& state);
  std::unique_ptr<State> state_;
};

}  // namespace ovla::core
