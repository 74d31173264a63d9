/*
 * Prepares the client store's file and turns it into an open store, then into a manager for the
 * registered device. The order matters: the file is created or tightened to mode 0600 on the
 * blocking pool first, and only then does the store open it, so the database is not created with
 * wider permissions. Failures of the first step become Private errors and those of the second
 * Store errors.
 */
#include "backend/start/client_store_open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "platform/runtime/blocking.hpp"

namespace ovla::backend {
namespace fs = std::filesystem;
namespace rt = platform::runtime;

namespace {

std::string os_error(int code) { return fmt::format("{} (os error {})", std::generic_category().message(code), code); }

std::expected<void, std::string> make_private_blocking(const fs::path& path) {
  // Appending and creating: an existing file keeps its contents. A symbolic link is refused.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A directory, a missing parent folder and a symbolic link all end here, with no descriptor to
  // close.
  if (fd < 0) return std::unexpected(os_error(errno));
  // Mode check and change go through the descriptor, so they act on the file that was opened even
  // if its name is replaced meanwhile.
  struct stat info {};
  // Starts as success. Errors are stored in it, with errno already turned into text, before close
  // can overwrite errno.
  std::expected<void, std::string> result;
  if (::fstat(fd, &info) != 0) {
    result = std::unexpected(os_error(errno));
  } else if ((info.st_mode & 0777) != 0600 && ::fchmod(fd, 0600) != 0) {
    result = std::unexpected(os_error(errno));
  }
  ::close(fd);
  return result;
}

}  // namespace

fs::path client_store_path(const fs::path& data_dir) { return data_dir / "quarnet.db"; }

bool client_store_absent(const fs::path& data_dir) {
  // With an error code the call doesn't throw. A status that can't be read for another reason,
  // such as a denied permission, isn't not_found, so the store counts as present.
  std::error_code error;
  return fs::symlink_status(client_store_path(data_dir), error).type() == fs::file_type::not_found;
}

rt::Task<std::expected<void, std::string>> client_store_make_private(fs::path path) {
  auto job = [path = std::move(path)] { return make_private_blocking(path); };
  auto running = rt::spawn_blocking(std::move(job));
  auto done = co_await std::move(running);
  // Two layers: the outer result says whether the job ran, the inner one what it returned.
  if (!done) co_return std::unexpected(std::string("background task failed"));
  co_return std::move(*done);
}

rt::Task<std::expected<quarnet::ClientStore, BackendError>> client_store_open(fs::path path) {
  auto making = client_store_make_private(path);
  if (auto made = co_await std::move(making); !made)
    co_return std::unexpected(BackendError::private_error(made.error()));
  auto opening = quarnet::ClientStore::open(path);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(BackendError::store_error(opened.error()));
  co_return std::move(*opened);
}

rt::Task<bool> client_store_is_registered(quarnet::ClientStore store) {
  auto loading = store.load_registration();
  auto loaded = co_await std::move(loading);
  co_return loaded && loaded->has_value();
}

rt::Task<std::expected<quarnet::ClientManager, BackendError>> registered_manager_load(
    quarnet::ClientStore store, brenik::ServiceConfiguration service) {
  auto loading = store.load_registration();
  auto loaded = co_await std::move(loading);
  if (!loaded || !*loaded) co_return std::unexpected(BackendError::not_linked());
  co_return quarnet::ClientManager(std::move(store), std::move(**loaded), std::move(service));
}

}  // namespace ovla::backend
