/*
 * Reads a picture off the desktop clipboard through command-line tools, stores it in a directory
 * as a file named by time, and clears such files out again later. Reading yields a type and its
 * bytes, which the save step takes together with the local time; TIFF is turned into PNG on the
 * way. Saving and sweeping are tied together by the "clipboard-" name prefix, so a change to the
 * naming must reach both. The sweep looks at names and file kind, not age, so run it before the
 * first save or it deletes pictures still staged.
 */
#include "main/system/paste.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>

#include "main/seam/private_file.hpp"
#include "main/seam/media.hpp"
#include "main/system/image_decode.hpp"
#include "main/system/process.hpp"
#include "platform/base/os_error.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/text/simple.hpp"
#include "platform/text/utf8.hpp"

namespace ovla::system {

namespace fs = std::filesystem;
using Kind = app::ClipboardError::Kind;

namespace {

// 25 MiB, for a picture as stored.
constexpr std::uint64_t image_limit = 26'214'400;
// 100 MiB, for TIFF as read: it is encoded again as PNG, and that result must then fit
// image_limit.
constexpr std::uint64_t tiff_limit = 104'857'600;

// The limit carries meaning for TooLarge, where it is the bound that was exceeded; other kinds
// leave it 0.
app::ClipboardError error_of(Kind kind, std::string detail = {}, std::uint64_t limit = 0) {
  app::ClipboardError error;
  error.kind = kind;
  error.detail = std::move(detail);
  error.limit = limit;
  return error;
}

std::string extension_of(const std::string& mime) {
  if (mime == "image/png") return "png";
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/gif") return "gif";
  if (mime == "image/webp") return "webp";
  return "img";
}

}  // namespace

// The outer loop runs over the preferences, so the clipboard's own order doesn't matter:
// image/jpeg listed before image/png still gives image/png. Matching is exact, and a type outside
// the list counts as no image.
std::optional<std::string> image_type_preferred(const std::vector<std::string>& types) {
  for (const char* wanted : {"image/png", "image/jpeg", "image/gif", "image/webp", "image/tiff"}) {
    for (const auto& type : types) {
      if (type == wanted) return type;
    }
  }
  return std::nullopt;
}

// An n of 0 or 1 adds no suffix; n = 3 puts "-3" before the dot.
std::string pasted_image_name(const std::tm& local, const std::string& extension, unsigned n) {
  char time[32];
  std::strftime(time, sizeof time, "%Y%m%d-%H%M%S", &local);
  std::string name = "clipboard-" + std::string(time);
  if (n >= 2) name += "-" + std::to_string(n);
  return name + "." + extension;
}

// Compares paths as text, without touching the disk or resolving links. The directory must come
// without a trailing slash: "a/b/" keeps an empty last element when normalised and so differs from
// the parent path "a/b".
bool is_pasted_image(const fs::path& path, const fs::path& directory) {
  if (path.parent_path().lexically_normal() != directory.lexically_normal()) return false;
  const std::string name = path.filename().string();
  return platform::text::utf8_valid(name) && name.starts_with("clipboard-");
}

std::expected<app::StagedAttachment, app::ClipboardError> pasted_image_save(const fs::path& directory,
                                                                            const std::string& mime,
                                                                            const std::string& bytes,
                                                                            const std::tm& local) {
  std::string converted;
  std::string type = mime;
  // Points at the caller's bytes, or at converted after a TIFF, so other types are written without
  // a copy. Their size isn't checked here.
  const std::string* content = &bytes;
  if (mime == "image/tiff") {
    auto decoded = image_decode(bytes);
    if (!decoded) return std::unexpected(error_of(Kind::Failed, "converting the TIFF image: " + decoded.error()));
    auto png = image_encode_png(*decoded);
    if (!png) return std::unexpected(error_of(Kind::Failed, "converting the TIFF image: " + png.error()));
    if (png->size() > image_limit) return std::unexpected(error_of(Kind::TooLarge, {}, image_limit));
    converted = std::move(*png);
    content = &converted;
    type = "image/png";
  }
  const std::string extension = extension_of(type);
  std::string name = pasted_image_name(local, extension, 0);
  // The plain name is tried first, then "-2", "-3" and so on, so two pastes within one second get
  // different names.
  for (unsigned n = 2;; ++n) {
    struct stat info {};
    // Anything at the name, a dangling link too, takes it; any other failure ends the search.
    if (::lstat((directory / name).c_str(), &info) != 0) break;
    name = pasted_image_name(local, extension, n);
  }
  const fs::path path = directory / name;
  const auto* data = reinterpret_cast<const std::uint8_t*>(content->data());
  if (auto written = loop::private_file_write(path, std::span(data, content->size())); !written) {
    return std::unexpected(
        error_of(Kind::Failed, "saving " + path.string() + ": " + platform::base::os_error_text(written.error())));
  }
  app::StagedAttachment staged;
  staged.path = path.string();
  staged.content_type = type;
  staged.file_name = name;
  staged.size = content->size();
  // Dimensions are optional: a picture they can't be read from is still staged, without width and
  // height.
  if (auto dims = loop::image_dimensions(std::span(data, content->size()))) {
    staged.width = dims->first;
    staged.height = dims->second;
  }
  return staged;
}

// Returns how many files were removed. A directory that can't be opened gives 0, and an error
// while listing ends the sweep with the count so far.
std::size_t pasted_images_sweep_job(const fs::path& directory) {
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = directory / it->path().filename();
    if (!is_pasted_image(path, directory)) continue;
    struct stat info {};
    // lstat doesn't follow links, so a link with a matching name is left alone, as are
    // directories.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

// Directory reading and unlinking block, so they run through spawn_blocking while the coroutine
// waits. The outcome goes no further than the log, and a sweep that removed nothing logs nothing.
void pasted_images_sweep(const platform::runtime::Executor& executor, std::string directory) {
  platform::runtime::spawn(executor, [directory]() -> platform::runtime::Task<void> {
    auto job = [directory] { return pasted_images_sweep_job(directory); };
    auto done = co_await platform::runtime::spawn_blocking(std::move(job));
    if (!done) {
      OVLA_WARN("ovla::app::clipboard", "sweeping pasted images failed", {"error", done.error()});
    } else if (*done > 0) {
      OVLA_INFO("ovla::app::clipboard", "removed pasted images left from earlier runs", {"removed", *done});
    }
  });
}

// Runs two commands per tool, one listing the types and one fetching the chosen type, each with
// its own ten seconds. Without either display variable the error is NoDesktopClipboard; with one
// set but no tool installed it is NoClipboardTool.
std::expected<std::pair<std::string, std::string>, app::ClipboardError> desktop_clipboard_read(const EnvLookup& env) {
  struct Tool {
    std::string name;
    std::vector<std::string> list;
    // Builds the arguments for fetching one type; a plain function pointer is enough because the
    // lambdas capture nothing.
    std::vector<std::string> (*read)(const std::string& type);
  };
  std::vector<Tool> tools;
  if (env("WAYLAND_DISPLAY")) {
    tools.push_back({"wl-paste", {"--list-types"}, [](const std::string& type) {
                       return std::vector<std::string>{"--no-newline", "--type", type};
                     }});
  }
  if (env("DISPLAY")) {
    tools.push_back({"xclip", {"-selection", "clipboard", "-target", "TARGETS", "-out"}, [](const std::string& type) {
                       return std::vector<std::string>{"-selection", "clipboard", "-target", type, "-out"};
                     }});
  }
  if (tools.empty()) return std::unexpected(error_of(Kind::NoDesktopClipboard));
  const auto each = std::chrono::seconds(10);
  for (const auto& tool : tools) {
    auto listing = command_output_read(tool.name, tool.list, 65'536, each);
    if (!listing) {
      // Only a tool that isn't installed passes the turn to the next. With both displays set,
      // xclip is thus tried when wl-paste is missing, not when wl-paste fails or offers no image.
      if (listing.error().kind == CaptureFailure::Kind::NotFound) continue;
      return std::unexpected(error_of(Kind::NoImage));
    }
    std::vector<std::string> types;
    const std::string text = platform::text::utf8_lossy(*listing);
    std::string_view rest(text);
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      std::string line(platform::text::trim_white_space(rest.substr(0, end)));
      if (!line.empty()) types.push_back(std::move(line));
      // The last line may lack a newline. Leaving here matters: npos + 1 wraps to 0, so
      // remove_prefix would take nothing away and the loop would never end.
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    const auto type = image_type_preferred(types);
    if (!type) return std::unexpected(error_of(Kind::NoImage));
    const std::uint64_t limit = *type == "image/tiff" ? tiff_limit : image_limit;
    auto bytes = command_output_read(tool.name, tool.read(*type), limit, each);
    if (!bytes) {
      if (bytes.error().kind == CaptureFailure::Kind::TooLarge)
        return std::unexpected(error_of(Kind::TooLarge, {}, limit));
      return std::unexpected(error_of(Kind::Failed, tool.name + " couldn't read the image"));
    }
    return std::pair{*type, std::move(*bytes)};
  }
  return std::unexpected(error_of(Kind::NoClipboardTool));
}

}  // namespace ovla::system
