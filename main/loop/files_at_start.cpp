/*
 * Reads the store's list of files to remove, deletes them and two kinds of leftovers in one
 * blocking job, then tells the store which paths are settled. A failure at any of these steps
 * shortens the work and is not passed to the caller.
 */
#include "main/loop/files_at_start.hpp"

#include "main/system/expired_files.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/blocking.hpp"

namespace ovla::loop {

namespace {
constexpr std::string_view log_target = "ovla::app::system";
}

platform::runtime::Task<void> files_removed_at_start(core::Store store, std::string attachments_dir) {
  auto reading = store.files_to_remove();
  auto listed = co_await std::move(reading);
  if (!listed) {
    OVLA_WARN(log_target, "couldn't read the files earlier runs left to remove",
              {"error", platform::log::display(listed.error().text())});
  }
  // A failed read becomes an empty list, so the two folder sweeps in the job still run.
  std::vector<std::string> paths = listed ? std::move(*listed) : std::vector<std::string>{};
  auto job = [paths = std::move(paths), attachments_dir] {
    system::ExpiredFilesOutcome outcome = system::expired_files_remove(paths, attachments_dir);
    outcome.removed += system::unfinished_writes_remove(attachments_dir);
    outcome.removed += system::transcription_leftovers_remove(attachments_dir);
    return outcome;
  };
  auto done = co_await platform::runtime::spawn_blocking(std::move(job));
  // Without an outcome no path is known to be settled, so the store's list is left as it was.
  if (!done) co_return;
  if (done->removed > 0) OVLA_INFO(log_target, "files earlier runs left were removed", {"files", done->removed});
  // The sweeps add to the removed count only, so files can be logged as removed with nothing to
  // take off the list.
  if (done->settled.empty()) co_return;
  auto forgetting = store.files_removed(std::move(done->settled));
  auto forgot = co_await std::move(forgetting);
  if (!forgot) {
    OVLA_WARN(log_target, "couldn't take removed files off the history store's list; a later removal does",
              {"error", platform::log::display(forgot.error().text())});
  }
}

}  // namespace ovla::loop
