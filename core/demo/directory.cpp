/*
 * Decides whether a directory may hold the demo's data, then creates, adopts, reuses or empties
 * it. demo_dir_prepare runs the checks in a fixed order: distance from real data, what the path
 * names, owner, listing, marker, mode. Once the directory is open, the later steps share its
 * descriptor, and its path serves for error texts and for identifying the history database.
 * Nothing is deleted until demo_database_check has passed and the caller's callback, if given, has
 * taken its hold. The low-level steps return plain error codes, which demo_dir_prepare wraps with
 * the directory for the user's message.
 */
#include "core/demo/directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "core/store/open.hpp"
#include "platform/base/path.hpp"

namespace ovla::core::demo {

namespace fs = std::filesystem;

namespace {

// Gives a write that takes no bytes an error of its own: write sets no errno in that case, so
// last_error would report a stale one.
class WriteZeroCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "write zero"; }
  std::string message(int) const override { return "failed to write whole buffer"; }
};

// Error codes compare categories by address, so there has to be a single instance that outlives
// every code made from it.
const std::error_category& write_zero_category() {
  static const WriteZeroCategory category;
  return category;
}

// Has to run straight after the failed call, since any later system call, even a close, may
// overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Swapping hands the old descriptor to `other`, whose destructor closes it.
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing; the destructor then sees -1 and does nothing.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Fd open_dir_at(int at, const char* name) {
  return Fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The entries of an open directory (without "." and ".."), each with its lstat mode.
std::expected<std::vector<DirEntry>, std::error_code> list_dir(int dirfd) {
  // Opens the directory anew instead of using dup: a duplicate shares its read position with
  // `dirfd`, so a second listing of the same descriptor would begin where the first one stopped.
  Fd copy(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!copy.valid()) return std::unexpected(last_error());
  DIR* stream = ::fdopendir(copy.get());
  // On this path `copy` still owns the descriptor and closes it; last_error has been read by then.
  if (!stream) return std::unexpected(last_error());
  copy.release();  // the stream owns the descriptor now
  std::vector<DirEntry> entries;
  std::error_code error;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    dirent* entry = ::readdir(stream);
    if (!entry) {
      if (errno != 0) error = last_error();
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Saved here because closedir below may change errno. One entry that can't be examined, such
      // as a file deleted meanwhile, fails the whole listing.
      error = last_error();
      break;
    }
    entries.push_back({std::move(name), static_cast<std::uint32_t>(st.st_mode)});
  }
  ::closedir(stream);
  if (error) return std::unexpected(error);
  return entries;
}

// O_EXCL makes an existing marker an error, so a wipe has to remove the old one before it calls
// this.
DemoDirResult marker_create_at(int dirfd) {
  Fd file(
      ::openat(dirfd, std::string(marker_name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return std::unexpected(last_error());
  return demo_marker_write(file.get(), {reinterpret_cast<const std::uint8_t*>(marker_text.data()), marker_text.size()});
}

// fchmod sets the mode exactly, whereas the mode given to mkdir is narrowed by the umask. The
// marker comes last, so a directory whose mode couldn't be set stays unmarked.
DemoDirResult mark_dir_fd(int dirfd) {
  if (::fchmod(dirfd, 0700) != 0) return std::unexpected(last_error());
  return marker_create_at(dirfd);
}

// Deletes everything inside the open directory; symbolic links are removed, never followed.
// Deletes everything in the directory but the top-level entry named `keep` (none when empty).
DemoDirResult remove_contents(int dirfd, std::string_view keep = {}) {
  // The names are collected before the first deletion, so removing entries can't disturb the
  // reading of the directory.
  auto entries = list_dir(dirfd);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& entry : *entries) {
    if (!keep.empty() && entry.name == keep) continue;
    if (S_ISDIR(entry.mode)) {
      Fd sub = open_dir_at(dirfd, entry.name.c_str());
      if (!sub.valid()) return std::unexpected(last_error());
      // `keep` isn't passed down: a file of that name in a subdirectory is deleted. Each level of
      // nesting holds its own directory open until its contents are gone, and the first failure
      // ends the whole removal.
      if (auto r = remove_contents(sub.get()); !r) return r;
      if (::unlinkat(dirfd, entry.name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(last_error());
    } else if (::unlinkat(dirfd, entry.name.c_str(), 0) != 0) {
      return std::unexpected(last_error());
    }
  }
  return {};
}

// `dir` without trailing separators, so its parent is what a reader expects.
fs::path trimmed(const fs::path& dir) {
  // With "/tmp/x/" parent_path would give "/tmp/x", and demo_dir_create_all would make the target
  // as its own parent, then fail because it exists. The size test leaves "/" as it is.
  std::string text = dir.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Compares whole components, not characters: "/data/ovla" is a prefix of "/data/ovla/demo" but not
// of "/data/ovla2".
bool starts_with_components(const fs::path& longer, const fs::path& prefix) {
  auto a = longer.begin();
  for (auto b = prefix.begin(); b != prefix.end(); ++b, ++a) {
    if (b->empty()) continue;  // a trailing separator
    if (a == longer.end() || *a != *b) return false;
  }
  return true;
}

DemoDirError refusal(DemoDirError::Kind kind, fs::path dir) {
  DemoDirError error;
  error.kind = kind;
  error.dir = std::move(dir);
  return error;
}

DemoDirError io_error(const fs::path& dir, std::error_code source) {
  DemoDirError error = refusal(DemoDirError::Kind::Io, dir);
  error.source = source;
  return error;
}

// `why` is kept as a view, so it has to point at text that outlives the error, as the three why_
// constants do.
DemoDirError fresh_refused(const fs::path& dir, fs::path found, std::string_view why) {
  DemoDirError error = refusal(DemoDirError::Kind::FreshRefused, dir);
  error.other = std::move(found);
  error.why = why;
  return error;
}

// What --fresh checks before deleting: no history or account database below the top level, and a
// top-level history database only when it is marked as a demo one.
platform::runtime::Task<std::expected<void, DemoDirError>> demo_database_check(const fs::path& dir, int dirfd,
                                                                               const std::vector<DirEntry>& listing) {
  // A work list instead of recursion. Only real directories go on it, since the listed modes are
  // those of lstat, so symbolic links aren't descended into.
  std::vector<fs::path> stack;  // relative to the demo directory
  for (const auto& entry : listing)
    if (S_ISDIR(entry.mode)) stack.emplace_back(entry.name);
  while (!stack.empty()) {
    const fs::path relative = std::move(stack.back());
    stack.pop_back();
    Fd sub(::openat(dirfd, relative.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) co_return std::unexpected(io_error(dir, last_error()));
    auto entries = list_dir(sub.get());
    if (!entries) co_return std::unexpected(io_error(dir, entries.error()));
    for (const auto& entry : *entries) {
      // Goes by name alone, whatever the entry's type; one match at any depth refuses the wipe.
      if (entry.name == "quarnet.db")
        co_return std::unexpected(fresh_refused(dir, dir / relative / entry.name, why_signal_database));
      if (entry.name == "ovla.db")
        co_return std::unexpected(fresh_refused(dir, dir / relative / entry.name, why_other_ovla_database));
      if (S_ISDIR(entry.mode)) stack.push_back(relative / entry.name);
    }
  }
  for (const auto& entry : listing) {
    if (entry.name != "ovla.db") continue;
    const fs::path database = dir / "ovla.db";
    // Reads the file by its path, unlike the steps around it, and may suspend. `dir` and `listing`
    // are references, so the caller has to keep them alive until this task ends.
    auto profile = co_await database_identify(database);
    // Anything but a clear answer of Demo refuses: a failed read and a database without a profile
    // count as not being a demo one.
    if (!profile || !*profile || **profile != StoreProfile::Demo)
      co_return std::unexpected(fresh_refused(dir, database, why_not_demo_database));
  }
  co_return std::expected<void, DemoDirError>{};
}

}  // namespace

std::string_view demo_dir_outcome_name(DemoDirOutcome outcome) {
  switch (outcome) {
    case DemoDirOutcome::Created: return "Created";
    case DemoDirOutcome::Reused: return "Reused";
    case DemoDirOutcome::Wiped: return "Wiped";
  }
  // Reached only with a value that names none of the enumerators.
  return "Created";
}

std::string DemoDirError::text() const {
  const std::string d = dir.string();
  switch (kind) {
    case Kind::OverlapsRealData:
      return d + " overlaps ovla's data directory " + other.string() +
             "; the demo keeps its data apart (pick another with --dir)";
    case Kind::Symlink: return d + " is a symbolic link; the demo only uses files and directories it made itself";
    case Kind::NotADirectory: return d + " is not a directory";
    case Kind::NotAFile: return d + " is not a regular file; the demo only uses files it made itself";
    case Kind::NotOwned:
      return d + " belongs to another user (uid " + std::to_string(owner) + "); the demo only uses its own directory";
    case Kind::NotPrivate: {
      char octal[16];
      // Pads to four digits so that it reads like the 0700 beside it: bits 0755 print as "0755", 0
      // as "0000".
      std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
      return d + " has mode " + octal + ", not 0700; the demo only uses a private directory";
    }
    case Kind::SignalAccount: return d + " holds a linked Signal account (quarnet.db); the demo never uses it";
    case Kind::NotMarked:
      return d + " isn't empty and isn't a demo directory (no " + std::string(marker_name) +
             " file); pick another with --dir";
    case Kind::FreshRefused: return "--fresh won't delete " + d + ": " + other.string() + " " + std::string(why);
    case Kind::InUse: return "--fresh won't delete " + d + ": another ovla is using it";
    // Leaves the switch for the general text below, the one that shows `source`.
    case Kind::Io: break;
  }
  return "preparing the demo directory " + d + ": " + source.message();
}

// A write may take only part of the buffer, so the span shrinks by what was written: 20 of 50
// bytes leave 30 for the next round. An empty buffer succeeds without a write.
DemoDirResult demo_marker_write(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // Trying again after zero bytes could loop forever.
    if (written == 0) return std::unexpected(std::error_code(1, write_zero_category()));
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

DemoDirResult demo_marker_create(const fs::path& dir) {
  Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirfd.valid()) return std::unexpected(last_error());
  return marker_create_at(dirfd.get());
}

// Doesn't look whether the directory is empty; that is for the caller to know beforehand.
DemoDirResult demo_dir_create(const fs::path& dir) {
  Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirfd.valid()) return std::unexpected(last_error());
  return mark_dir_fd(dirfd.get());
}

DemoDirResult demo_dir_create_all(const fs::path& dir) {
  const fs::path target = trimmed(dir);
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    fs::path partial;
    for (const auto& part : parent) {
      partial /= part;
      // An existing parent is fine and keeps its mode; if it turns out not to be a directory, the
      // next mkdir fails.
      if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
    }
  }
  // Here EEXIST is a failure: a directory that has appeared since the caller looked was never
  // examined and must not be adopted.
  if (::mkdir(target.c_str(), 0700) != 0) return std::unexpected(last_error());
  return demo_dir_create(target);
}

fs::path demo_dir_default(std::uint32_t uid) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string name = "ovla-demo-" + std::to_string(uid);
  if (!tmp) return fs::path("/tmp") / name;
  return fs::path(tmp) / name;
}

// The parameters are taken by value because a coroutine may suspend, and references to the
// caller's temporaries could be dead when it resumes.
platform::runtime::Task<std::expected<DemoDirOutcome, DemoDirError>> demo_dir_prepare(
    fs::path dir, std::vector<fs::path> real_data_dirs, std::uint32_t uid, bool fresh, DemoBeforeWipe before_wipe) {
  using Kind = DemoDirError::Kind;
  // 1. Apart from every real data directory.
  auto resolved = path_resolve(dir);
  if (!resolved) co_return std::unexpected(io_error(dir, resolved.error()));
  for (const auto& real : real_data_dirs) {
    auto real_resolved = path_resolve(real);
    if (!real_resolved) co_return std::unexpected(io_error(dir, real_resolved.error()));
    // Tested both ways: a demo directory inside the real data would mix the two, and real data
    // inside the demo directory would fall to a wipe. Equal paths match as well.
    if (starts_with_components(*resolved, *real_resolved) || starts_with_components(*real_resolved, *resolved)) {
      DemoDirError error = refusal(Kind::OverlapsRealData, dir);
      error.other = real;
      co_return std::unexpected(std::move(error));
    }
  }
  // 2. What is there.
  struct stat st {};
  // lstat doesn't follow a final symbolic link, so even a dangling one counts as present and is
  // refused below rather than taken for a missing directory.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) co_return std::unexpected(io_error(dir, last_error()));
    if (auto made = demo_dir_create_all(dir); !made) co_return std::unexpected(io_error(dir, made.error()));
    co_return DemoDirOutcome::Created;
  }
  if (S_ISLNK(st.st_mode)) co_return std::unexpected(refusal(Kind::Symlink, dir));
  if (!S_ISDIR(st.st_mode)) co_return std::unexpected(refusal(Kind::NotADirectory, dir));
  // The path may have been replaced since the lstat, so the open repeats both type checks and its
  // errno is mapped to the same refusals.
  Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirfd.valid()) {
    if (errno == ELOOP) co_return std::unexpected(refusal(Kind::Symlink, dir));
    if (errno == ENOTDIR) co_return std::unexpected(refusal(Kind::NotADirectory, dir));
    co_return std::unexpected(io_error(dir, last_error()));
  }
  // From here on only the opened directory counts, whatever its path names meanwhile.
  if (::fstat(dirfd.get(), &st) != 0) co_return std::unexpected(io_error(dir, last_error()));
  // 3. Owner.
  if (st.st_uid != uid) {
    DemoDirError error = refusal(Kind::NotOwned, dir);
    error.owner = static_cast<std::uint32_t>(st.st_uid);
    co_return std::unexpected(std::move(error));
  }
  // 4. to 6. The listing.
  auto listing = list_dir(dirfd.get());
  if (!listing) co_return std::unexpected(io_error(dir, listing.error()));
  // A loop of its own, so that this refusal wins over those below whatever order the entries come
  // in.
  for (const auto& entry : *listing)
    if (entry.name == "quarnet.db") co_return std::unexpected(refusal(Kind::SignalAccount, dir));
  bool marked = false;
  for (const auto& entry : *listing) {
    if (S_ISLNK(entry.mode)) co_return std::unexpected(refusal(Kind::Symlink, dir / entry.name));
    if (entry.name == "ovla.db" && !S_ISREG(entry.mode))
      co_return std::unexpected(refusal(Kind::NotAFile, dir / entry.name));
    // A directory or other special entry with the marker's name doesn't mark anything.
    if (entry.name == marker_name && S_ISREG(entry.mode)) marked = true;
  }
  // 7. An earlier demo directory.
  if (marked) {
    // The mask drops the file type and the set-id and sticky bits: 040755 becomes 0755 and is
    // refused, 040700 becomes 0700 and passes.
    const std::uint32_t bits = static_cast<std::uint32_t>(st.st_mode) & 0777;
    if (bits != 0700) {
      DemoDirError error = refusal(Kind::NotPrivate, dir);
      error.mode = bits;
      co_return std::unexpected(std::move(error));
    }
    if (!fresh) co_return DemoDirOutcome::Reused;
    if (auto checked = co_await demo_database_check(dir, dirfd.get(), *listing); !checked)
      co_return std::unexpected(std::move(checked.error()));
    // Whoever may use the directory is kept out first (the caller's instance lock, whose file stays:
    // a lock file deleted while held would let another process lock a new one).
    std::string keep;
    // Without a callback nothing is held and `keep` stays empty, which remove_contents takes as
    // deleting everything.
    if (before_wipe) {
      std::optional<std::string> held = before_wipe();
      if (!held) co_return std::unexpected(refusal(Kind::InUse, dir));
      keep = std::move(*held);
    }
    // Emptied in place (the directory is already private) and marked again.
    if (auto removed = remove_contents(dirfd.get(), keep); !removed)
      co_return std::unexpected(io_error(dir, removed.error()));
    // The old marker went with the other contents, so the exclusive create finds the name free.
    if (auto made = marker_create_at(dirfd.get()); !made) co_return std::unexpected(io_error(dir, made.error()));
    co_return DemoDirOutcome::Wiped;
  }
  // 8. Unmarked: only an empty directory is adopted.
  if (!listing->empty()) co_return std::unexpected(refusal(Kind::NotMarked, dir));
  // The earlier mode of an empty directory doesn't matter, as mark_dir_fd sets it to 0700.
  if (auto made = mark_dir_fd(dirfd.get()); !made) co_return std::unexpected(io_error(dir, made.error()));
  co_return DemoDirOutcome::Created;
}

}  // namespace ovla::core::demo
