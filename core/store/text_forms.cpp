/*
 * Converts message keys and search text between stored and working forms, keeping no state.
 * message_sender_text and message_sender_parse are a pair: the suffix one adds, the other strips
 * before handing the rest to service_id_parse. For a search, query_words prepares the words that
 * search_holds_words and search_hit_transcript then look for as plain substrings, so both expect
 * words already in lower case.
 */
#include "core/store/text_forms.hpp"

#include <algorithm>

#include "platform/text/properties.hpp"
#include "platform/text/simple.hpp"
#include "platform/text/utf8.hpp"

namespace ovla::core {

std::optional<ServiceId> service_id_parse(std::string_view text) {
  constexpr std::string_view pni = "PNI:";
  bool is_pni = text.starts_with(pni);
  // The prefix match is case-sensitive: text starting "pni:" goes whole to the UUID parser, as an
  // ACI would.
  auto uuid = uuid_parse(is_pni ? text.substr(pni.size()) : text);
  if (!uuid) return std::nullopt;
  return is_pni ? ServiceId::pni(*uuid) : ServiceId::aci(*uuid);
}

namespace {

constexpr std::string_view in_passing_suffix = " in passing";

}  // namespace

std::string message_sender_text(const MessageRef& ref) {
  std::string text = service_id_display(ref.sender);
  if (ref.in_passing) text += in_passing_suffix;
  return text;
}

std::optional<MessageSender> message_sender_parse(std::string_view text) {
  const bool in_passing = text.ends_with(in_passing_suffix);
  if (in_passing) text.remove_suffix(in_passing_suffix.size());
  auto sender = service_id_parse(text);
  if (!sender) return std::nullopt;
  return MessageSender{*sender, in_passing};
}

namespace {

// Calls f(begin, end) for each maximal run of characters that are not Unicode white space.
template <class F>
void for_each_word(std::string_view text, F f) {
  // npos means that no word is open; otherwise this is the byte offset where the current word
  // began.
  std::size_t start = std::string_view::npos;
  std::size_t at = 0;
  while (at < text.size()) {
    auto decoded = platform::text::decode_at(text, at);
    // Bytes that do not decode count as part of a word, so broken UTF-8 does not split one.
    bool space = decoded.valid && platform::text::is_white_space(decoded.code_point);
    if (space && start != std::string_view::npos) {
      f(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
    at += decoded.length;
  }
  // A word that runs to the end has no space after it to close it: for "a bc" the loop reports "a"
  // and this line "bc".
  if (start != std::string_view::npos) f(text.substr(start));
}

}  // namespace

std::vector<std::string> query_words(std::string_view query) {
  std::vector<std::string> words;
  // No one types a NUL byte: a query holding one is refused, as one of white space only is.
  if (query.find('\0') != std::string_view::npos) return words;
  for_each_word(query, [&](std::string_view word) { words.push_back(platform::text::to_lower_full(word)); });
  return words;
}

std::string search_fold(std::string_view text) { return platform::text::ascii_lower(text); }

bool search_holds_words(const MessageRecord& message, const std::vector<std::string>& words) {
  const std::string body = search_fold(message.body.value_or(""));
  std::vector<std::string> transcripts;
  for (const auto& attachment : message.attachments) {
    if (attachment.transcript) transcripts.push_back(search_fold(*attachment.transcript));
  }
  // Words may be found in different places, one in the body and another in a transcript. An empty
  // list matches any message, so callers must deal with a query without words first.
  return std::ranges::all_of(words, [&](const std::string& word) {
    if (body.find(word) != std::string::npos) return true;
    return std::ranges::any_of(transcripts, [&](const std::string& t) { return t.find(word) != std::string::npos; });
  });
}

std::optional<std::string> search_hit_transcript(const MessageRecord& message, const std::vector<std::string>& words) {
  for (const auto& attachment : message.attachments) {
    if (!attachment.transcript) continue;
    std::string folded = platform::text::to_lower_full(*attachment.transcript);
    for (const auto& word : words) {
      if (folded.find(word) != std::string::npos) return attachment.transcript;
    }
  }
  // Also reached when the words occur in the body alone.
  return std::nullopt;
}

std::optional<std::string> direct_display_name(std::optional<std::string_view> contact_name,
                                               std::optional<std::string_view> profile_name) {
  // The order gives the contact name precedence. A contact name of "  " trims to nothing, so with
  // the profile name "Ann" the result is "Ann".
  for (const auto& name : {contact_name, profile_name}) {
    if (!name) continue;
    auto trimmed = platform::text::trim_white_space(*name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

}  // namespace ovla::core
