#pragma once
// The files of messages that left the history (expired or deleted): removed from the attachments
// folder, and from nowhere else (a copy the user saved elsewhere stays).

#include <cstddef>
#include <string>
#include <vector>

namespace ovla::system {

struct ExpiredFilesOutcome {
  std::size_t removed = 0;
  // The paths done with: removed, already gone, or never ovla's to remove (outside the folder, not
  // a regular file). A file that is there and failed to go is not among them: it is tried again.
  std::vector<std::string> settled;
};

// Removes each of `paths` that is a regular file inside `folder`, judged on the resolved paths
// (a symbolic link or ".." that leads out of the folder leaves the file where it is; a symbolic
// link itself is not followed or removed). Blocking.
ExpiredFilesOutcome expired_files_remove(const std::vector<std::string>& paths, const std::string& folder);

// Removes the temporary files of writes that never finished (platform/base/atomic_file.hpp) from
// `folder` itself: regular files only, never through a link. Only while nothing writes there (at
// start, before any download or send); returns how many went. Blocking.
std::size_t unfinished_writes_remove(const std::string& folder);

// Removes, with all they hold, the scratch folders of transcriptions a run that ended during them
// left in `folder` itself: only a real folder (never a link) of this user's, closed to others,
// named as the program names one (transcription_scratch_name). Only while no transcription runs (at
// start); returns how many went. Blocking.
std::size_t transcription_leftovers_remove(const std::string& folder);

}  // namespace ovla::system
