#pragma once
// The OSC 5522 clipboard protocol of kitty and Ghostty, below the paste's decisions: the bytes of
// the support query and the read request, the framing of terminal input into escape sequences, and
// the parsers of the replies. Pure: fed with bytes, no I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ovla::system {

// ESC "[?5522$p" ESC "[5n".
inline constexpr std::string_view clipboard_support_query = "\x1b[?5522$p\x1b[5n";

// Keeps ASCII letters, digits and "-", "_", "+", ".".
std::string clipboard_id_sanitize(std::string_view id);

// ESC "]5522;type=read[:id=..][:pw=..:name=..];" Base64(types joined by " ") ESC "\".
std::string clipboard_read_request(const std::vector<std::string>& types, std::string_view id,
                                   const std::optional<std::pair<std::string, std::string>>& password_and_name);

struct ClipboardReplyError {
  enum class Kind : std::uint8_t { Denied, Busy, Unavailable, Status, TooLarge, Malformed, Incomplete, NoReply };
  Kind kind = Kind::NoReply;
  std::string detail;       // Status, Malformed
  std::uint64_t limit = 0;  // TooLarge
  // The display text, e.g. "the terminal answered EIO".
  std::string text() const;
  bool operator==(const ClipboardReplyError&) const = default;
};

// One framed escape sequence at the front of a buffer that starts with ESC.
namespace frame {
struct Incomplete {
  bool operator==(const Incomplete&) const = default;
};
struct Skip {
  std::size_t n;
  bool operator==(const Skip&) const = default;
};
struct Focus {
  std::uint8_t event;
  bool operator==(const Focus&) const = default;
};  // 0 gained, 1 lost; 3 bytes
struct Packet {
  std::size_t content_end;
  std::size_t total;
  bool operator==(const Packet&) const = default;
};
struct NoEnd {
  std::size_t n;
  bool operator==(const NoEnd&) const = default;
};
}  // namespace frame
using Frame = std::variant<frame::Incomplete, frame::Skip, frame::Focus, frame::Packet, frame::NoEnd>;

Frame terminal_reply_frame(std::string_view buffer);

struct ClipboardEntry {
  std::string mime;
  std::string content;
  bool operator==(const ClipboardEntry&) const = default;
};

struct ClipboardReplyParser {
  std::optional<ClipboardReplyError> outcome;  // Denied, Busy, Unavailable or Status
  std::string buffer;
  std::vector<ClipboardEntry> entries;
  std::vector<std::uint8_t> focus_events;
  std::optional<std::string> expected_id;
  std::string malformation;
  std::uint64_t limit = 0;
  std::uint64_t total = 0;
  std::uint64_t matching_packets = 0;
  bool done = false;
  bool too_large = false;

  // A parser for the reply to request `id` (sanitised; empty accepts every id), keeping at most
  // `limit` decoded bytes.
  static ClipboardReplyParser make(std::string_view id, std::uint64_t limit);
};

// Appends a chunk of terminal input and interprets every complete sequence in it.
void osc5522_packet_parse(ClipboardReplyParser& parser, std::string_view bytes);
void osc5522_data_decode(ClipboardReplyParser& parser, const std::optional<std::string>& mime, std::string_view data);
// The entries, or why the reply failed.
std::variant<std::vector<ClipboardEntry>, ClipboardReplyError> clipboard_reply_finish(
    const ClipboardReplyParser& parser);

struct SupportReplyScanner {
  std::string buffer;
  std::vector<std::uint8_t> focus_events;
  std::uint32_t status_answers = 0;
  bool supported = false;
};
void support_reply_feed(SupportReplyScanner& scanner, std::string_view bytes);

struct Support {
  bool answered = false;
  bool supported = false;
  bool operator==(const Support&) const = default;
};

}  // namespace ovla::system
