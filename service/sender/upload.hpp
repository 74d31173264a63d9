#pragma once
// What an attachment upload needs beside the network: the description of an attachment, the
// padded length of its plaintext, reading its file under a cap (whole, or streamed as its
// ciphertext), and the contacts blob of a contacts sync.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "service/config/error.hpp"
#include "service/attachments/attachment_cipher.hpp"
#include "service/contacts/contact_details.hpp"
#include "platform/runtime/task.hpp"
#include "service/http/cdn.hpp"

namespace brenik {

struct AttachmentSpec {
  std::string content_type;
  std::size_t length = 0;
  std::optional<std::string> file_name;
  std::optional<std::vector<std::uint8_t>> preview;
  std::optional<bool> voice_note;
  std::optional<bool> borderless;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> caption;
  std::optional<std::string> blur_hash;
  // All ten fields by name; the preview as its length only.
  std::string debug() const;
};

// The plaintext length an attachment of `length` bytes is padded to: 1.05 to the power of
// ceil(log_1.05(length)), rounded down, at least 541.
std::uint64_t attachment_padded_length(std::uint64_t length);

// The largest attachment file accepted for upload.
inline constexpr std::uint64_t kAttachmentFileCap = 100ull * 1024 * 1024;

// Reads a regular file of at most `cap` bytes in fixed-size chunks into one buffer, refusing a
// larger one before reading it (IoError "Could not read attachment contents"), as well as one
// that grows past the cap while it is read.
std::expected<std::vector<std::uint8_t>, AttachmentUploadError> read_attachment_file(
    const std::filesystem::path& path, std::uint64_t cap = kAttachmentFileCap);

// The ciphertext of an attachment file, made while it is read: the file in chunks of 64 KiB, the
// zero padding up to the padded length, the encryption, so that neither the file nor its
// ciphertext sits whole in memory. The file is a regular file of at most `cap` bytes when opened
// and must keep exactly that length while it is read: a file that grows (past the cap or not) or
// shrinks fails the read, as does a read error; failed() then tells the upload's caller that the
// file, not the network, was at fault. Rewinding reads the file again from its start with the
// same key and IV, giving the same bytes.
//
// prepare() reads, pads and encrypts on the blocking pool, so that an upload (which prepares
// before every read) keeps the loop thread free; a read without it does that work itself.
class AttachmentFileReader final : public UploadReader {
 public:
  static std::expected<std::unique_ptr<AttachmentFileReader>, AttachmentUploadError> open(
      const std::filesystem::path& path, const AttachmentIv& iv, const AttachmentKey& key,
      std::uint64_t cap = kAttachmentFileCap);
  ~AttachmentFileReader() override;
  AttachmentFileReader(const AttachmentFileReader&) = delete;
  AttachmentFileReader& operator=(const AttachmentFileReader&) = delete;

  // The file's length when it was opened, and the length its plaintext is padded to (the file's
  // length when the padded length comes out shorter).
  std::uint64_t file_length() const { return file_length_; }
  std::uint64_t padded_length() const { return padded_length_; }

  std::uint64_t size() const override;
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override;
  platform::runtime::Task<std::expected<void, std::string>> prepare(std::size_t want) override;
  std::expected<void, std::string> rewind() override;
  // Why a read failed, if one did.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  // The file and the cipher state, shared with a pool job that may outlive an abandoned wait.
  struct Producer;
  AttachmentFileReader(int fd, std::uint64_t length, const AttachmentIv& iv, const AttachmentKey& key);
  std::expected<std::size_t, std::string> fail(std::string why);

  std::uint64_t file_length_;
  std::uint64_t padded_length_;
  std::shared_ptr<Producer> producer_;
  std::optional<std::string> failure_;
};

// The contacts blob: per contact a varint length, the ContactDetails record and the avatar bytes.
std::vector<std::uint8_t> contact_details_blob(const std::vector<Contact>& contacts);

}  // namespace brenik
