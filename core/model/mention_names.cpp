/*
 * Writes mentions into a text as names, copying the text between them unchanged, and picks the
 * name a person or contact is shown by.
 */
#include "core/model/mention_names.hpp"

#include <algorithm>
#include <vector>

#include "platform/base/hex.hpp"

namespace ovla::core {

std::string mention_name(const MentionNames& names, const ServiceId& person) {
  if (person == names.own) return "You";
  if (auto known = names.known.find(person); known != names.known.end()) return known->second;
  return platform::base::hex_encode(person.uuid).substr(0, 8);
}

std::string text_with_mention_names(std::string_view text, std::span<const MentionRecord> mentions,
                                    const MentionNames& names) {
  std::vector<MentionRecord> ordered(mentions.begin(), mentions.end());
  // Stable, so of two non-empty mentions with the same start the one given first is written and
  // the other is skipped as overlapping.
  std::ranges::stable_sort(ordered, {}, &MentionRecord::start);
  std::string out;
  std::uint64_t written = 0;
  for (const MentionRecord& mention : ordered) {
    // The start is checked before the subtraction, which would wrap below zero otherwise. In a
    // text of 10 bytes, a mention at 8 of length 3 is skipped, since only 2 bytes remain.
    if (mention.length == 0 || mention.start < written || mention.start > text.size() ||
        mention.length > text.size() - mention.start) {
      continue;
    }
    out.append(text.substr(written, mention.start - written));
    out += "@" + mention_name(names, mention.service_id);
    written = mention.start + mention.length;
  }
  out.append(text.substr(written));
  return out;
}

std::optional<std::string> contact_known_name(const ContactRecord& contact) {
  if (contact.contact_name) return contact.contact_name;
  if (contact.profile_name) return contact.profile_name;
  return contact.phone;
}

}  // namespace ovla::core
