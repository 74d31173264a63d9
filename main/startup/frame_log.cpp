/*
 * Receives drawn frames as text over a channel and writes them to a file from a task of its own.
 * Starting it creates the channel, hands the receiving end to the writer task and returns the
 * sending end with the task's handle. The writer opens the file once, then gathers waiting records
 * into batches and passes each to a blocking job. A failure to open or write is logged and ends
 * the writer alone.
 */
#include "main/startup/frame_log.hpp"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "main/startup/dirs.hpp"
#include "platform/base/os_error.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/blocking.hpp"

namespace ovla::startup {
namespace fs = std::filesystem;
namespace rt = platform::runtime;

namespace {
constexpr std::size_t buffer_size = 8192;

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}
}  // namespace

rt::Task<void> frame_log_writer(fs::path path, rt::Receiver<std::string> records) {
  // The job's single int carries either outcome: a descriptor when it is 0 or more, otherwise the
  // negated errno.
  auto open_job = [path] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -errno;
    // The frames show what is drawn, message texts included: an older file readable by others
    // is made private too.
    if (::fchmod(fd, 0600) != 0) {
      // Kept before close can overwrite errno.
      const int error = errno;
      ::close(fd);
      return -error;
    }
    return fd;
  };
  auto opened = co_await rt::spawn_blocking(std::move(open_job));
  // When the blocking job itself failed there is no errno to pass on, so EIO stands in and takes
  // the same error path.
  const int fd = opened ? *opened : -EIO;
  if (fd < 0) {
    OVLA_ERROR("ovla::frames", "can't write the frame log",
               {"error", platform::base::os_error_text_numbered(std::error_code(-fd, std::system_category()))},
               {"path", path.string()});
    co_return;
  }
  auto shared_fd = std::make_shared<int>(fd);
  // Closes the descriptor however the coroutine ends: no more records, a failed write, or its
  // frame being destroyed while suspended.
  struct Closer {
    std::shared_ptr<int> fd;
    ~Closer() { ::close(*fd); }
  } closer{shared_fd};
  while (auto record = co_await records.recv()) {
    // One batch: this record and every one already waiting, written through an 8 KiB buffer.
    std::string batch = std::move(*record);
    while (auto more = records.try_recv()) batch += std::move(*more);
    // The job owns the batch and writes it in pieces: 20000 bytes go out as 8192, 8192 and 3616.
    // The first error stops the remaining pieces.
    auto write_job = [fd, batch = std::move(batch)] {
      std::error_code error;
      for (std::size_t at = 0; at < batch.size() && !error; at += buffer_size)
        error = write_all(fd, std::string_view(batch).substr(at, buffer_size));
      return error;
    };
    // The next batch is gathered only after this job has finished, so records reach the file in
    // the order they were received.
    auto written = co_await rt::spawn_blocking(std::move(write_job));
    std::string error;
    if (!written)
      error = written.error();
    else if (*written)
      error = platform::base::os_error_text_numbered(*written);
    if (!error.empty()) {
      OVLA_ERROR("ovla::frames", "writing the frame log failed; stopping it", {"error", error});
      co_return;
    }
  }
}

std::optional<loop::FrameLogHandle> frame_log_start(const rt::Executor& executor,
                                                    std::optional<std::string> path_value) {
  if (!path_value || path_value->empty()) return std::nullopt;
  auto [sender, receiver] = rt::unbounded_channel<std::string>(executor);
  OVLA_INFO("ovla::frames", "logging drawn frames", {"path", *path_value});
  // The receiver is moved out when the lambda runs, so it can be called only once. Path and
  // receiver become the coroutine's own parameters and don't depend on the lambda staying alive.
  auto writer = [path = fs::path(*path_value), receiver = std::move(receiver)]() mutable {
    return frame_log_writer(std::move(path), std::move(receiver));
  };
  auto task = rt::spawn(executor, std::move(writer));
  return loop::FrameLogHandle{std::move(sender), std::move(task)};
}

std::optional<loop::FrameLogHandle> frame_log_start(const rt::Executor& executor) {
  const char* value = std::getenv("OVLA_DEBUG_FRAMES");
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  return frame_log_start(executor, value ? std::optional<std::string>(value) : std::nullopt);
}

}  // namespace ovla::startup
