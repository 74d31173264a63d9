#pragma once
// One ovla per data directory: two processes on the same databases would interleave their writes
// and displace each other's connections to the service.

#include <sys/types.h>

#include <expected>
#include <filesystem>

#include "platform/runtime/error_chain.hpp"

namespace ovla::startup {

// Holds the data directory's lock until destroyed (or the process ends, however it ends).
class InstanceLock {
 public:
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  friend std::expected<InstanceLock, platform::runtime::ErrorChain> instance_lock_take(
      const std::filesystem::path& data_dir);
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The name of the lock file inside the data directory.
inline constexpr const char* instance_lock_file = "ovla.lock";

// Takes an advisory write lock on the data directory's lock file (created with mode 0600). Another
// process holding it gives "ovla is already running with this data directory (process N)".
std::expected<InstanceLock, platform::runtime::ErrorChain> instance_lock_take(const std::filesystem::path& data_dir);

}  // namespace ovla::startup
