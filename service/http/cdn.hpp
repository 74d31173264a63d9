#pragma once
// The attachment CDNs: downloads, the upload form, the creation of a resumable upload at its
// signed location, and the CDN 2 (status query and one PUT) and CDN 3 (TUS 1.0.0) uploads.
// CDN replies do not pass the service's status mapping: 400 to 599 is `Http`, the rest success.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/url/url.hpp>

#include "platform/runtime/task.hpp"
#include "service/http/client.hpp"
#include "service/proto/attachment_pointer.pb.hpp"

namespace brenik {

struct Download {
  std::optional<std::uint64_t> content_length;  // as the reply announced it (never used to size anything)
  std::string body;
};

// GET of a CDN path without credentials; the body is read to its end, up to `body_cap` bytes.
platform::runtime::Task<std::expected<Download, ServiceError>> cdn_get(const ServiceClient& client,
                                                                       std::uint32_t cdn_id, std::string path,
                                                                       std::size_t body_cap = http_max_body);

// The largest blob accepted for a pointer that announces `size` plaintext bytes: the uploader's
// padding (a few percent) and the cipher's overhead on top, never more than the global maximum.
std::size_t attachment_download_cap(std::optional<std::uint32_t> size);

// The path of a pointer's blob: "attachments/" and its id or key. A key that would add path
// segments ("/", "\", ".", "..") or is empty is refused; other characters are percent-encoded.
std::expected<std::string, ServiceError> attachment_path(const proto::AttachmentPointer& pointer);

platform::runtime::Task<std::expected<Download, ServiceError>> cdn_get_attachment(
    const ServiceClient& client, const proto::AttachmentPointer& pointer);

struct AttachmentUploadForm {
  std::uint32_t cdn = 0;
  std::string key;
  std::map<std::string, std::string> headers;
  boost::urls::url signed_upload_location;
  // The debug rendering for logs: the signed location and header values are secrets.
  std::string debug() const;
};
std::expected<AttachmentUploadForm, std::string> attachment_upload_form_decode(std::string_view text);

struct ResumeInfo {
  std::optional<std::string> content_range;
  std::uint64_t content_start = 0;
  std::string debug() const;
};

platform::runtime::Task<std::expected<AttachmentUploadForm, ServiceError>> get_attachment_upload_form(
    const ServiceClient& client);

platform::runtime::Task<std::expected<boost::urls::url, ServiceError>> get_attachment_resumable_upload_url(
    const ServiceClient& client, const AttachmentUploadForm& form);

// The content of an upload, read from its first byte as a request body. rewind() goes back to the
// first byte: a resumed upload reads again what the CDN already holds, to digest it.
class UploadReader : public HttpBodyReader {
 public:
  virtual std::expected<void, std::string> rewind() = 0;
};

// An upload reader over bytes in memory (borrowed).
class SpanUploadReader final : public UploadReader {
 public:
  explicit SpanUploadReader(std::span<const std::uint8_t> content) : content_(content) {}
  std::uint64_t size() const override { return content_.size(); }
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override;
  std::expected<void, std::string> rewind() override {
    position_ = 0;
    return {};
  }

 private:
  std::span<const std::uint8_t> content_;
  std::size_t position_ = 0;
};

platform::runtime::Task<std::expected<ResumeInfo, ServiceError>> get_attachment_resume_info_cdn2(
    const ServiceClient& client, const boost::urls::url& resumable_url, std::uint64_t content_length);

platform::runtime::Task<std::expected<std::vector<std::uint8_t>, ServiceError>> upload_to_cdn2(
    const ServiceClient& client, const boost::urls::url& resumable_url, std::span<const std::uint8_t> content);

platform::runtime::Task<std::expected<ResumeInfo, ServiceError>> get_attachment_resume_info_cdn3(
    const ServiceClient& client, const boost::urls::url& resumable_url,
    const std::map<std::string, std::string>& headers);

platform::runtime::Task<std::expected<std::vector<std::uint8_t>, ServiceError>> upload_to_cdn3(
    const ServiceClient& client, const boost::urls::url& resumable_url,
    const std::map<std::string, std::string>& headers, std::span<const std::uint8_t> content);

// Runs the CDN 2 protocol for cdn_id 2 and the CDN 3 one otherwise; returns the SHA-256 of the content.
platform::runtime::Task<std::expected<std::vector<std::uint8_t>, ServiceError>> upload_attachment_v4(
    const ServiceClient& client, std::uint32_t cdn_id, const boost::urls::url& resumable_url,
    std::map<std::string, std::string> headers, std::span<const std::uint8_t> content);

// The same uploads with the content streamed from a reader (borrowed for the call): the body goes
// out in pieces and the digest is taken as it passes, so the content never sits whole in memory.
// A reader's failure fails the upload (a ServiceError whose text carries the reader's).
platform::runtime::Task<std::expected<std::vector<std::uint8_t>, ServiceError>> upload_to_cdn2(
    const ServiceClient& client, const boost::urls::url& resumable_url, UploadReader& content);
platform::runtime::Task<std::expected<std::vector<std::uint8_t>, ServiceError>> upload_to_cdn3(
    const ServiceClient& client, const boost::urls::url& resumable_url,
    const std::map<std::string, std::string>& headers, UploadReader& content);
platform::runtime::Task<std::expected<std::vector<std::uint8_t>, ServiceError>> upload_attachment_v4(
    const ServiceClient& client, std::uint32_t cdn_id, const boost::urls::url& resumable_url,
    std::map<std::string, std::string> headers, UploadReader& content);

}  // namespace brenik
