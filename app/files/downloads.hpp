#pragma once
// Saving an attachment into the Downloads folder under its own name, never overwriting: a taken
// "photo.jpg" becomes "photo (1).jpg", then "photo (2).jpg", up to 9999. Blocking; run it on the
// blocking pool.

#include <expected>
#include <optional>
#include <string>

#include "app/events/app_error.hpp"

namespace ovla::app {

struct DownloadRequest {
  std::string source;  // the attachment's local file
  std::string content_type;
  std::optional<std::string> file_name;  // as the sender gave it
};

// Where Downloads is: XDG_DOWNLOAD_DIR when set and not empty, else "Downloads" in the home.
struct DownloadsPlace {
  std::optional<std::string> home;
  std::optional<std::string> download_dir;
};

// The place from HOME (or the user database) and XDG_DOWNLOAD_DIR.
DownloadsPlace downloads_place_from_environment();

// The candidate name for attempt n (0: the name itself): "{stem} ({n}).{ext}", or "{name} ({n})"
// when the name has no extension (no dot, or a dot first or last).
std::string numbered_file_name(const std::string& name, unsigned n);

// Copies the source into the Downloads folder; the full path written, or the error. The copy
// appears under its name only whole and flushed to disk; a copy that fails leaves nothing.
std::expected<std::string, AppError> save_to_downloads(const DownloadRequest& request, const DownloadsPlace& place);
std::expected<std::string, AppError> save_to_downloads(const DownloadRequest& request);

}  // namespace ovla::app
