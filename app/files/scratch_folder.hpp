#pragma once
// The scratch folder of local transcription: prepared empty and private before the transcriber
// writes into it, then read for the transcript and removed. The caller builds the path inside a
// folder no other user controls (the data directory); the folder is checked to be a real folder
// of ours, mode 0700, before anything is read from it. Blocking; run on the blocking pool.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/events/app_error.hpp"

namespace ovla::app {

// Removes whatever is at the path, then creates it (and missing parents) with mode 0700 less
// the umask and checks it: "creating {path}: {reason}" on failure.
std::expected<void, AppError> scratch_prepare(const std::filesystem::path& path);

// What reading the scratch folder may cost: entries looked at, and bytes of one transcript.
inline constexpr std::size_t kScratchMaxEntries = 256;
inline constexpr std::size_t kTranscriptMaxBytes = std::size_t{1} << 20;

// The trimmed content of the first ".txt" file that holds UTF-8 text other than white space, or
// none; removes the folder in every case. A folder that is not ours is left unread. Beyond the
// caps it fails: "the transcriber left more than 256 files" when the folder holds more entries,
// "the transcript is larger than 1 MiB" when the file chosen is.
std::expected<std::optional<std::string>, AppError> scratch_collect(const std::filesystem::path& path);

// Removes the folder at the path, with all it holds, when it is one of ours as scratch_prepare
// leaves it (a real folder of this user's that nobody else may enter); true when it went. Anything
// else at the path is left alone.
bool scratch_remove_ours(const std::filesystem::path& path);

}  // namespace ovla::app
