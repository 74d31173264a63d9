/*
 * Fetches an encrypted attachment and turns it into its plain bytes. The download goes through
 * manager_get_attachment, which passes the body to attachment_open; that checks the digest, then
 * the key's length, then decrypts and trims. The first step to fail ends the work with a
 * ClientManagerError.
 */
#include "client/attachments.hpp"

#include <algorithm>

#include "client/log_target.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/blocking.hpp"
#include "service/attachments/attachment_cipher.hpp"
#include "service/http/cdn.hpp"

namespace quarnet {

namespace {

using Result = std::expected<std::vector<std::uint8_t>, ClientManagerError>;

ClientManagerError checksum_error() {
  return ClientManagerError::plain(ClientManagerError::Kind::UnexpectedAttachmentChecksum);
}

ClientManagerError cipher_error(brenik::AttachmentCipherError error) {
  return ClientManagerError::wrapping(ClientManagerError::Kind::AttachmentCipherError,
                                      std::string(brenik::attachment_cipher_error_text(error)),
                                      error == brenik::AttachmentCipherError::MacError ? "MacError" : "PaddingError");
}

}  // namespace

platform::runtime::Task<Result> attachment_open(std::vector<std::uint8_t> blob,
                                                const brenik::proto::AttachmentPointer& pointer) {
  OVLA_TRACE(target, "downloaded encrypted attachment", {"size_bytes", blob.size()});
  // The digest covers the encrypted bytes, so it is checked before decryption changes them in
  // place. A pointer without a digest fails like a mismatch.
  if (!pointer.digest || !brenik::attachment_digest_matches(blob, *pointer.digest))
    co_return std::unexpected(checksum_error());
  // A missing key counts as length 0 and fails the check below, which is what makes the later use
  // of pointer.key valid.
  const std::size_t key_size = pointer.key ? pointer.key->size() : 0;
  if (key_size != 64) {
    co_return std::unexpected(ClientManagerError::wrapping(
        ClientManagerError::Kind::TryFromSliceError, "could not convert slice to array", "TryFromSliceError(())"));
  }
  brenik::AttachmentKey key{};
  std::copy(pointer.key->begin(), pointer.key->end(), key.begin());

  std::expected<void, brenik::AttachmentCipherError> decrypted;
  // Small blobs are decrypted right here; larger ones go to a blocking task so that they don't
  // hold up the thread running this coroutine.
  if (blob.size() <= inline_decrypt_limit) {
    decrypted = brenik::attachment_decrypt_in_place(key, blob);
  } else {
    // The blob moves into the job and must travel back with the result, as the local one is empty
    // until then.
    auto job = [key, blob = std::move(blob)]() mutable {
      auto result = brenik::attachment_decrypt_in_place(key, blob);
      return std::make_pair(result, std::move(blob));
    };
    auto task = platform::runtime::spawn_blocking(std::move(job));
    auto done = co_await std::move(task);
    // This is a failure of the task itself; a decryption error arrives inside the pair.
    if (!done) {
      co_return std::unexpected(ClientManagerError::wrapping(ClientManagerError::Kind::IoError, done.error()));
    }
    decrypted = done->first;
    blob = std::move(done->second);
  }
  if (!decrypted) co_return std::unexpected(cipher_error(decrypted.error()));
  // Cuts off what follows the stated size: 541 bytes with a size of 500 become 500. A shorter blob
  // is not extended.
  if (pointer.size && blob.size() > *pointer.size) blob.resize(*pointer.size);
  co_return blob;
}

platform::runtime::Task<Result> manager_get_attachment(const brenik::ServiceClient& client,
                                                       const brenik::proto::AttachmentPointer& pointer) {
  // Checked before the request, since without a digest the download would be refused anyway.
  if (!pointer.digest) co_return std::unexpected(checksum_error());
  auto request = brenik::cdn_get_attachment(client, pointer);
  auto download = co_await std::move(request);
  if (!download) co_return std::unexpected(manager_error_from_service(download.error()));
  std::vector<std::uint8_t> blob(download->body.begin(), download->body.end());
  // Gives up the response's copy so that two copies aren't held during decryption.
  download->body.clear();
  download->body.shrink_to_fit();
  auto open = attachment_open(std::move(blob), pointer);
  co_return co_await std::move(open);
}

}  // namespace quarnet
