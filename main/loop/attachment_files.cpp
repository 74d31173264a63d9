/*
 * Copies files by reading the whole source into memory and then writing it to the destination in
 * one call, so a failed read never touches the destination. The staging coroutine walks a
 * message's attachments in order, runs one such copy at a time on the blocking pool and changes an
 * attachment's path only after its copy succeeded. When one fails, those before it keep their new
 * paths and those after it are not looked at.
 */
#include "main/loop/attachment_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "core/files/file_names.hpp"
#include "main/system/paste.hpp"
#include "platform/base/os_error.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/blocking.hpp"

namespace ovla::loop {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it has to be called before any other call that may overwrite it.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

}  // namespace

std::expected<void, core::BackendFailure> attachment_copy_job(const fs::path& source, const fs::path& destination,
                                                              bool remove_source) {
  std::vector<std::uint8_t> content;
  {
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    auto read_failed = [&](std::error_code error) {
      return core::BackendFailure{core::BackendFailure::Storage{
          fmt::format("reading {}: {}", source.string(), platform::base::os_error_text(error))}};
    };
    if (fd < 0) return std::unexpected(read_failed(last_error()));
    struct stat info {};
    // Opening a directory read-only succeeds, so it is refused here as EISDIR. If fstat itself
    // fails, the reads below decide.
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
      ::close(fd);
      return std::unexpected(read_failed(std::error_code(EISDIR, std::generic_category())));
    }
    std::uint8_t buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        // A signal interrupted the read before it delivered anything, so it is simply tried again.
        if (errno == EINTR) continue;
        // Saved before the close, which may set errno itself.
        const auto error = last_error();
        ::close(fd);
        return std::unexpected(read_failed(error));
      }
      if (n == 0) break;
      content.insert(content.end(), buffer, buffer + n);
    }
    ::close(fd);
  }
  if (auto written = private_file_write(destination, content); !written) {
    return std::unexpected(core::BackendFailure{core::BackendFailure::Storage{
        fmt::format("writing {}: {}", destination.string(), platform::base::os_error_text(written.error()))}});
  }
  // The copy already exists at this point, so a source that can't be removed is only logged and
  // the job still succeeds.
  if (remove_source && ::unlink(source.c_str()) != 0) {
    OVLA_WARN("ovla::app::commands", "couldn't remove a pasted image after copying it",
              {"error", platform::log::display(platform::base::os_error_text(last_error()))});
  }
  return {};
}

// The attachments are held by reference across suspensions, so the vector must outlive the task
// and stay unchanged by others until it ends.
platform::runtime::Task<std::expected<void, core::BackendFailure>> stage_outgoing_attachments(
    std::vector<core::OutgoingAttachment>& attachments, std::string attachments_dir, core::MessageRef key) {
  const fs::path directory(attachments_dir);
  for (std::size_t index = 0; index < attachments.size(); ++index) {
    auto& attachment = attachments[index];
    const fs::path destination =
        directory / core::attachment_file_name(key, index, attachment.file_name, attachment.content_type);
    const fs::path source(attachment.path);
    // Compares the paths as text, without asking the file system: "files/./a" and "files/a" count
    // as the same place, and symbolic links are not followed.
    if (source.lexically_normal() == destination.lexically_normal()) continue;
    const bool pasted = system::is_pasted_image(source, directory);
    // The paths are captured by value, so the job owns what it uses on the other thread.
    auto job = [source, destination, pasted] { return attachment_copy_job(source, destination, pasted); };
    auto done = co_await platform::runtime::spawn_blocking(std::move(job));
    // Two layers of failure: the outer one means the blocking task itself failed, the inner one
    // below is the copy's own error.
    if (!done) {
      co_return std::unexpected(
          core::BackendFailure{core::BackendFailure::Storage{"attachment copy task: " + done.error()}});
    }
    if (!*done) co_return std::unexpected(std::move(done->error()));
    attachment.path = destination.string();
  }
  co_return std::expected<void, core::BackendFailure>{};
}

}  // namespace ovla::loop
