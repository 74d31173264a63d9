#pragma once
// Reading the contacts blob of a contacts sync: varint-delimited ContactDetails records, each
// followed by its avatar bytes, one contact per step.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "service/config/error.hpp"
#include "service/ids/ids.hpp"
#include "service/proto/contact_details.pb.hpp"

namespace brenik {

// Avatar bytes: a view into the blob, which stays alive while a contact holds it.
struct AvatarBytes {
  std::shared_ptr<const std::vector<std::uint8_t>> blob;
  std::size_t offset = 0;
  std::size_t size = 0;
  std::span<const std::uint8_t> bytes() const { return {blob->data() + offset, size}; }
};

struct ContactAvatar {
  std::string content_type;
  AvatarBytes bytes;
};

struct Contact {
  std::string name;
  std::optional<ContactAvatar> avatar;
  Uuid uuid{};
  std::optional<std::uint64_t> phone_number;  // E.164 digits, without "+"
  std::uint32_t expire_timer = 0;
  std::uint32_t expire_timer_version = 0;
  std::uint32_t inbox_position = 0;
};

struct ContactStreamEnd {};
using ContactStep = std::variant<ContactStreamEnd, Contact, ParseContactError>;

// Bounds of a contacts blob: one record's encoded size and the number of records read.
inline constexpr std::size_t kMaxContactRecordBytes = 64 * 1024;
inline constexpr std::size_t kMaxContactRecords = 100'000;

// A damaged, truncated or oversized blob ends the stream with a WARN naming the fault, how many
// records were read and how many bytes were left unread.
class ContactDetailsStream {
 public:
  explicit ContactDetailsStream(std::vector<std::uint8_t> blob)
      : blob_(std::make_shared<const std::vector<std::uint8_t>>(std::move(blob))) {}

  // The next contact, an error for one unusable record, or the end.
  ContactStep next();

 private:
  ContactStep stop(std::string_view fault);

  std::shared_ptr<const std::vector<std::uint8_t>> blob_;
  std::size_t pos_ = 0;
  std::size_t records_ = 0;
};

// Turns one decoded record and its avatar bytes into a contact.
std::variant<Contact, ParseContactError> contact_from_details(const proto::ContactDetails& details,
                                                              std::optional<AvatarBytes> avatar);

// "+"-optional decimal, non-zero, fitting 64 bits; the parse error text otherwise.
std::expected<std::uint64_t, std::string> e164_number_parse(std::string_view text);

}  // namespace brenik
