#pragma once
// Image paste from the desktop clipboard (wl-paste or xclip) and the pasted-image files: saved in
// the attachments directory as "clipboard-<local time>.<ext>", removed by the sweep at start when
// left over. The paste as a whole, the terminal's clipboard included, is in paste_flow.hpp.

#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/events/app_event.hpp"
#include "main/system/terminal_env.hpp"
#include "platform/runtime/task.hpp"

namespace ovla::system {

// The first of image/png, image/jpeg, image/gif, image/webp, image/tiff found in `types`.
std::optional<std::string> image_type_preferred(const std::vector<std::string>& types);

// "clipboard-YYYYmmdd-HHMMSS.ext", with "-n" before the extension for n >= 2.
std::string pasted_image_name(const std::tm& local, const std::string& extension, unsigned n);

// Whether `path` lies directly in `directory` and its name starts with "clipboard-".
bool is_pasted_image(const std::filesystem::path& path, const std::filesystem::path& directory);

// Saves pasted bytes as a private file in `directory` under a free pasted-image name. Blocking.
std::expected<app::StagedAttachment, app::ClipboardError> pasted_image_save(const std::filesystem::path& directory,
                                                                            const std::string& mime,
                                                                            const std::string& bytes,
                                                                            const std::tm& local);

// Removes the regular files of `directory` that are pasted images; the count removed. Blocking.
std::size_t pasted_images_sweep_job(const std::filesystem::path& directory);

// Starts the sweep in the background: INFO "removed pasted images left from earlier runs" with the
// count when files were removed.
void pasted_images_sweep(const platform::runtime::Executor& executor, std::string directory);

// Reads the preferred image of the desktop clipboard with wl-paste (WAYLAND_DISPLAY set) or xclip
// (DISPLAY set): its type and bytes. Blocking.
std::expected<std::pair<std::string, std::string>, app::ClipboardError> desktop_clipboard_read(const EnvLookup& env);

}  // namespace ovla::system
