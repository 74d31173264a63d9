/*
 * Converts stored contact rows into the service's contacts, moving names and avatar bytes out of
 * the rows instead of copying them.
 */
#include "client/contact_details_answer.hpp"

#include <memory>
#include <utility>

namespace quarnet {

std::vector<brenik::Contact> contact_details_list(std::vector<ContactRecord> records) {
  std::vector<brenik::Contact> list;
  list.reserve(records.size());
  for (auto& record : records) {
    brenik::Contact contact;
    contact.name = std::move(record.name);
    contact.uuid = record.uuid;
    if (record.phone_number) {
      auto digits = brenik::e164_number_parse(*record.phone_number);
      // Contacts already converted are dropped too, while a record without any number passes
      // through.
      if (!digits) return {};
      contact.phone_number = *digits;
    }
    if (record.avatar) {
      // Read before the move below, which empties the vector; the avatar's range over the shared
      // buffer runs from 0 to this size.
      const std::size_t size = record.avatar->bytes.size();
      auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(record.avatar->bytes));
      contact.avatar = brenik::ContactAvatar{std::move(record.avatar->content_type), {std::move(bytes), 0, size}};
    }
    contact.expire_timer = record.expire_timer;
    contact.expire_timer_version = record.expire_timer_version;
    contact.inbox_position = record.inbox_position;
    list.push_back(std::move(contact));
  }
  return list;
}

}  // namespace quarnet
