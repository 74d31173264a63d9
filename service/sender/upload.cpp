/*
 * Encrypts attachments and contact lists, uploads them and builds the pointers that messages
 * carry. Contents in memory are padded and encrypted in place, while a file is turned into
 * ciphertext piece by piece as the body is sent. Both ways make a fresh key and IV, ask the
 * service for a form and a resumable location, upload, and put the key and the returned digest
 * into the pointer. Contacts are serialised into one blob that takes the in-memory way, and its
 * pointer then goes to the account's own devices in a sync message.
 */
#include "service/sender/upload.hpp"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/proto/message.hpp"
#include "platform/signal/random.hpp"
#include "service/attachments/attachment_cipher.hpp"
#include "service/http/cdn.hpp"
#include "service/sender/sender.hpp"

namespace brenik {

namespace log = platform::log;
using platform::runtime::Task;

namespace {

constexpr std::string_view kTarget = "brenik::sender";

template <class T>
std::string optional_debug(const std::optional<T>& value) {
  if (!value) return "None";
  // The branches are resolved at compile time, so a type that fmt formats differently or not at
  // all never reaches the last one: strings are quoted and bools spelled out.
  if constexpr (std::is_same_v<T, std::string>)
    return "Some(" + debug_quoted(*value) + ")";
  else if constexpr (std::is_same_v<T, bool>)
    return *value ? "Some(true)" : "Some(false)";
  else
    return fmt::format("Some({})", *value);
}

AttachmentUploadError upload_error(ServiceError error) {
  return AttachmentUploadError{AttachmentUploadError::Kind::Service, std::move(error)};
}

// Carries no ServiceError, which is how a file failure differs from a failed request.
AttachmentUploadError io_error() { return AttachmentUploadError{AttachmentUploadError::Kind::IoError, std::nullopt}; }

// Writes seven bits per byte, lowest first, with the top bit set on each byte but the last. For
// 300 the loop pushes 0xAC and leaves 2, which follows as 0x02. Zero skips the loop and still
// gives one byte.
void append_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(std::uint8_t(value | 0x80));
    value >>= 7;
  }
  out.push_back(std::uint8_t(value));
}

}  // namespace

// This text goes into the log spans of both uploads, so the file name and the caption show only
// whether they are set.
std::string AttachmentSpec::debug() const {
  return fmt::format(
      "AttachmentSpec {{ content_type: {}, length: {}, file_name: {}, preview: {}, voice_note: {}, borderless: {}, "
      "width: {}, height: {}, caption: {}, blur_hash: {} }}",
      debug_quoted(content_type), length, file_name ? std::string("Some(<elided>)") : std::string("None"),
      preview ? fmt::format("Some(<{} bytes>)", preview->size()) : std::string("None"), optional_debug(voice_note),
      optional_debug(borderless), optional_debug(width), optional_debug(height),
      caption ? std::string("Some(<elided>)") : std::string("None"), optional_debug(blur_hash));
}

// For 1000 bytes the quotient is about 141.6, the next whole exponent is 142, and 1.05 to the
// 142nd is about 1020.7, so the result is 1020. Nearby lengths share a result, which hides the
// exact size. The arithmetic is in doubles, so callers still compare the result with the length
// before they rely on it.
std::uint64_t attachment_padded_length(std::uint64_t length) {
  // A length of zero gives minus infinity here, which becomes 0 after the power and ends at the
  // minimum of 541.
  double x = std::log(double(length)) / 0.04879016416943205;
  double c = std::ceil(x);
  double p = std::floor(std::pow(1.05, c));
  std::uint64_t padded;
  // Converting a NaN, negative or too large double to an unsigned integer is undefined, so these
  // cases are settled before the cast. The upper limit is 2 to the 64th, the first value that no
  // longer fits.
  if (std::isnan(p) || p < 0)
    padded = 0;
  else if (p >= 18446744073709551616.0)
    padded = std::numeric_limits<std::uint64_t>::max();
  else
    padded = std::uint64_t(p);
  return std::max<std::uint64_t>(padded, 541);
}

std::expected<std::vector<std::uint8_t>, AttachmentUploadError> read_attachment_file(const std::filesystem::path& path,
                                                                                     std::uint64_t cap) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(io_error());
  // Closes the descriptor on each way out, the early error returns included.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // The check runs on the open descriptor and not on the path, so it describes the very file that
  // is read below, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || std::uint64_t(st.st_size) > cap)
    return std::unexpected(io_error());
  std::vector<std::uint8_t> out;
  out.reserve(std::size_t(st.st_size));
  constexpr std::size_t kChunk = 64 * 1024;
  std::uint8_t chunk[kChunk];
  for (;;) {
    ssize_t n = ::read(fd, chunk, kChunk);
    if (n < 0) {
      // A signal interrupted the read before any byte came; this is no failure, so the read is
      // tried again.
      if (errno == EINTR) continue;
      return std::unexpected(io_error());
    }
    if (n == 0) break;
    // The size checked above may be out of date by now. Testing before the insert keeps the buffer
    // within the cap even if the file grows.
    if (out.size() + std::size_t(n) > cap) return std::unexpected(io_error());
    out.insert(out.end(), chunk, chunk + n);
  }
  return out;
}

namespace {
constexpr std::size_t kFileChunk = 64 * 1024;
}  // namespace

// Ciphertext passes through pending: produce() appends at its end and the reader takes from
// pending_at. The counters and flags record which stage comes next, so each call to produce() can
// do one piece and return. Only one thread may work on this at a time, and busy marks when that is
// the pool.
struct AttachmentFileReader::Producer {
  Producer(int fd, std::uint64_t file_length, std::uint64_t padded_length, const AttachmentIv& iv,
           const AttachmentKey& key)
      : fd(fd), file_length(file_length), padded_length(padded_length), iv(iv), key(key), chunk(kFileChunk) {
    encryptor.emplace(iv, key);
  }
  ~Producer() {
    ::close(fd);
    std::fill(key.begin(), key.end(), 0);
    std::fill(chunk.begin(), chunk.end(), 0);
  }
  // A copy would close the same descriptor a second time.
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  std::size_t available() const { return pending.size() - pending_at; }
  std::expected<void, std::string> produce();
  // Produces until `want` bytes wait or the ciphertext is complete.
  std::expected<void, std::string> fill(std::size_t want) {
    // The end of the ciphertext also stops the loop, so asking for more than is left succeeds with
    // fewer bytes waiting.
    while (available() < want && !finished)
      if (auto made = produce(); !made) return made;
    return {};
  }
  std::expected<void, std::string> restart();

  const int fd;
  const std::uint64_t file_length;
  // Never less than file_length, as the reader's constructor takes the larger of the two; the
  // unsigned subtraction in produce() depends on it.
  const std::uint64_t padded_length;
  const AttachmentIv iv;
  AttachmentKey key;
  // Optional so that restart() can drop a used cipher state and build a new one in its place.
  std::optional<AttachmentEncryptor> encryptor;
  std::uint64_t file_read = 0;
  std::uint64_t padding_written = 0;
  // Set once a read past file_length has found the end of the file; padding starts only after
  // that.
  bool end_checked = false;
  bool finished = false;
  std::vector<std::uint8_t> chunk;    // the plaintext piece
  std::vector<std::uint8_t> pending;  // ciphertext not yet handed on: from pending_at
  std::size_t pending_at = 0;
  // Set while a pool job works on this; the reader refuses to touch it meanwhile.
  std::atomic<bool> busy{false};
};

// Appends the next piece of ciphertext to pending: a chunk of the file, a check that the file has
// nothing more, a chunk of padding, or the last block and the tag.
std::expected<void, std::string> AttachmentFileReader::Producer::produce() {
  // Bytes already handed on are dropped before new ones are added. Without this, pending would
  // grow to the size of the whole ciphertext.
  if (pending_at > 0) {
    pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(pending_at));
    pending_at = 0;
  }
  if (file_read < file_length) {
    // Never asks for more than the length seen at opening. With full reads, a file of 150,000
    // bytes comes in pieces of 65,536, 65,536 and 18,928.
    const std::size_t want = std::size_t(std::min<std::uint64_t>(chunk.size(), file_length - file_read));
    ssize_t n;
    do n = ::read(fd, chunk.data(), want);
    while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(std::string("the file could not be read"));
    // The end came before file_length bytes were read. Going on would give a body that does not
    // match the file size used for size() and for the pointer.
    if (n == 0) return std::unexpected(std::string("the file shrank while it was read"));
    // Counts what was really read and not what was asked for, so a short read just leads to
    // another one on the next call.
    file_read += std::uint64_t(n);
    encryptor->update(std::span(chunk.data(), std::size_t(n)), pending);
    return {};
  }
  // One more byte is asked for, and only the end of the file is accepted. An empty file comes here
  // on its first call. Success does not return, so the same call goes on to the padding.
  if (!end_checked) {
    std::uint8_t probe;
    ssize_t n;
    do n = ::read(fd, &probe, 1);
    while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(std::string("the file could not be read"));
    if (n > 0) return std::unexpected(std::string("the file grew while it was read"));
    end_checked = true;
  }
  // A file of 1000 bytes padded to 1020 gets 20 zero bytes here. They go through the cipher like
  // file data, so the ciphertext does not show where the file ends.
  if (padding_written < padded_length - file_length) {
    const std::size_t n =
        std::size_t(std::min<std::uint64_t>(chunk.size(), padded_length - file_length - padding_written));
    // The chunk still holds file data from the last read, so the part about to be used as padding
    // must be zeroed first.
    std::fill_n(chunk.begin(), n, 0);
    encryptor->update(std::span(chunk.data(), n), pending);
    padding_written += n;
    return {};
  }
  // The cipher may be finished only once. After this, further calls add nothing and still succeed.
  if (!finished) {
    encryptor->finish(pending);
    finished = true;
  }
  return {};
}

// The seek comes first, so if it fails the cipher and the counters are left as they were. The end
// check is reset too, since the file may have grown since the last pass.
std::expected<void, std::string> AttachmentFileReader::Producer::restart() {
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(std::string("the file could not be read again"));
  encryptor.reset();
  encryptor.emplace(iv, key);
  file_read = 0;
  padding_written = 0;
  end_checked = false;
  finished = false;
  pending.clear();
  pending_at = 0;
  return {};
}

std::expected<std::unique_ptr<AttachmentFileReader>, AttachmentUploadError> AttachmentFileReader::open(
    const std::filesystem::path& path, const AttachmentIv& iv, const AttachmentKey& key, std::uint64_t cap) {
  // Not blocking: a FIFO (which would wait for a writer) is refused below like any other
  // special file; for a regular file the flag changes nothing.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(io_error());
  struct stat st {};
  // Until a Producer takes over the descriptor, each refusal has to close it by hand.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 || std::uint64_t(st.st_size) > cap) {
    ::close(fd);
    return std::unexpected(io_error());
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<AttachmentFileReader>(new AttachmentFileReader(fd, std::uint64_t(st.st_size), iv, key));
}

// The members are initialised in the order the class declares them, with producer_ after both
// lengths. It is built from those members, so that order must stay.
AttachmentFileReader::AttachmentFileReader(int fd, std::uint64_t length, const AttachmentIv& iv,
                                           const AttachmentKey& key)
    : file_length_(length),
      padded_length_(std::max(attachment_padded_length(length), length)),
      producer_(std::make_shared<Producer>(fd, file_length_, padded_length_, iv, key)) {}

// A pool job still running (its wait abandoned) keeps the producer, which closes the file and
// wipes the key when the job ends.
AttachmentFileReader::~AttachmentFileReader() = default;

// Depends only on the padded length, so the body's size is known before the file is read.
std::uint64_t AttachmentFileReader::size() const { return attachment_ciphertext_length(padded_length_); }

// Makes a failure permanent: read(), prepare() and rewind() return the stored reason from then on.
// The return type suits read(); prepare() calls this only to store the reason.
std::expected<std::size_t, std::string> AttachmentFileReader::fail(std::string why) {
  failure_ = why;
  return std::unexpected(std::move(why));
}

namespace {
const std::string kStillReading = "the file is still being read";
}  // namespace

// Fills the whole of out unless the ciphertext ends first, so a short count, or 0 for a non-empty
// out, means the end. If producing fails midway, the error is returned and the bytes already
// copied are not reported.
std::expected<std::size_t, std::string> AttachmentFileReader::read(std::span<std::uint8_t> out) {
  if (failure_) return std::unexpected(*failure_);
  Producer& p = *producer_;
  // The acquire pairs with the release at the end of the pool job: once busy reads false, the
  // job's changes to the producer are visible here. This error is not stored as a failure, so a
  // later call can succeed.
  if (p.busy.load(std::memory_order_acquire)) return std::unexpected(kStillReading);
  std::size_t written = 0;
  while (written < out.size()) {
    if (p.available() == 0) {
      if (p.finished) break;
      // A piece need not add any bytes to pending, so the loop looks at available() again instead
      // of counting on it.
      if (auto made = p.produce(); !made) return fail(made.error());
      continue;
    }
    const std::size_t n = std::min(out.size() - written, p.available());
    std::copy_n(p.pending.data() + p.pending_at, n, out.data() + written);
    p.pending_at += n;
    written += n;
  }
  return written;
}

Task<std::expected<void, std::string>> AttachmentFileReader::prepare(std::size_t want) {
  using Result = std::expected<void, std::string>;
  if (failure_) co_return std::unexpected(*failure_);
  if (producer_->busy.load(std::memory_order_acquire)) co_return std::unexpected(kStillReading);
  // With enough bytes waiting, or none left to make, no trip to the pool is needed.
  if (producer_->available() >= want || producer_->finished) co_return Result{};
  // Set before the job is handed over, not inside it, so that no read or rewind can slip in while
  // the job waits for a pool thread.
  producer_->busy.store(true, std::memory_order_release);
  // The job holds its own reference to the producer and does not touch the reader, so it can
  // finish after the reader is gone.
  auto job = [producer = producer_, want] {
    struct Done {
      Producer& p;
      // A destructor clears the flag even if fill() throws; otherwise the reader would refuse all
      // later calls.
      ~Done() { p.busy.store(false, std::memory_order_release); }
    } done{*producer};
    return producer->fill(want);
  };
  auto filling = platform::runtime::spawn_blocking(std::move(job));
  auto filled = co_await std::move(filling);
  // The outer result tells whether the pool ran the job, the inner one what fill() returned.
  // Either failure ends the use of this reader.
  if (!filled) {
    fail(filled.error());
    co_return std::unexpected(std::move(filled.error()));
  }
  if (!*filled) {
    fail(filled->error());
    co_return std::unexpected(std::move(filled->error()));
  }
  co_return Result{};
}

// Cannot revive a reader that has failed, because the stored reason is returned first. A failed
// restart is stored in the same way.
std::expected<void, std::string> AttachmentFileReader::rewind() {
  if (failure_) return std::unexpected(*failure_);
  if (producer_->busy.load(std::memory_order_acquire)) return std::unexpected(kStillReading);
  if (auto restarted = producer_->restart(); !restarted) {
    failure_ = restarted.error();
    return std::unexpected(*failure_);
  }
  return {};
}

std::vector<std::uint8_t> contact_details_blob(const std::vector<Contact>& contacts) {
  std::vector<std::uint8_t> blob;
  for (const auto& contact : contacts) {
    proto::ContactDetails details;
    if (contact.phone_number) details.number = "+" + std::to_string(*contact.phone_number);
    details.name = contact.name;
    std::optional<std::size_t> avatar_length;
    if (contact.avatar) {
      proto::ContactDetails_Avatar avatar;
      avatar.content_type = contact.avatar->content_type;
      // The record's avatar length has 32 bits. A larger avatar is announced without a length, and
      // its bytes are then left out of the blob too, since a parser could not tell where they end.
      if (contact.avatar->bytes.size <= std::numeric_limits<std::uint32_t>::max()) {
        avatar.length = std::uint32_t(contact.avatar->bytes.size);
        avatar_length = contact.avatar->bytes.size;
      }
      details.avatar = std::move(avatar);
    }
    details.expire_timer = contact.expire_timer;
    details.aci = uuid_text(contact.uuid);
    details.expire_timer_version = contact.expire_timer_version;
    details.aci_binary = platform::proto::Bytes(contact.uuid.begin(), contact.uuid.end());
    // The prefix counts the record alone, not the avatar bytes behind it; their number stands
    // inside the record.
    append_varint(blob, platform::proto::encoded_len(details));
    auto record = platform::proto::encode(details);
    blob.insert(blob.end(), record.begin(), record.end());
    if (avatar_length && contact.avatar->bytes.blob) {
      auto bytes = contact.avatar->bytes.bytes();
      blob.insert(blob.end(), bytes.begin(), bytes.end());
    }
  }
  return blob;
}

namespace {

struct UploadLocation {
  AttachmentUploadForm form;
  boost::urls::url url;
};

// The upload form from the service, then the resumable upload location it names.
Task<std::expected<UploadLocation, AttachmentUploadError>> request_upload_location(const ServiceClient& client,
                                                                                   const log::Span& span) {
  UploadLocation location;
  {
    // The inner block ends this span once the form is decoded, so the request for the location is
    // not counted in it.
    log::Span requesting = span.child("requesting upload attributes");
    (void)requesting;
    auto request =
        service_request(client, HttpMethod::Get, ServicePathEndpoint{"/v4/attachments/form/upload"}, NoOverride{});
    if (!request) co_return std::unexpected(upload_error(request.error()));
    auto sending = client.send(std::move(*request), 64 * 1024);
    auto reply = co_await std::move(sending);
    if (!reply) co_return std::unexpected(upload_error(reply.error()));
    // Handled before the general status mapping, so that a refused size is reported as
    // AttachmentTooLarge.
    if (reply->status == 413)
      co_return std::unexpected(upload_error(ServiceError::simple(ServiceErrorKind::AttachmentTooLarge)));
    auto mapped = service_status_to_error(std::move(*reply));
    if (!mapped) co_return std::unexpected(upload_error(mapped.error()));
    auto decoded = attachment_upload_form_decode(mapped->body);
    if (!decoded)
      co_return std::unexpected(upload_error(ServiceError::http("error decoding response body: " + decoded.error())));
    location.form = std::move(*decoded);
  }
  auto locating = get_attachment_resumable_upload_url(client, location.form);
  auto url = co_await std::move(locating);
  if (!url) co_return std::unexpected(upload_error(url.error()));
  location.url = std::move(*url);
  co_return location;
}

// The size is the length parameter, which both callers pass without the padding; spec.length is
// not used. The form's key becomes the attachment's identifier on the CDN, while the key parameter
// is the one that decrypts it.
proto::AttachmentPointer attachment_pointer(AttachmentSpec spec, const AttachmentKey& key, std::uint64_t length,
                                            std::vector<std::uint8_t> digest, AttachmentUploadForm form,
                                            std::uint64_t upload_timestamp) {
  proto::AttachmentPointer pointer;
  pointer.content_type = std::move(spec.content_type);
  pointer.key = platform::proto::Bytes(key.begin(), key.end());
  pointer.size = std::uint32_t(length);
  pointer.digest = std::move(digest);
  pointer.file_name = std::move(spec.file_name);
  // One bit per property: a voice note gives 1, borderless 2, both 3. An unset optional counts as
  // false, and the field is written even when it is 0.
  std::uint32_t flags = 0;
  if (spec.voice_note.value_or(false)) flags |= 1;
  if (spec.borderless.value_or(false)) flags |= 2;
  pointer.flags = flags;
  pointer.width = spec.width;
  pointer.height = spec.height;
  pointer.caption = std::move(spec.caption);
  pointer.blur_hash = std::move(spec.blur_hash);
  pointer.upload_timestamp = upload_timestamp;
  pointer.cdn_number = form.cdn;
  pointer.attachment_identifier = proto::AttachmentPointer::CdnKey{std::move(form.key)};
  return pointer;
}

struct WipeKey {
  AttachmentKey& key;
  ~WipeKey() { std::fill(key.begin(), key.end(), 0); }
};

}  // namespace

Task<std::expected<proto::AttachmentPointer, AttachmentUploadError>> MessageSender::upload_attachment(
    AttachmentSpec spec, std::vector<std::uint8_t> contents) {
  log::Span span("upload_attachment", {{"spec", spec.debug()}, {"size", contents.size()}});
  AttachmentKey key;
  AttachmentIv iv;
  platform::signal::random_fill(key);
  platform::signal::random_fill(iv);
  WipeKey wipe{key};

  // Taken before the resize below, as the pointer needs the length without padding.
  const std::uint64_t length = contents.size();
  const std::uint64_t padded = attachment_padded_length(length);
  if (padded >= length) {
    // Room for the padding and the cipher's IV, last block and tag at once: one move of the
    // contents at most, instead of one for the padding and another for the encryption.
    contents.reserve(std::size_t(attachment_ciphertext_length(padded)));
    // The new bytes are zeros, and the reserve above keeps this and the encryption from moving the
    // contents again.
    contents.resize(std::size_t(padded), 0);
  } else {
    OVLA_ERROR_IN(span, kTarget,
                  fmt::format("Padded len {} < len {}. Continuing with a privacy risk.", padded, length));
  }
  {
    log::Span encrypting = span.child("encrypting attachment");
    (void)encrypting;
    // From here on contents holds the ciphertext, which is what gets uploaded.
    attachment_encrypt_in_place(iv, key, contents);
  }
  if (!uploads_)
    co_return std::unexpected(
        upload_error(ServiceError::with_detail(ServiceErrorKind::SendError, "no service client for uploads")));
  const ServiceClient& client = *uploads_;

  auto locating = request_upload_location(client, span);
  auto location = co_await std::move(locating);
  if (!location) co_return std::unexpected(std::move(location.error()));

  auto uploading = upload_attachment_v4(client, location->form.cdn, location->url, location->form.headers, contents);
  auto digest = co_await std::move(uploading);
  if (!digest) co_return std::unexpected(upload_error(digest.error()));
  // The form is moved from only now, because the upload still needed its CDN number and headers.
  // The timestamp is taken after the upload has succeeded.
  co_return attachment_pointer(std::move(spec), key, length, std::move(*digest), std::move(location->form),
                               now_millis());
}

Task<std::expected<proto::AttachmentPointer, AttachmentUploadError>> MessageSender::upload_attachment_file(
    AttachmentSpec spec, std::filesystem::path path) {
  AttachmentKey key;
  AttachmentIv iv;
  platform::signal::random_fill(key);
  platform::signal::random_fill(iv);
  WipeKey wipe{key};
  // The file is opened first: a missing, special or oversized file fails before any request.
  // Its path never reaches the log (file names are the user's).
  auto opened = AttachmentFileReader::open(path, iv, key);
  if (!opened) {
    OVLA_WARN(kTarget, "attachment file could not be opened for upload");
    co_return std::unexpected(std::move(opened.error()));
  }
  AttachmentFileReader& reader = **opened;
  // The size comes from the opened file and not from the spec, so it matches what the reader will
  // insist on.
  const std::uint64_t length = reader.file_length();
  log::Span span("upload_attachment", {{"spec", spec.debug()}, {"size", length}});
  if (const std::uint64_t padded = attachment_padded_length(length); padded < length)
    OVLA_ERROR_IN(span, kTarget,
                  fmt::format("Padded len {} < len {}. Continuing with a privacy risk.", padded, length));
  if (!uploads_)
    co_return std::unexpected(
        upload_error(ServiceError::with_detail(ServiceErrorKind::SendError, "no service client for uploads")));
  const ServiceClient& client = *uploads_;

  auto locating = request_upload_location(client, span);
  auto location = co_await std::move(locating);
  if (!location) co_return std::unexpected(std::move(location.error()));

  // The file is read, padded and encrypted piece by piece as the body goes out.
  auto uploading = upload_attachment_v4(client, location->form.cdn, location->url, location->form.headers, reader);
  auto digest = co_await std::move(uploading);
  if (!digest) {
    // The upload reports a broken reader and a broken connection through the same error. The
    // reader's stored failure tells them apart: a file problem becomes an IoError, anything else
    // stays a service error.
    if (reader.failure()) {
      OVLA_WARN_IN(span, kTarget, "attachment file failed while it was uploaded", {"error", *reader.failure()});
      co_return std::unexpected(io_error());
    }
    co_return std::unexpected(upload_error(digest.error()));
  }
  co_return attachment_pointer(std::move(spec), key, length, std::move(*digest), std::move(location->form),
                               now_millis());
}

Task<std::expected<proto::AttachmentPointer, AttachmentUploadError>> MessageSender::upload_contact_details(
    std::vector<Contact> contacts) {
  log::Span span("upload_contact_details");
  (void)span;
  std::vector<std::uint8_t> blob = contact_details_blob(contacts);
  // The blob already holds what is needed, so the contacts are let go before the upload starts
  // waiting on the network.
  contacts.clear();
  AttachmentSpec spec;
  spec.content_type = "application/octet-stream";
  spec.length = blob.size();
  auto uploading = upload_attachment(std::move(spec), std::move(blob));
  co_return co_await std::move(uploading);
}

Task<std::expected<void, MessageSenderError>> MessageSender::send_contact_details(
    ServiceId recipient, std::optional<SealedSenderAccess> unidentified_access, std::vector<Contact> contacts,
    bool online, bool complete) {
  log::Span span("send_contact_details", {{"online", online},
                                          {"complete", complete},
                                          {"unidentified_access", unidentified_access.has_value()},
                                          {"recipient", recipient.text()}});
  (void)span;
  unidentified_access.reset();
  // The upload comes first because the message carries its pointer. If it fails, no sync message
  // is sent.
  auto uploading = upload_contact_details(std::move(contacts));
  auto pointer = co_await std::move(uploading);
  if (!pointer) co_return std::unexpected(MessageSenderError::of(std::move(pointer.error())));
  // The message starts out with its random padding, and the content is added to it; assigning a
  // new message later would lose the padding.
  proto::SyncMessage sync = random_padding();
  proto::SyncMessage_Contacts contacts_member;
  contacts_member.blob = std::move(*pointer);
  contacts_member.complete = complete;
  sync.content = proto::SyncMessage::Contacts{std::move(contacts_member)};
  auto sending = send_sync_to_own_devices(std::move(sync));
  co_return co_await std::move(sending);
}

// The sender is taken by value, so the coroutine keeps its own while it is suspended. The list is
// sent as complete. A failure is only logged, so the caller does not learn of it.
Task<void> sync_contact_details(MessageSender sender, std::vector<Contact> contacts, Uuid aci) {
  auto sending =
      sender.send_contact_details(ServiceId{ServiceIdKind::Aci, aci}, std::nullopt, std::move(contacts), false, true);
  auto sent = co_await std::move(sending);
  if (!sent)
    OVLA_WARN("quarnet::manager::registered", "Error sending contact details to other devices",
              {"error", sent.error().text()});
}

}  // namespace brenik
