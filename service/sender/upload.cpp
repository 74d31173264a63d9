#include "service/sender/upload.hpp"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/log/log.hpp"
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
    if constexpr (std::is_same_v<T, std::string>) return "Some(" + debug_quoted(*value) + ")";
    else if constexpr (std::is_same_v<T, bool>) return *value ? "Some(true)" : "Some(false)";
    else return fmt::format("Some({})", *value);
}

AttachmentUploadError upload_error(ServiceError error) {
    return AttachmentUploadError{AttachmentUploadError::Kind::Service, std::move(error)};
}

AttachmentUploadError io_error() { return AttachmentUploadError{AttachmentUploadError::Kind::IoError, std::nullopt}; }

void append_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(std::uint8_t(value | 0x80));
        value >>= 7;
    }
    out.push_back(std::uint8_t(value));
}

}  // namespace

std::string AttachmentSpec::debug() const {
    return fmt::format(
        "AttachmentSpec {{ content_type: {}, length: {}, file_name: {}, preview: {}, voice_note: {}, borderless: {}, "
        "width: {}, height: {}, caption: {}, blur_hash: {} }}",
        debug_quoted(content_type), length, file_name ? std::string("Some(<elided>)") : std::string("None"),
        preview ? fmt::format("Some(<{} bytes>)", preview->size()) : std::string("None"), optional_debug(voice_note),
        optional_debug(borderless), optional_debug(width), optional_debug(height),
        caption ? std::string("Some(<elided>)") : std::string("None"), optional_debug(blur_hash));
}

std::uint64_t attachment_padded_length(std::uint64_t length) {
    double x = std::log(double(length)) / 0.04879016416943205;
    double c = std::ceil(x);
    double p = std::floor(std::pow(1.05, c));
    std::uint64_t padded;
    if (std::isnan(p) || p < 0) padded = 0;
    else if (p >= 18446744073709551616.0) padded = std::numeric_limits<std::uint64_t>::max();
    else padded = std::uint64_t(p);
    return std::max<std::uint64_t>(padded, 541);
}

std::expected<std::vector<std::uint8_t>, AttachmentUploadError> read_attachment_file(const std::filesystem::path& path,
                                                                                     std::uint64_t cap) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::unexpected(io_error());
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || std::uint64_t(st.st_size) > cap)
        return std::unexpected(io_error());
    std::vector<std::uint8_t> out;
    out.reserve(std::size_t(st.st_size));
    constexpr std::size_t kChunk = 64 * 1024;
    std::uint8_t chunk[kChunk];
    for (;;) {
        ssize_t n = ::read(fd, chunk, kChunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error());
        }
        if (n == 0) break;
        if (out.size() + std::size_t(n) > cap) return std::unexpected(io_error());
        out.insert(out.end(), chunk, chunk + n);
    }
    return out;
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

Task<std::expected<proto::AttachmentPointer, AttachmentUploadError>> MessageSender::upload_attachment(
    AttachmentSpec spec, std::vector<std::uint8_t> contents) {
    log::Span span("upload_attachment", {{"spec", spec.debug()}, {"size", contents.size()}});
    AttachmentKey key;
    AttachmentIv iv;
    platform::signal::random_fill(key);
    platform::signal::random_fill(iv);
    struct Wipe {
        AttachmentKey& key;
        ~Wipe() { std::fill(key.begin(), key.end(), 0); }
    } wipe{key};

    const std::uint64_t length = contents.size();
    const std::uint64_t padded = attachment_padded_length(length);
    if (padded >= length) {
        contents.resize(std::size_t(padded), 0);
    } else {
        OVLA_ERROR_IN(span, kTarget, fmt::format("Padded len {} < len {}. Continuing with a privacy risk.", padded, length));
    }
    {
        log::Span encrypting = span.child("encrypting attachment");
        (void)encrypting;
        attachment_encrypt_in_place(iv, key, contents);
    }
    if (!uploads_)
        co_return std::unexpected(upload_error(ServiceError::with_detail(ServiceErrorKind::SendError, "no service client for uploads")));
    const ServiceClient& client = *uploads_;

    AttachmentUploadForm form;
    {
        log::Span requesting = span.child("requesting upload attributes");
        (void)requesting;
        auto request = service_request(client, HttpMethod::Get, ServicePathEndpoint{"/v4/attachments/form/upload"}, NoOverride{});
        if (!request) co_return std::unexpected(upload_error(request.error()));
        auto sending = client.send(std::move(*request), 64 * 1024);
        auto reply = co_await std::move(sending);
        if (!reply) co_return std::unexpected(upload_error(reply.error()));
        if (reply->status == 413) co_return std::unexpected(upload_error(ServiceError::simple(ServiceErrorKind::AttachmentTooLarge)));
        auto mapped = service_status_to_error(std::move(*reply));
        if (!mapped) co_return std::unexpected(upload_error(mapped.error()));
        auto decoded = attachment_upload_form_decode(mapped->body);
        if (!decoded) co_return std::unexpected(upload_error(ServiceError::http("error decoding response body: " + decoded.error())));
        form = std::move(*decoded);
    }

    auto locating = get_attachment_resumable_upload_url(client, form);
    auto location = co_await std::move(locating);
    if (!location) co_return std::unexpected(upload_error(location.error()));

    auto uploading = upload_attachment_v4(client, form.cdn, *location, form.headers, contents);
    auto digest = co_await std::move(uploading);
    if (!digest) co_return std::unexpected(upload_error(digest.error()));

    proto::AttachmentPointer pointer;
    pointer.content_type = std::move(spec.content_type);
    pointer.key = platform::proto::Bytes(key.begin(), key.end());
    pointer.size = std::uint32_t(length);
    pointer.digest = std::move(*digest);
    pointer.file_name = std::move(spec.file_name);
    std::uint32_t flags = 0;
    if (spec.voice_note.value_or(false)) flags |= 1;
    if (spec.borderless.value_or(false)) flags |= 2;
    pointer.flags = flags;
    pointer.width = spec.width;
    pointer.height = spec.height;
    pointer.caption = std::move(spec.caption);
    pointer.blur_hash = std::move(spec.blur_hash);
    pointer.upload_timestamp = now_millis();
    pointer.cdn_number = form.cdn;
    pointer.attachment_identifier = proto::AttachmentPointer::CdnKey{std::move(form.key)};
    co_return pointer;
}

Task<std::expected<proto::AttachmentPointer, AttachmentUploadError>> MessageSender::upload_attachment_file(
    AttachmentSpec spec, std::filesystem::path path) {
    auto contents = read_attachment_file(path);
    if (!contents) co_return std::unexpected(std::move(contents.error()));
    spec.length = contents->size();
    auto uploading = upload_attachment(std::move(spec), std::move(*contents));
    co_return co_await std::move(uploading);
}

Task<std::expected<proto::AttachmentPointer, AttachmentUploadError>> MessageSender::upload_contact_details(
    std::vector<Contact> contacts) {
    log::Span span("upload_contact_details");
    (void)span;
    std::vector<std::uint8_t> blob = contact_details_blob(contacts);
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
                                            {"recipient", service_id_text(recipient)}});
    (void)span;
    unidentified_access.reset();
    auto uploading = upload_contact_details(std::move(contacts));
    auto pointer = co_await std::move(uploading);
    if (!pointer) co_return std::unexpected(MessageSenderError::of(std::move(pointer.error())));
    proto::SyncMessage sync = random_padding();
    proto::SyncMessage_Contacts contacts_member;
    contacts_member.blob = std::move(*pointer);
    contacts_member.complete = complete;
    sync.content = proto::SyncMessage::Contacts{std::move(contacts_member)};
    auto sending = send_sync_to_own_devices(std::move(sync));
    co_return co_await std::move(sending);
}

Task<void> sync_contact_details(MessageSender sender, std::vector<Contact> contacts, Uuid aci) {
    auto sending = sender.send_contact_details(ServiceId{ServiceIdKind::Aci, aci}, std::nullopt, std::move(contacts),
                                               false, true);
    auto sent = co_await std::move(sending);
    if (!sent)
        OVLA_WARN("quarnet::manager::registered", "Error sending contact details to other devices",
                  {"error", sent.error().text()});
}

}  // namespace brenik
