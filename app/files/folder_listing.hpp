#pragma once
// The entries that can continue a path typed into the file picker: the folder part of the typed
// text (up to its last "/", "~" meaning HOME) is read; the name part only decides whether hidden
// entries are listed. Never fails: a folder that cannot be read lists as empty. Blocking; run it
// on the blocking pool.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/events/app_event.hpp"

namespace ovla::app {

// At most this many entries of one folder are listed; a folder with more lists the first ones
// read and says it was cut short.
inline constexpr std::size_t kFolderListingMax = 5000;

struct FolderListing {
  std::vector<FolderEntry> entries;
  bool truncated = false;  // the folder holds more than kFolderListingMax entries that qualify
};

// Folders first, then files; each by lower-cased name, then by exact name.
FolderListing list_folder(std::string_view typed, const std::optional<std::string>& home);
// The same with HOME from the environment.
FolderListing list_folder(std::string_view typed);

}  // namespace ovla::app
