/*
 * Deletes files and folders that are no longer needed: those of removed messages, temporaries of
 * unfinished writes and transcription scratch folders. expired_files_remove resolves the folder
 * once and hands each path to remove_one, whose verdict decides whether the path is reported as
 * settled. The two cleaners list the folder first and delete afterwards.
 */
#include "main/system/expired_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "app/files/scratch_folder.hpp"
#include "main/system/transcription.hpp"
#include "platform/base/atomic_file.hpp"
#include "platform/log/log.hpp"

namespace ovla::system {

namespace fs = std::filesystem;

namespace {

// Whether `inner` is `outer` or lies below it (both resolved).
bool within(const fs::path& inner, const fs::path& outer) {
  // Compares whole path components, not text: /data/att-old is not within /data/att, though the
  // string starts the same. A path equal to the folder counts as within.
  auto a = inner.begin();
  for (auto b = outer.begin(); b != outer.end(); ++a, ++b) {
    if (a == inner.end() || *a != *b) return false;
  }
  return true;
}

// The path names nothing, and never can while the folders stay as they are.
bool absent(const std::error_code& error) {
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

// Settled means there is nothing left to do for the path, though nothing was deleted; Failed keeps
// it out of the settled list, for a later try.
enum class Removal { Removed, Settled, Failed };

// One path, judged against the resolved attachments folder `root`.
Removal remove_one(const fs::path& path, const fs::path& root) {
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return Removal::Settled;
  // The folder it is in, with every link and ".." resolved; the file itself is taken as it is.
  std::error_code error;
  // A bare name such as "a.ogg" has an empty parent, which canonical would reject, so it is taken
  // from the working directory.
  const fs::path parent = fs::canonical(path.parent_path().empty() ? fs::path(".") : path.parent_path(), error);
  if (error) return absent(error) ? Removal::Settled : Removal::Failed;
  if (!within(parent, root)) {
    OVLA_WARN("ovla::app::system", "a removed message's file lies outside the attachments folder; kept");
    return Removal::Settled;
  }
  // The check and the removal below both go through this descriptor, so they act on the same
  // folder even if its path is renamed in between.
  const int directory = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (directory < 0) return errno == ENOENT || errno == ENOTDIR ? Removal::Settled : Removal::Failed;
  // Failed is the default, so an error not named below, such as a missing permission, keeps the
  // path for another try.
  Removal outcome = Removal::Failed;
  struct stat info {};
  if (::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) outcome = Removal::Settled;
  } else if (!S_ISREG(info.st_mode)) {
    outcome = Removal::Settled;
  } else if (::unlinkat(directory, name.c_str(), 0) == 0) {
    outcome = Removal::Removed;
  } else if (errno == ENOENT) {
    // The file went away between the check and the removal, which is the wanted end state.
    outcome = Removal::Settled;
  }
  ::close(directory);
  return outcome;
}

}  // namespace

ExpiredFilesOutcome expired_files_remove(const std::vector<std::string>& paths, const std::string& folder) {
  ExpiredFilesOutcome outcome;
  std::error_code error;
  const fs::path root = fs::canonical(folder, error);
  if (error) {
    // No attachments folder: none of its files is left to remove.
    if (absent(error)) outcome.settled = paths;
    // After any other error, such as a folder that can't be read, settled stays empty and no path
    // counts as done.
    return outcome;
  }
  for (const std::string& text : paths) {
    const Removal removal = remove_one(fs::path(text), root);
    if (removal == Removal::Failed) continue;
    if (removal == Removal::Removed) ++outcome.removed;
    // The path goes back exactly as it was given, not resolved. One listed twice is settled twice
    // but counted as removed once.
    outcome.settled.push_back(text);
  }
  return outcome;
}

std::size_t unfinished_writes_remove(const std::string& folder) {
  const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (directory < 0) return 0;
  // Names are gathered before anything is deleted, because it is unspecified whether a running
  // directory iteration sees entries removed meanwhile. An error while listing ends the loop, and
  // the names found so far are still handled.
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (platform::base::atomic_file_is_temporary(name)) names.push_back(std::move(name));
  }
  std::size_t removed = 0;
  for (const std::string& name : names) {
    struct stat info {};
    if (::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    if (::unlinkat(directory, name.c_str(), 0) == 0) ++removed;
  }
  ::close(directory);
  return removed;
}

std::size_t transcription_leftovers_remove(const std::string& folder) {
  std::vector<fs::path> named;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (transcription_scratch_name_is(it->path().filename().string())) named.push_back(it->path());
  }
  std::size_t removed = 0;
  // The name only picks the candidates; a folder counts only when scratch_remove_ours returns
  // true.
  for (const fs::path& path : named) removed += app::scratch_remove_ours(path) ? 1 : 0;
  return removed;
}

}  // namespace ovla::system
