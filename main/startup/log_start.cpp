/*
 * Brings up logging in a fixed order: rotate an oversized log, open the file with private
 * permissions, put a non-blocking writer on the descriptor, then install the process-wide logger
 * that uses it. Until that last step no logger from here exists, so problems go back to the caller
 * as error chains, or to standard error when the writer can't start.
 */
#include "main/startup/log_start.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "main/startup/dirs.hpp"
#include "platform/base/os_error.hpp"
#include "platform/log/filter.hpp"
#include "platform/log/logger.hpp"

namespace ovla::startup {
namespace fs = std::filesystem;
using platform::runtime::ErrorChain;

std::expected<int, ErrorChain> log_file_open(const fs::path& log_path) {
  const std::string shown = log_path.string();
  struct stat st {};
  if (::lstat(log_path.c_str(), &st) == 0) {
    // Exactly 10485760 bytes still stay in place; one more rotates. Only regular files are
    // renamed, so a symbolic link is left for the open below, where O_NOFOLLOW refuses it.
    if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > log_rotate_above) {
      fs::path old = log_path;
      // Only the last extension is replaced: "ovla.log" loses ".log" and gains ".log.old". The
      // rename overwrites an earlier file of that name, so a single old log is kept.
      old.replace_extension("log.old");
      if (::rename(log_path.c_str(), old.c_str()) != 0)
        return std::unexpected(
            ErrorChain(fmt::format("rotating log file {}", shown),
                       platform::base::os_error_text_numbered(std::error_code(errno, std::system_category()))));
    }
  } else if (errno != ENOENT) {
    // A missing log is normal on a first run; other lstat errors end the start here.
    return std::unexpected(
        ErrorChain(fmt::format("rotating log file {}", shown),
                   platform::base::os_error_text_numbered(std::error_code(errno, std::system_category()))));
  }
  const int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Takes the error number as an argument because the callers close the descriptor first, which
  // may change errno.
  auto fail = [&](int err) {
    return std::unexpected(
        ErrorChain(fmt::format("opening log file {}", shown),
                   platform::base::os_error_text_numbered(std::error_code(err, std::system_category()))));
  };
  if (fd < 0) return fail(errno);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(err);
  }
  // The mode given to open applies only to a file it creates, so an existing log needs this
  // correction.
  if ((opened.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(err);
  }
  return fd;
}

std::expected<LogStarted, ErrorChain> log_start(const fs::path& data_dir, std::optional<std::string> filter_value) {
  const fs::path log_path = data_dir / "logs" / "ovla.log";
  auto fd = log_file_open(log_path);
  if (!fd) return std::unexpected(fd.error());
  auto writer = platform::log::non_blocking(std::make_unique<platform::log::FdOutput>(*fd));
  if (!writer) {
    std::cerr << "ovla: " << writer.error().text() << '\n';
    // Ends the process at once with status 1, running no destructors or exit handlers.
    std::_Exit(1);
  }
  auto filter =
      platform::log::Filter::from_value(filter_value ? std::optional<std::string_view>(*filter_value) : std::nullopt);
  auto logger = std::make_shared<const platform::log::Logger>(std::move(filter), writer->sink);
  if (auto installed = platform::log::install_global(std::move(logger)); !installed)
    return std::unexpected(ErrorChain(fmt::format("installing log subscriber: {}", installed.error().text())));
  // The writer's guard goes to the caller with the path, so it isn't destroyed when this function
  // returns.
  return LogStarted{log_path, std::move(writer->guard)};
}

}  // namespace ovla::startup
