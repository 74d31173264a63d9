#pragma once
// Mentions written out as names, for texts that keep no mentions of their own (a quote's preview):
// "@" and the name the backend knows the person by, "You" for the account.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/model/ids.hpp"
#include "core/model/records.hpp"

namespace ovla::core {

// The names mentions are written with: the account's and those the backend knows others by.
struct MentionNames {
  ServiceId own;
  std::map<ServiceId, std::string> known;
};

// The name a mention of `person` shows: "You" for the account, the known name, else the first 8
// hex digits of the id (as the app names somebody it knows nothing of).
std::string mention_name(const MentionNames& names, const ServiceId& person);

// `text` with each mention written as "@" and its name, in start order. A mention that is empty,
// overlaps one already written or reaches past the text is skipped (its text stays); starts and
// ends must fall on character boundaries.
std::string text_with_mention_names(std::string_view text, std::span<const MentionRecord> mentions,
                                    const MentionNames& names);

// The name the backend knows a contact by: the contact name, else the profile name, else the
// phone number; nothing for a record without any.
std::optional<std::string> contact_known_name(const ContactRecord& contact);

}  // namespace ovla::core
