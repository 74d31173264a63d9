/*
 * Reads one directory and turns its folders and regular files into sorted picker entries. The
 * typed text is split once: the folder part says what to open, the name part only whether dot
 * entries show. Each entry passes through a temporary record holding its sort key, then is moved
 * into the result.
 */
#include "app/files/folder_listing.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "app/state/paths.hpp"
#include "platform/text/properties.hpp"
#include "platform/text/utf8.hpp"

namespace ovla::app {
namespace {

// The lower-cased name is computed once per entry, so sorting need not redo it at each comparison.
struct Listed {
  FolderEntry entry;
  std::string lower;
};

}  // namespace

FolderListing list_folder(std::string_view typed, const std::optional<std::string>& home) {
  const auto [typed_folder, typed_name] = path_split_last(typed);
  const std::string folder = typed_folder.empty() ? "." : home_expand(typed_folder, home);
  const bool show_hidden = typed_name.starts_with('.');

  std::vector<Listed> listed;
  bool truncated = false;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return {};
  while (const dirent* item = ::readdir(dir.get())) {
    const std::string_view raw = item->d_name;
    if (raw == "." || raw == "..") continue;
    if (raw.starts_with('.') && !show_hidden) continue;
    const std::string path = folder.ends_with('/') ? folder + std::string(raw) : folder + "/" + std::string(raw);
    struct stat info {};
    // stat follows links, so a link to a folder is listed as a folder.
    if (::stat(path.c_str(), &info) != 0) continue;  // a dangling link, for one
    const bool is_folder = S_ISDIR(info.st_mode);
    if (!is_folder && !S_ISREG(info.st_mode)) continue;
    // Checked after the filters: exactly 5000 qualifying entries are not truncated, a 5001st is.
    if (listed.size() == kFolderListingMax) {
      truncated = true;
      break;
    }
    Listed l;
    l.entry.name = platform::text::utf8_lossy(raw);
    // Keeps the raw bytes, since the lossy name may not match the file on disk.
    l.entry.path = path;
    // Built on the unexpanded text, so "~/Do" can continue as "~/Documents/".
    l.entry.descend = typed_folder + l.entry.name + "/";
    l.entry.size = is_folder ? 0 : static_cast<std::uint64_t>(info.st_size);
    l.entry.folder = is_folder;
    l.lower = platform::text::to_lower_full(l.entry.name);
    listed.push_back(std::move(l));
  }
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    if (a.entry.folder != b.entry.folder) return a.entry.folder;
    if (a.lower != b.lower) return a.lower < b.lower;
    return a.entry.name < b.entry.name;
  });
  FolderListing listing;
  listing.truncated = truncated;
  listing.entries.reserve(listed.size());
  for (Listed& l : listed) listing.entries.push_back(std::move(l.entry));
  return listing;
}

FolderListing list_folder(std::string_view typed) {
  const char* home = std::getenv("HOME");
  return list_folder(typed, home ? std::optional<std::string>(home) : std::nullopt);
}

}  // namespace ovla::app
