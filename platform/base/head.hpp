#pragma once
// The head of a value that may be long, for log lines and error texts: what a peer sends (a reply
// body, a text inside a message, a list of devices) can be as large as a frame, and a line that
// shows it whole is as large too. So a list or byte string shows its first kHeadElements elements,
// a text inside a rendering its first kHeadElements bytes, and a text standing alone its first
// kHeadBytes bytes, each followed by how much it leaves out:
//
//   text_head(body)            abcd… 1048320 more bytes
//   debug_quoted_head(value)   "abcd"… 1048320 more bytes
//   list_head(ids, each)       [1, 2, … 8190 more]

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/quoted.hpp"

namespace platform::base {

inline constexpr std::size_t kHeadElements = 64;
inline constexpr std::size_t kHeadBytes = 256;

// The length of the head of `text`: at most `limit` bytes, cut back to the start of a UTF-8
// sequence so that no character is split.
std::size_t text_head_length(std::string_view text, std::size_t limit);

// "… 12 more bytes": what follows a head that leaves `left_out` bytes out.
std::string more_bytes(std::size_t left_out);

// The text as it is when it has no more than `limit` bytes, else its head and "… N more bytes".
std::string text_head(std::string_view text, std::size_t limit = kHeadBytes);

// debug_quoted of the head, with "… N more bytes" after the closing quote.
std::string debug_quoted_head(std::string_view text, std::size_t limit = kHeadBytes);

// "[a, b, … N more]": the first `limit` elements, each as `each(element)` writes it.
template <class List, class Each>
std::string list_head(const List& list, Each&& each, std::size_t limit = kHeadElements) {
  std::string out = "[";
  std::size_t i = 0;
  for (const auto& element : list) {
    if (i > 0) out += ", ";
    if (i == limit) {
      out += "… " + std::to_string(list.size() - limit) + " more";
      break;
    }
    out += each(element);
    ++i;
  }
  return out + "]";
}

}  // namespace platform::base
