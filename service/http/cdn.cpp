/*
 * Downloads attachments from the CDNs and uploads them there, through requests built by
 * service_request and sent by a ServiceClient. An upload goes in steps: the service gives a form,
 * the form's signed location gives a resumable URL, and the content is sent there by the protocol
 * of CDN 2 or CDN 3. Both protocols first ask how much the CDN already holds and then send only
 * the rest. DigestingBody feeds the request while it hashes the content from its first byte, so
 * that the returned SHA-256 digest also covers the part that was not sent again.
 */
#include "service/http/cdn.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "platform/base/head.hpp"
#include "platform/log/log.hpp"
#include "service/http/json.hpp"
#include "service/http/response.hpp"

namespace brenik {

using platform::runtime::Task;
namespace log = platform::log;

namespace {

constexpr std::string_view target = "brenik::push_service::cdn";

// The CDN rule: 400 to 599 is an error, everything else success.
std::expected<HttpResponse, ServiceError> cdn_status(HttpResponse response) {
  // A redirect status such as 308 passes as success here. The CDN 2 functions depend on that,
  // since they read 308 as an upload that is not complete.
  if (response.status >= 400 && response.status <= 599)
    return std::unexpected(
        ServiceError::http(fmt::format("HTTP status {}", status_text(response.status)), response.status));
  return response;
}

// Hands on the content's bytes from `from` as a request body, while every byte from the first
// goes into the SHA-256 digest: start() rewinds and digests the bytes before `from`.
class DigestingBody final : public HttpBodyReader {
 public:
  // `from` is cut to the content's size, so that size() cannot wrap below zero and start() has an
  // end it can reach. With 100 bytes of content and `from` at 150, from_ is 100 and the body is
  // empty.
  DigestingBody(UploadReader& content, std::uint64_t from)
      : content_(content), from_(std::min(from, content.size())), md_(EVP_MD_CTX_new()) {}
  ~DigestingBody() override { EVP_MD_CTX_free(md_); }
  // A copy would free the same digest context a second time.
  DigestingBody(const DigestingBody&) = delete;
  DigestingBody& operator=(const DigestingBody&) = delete;

  // Must finish before the body is read or digest() is called: it sets up the digest and leaves
  // the content at from_, where the request body begins. A context that could not be allocated in
  // the constructor is reported here.
  Task<std::expected<void, std::string>> start() {
    if (md_ == nullptr || EVP_DigestInit_ex(md_, EVP_sha256(), nullptr) != 1)
      co_return std::unexpected(std::string("could not start the digest"));
    if (auto rewound = content_.rewind(); !rewound) co_return rewound;
    std::vector<std::uint8_t> piece(64 * 1024);
    while (position_ < from_) {
      // Stops exactly at from_, because a byte read beyond it would be digested but missing from
      // the body. With from_ at 100000 the reads ask for at most 65536 and then 34464 bytes.
      const std::size_t want = std::size_t(std::min<std::uint64_t>(piece.size(), from_ - position_));
      auto preparing = prepare(want);
      auto ready = co_await std::move(preparing);
      if (!ready) co_return std::unexpected(std::move(ready.error()));
      auto got = read_on(std::span(piece.data(), want));
      if (!got) co_return std::unexpected(got.error());
      // Without this, a reader that gives no more bytes would keep the loop running for ever.
      if (*got == 0) co_return std::unexpected(std::string("upload content ended early"));
    }
    co_return std::expected<void, std::string>{};
  }
  // The length of the body as a whole; it does not shrink while the body is read.
  std::uint64_t size() const override { return content_.size() - from_; }
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override { return read_on(out); }
  Task<std::expected<void, std::string>> prepare(std::size_t want) override {
    // Asks for no more than the content has left, the same limit that read_on puts on the read
    // that follows.
    return content_.prepare(std::size_t(std::min<std::uint64_t>(want, content_.size() - position_)));
  }

  // The digest, once every byte of the content went through.
  std::expected<std::vector<std::uint8_t>, std::string> digest() {
    // A digest of only part of the content would look like any other, so a short read has to be an
    // error. Finishing ends the digest context, so this is to be called once after start().
    if (position_ != content_.size()) return std::unexpected(std::string("upload content ended early"));
    std::vector<std::uint8_t> out(32);
    unsigned int len = 0;
    EVP_DigestFinal_ex(md_, out.data(), &len);
    return out;
  }

 private:
  std::expected<std::size_t, std::string> read_on(std::span<std::uint8_t> out) {
    // Cuts the request to what the content has left, so that position_ cannot pass the size and
    // the subtraction cannot wrap. At the end the span is empty and the result is 0.
    out = out.first(std::size_t(std::min<std::uint64_t>(out.size(), content_.size() - position_)));
    if (out.empty()) return 0;
    auto got = content_.read(out);
    if (!got) return got;
    // Checked before the count is used, as the digest would otherwise read past the buffer and
    // position_ could pass the end.
    if (*got > out.size()) return std::unexpected(std::string("upload content reader overran its buffer"));
    EVP_DigestUpdate(md_, out.data(), *got);
    position_ += *got;
    return got;
  }

  // Held by reference, so the content must outlive this body.
  UploadReader& content_;
  std::uint64_t from_;
  std::uint64_t position_ = 0;
  EVP_MD_CTX* md_;
};

// The digest of the whole content, sending nothing (the CDN already holds all of it).
Task<std::expected<std::vector<std::uint8_t>, ServiceError>> digest_whole(UploadReader& content) {
  // With `from` at the end, start() reads and digests everything and leaves no body, so digest()
  // can follow at once.
  DigestingBody body(content, content.size());
  auto starting = body.start();
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(ServiceError::io(started.error()));
  auto digest = body.digest();
  if (!digest) co_return std::unexpected(ServiceError::io(digest.error()));
  co_return std::move(*digest);
}

// One upload request sent: the CDN's reply, its status not yet checked, and the digest of the
// whole content.
struct UploadRound {
  HttpResponse reply;
  std::vector<std::uint8_t> digest;
};

// Sends `request` (an idle time-out only) with the content from `from` on as its body, while every
// byte of the content from the first goes into the digest.
Task<std::expected<UploadRound, ServiceError>> send_upload_round(const ServiceClient& client, HttpRequest request,
                                                                 UploadReader& content, std::uint64_t from) {
  request.timeout = HttpTimeout::Idle;
  // A range beyond the content sends nothing.
  DigestingBody body(content, from);
  auto starting = body.start();
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(ServiceError::io(started.error()));
  // The request holds only a pointer. The body stays in this coroutine's frame until the awaited
  // send is over.
  request.body_reader = &body;
  auto sending = client.send(std::move(request), 64 * 1024);
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(reply.error());
  // Succeeds only if the send has read the body to its end, so a returned round has the digest of
  // the full content.
  auto digest = body.digest();
  if (!digest) co_return std::unexpected(ServiceError::io(digest.error()));
  co_return UploadRound{std::move(*reply), std::move(*digest)};
}

std::string path_of(const boost::urls::url& url) { return std::string(url.path()); }
std::optional<std::string> query_of(const boost::urls::url& url) {
  // Keeps a URL without a query apart from one that ends in a bare question mark, which gives an
  // empty text.
  if (!url.has_query()) return std::nullopt;
  return std::string(url.query());
}

}  // namespace

std::size_t attachment_download_cap(std::optional<std::uint32_t> size) {
  if (!size) return http_max_body;
  // The stated size plus a sixteenth plus 4096, so 1600000 gives 1704096. The sum is made in 64
  // bits, because a size near the top of the 32-bit range would overflow there. The general limit
  // bounds the result, and it is also what a missing size gets.
  std::uint64_t cap = std::uint64_t(*size) + *size / 16 + 4096;
  return std::size_t(std::min<std::uint64_t>(cap, http_max_body));
}

// `body_cap` is handed to the client as the limit for the reply's body. A failed send or a status
// from 400 to 599 gives an error and no partial download.
Task<std::expected<Download, ServiceError>> cdn_get(const ServiceClient& client, std::uint32_t cdn_id, std::string path,
                                                    std::size_t body_cap) {
  log::Span span("get_from_cdn", {{"cdn_id", std::uint64_t(cdn_id)}, {"path", path}});
  auto request =
      service_request(client, HttpMethod::Get, CdnEndpoint{cdn_id, std::move(path), std::nullopt}, Unidentified{});
  if (!request) co_return std::unexpected(request.error());
  request->timeout = HttpTimeout::Idle;  // a streaming transfer: only an idle time-out
  auto reply = co_await client.send(std::move(*request), body_cap);
  if (!reply) co_return std::unexpected(reply.error());
  auto checked = cdn_status(std::move(*reply));
  if (!checked) co_return std::unexpected(checked.error());
  Download download;
  // The length is only information for the caller: a header that does not parse is logged and left
  // out, and the download still succeeds.
  if (auto value = checked->header("content-length")) {
    std::optional<std::uint64_t> n;
    if (header_bytes_visible(*value)) n = parse_u64_header(*value);
    if (n)
      download.content_length = n;
    else
      OVLA_WARN_IN(span, target, "invalid Content-Length header");
  }
  download.body = std::move(checked->body);
  co_return download;
}

// Gives the path that cdn_get asks for. A key `abc` becomes `attachments/abc`, while `a/b`, `..`
// and an empty key are refused.
std::expected<std::string, ServiceError> attachment_path(const proto::AttachmentPointer& pointer) {
  if (!pointer.attachment_identifier)
    return std::unexpected(ServiceError::invalid_frame("no attachment identifier in pointer"));
  if (auto* id = std::get_if<proto::AttachmentPointer::CdnId>(&*pointer.attachment_identifier))
    return fmt::format("attachments/{}", id->value);
  const std::string& key = std::get<proto::AttachmentPointer::CdnKey>(*pointer.attachment_identifier).value;
  // A peer's key stays one path segment: nothing that adds or climbs segments.
  if (key.empty() || key == "." || key == ".." || key.find('/') != std::string::npos ||
      key.find('\\') != std::string::npos)
    return std::unexpected(ServiceError::invalid_frame("invalid attachment key in pointer"));
  // The endpoint resolution percent-encodes what a path may not hold ("?", "#", "%", controls).
  return "attachments/" + key;
}

Task<std::expected<Download, ServiceError>> cdn_get_attachment(const ServiceClient& client,
                                                               const proto::AttachmentPointer& pointer) {
  auto path = attachment_path(pointer);
  if (!path) co_return std::unexpected(path.error());
  // A pointer without a CDN number is fetched from CDN 0. Its stated size sets the limit for the
  // reply.
  co_return co_await cdn_get(client, pointer.cdn_number.value_or(0), std::move(*path),
                             attachment_download_cap(pointer.size));
}

// The form comes from the service and the range from the CDN: their texts and the list of header
// names show their heads.
std::string AttachmentUploadForm::debug() const {
  // This text goes into a log span, so the header values and the signed location are replaced by a
  // fixed mark.
  std::string names = platform::base::list_head(
      headers, [](const auto& header) { return platform::base::debug_quoted_head(header.first) + ": [redacted]"; });
  // Cuts the first and the last character off the list's text; the format string below puts braces
  // in their place.
  names = names.substr(1, names.size() - 2);  // within the braces of a map
  return fmt::format("AttachmentUploadForm {{ cdn: {}, key: {}, headers: {{{}}}, signed_upload_location: [redacted] }}",
                     cdn, platform::base::debug_quoted_head(key), names);
}

std::string ResumeInfo::debug() const {
  return fmt::format(
      "ResumeInfo {{ content_range: {}, content_start: {} }}",
      content_range ? "Some(" + platform::base::debug_quoted_head(*content_range) + ")" : std::string("None"),
      content_start);
}

// The text of a failure names the first problem found, and a form is returned only when all four
// fields have been read.
std::expected<AttachmentUploadForm, std::string> attachment_upload_form_decode(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  std::vector<const json::Json*> v;
  if (auto r = json::record(*parsed, "AttachmentUploadForm", {"cdn", "key", "headers", "signedUploadLocation"}, v); !r)
    return std::unexpected(r.error());
  // The entries of v are read in the order of the names given to json::record, so this array must
  // keep the same order. A null entry is an absent field and has to be refused before the entries
  // are dereferenced below. With `key` and `headers` both absent, the text names `key`.
  const char* names[] = {"cdn", "key", "headers", "signedUploadLocation"};
  for (int i = 0; i < 4; ++i)
    if (!v[i]) return std::unexpected(fmt::format("missing field `{}`", names[i]));
  AttachmentUploadForm form;
  // UINT32_MAX is passed as the upper limit because the value is narrowed to 32 bits below.
  auto cdn = json::unsigned_of(*v[0], UINT32_MAX, "cdn");
  if (!cdn) return std::unexpected(cdn.error());
  form.cdn = std::uint32_t(*cdn);
  auto key = json::string_of(*v[1], "key");
  if (!key) return std::unexpected(key.error());
  form.key = std::move(*key);
  if (!v[2]->is_object()) return std::unexpected(std::string("invalid type: expected a map for `headers`"));
  for (auto it = v[2]->begin(); it != v[2]->end(); ++it) {
    if (it.key() == json::duplicate_marker) continue;  // a repeated name keeps its last value
    auto value = json::string_of(it.value(), "headers");
    if (!value) return std::unexpected(value.error());
    form.headers[it.key()] = std::move(*value);
  }
  auto location = json::string_of(*v[3], "signedUploadLocation");
  if (!location) return std::unexpected(location.error());
  auto url = boost::urls::parse_absolute_uri(*location);
  if (!url) return std::unexpected("invalid URL: " + url.error().message());
  // The parsed result is a view into `location`, which ends with this function, so the form takes
  // a copy that owns its text.
  form.signed_upload_location = boost::urls::url(*url);
  return form;
}

Task<std::expected<AttachmentUploadForm, ServiceError>> get_attachment_upload_form(const ServiceClient& client) {
  auto request =
      service_request(client, HttpMethod::Get, ServicePathEndpoint{"/v4/attachments/form/upload"}, NoOverride{});
  if (!request) co_return std::unexpected(request.error());
  auto reply = co_await client.send(std::move(*request), 64 * 1024);
  if (!reply) co_return std::unexpected(reply.error());
  // This reply is from the service and not from a CDN, so it goes through the service's status
  // mapping instead of cdn_status.
  auto mapped = service_status_to_error(std::move(*reply));
  if (!mapped) co_return std::unexpected(mapped.error());
  auto form = attachment_upload_form_decode(mapped->body);
  // A reply with a good status that cannot be decoded is reported as an HTTP error carrying the
  // decoder's text.
  if (!form) co_return std::unexpected(ServiceError::http("error decoding response body: " + form.error()));
  co_return std::move(*form);
}

// The step after the form: a POST without content to the signed location, answered by a Location
// header with the URL that takes the content. The CDN number decides the headers, and a number
// other than 2 or 3 fails before a request is sent.
Task<std::expected<boost::urls::url, ServiceError>> get_attachment_resumable_upload_url(
    const ServiceClient& client, const AttachmentUploadForm& form) {
  log::Span span("get_attachment_resumable_upload_url", {{"attachment_upload_form", form.debug()}});
  auto request =
      service_request(client, HttpMethod::Post, AbsoluteEndpoint{form.signed_upload_location}, Unidentified{});
  if (!request) co_return std::unexpected(request.error());
  // The form's headers may carry access keys: sensitive.
  for (const auto& [name, value] : form.headers) request->header(name, value, true);
  request->header("Content-Length", "0");
  if (form.cdn == 3) {
    // The tus protocol lets an upload be created before its length is given; upload_to_cdn3 states
    // it later in `upload-length`.
    request->header("Upload-Defer-Length", "1");
    request->header("Tus-Resumable", "1.0.0");
  } else if (form.cdn == 2) {
    request->header("Content-Type", "application/octet-stream");
  } else {
    co_return std::unexpected(ServiceError::unknown_cdn(form.cdn));
  }
  auto reply = co_await client.send(std::move(*request), 64 * 1024);
  if (!reply) co_return std::unexpected(reply.error());
  auto checked = cdn_status(std::move(*reply));
  if (!checked) co_return std::unexpected(checked.error());
  auto location = checked->header("location");
  if (!location) co_return std::unexpected(ServiceError::invalid_frame("missing location header in HTTP response"));
  if (!header_bytes_visible(*location))
    co_return std::unexpected(ServiceError::invalid_frame("invalid location header bytes in HTTP response"));
  // A relative location is refused. The parsed view refers to the header's text, so the return
  // below makes a copy that owns its own.
  auto url = boost::urls::parse_absolute_uri(*location);
  if (!url) co_return std::unexpected(ServiceError::invalid_url(url.error().message()));
  co_return boost::urls::url(*url);
}

// A PUT without content, whose range names only the total, asks CDN 2 for the state of the upload.
// An empty content_range in the result means that the CDN holds everything; otherwise it is the
// Content-Range to send next, from content_start on.
Task<std::expected<ResumeInfo, ServiceError>> get_attachment_resume_info_cdn2(const ServiceClient& client,
                                                                              const boost::urls::url& resumable_url,
                                                                              std::uint64_t content_length) {
  log::Span span("get_attachment_resume_info_cdn2",
                 {{"resumable_url", log::redacted()}, {"content_length", content_length}});
  auto request = service_request(client, HttpMethod::Put,
                                 CdnEndpoint{2, path_of(resumable_url), query_of(resumable_url)}, Unidentified{});
  if (!request) co_return std::unexpected(request.error());
  request->header("Content-Range", fmt::format("bytes */{}", content_length));
  auto reply = co_await client.send(std::move(*request), 64 * 1024);
  if (!reply) co_return std::unexpected(reply.error());
  auto checked = cdn_status(std::move(*reply));
  if (!checked) co_return std::unexpected(checked.error());
  if (checked->status >= 200 && checked->status <= 299) co_return ResumeInfo{std::nullopt, content_length};
  if (checked->status != 308)
    co_return std::unexpected(ServiceError::invalid_frame("failed to get resumable upload data from CDN2"));
  // A 308 without a Range header means that no byte is held yet, so the upload starts at 0.
  std::uint64_t start = 0;
  if (auto range = checked->header("range")) {
    if (!header_bytes_visible(*range))
      co_return std::unexpected(ServiceError::invalid_frame("invalid format for Range HTTP header"));
    // The number after the first dash is the last byte held, so the rest starts one after it. With
    // `bytes=0-999` and 5000 bytes of content, the start is 1000 and the range to send is `bytes
    // 1000-4999/5000`.
    auto dash = range->find('-');
    if (dash == std::string_view::npos)
      co_return std::unexpected(ServiceError::invalid_frame("invalid value format for Range HTTP header"));
    auto rest = range->substr(dash + 1);
    // Text from a second dash on is dropped.
    auto piece = rest.substr(0, rest.find('-'));
    auto last = parse_u64_header(piece);
    // The greatest 64-bit value is refused, as adding one to it would wrap to 0 and start the
    // upload again.
    if (!last || *last == UINT64_MAX)
      co_return std::unexpected(ServiceError::invalid_frame("invalid number format for Range HTTP header"));
    start = *last + 1;
  }
  ResumeInfo info;
  info.content_start = start;
  // For empty content the last index stays 0, since 0 minus 1 would wrap to the greatest 64-bit
  // value.
  info.content_range =
      fmt::format("bytes {}-{}/{}", start, content_length == 0 ? 0 : content_length - 1, content_length);
  co_return info;
}

std::expected<std::size_t, std::string> SpanUploadReader::read(std::span<std::uint8_t> out) {
  // At the end of the content n is 0, which DigestingBody takes as no more bytes. Adding n cannot
  // move position_ past the size, so the subtraction does not wrap.
  std::size_t n = std::min(out.size(), content_.size() - position_);
  std::copy_n(content_.data() + position_, n, out.data());
  position_ += n;
  return n;
}

Task<std::expected<std::vector<std::uint8_t>, ServiceError>> upload_to_cdn2(const ServiceClient& client,
                                                                            const boost::urls::url& resumable_url,
                                                                            UploadReader& content) {
  const std::uint64_t length = content.size();
  log::Span span("upload_to_cdn2", {{"resumable_url", log::redacted()}, {"content_length", length}});
  // A 308 to an upload request means the CDN holds only part of it: ask again how much, and send
  // the rest from there. The upload is finished only when the CDN answers the status query with
  // success or the upload with 2xx; each round must make progress, and the rounds are bounded.
  // Every round reads the content from its first byte, so that its digest covers all of it.
  constexpr int max_rounds = 64;
  std::optional<std::uint64_t> previous_start;
  // Kept from one round to the next: if a round ends with 308 and the next query says that
  // everything is held, the digest is ready and the content is not read again.
  std::optional<std::vector<std::uint8_t>> digest;
  for (int round = 0; round < max_rounds; ++round) {
    // A round begins with a new query. For 5000 bytes with none held, the first round sends all of
    // them; if the CDN keeps 2000 and answers 308, the next query gives 2000 as the start and the
    // second round sends the last 3000.
    auto asking = get_attachment_resume_info_cdn2(client, resumable_url, length);
    auto info = co_await std::move(asking);
    if (!info) co_return std::unexpected(info.error());
    if (!info->content_range) {  // the CDN holds everything
      // True only if the first query already finds the upload complete, as a round that leads to
      // another one has set the digest.
      if (!digest) {
        auto digesting = digest_whole(content);
        auto whole = co_await std::move(digesting);
        if (!whole) co_return std::unexpected(whole.error());
        digest = std::move(*whole);
        OVLA_TRACE_IN(span, target, "digested content");
      }
      co_return std::move(*digest);
    }
    // The start must be greater than in the round before. After a round from 1000, a query that
    // still gives 1000 ends the upload with an error instead of sending the same bytes again.
    if (previous_start && info->content_start <= *previous_start)
      co_return std::unexpected(ServiceError::invalid_frame("CDN2 upload made no progress"));
    previous_start = info->content_start;
    auto request = service_request(client, HttpMethod::Put,
                                   CdnEndpoint{2, path_of(resumable_url), query_of(resumable_url)}, Unidentified{});
    if (!request) co_return std::unexpected(request.error());
    request->header("Content-Range", *info->content_range);
    auto sending = send_upload_round(client, std::move(*request), content, info->content_start);
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(sent.error());
    // Taken before the status is looked at, since a 308 leads to another query, after which this
    // digest may be the result.
    digest = std::move(sent->digest);
    auto checked = cdn_status(std::move(sent->reply));
    if (!checked) co_return std::unexpected(checked.error());
    if (checked->status >= 200 && checked->status <= 299) co_return std::move(*digest);
    if (checked->status != 308)
      co_return std::unexpected(ServiceError::invalid_frame("failed to get resumable upload data from CDN2"));
  }
  // Reached when the last permitted round also ended with 308, although the rounds made progress.
  co_return std::unexpected(ServiceError::invalid_frame("CDN2 upload did not complete"));
}

Task<std::expected<std::vector<std::uint8_t>, ServiceError>> upload_to_cdn2(const ServiceClient& client,
                                                                            const boost::urls::url& resumable_url,
                                                                            std::span<const std::uint8_t> content) {
  // The reader lives in this coroutine's frame until the awaited upload ends, so the reference
  // handed on stays valid.
  SpanUploadReader reader(content);
  auto uploading = upload_to_cdn2(client, resumable_url, reader);
  co_return co_await std::move(uploading);
}

// A HEAD request of the tus protocol. Upload-Offset is the number of bytes held and so already the
// index of the next one; nothing is added to it as for CDN 2. content_range stays empty here and
// does not mean that the upload is complete, so the caller has to compare content_start with the
// length.
Task<std::expected<ResumeInfo, ServiceError>> get_attachment_resume_info_cdn3(
    const ServiceClient& client, const boost::urls::url& resumable_url,
    const std::map<std::string, std::string>& headers) {
  log::Span span("get_attachment_resume_info_cdn3", {{"resumable_url", log::redacted()}, {"headers", log::redacted()}});
  auto request = service_request(client, HttpMethod::Head,
                                 CdnEndpoint{3, path_of(resumable_url), query_of(resumable_url)}, Unidentified{});
  if (!request) co_return std::unexpected(request.error());
  request->header("Tus-Resumable", "1.0.0");
  for (const auto& [name, value] : headers) request->header(name, value, true);
  // The reply to a HEAD request has no body, hence the limit of 0.
  auto reply = co_await client.send(std::move(*request), 0);
  if (!reply) co_return std::unexpected(reply.error());
  auto checked = cdn_status(std::move(*reply));
  if (!checked) co_return std::unexpected(checked.error());
  auto offset = checked->header("upload-offset");
  if (!offset) co_return std::unexpected(ServiceError::invalid_frame("no Upload-Offset header in response"));
  if (!header_bytes_visible(*offset))
    co_return std::unexpected(ServiceError::invalid_frame("invalid upload-offset header bytes in HTTP response"));
  auto n = parse_u64_header(*offset);
  if (!n) co_return std::unexpected(ServiceError::invalid_frame("invalid integer value for Upload-Offset header"));
  co_return ResumeInfo{std::nullopt, *n};
}

// Asks for the offset once and sends the rest in a single PATCH, without the repeated rounds of
// the CDN 2 upload. The digest is returned only after the reply's status has been checked.
Task<std::expected<std::vector<std::uint8_t>, ServiceError>> upload_to_cdn3(
    const ServiceClient& client, const boost::urls::url& resumable_url,
    const std::map<std::string, std::string>& headers, UploadReader& content) {
  const std::uint64_t length = content.size();
  log::Span span("upload_to_cdn3",
                 {{"resumable_url", log::redacted()}, {"headers", log::redacted()}, {"content_length", length}});
  auto asking = get_attachment_resume_info_cdn3(client, resumable_url, headers);
  auto info = co_await std::move(asking);
  if (!info) co_return std::unexpected(info.error());
  OVLA_TRACE_IN(span, target, "got resume info", {"resume_info", log::display(info->debug())});
  // Everything is held already, so there is nothing to send and only the digest is still needed.
  if (info->content_start == length) {
    auto digesting = digest_whole(content);
    auto whole = co_await std::move(digesting);
    if (!whole) co_return std::unexpected(whole.error());
    OVLA_TRACE_IN(span, target, "digested content");
    co_return std::move(*whole);
  }
  auto request =
      service_request(client, HttpMethod::Patch, CdnEndpoint{3, path_of(resumable_url), std::nullopt}, Unidentified{});
  if (!request) co_return std::unexpected(request.error());
  for (const auto& [name, value] : headers) request->header(name, value, true);
  request->header("Tus-Resumable", "1.0.0");
  // A tus server compares this with its own offset, so it has to be the value the HEAD request
  // just gave. With 2000 of 5000 bytes held it is 2000, and the body has 3000 bytes.
  request->header("upload-offset", std::to_string(info->content_start));
  // Gives the length that was deferred when the upload was created.
  request->header("upload-length", std::to_string(length));
  request->header("Content-Type", "application/offset+octet-stream");
  // The body is the content from the offset on; the digest covers all of it.
  auto sending = send_upload_round(client, std::move(*request), content, info->content_start);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(sent.error());
  OVLA_TRACE_IN(span, target, "digested content");
  auto checked = cdn_status(std::move(sent->reply));
  if (!checked) co_return std::unexpected(checked.error());
  OVLA_TRACE_IN(span, target, "attachment uploaded");
  co_return std::move(sent->digest);
}

Task<std::expected<std::vector<std::uint8_t>, ServiceError>> upload_to_cdn3(
    const ServiceClient& client, const boost::urls::url& resumable_url,
    const std::map<std::string, std::string>& headers, std::span<const std::uint8_t> content) {
  SpanUploadReader reader(content);
  auto uploading = upload_to_cdn3(client, resumable_url, headers, reader);
  co_return co_await std::move(uploading);
}

// Picks the protocol by the CDN number and returns the digest of the whole content. `headers` are
// used for CDN 3 only; the CDN 2 upload needs just the URL.
Task<std::expected<std::vector<std::uint8_t>, ServiceError>> upload_attachment_v4(
    const ServiceClient& client, std::uint32_t cdn_id, const boost::urls::url& resumable_url,
    std::map<std::string, std::string> headers, UploadReader& content) {
  log::Span span(
      "upload_attachment_v4",
      {{"cdn_id", std::uint64_t(cdn_id)}, {"resumable_url", log::redacted()}, {"content_length", content.size()}});
  if (cdn_id == 2) {
    auto uploading = upload_to_cdn2(client, resumable_url, content);
    co_return co_await std::move(uploading);
  }
  // Ids other than 2 come here. get_attachment_resumable_upload_url gives a URL only for 2 and 3,
  // so for a URL from it this is CDN 3.
  auto uploading = upload_to_cdn3(client, resumable_url, headers, content);
  co_return co_await std::move(uploading);
}

Task<std::expected<std::vector<std::uint8_t>, ServiceError>> upload_attachment_v4(
    const ServiceClient& client, std::uint32_t cdn_id, const boost::urls::url& resumable_url,
    std::map<std::string, std::string> headers, std::span<const std::uint8_t> content) {
  // Wraps the bytes in a reader so that both forms of the call share one path; the reader stays in
  // this frame until the upload is over.
  SpanUploadReader reader(content);
  auto uploading = upload_attachment_v4(client, cdn_id, resumable_url, std::move(headers), reader);
  co_return co_await std::move(uploading);
}

}  // namespace brenik
