#pragma once
// Reading the stored text forms back, and the text rules both store backends share, so that the
// database and the in-memory store agree byte for byte.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/ids.hpp"
#include "core/model/records.hpp"

namespace ovla::core {

// The text form of a service id read back: a PNI when it begins "PNI:" (the UUID is the rest),
// otherwise an ACI whose UUID is the whole text, in any form the UUID parser accepts.
std::optional<ServiceId> service_id_parse(std::string_view text);

// The sender text a message is kept under, which with its time is its key in both stores: its
// sender's text, and for the notice of a timer a message changed in passing (MessageRef::in_passing)
// that text with " in passing" after it (no service id's text holds a space), so that it sorts
// right after the message. message_sender_parse reads it back.
std::string message_sender_text(const MessageRef& ref);
struct MessageSender {
  ServiceId sender;
  bool in_passing = false;
};
std::optional<MessageSender> message_sender_parse(std::string_view text);

// The largest unsigned value the database's signed 64-bit integers hold.
inline constexpr std::uint64_t max_stored_integer = 9'223'372'036'854'775'807ull;
inline bool fits_stored_integer(std::uint64_t value) { return value <= max_stored_integer; }

// Whether a disappearing message's timer may start at `at` (ms): its expiry, the start plus the
// longest timer, must fit the database's integers too.
inline bool expiry_start_fits(std::uint64_t at) { return at <= max_stored_integer - std::uint64_t{UINT32_MAX} * 1000; }

// The words of a search query: split at Unicode white space, empty pieces dropped, each word
// lower-cased by the full Unicode mapping. None for a query holding a NUL byte, which no one types:
// the search refuses it and finds nothing.
std::vector<std::string> query_words(std::string_view query);

// The search folding of a stored body or transcript: ASCII letters lower-cased, every other
// character unchanged, as SQLite's own lower() folds. A word is looked for in this form, so the
// word "é" (from "é" or "É") finds a stored "é" but not a stored "É".
std::string search_fold(std::string_view text);

// Whether a search with these words (query_words) finds the message: each word is held by its
// folded body or by one of its folded transcripts. (Deleted messages aside: no search finds one.)
bool search_holds_words(const MessageRecord& message, const std::vector<std::string>& words);

// The transcript a search hit carries: the first attachment's transcript that contains one of the
// words once lower-cased by the full Unicode mapping (unlike the search folding: a transcript "É"
// is chosen for the word "é"), as stored.
std::optional<std::string> search_hit_transcript(const MessageRecord& message, const std::vector<std::string>& words);

// A conversation's display name from a peer's names: the contact name trimmed of Unicode white
// space at both ends when something remains, else the profile name treated the same way.
std::optional<std::string> direct_display_name(std::optional<std::string_view> contact_name,
                                               std::optional<std::string_view> profile_name);

}  // namespace ovla::core
