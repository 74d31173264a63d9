#pragma once
// The demo directory: where `ovla demo` keeps its history, log and attachments, apart from any real
// account's data. A marker file ".ovla-demo" makes a directory a demo directory. Before a demo run
// the directory is examined and either refused (DemoDirError) or made ready (DemoDirOutcome).
//
// The directory is opened once, without following a symbolic link, and everything after that —
// owner and mode, the listing, marking it, and the deletion of --fresh — goes through that
// descriptor (fstat, fstatat, openat, unlinkat), so nothing swapped in at its path meanwhile can make
// the demo look at, mark or delete anything outside it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/base/path.hpp"
#include "platform/runtime/task.hpp"

namespace ovla::core::demo {

inline constexpr std::string_view marker_name = ".ovla-demo";
inline constexpr std::string_view marker_text = "Made by `ovla demo`: fake data only. Safe to delete.\n";

enum class DemoDirOutcome : std::uint8_t { Created, Reused, Wiped };

// "Created", "Reused", "Wiped".
std::string_view demo_dir_outcome_name(DemoDirOutcome outcome);

struct DemoDirError {
  enum class Kind : std::uint8_t {
    OverlapsRealData,
    Symlink,
    NotADirectory,
    NotAFile,
    NotOwned,
    NotPrivate,
    SignalAccount,
    NotMarked,
    FreshRefused,
    InUse,
    Io,
  };
  Kind kind = Kind::Io;
  std::filesystem::path dir;    // the demo directory, or the entry a refusal names
  std::filesystem::path other;  // OverlapsRealData: the real data directory; FreshRefused: what was found
  std::uint32_t owner = 0;      // NotOwned
  std::uint32_t mode = 0;       // NotPrivate: the permission bits
  std::string_view why;         // FreshRefused: one of the three reasons below
  std::error_code source;       // Io

  std::string text() const;
};

inline constexpr std::string_view why_not_demo_database = "isn't marked as a demo database";
inline constexpr std::string_view why_other_ovla_database = "is another ovla database";
inline constexpr std::string_view why_signal_database = "is a Signal account's database";

// One entry of a directory, as lstat reports it.
struct DirEntry {
  std::string name;
  std::uint32_t mode = 0;  // type and permission bits
};

using DemoDirResult = std::expected<void, std::error_code>;

// Writes the whole buffer to `fd`, retrying interrupted writes; a write that takes no bytes fails
// with "failed to write whole buffer".
DemoDirResult demo_marker_write(int fd, std::span<const std::uint8_t> bytes);
// Creates ".ovla-demo" (exclusively, mode 0600) in the directory and writes the marker text.
DemoDirResult demo_marker_create(const std::filesystem::path& dir);
// Adopts an existing, empty directory: mode 0700, then the marker.
DemoDirResult demo_dir_create(const std::filesystem::path& dir);
// Creates a new demo directory: missing parents (0700), the directory itself (must not exist), mode
// set to exactly 0700, then the marker.
DemoDirResult demo_dir_create_all(const std::filesystem::path& dir);

// The path made absolute, with the symbolic links of its deepest existing ancestor resolved and the
// rest kept. For comparing directories only.
using platform::base::path_resolve;

// The default demo directory: $TMPDIR (else /tmp) joined with "ovla-demo-" and the user id.
std::filesystem::path demo_dir_default(std::uint32_t uid);

// With --fresh, called once the directory is found to be an earlier demo directory that may be
// deleted, before anything is: it takes what keeps other processes out (the instance lock) and
// returns the name of the top-level file that must stay for that, or nothing when the directory
// is in use (then nothing is deleted: InUse).
using DemoBeforeWipe = std::function<std::optional<std::string>()>;

// Examines the demo directory and makes it ready, or refuses it. `real_data_dirs` are the data
// directories of a real account, which the demo must stay apart from. Must run on the loop (the
// database check of --fresh reads a history database). --fresh empties an earlier demo directory
// (but for the file `before_wipe` names) and marks it again.
platform::runtime::Task<std::expected<DemoDirOutcome, DemoDirError>> demo_dir_prepare(
    std::filesystem::path dir, std::vector<std::filesystem::path> real_data_dirs, std::uint32_t uid, bool fresh,
    DemoBeforeWipe before_wipe = {});

}  // namespace ovla::core::demo
