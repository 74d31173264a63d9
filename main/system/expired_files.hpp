#pragma once
// The files of messages that disappeared: removed from the attachments folder, and from nowhere
// else (a copy the user saved elsewhere stays).

#include <cstddef>
#include <string>
#include <vector>

namespace ovla::system {

// Removes each of `paths` that is a regular file inside `folder`, judged on the resolved paths
// (a symbolic link or ".." that leads out of the folder leaves the file where it is; a symbolic
// link itself is not followed or removed). Returns how many it removed. Blocking.
std::size_t expired_files_remove(const std::vector<std::string>& paths, const std::string& folder);

}  // namespace ovla::system
