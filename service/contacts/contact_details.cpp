/*
 * Walks a contacts blob record by record and turns each one into a contact. A step reads a varint
 * length, decodes that many bytes, takes the avatar bytes that follow, and then converts the
 * record. Damage to the framing ends the stream for good, while a record without a usable id costs
 * just that one step, because the position has already moved past it.
 */
#include "service/contacts/contact_details.hpp"

#include "platform/log/log.hpp"
#include "platform/proto/message.hpp"
#include "platform/proto/reader.hpp"

namespace brenik {

std::expected<std::uint64_t, std::string> e164_number_parse(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    std::uint64_t d = std::uint64_t(c - '0');
    // Tests for overflow before multiplying. For 18446744073709551616 the value so far is
    // 1844674407370955161 and d is 6, which gives a limit of 1844674407370955160, so it is
    // refused. With a last digit of 5 the limit is one higher and the number fits.
    if (value > (UINT64_MAX - d) / 10) return std::unexpected(std::string("number too large to fit in target type"));
    value = value * 10 + d;
  }
  if (value == 0) return std::unexpected(std::string("number would be zero for non-zero type"));
  return value;
}

std::variant<Contact, ParseContactError> contact_from_details(const proto::ContactDetails& details,
                                                              std::optional<AvatarBytes> avatar) {
  std::optional<std::span<const std::uint8_t>> binary;
  if (details.aci_binary) binary = std::span<const std::uint8_t>(*details.aci_binary);
  std::optional<std::string_view> text;
  if (details.aci) text = *details.aci;
  auto uuid = service_id_from_uuid_fields(binary, text);
  if (!uuid) return ParseContactError{ParseContactError::Kind::MissingUuid, {}};
  Contact contact;
  contact.uuid = *uuid;
  if (details.number) {
    // An unreadable number costs the contact its number, not its place in the list.
    auto n = e164_number_parse(*details.number);
    if (n)
      contact.phone_number = *n;
    else
      OVLA_WARN("brenik::models", "unparseable phone number", {"e", n.error()});
  }
  contact.name = details.name.value_or("");
  if (details.avatar) {
    // The warning also covers the opposite case, a content type without any avatar bytes.
    if (details.avatar->content_type && avatar)
      contact.avatar = ContactAvatar{*details.avatar->content_type, std::move(*avatar)};
    else
      OVLA_WARN("brenik::models", "missing avatar content-type, skipping.");
  }
  contact.expire_timer = details.expire_timer.value_or(0);
  contact.expire_timer_version = details.expire_timer_version.value_or(0);
  contact.inbox_position = details.inbox_position.value_or(0);
  return contact;
}

ContactStep ContactDetailsStream::stop(std::string_view fault) {
  OVLA_WARN("brenik::receiver", "contact list ends early", {"fault", fault}, {"contacts_read", std::uint64_t(records_)},
            {"unread_bytes", std::uint64_t(blob_->size() - pos_)});
  // Moving to the end makes later calls of next() return the end without a second warning. It must
  // follow the log line, which counts the unread bytes from the old position.
  pos_ = blob_->size();
  return ContactStreamEnd{};
}

ContactStep ContactDetailsStream::next() {
  const auto& blob = *blob_;
  if (pos_ >= blob.size()) return ContactStreamEnd{};
  // Comes after the end check, so a blob of exactly kMaxContactRecords records ends silently.
  if (records_ >= kMaxContactRecords) return stop("too many contacts");
  platform::proto::Reader reader{blob.data() + pos_, blob.data() + blob.size()};
  std::uint64_t length = 0;
  if (!platform::proto::read_varint(reader, length)) return stop("malformed record length");
  // Compared before the length is narrowed to size_t and used to form the span.
  if (length > reader.remaining()) return stop("record runs past the end");
  if (length > kMaxContactRecordBytes) return stop("record too large");
  std::size_t start = std::size_t(reader.pos - blob.data());
  auto details = platform::proto::decode<proto::ContactDetails>(
      std::span<const std::uint8_t>(blob.data() + start, std::size_t(length)));
  if (!details) return stop("undecodable record");
  // The position moves only once the record has decoded, so a fault above reports its length
  // prefix as unread too.
  pos_ = start + std::size_t(length);
  ++records_;
  std::optional<AvatarBytes> avatar;
  // The avatar is skipped before the conversion, so a record that turns out unusable still leaves
  // the position at the next record.
  if (details->avatar && details->avatar->length) {
    std::size_t want = *details->avatar->length;
    std::size_t remaining = blob.size() - pos_;
    if (want <= remaining) {
      avatar = AvatarBytes{blob_, pos_, want};
      pos_ += want;
    } else {
      OVLA_WARN("brenik::receiver", "contact avatar runs past the end of the contact list",
                {"length", std::uint64_t(want)}, {"remaining", std::uint64_t(remaining)});
      pos_ = blob.size();
      // Without this, contact_from_details would log a second, misleading warning about the
      // content type. The contact itself is still returned.
      details->avatar.reset();
    }
  }
  auto converted = contact_from_details(*details, std::move(avatar));
  if (auto* c = std::get_if<Contact>(&converted)) return std::move(*c);
  return std::get<ParseContactError>(converted);
}

}  // namespace brenik
