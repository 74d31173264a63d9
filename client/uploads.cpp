// Uploading a message's attachment files, all at once through one message sender.
#include <boost/asio/this_coro.hpp>

#include "client/manager.hpp"
#include "platform/runtime/spawn.hpp"

namespace quarnet {

namespace rt = platform::runtime;

// Spawns one task per file and returns one result per file, in the order of the input. Failing to
// assemble the sender fails the whole call before an upload starts; after that, a failed upload
// costs only its own entry.
rt::Task<std::expected<std::vector<ClientManager::UploadResult>, ClientManagerError>>
ClientManager::upload_attachment_files(std::vector<std::pair<brenik::AttachmentSpec, std::filesystem::path>> files) {
  auto assembling = message_sender();
  auto assembled = co_await std::move(assembling);
  if (!assembled) co_return std::unexpected(assembled.error());
  std::shared_ptr<AssembledSender> sender = std::move(*assembled);
  auto executor = co_await boost::asio::this_coro::executor;
  std::vector<rt::JoinHandle<UploadResult>> uploads;
  uploads.reserve(files.size());
  for (auto& [spec, path] : files) {
    // Each task holds its own share of the sender, so the sender does not depend on this
    // coroutine's local pointer. The spec and path are moved out of the list, which is not read
    // again.
    uploads.push_back(rt::spawn(
        executor, [sender, spec = std::move(spec), path = std::move(path)]() mutable -> rt::Task<UploadResult> {
          auto uploading = sender->sender.upload_attachment_file(std::move(spec), std::move(path));
          co_return co_await std::move(uploading);
        }));
  }
  std::vector<UploadResult> results;
  results.reserve(uploads.size());
  for (auto& upload : uploads) {
    auto joining = upload.join();
    auto joined = co_await std::move(joining);
    if (joined) {
      results.push_back(std::move(*joined));
    } else {
      // A join that yields no result still fills its slot, so the third result belongs to the
      // third file.
      results.push_back(
          std::unexpected(brenik::AttachmentUploadError{brenik::AttachmentUploadError::Kind::IoError, std::nullopt}));
    }
  }
  co_return results;
}

}  // namespace quarnet
