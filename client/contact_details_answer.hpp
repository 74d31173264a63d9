#pragma once
// The contact list that answers another device's request for this device's contacts.

#include <vector>

#include "client-store/contents.hpp"
#include "service/contacts/contact_details.hpp"

namespace quarnet {

// Every stored contact as the contacts blob carries it, avatar included, in the order given. A
// phone number that does not parse empties the whole list, as a contact row the store cannot read
// does: the other devices get a complete, empty list rather than one that silently lacks a number.
std::vector<brenik::Contact> contact_details_list(std::vector<ContactRecord> records);

}  // namespace quarnet
