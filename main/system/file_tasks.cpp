/*
 * Turns file effects into background jobs and their results into app events. file_effect_start
 * picks a handler by the effect's type, moves the needed data out and spawns a coroutine, which
 * awaits the disk work through spawn_blocking and then sends the answer on the events channel. The
 * functions above it do that work with plain blocking calls, so they belong inside such jobs. When
 * a job itself fails, the handlers send an error or a fallback answer, except the removal of
 * expired files, which sends nothing.
 */
#include "main/system/file_tasks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "app/files/downloads.hpp"
#include "app/files/folder_listing.hpp"
#include "core/files/file_names.hpp"
#include "main/seam/media.hpp"
#include "main/system/expired_files.hpp"
#include "platform/base/overloaded.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovla::system {

namespace rt = platform::runtime;

namespace {

// The regular-file test is needed because folders usually pass the X_OK check too, where it means
// permission to search them. stat follows links, so a link to a program counts.
bool executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// Looks only at the command's first word and runs nothing. A word with a "/" is checked as a path;
// any other is looked up in PATH, as a shell would.
bool command_available(const std::string& command) {
  const auto start = command.find_first_not_of(" \t\n\r\f\v");
  if (start == std::string::npos) return false;
  const auto end = command.find_first_of(" \t\n\r\f\v", start);
  // For "  mpv -q" start is 2 and end is 5, so the program is the 3 characters "mpv"; without
  // trailing white space the rest of the string is taken.
  const std::string program = command.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (program.find('/') != std::string::npos) return executable_file(program);
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view dirs(path);
  while (true) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty PATH entry means the current directory. "/usr/bin::/bin" is tried as /usr/bin, "."
    // and /bin, and a trailing ":" gives one more "." at the end.
    if (dir.empty()) dir = ".";
    if (executable_file(dir + "/" + program)) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

// Describes a file for sending without loading it whole: only images are read, and only their
// first part. The error is display text that names the path.
std::expected<app::StagedAttachment, std::string> file_stage(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path file(path);
  // With the error code passed in, a missing or unreachable path gives false instead of an
  // exception, so it too is reported as not a file.
  if (!std::filesystem::is_regular_file(file, ec)) return std::unexpected("not a file: " + path);
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return std::unexpected("reading " + path + ": " + ec.message());
  // Opened for every type, not just images, so that an unreadable file is refused now.
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("couldn't open " + path);
  std::string extension = file.extension().string();
  // extension() keeps the dot, so "photo.jpg" gives ".jpg" and then "jpg". A name without an
  // extension looks up the empty string.
  if (!extension.empty()) extension.erase(0, 1);
  app::StagedAttachment staged;
  staged.path = path;
  staged.content_type = std::string(core::mime_type_from_extension(extension));
  staged.file_name = file.filename().string();
  staged.size = size;
  if (staged.content_type.starts_with("image/")) {
    // The header is enough for the dimensions; a JPEG may put its frame after large metadata.
    std::vector<std::uint8_t> head(std::min<std::uintmax_t>(size, 1 << 20));
    in.read(reinterpret_cast<char*>(head.data()), std::streamsize(head.size()));
    // The buffer was sized from the earlier file size, at most 1048576 bytes. If fewer bytes
    // arrive, the unread zeros are cut off so they are not parsed as image data.
    head.resize(std::size_t(in.gcount()));
    // An image whose dimensions can't be found is still staged, just without width and height
    // being set here.
    if (auto dims = loop::image_dimensions(head)) {
      staged.width = dims->first;
      staged.height = dims->second;
    }
  }
  return staged;
}

// Three outcomes: monostate when the path names no regular file, so the paste is plain text; the
// staged file; or an error text when the file is there but can't be staged.
std::variant<std::monostate, app::StagedAttachment, std::string> pasted_path_stage(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::monostate{};
  auto staged = file_stage(path);
  if (!staged) return staged.error();
  return std::move(*staged);
}

// The effect is taken by value, so the handlers may move its fields out. It is gone once this
// function returns, so each coroutine captures its own data and never refers to the effect.
void file_effect_start(const rt::Executor& executor, FileEffect effect, rt::UnboundedSender<app::AppEvent> events) {
  namespace fx = app::effect;
  // One handler per file effect and no default: a new one does not compile until its job is here.
  std::visit(
      platform::base::overloaded{
          [&](fx::SaveToDownloads& e) {
            app::DownloadRequest request{std::move(e.path), std::move(e.content_type), std::move(e.file_name)};
            rt::spawn(executor, [events, request]() mutable -> rt::Task<void> {
              auto job = [request] { return app::save_to_downloads(request); };
              auto done = co_await rt::spawn_blocking(std::move(job));
              // Two layers of failure become one: done is empty when the blocking job itself
              // failed, otherwise it holds the result of save_to_downloads, which may be an error
              // too.
              std::expected<std::string, app::AppError> result =
                  done ? std::move(*done) : std::expected<std::string, app::AppError>(std::unexpect, done.error());
              (void)events.send(app::event::SaveResult{std::move(result)});
            });
          },
          [&](fx::ListFolder& e) {
            std::string query = std::move(e.query);
            rt::spawn(executor, [events, query]() mutable -> rt::Task<void> {
              auto job = [query] { return app::list_folder(query); };
              auto done = co_await rt::spawn_blocking(std::move(job));
              // A failed job is answered with an empty listing. The query goes back with the
              // answer, so the receiver can tell which request it belongs to.
              app::FolderListing listing = done ? std::move(*done) : app::FolderListing{};
              (void)events.send(app::event::FolderListed{query, std::move(listing.entries), listing.truncated});
            });
          },
          [&](fx::ProbeTranscriber& e) {
            std::string command = std::move(e.command);
            rt::spawn(executor, [events, command]() mutable -> rt::Task<void> {
              auto job = [command] { return command_available(command); };
              // A probe that could not be carried out is reported like a command that was not
              // found.
              auto done = co_await rt::spawn_blocking(std::move(job));
              (void)events.send(app::event::TranscriberProbed{command, done && *done});
            });
          },
          [&](fx::AttachFile& e) {
            std::string path = std::move(e.path);
            rt::spawn(executor, [events, path]() mutable -> rt::Task<void> {
              auto job = [path] { return file_stage(path); };
              auto done = co_await rt::spawn_blocking(std::move(job));
              std::expected<app::StagedAttachment, std::string> result =
                  done ? std::move(*done)
                       : std::expected<app::StagedAttachment, std::string>(std::unexpect, done.error());
              (void)events.send(app::event::AttachReady{app::app_result(std::move(result))});
            });
          },
          [&](fx::ResolvePastedPath& e) {
            // The pasted text is kept next to the path, because it is what goes back when the path
            // turns out not to be a file.
            std::string text = std::move(e.text);
            std::string path = std::move(e.path);
            rt::spawn(executor, [events, text, path]() mutable -> rt::Task<void> {
              auto job = [path] { return pasted_path_stage(path); };
              auto done = co_await rt::spawn_blocking(std::move(job));
              // A staged file and a staging error each get their own event. The last branch takes
              // both monostate and a failed job, so the pasted text is not lost in either case.
              if (done && std::holds_alternative<app::StagedAttachment>(*done)) {
                (void)events.send(app::event::PastedPathResolved{std::get<app::StagedAttachment>(std::move(*done))});
              } else if (done && std::holds_alternative<std::string>(*done)) {
                (void)events.send(
                    app::event::AttachReady{std::unexpected(app::AppError(std::get<std::string>(std::move(*done))))});
              } else {
                (void)events.send(app::event::PastedPathResolved{text});
              }
            });
          },
          [&](fx::RemoveExpiredFiles& e) {
            // The paths done with are told, so that the history store stops listing them; one
            // that failed to go stays listed for a later try.
            rt::spawn(executor, [events, e = std::move(e)]() mutable -> rt::Task<void> {
              auto job = [e] { return expired_files_remove(e.paths, e.folder); };
              auto done = co_await rt::spawn_blocking(std::move(job));
              // Without an event no path is reported as done, so all of them stay listed for a
              // later try.
              if (!done) co_return;
              OVLA_DEBUG("ovla::app::system", "removed messages' files removed", {"files", done->removed});
              (void)events.send(app::event::FilesRemoved{std::move(done->settled)});
            });
          },
      },
      effect);
}

}  // namespace ovla::system
