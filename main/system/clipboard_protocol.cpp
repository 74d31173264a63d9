/*
 * Builds the OSC 5522 request that reads the clipboard and parses the terminal's answer, which may
 * arrive in pieces and mixed with other input. Bytes collect in the parser's buffer,
 * terminal_reply_frame says what the buffer begins with, and whole packets are sorted by status,
 * with their data decoded into entries. A malformed packet is noted without ending the parse; DONE
 * or an error status ends it. clipboard_reply_finish then turns the state into entries or one
 * error, also when the answer was cut short. The support scanner uses the same framing to look for
 * other answers.
 */
#include "main/system/clipboard_protocol.hpp"

#include "main/system/base64.hpp"
#include "platform/text/utf8.hpp"

namespace ovla::system {

namespace {

constexpr char esc = '\x1b';
constexpr std::string_view packet_start = "\x1b]5522;";
// How large the buffer may grow while a sequence waits for its terminator. At this size the wait
// is given up and the bytes are dropped.
constexpr std::size_t max_unterminated = 16385;

// Both bounds are included. The cast makes bytes from 0x80 up compare as 128 to 255 instead of as
// negative numbers where char is signed.
bool in(char c, int lo, int hi) { return std::uint8_t(c) >= lo && std::uint8_t(c) <= hi; }

// Keeps the first fault only, as later ones may just follow from it.
void record(ClipboardReplyParser& parser, std::string text) {
  if (parser.malformation.empty()) parser.malformation = std::move(text);
}

// An absent key stays empty, which differs from a key given with an empty value.
struct Meta {
  std::optional<std::string> type, id, status, mime;
};

// Splits at each colon and then at the first equals sign, so Base64 padding stays in the value:
// "type=read:mime=dGV4dA==" gives type "read" and mime "dGV4dA==". Items without an equals sign
// and unknown keys are skipped; of a repeated key the last value counts.
Meta read_meta(std::string_view meta) {
  Meta result;
  while (true) {
    const auto colon = meta.find(':');
    const auto item = meta.substr(0, colon);
    const auto eq = item.find('=');
    if (eq != std::string_view::npos) {
      const auto key = item.substr(0, eq);
      std::string value(item.substr(eq + 1));
      if (key == "type")
        result.type = value;
      else if (key == "id")
        result.id = value;
      else if (key == "status")
        result.status = value;
      else if (key == "mime")
        result.mime = value;
    }
    if (colon == std::string_view::npos) break;
    meta.remove_prefix(colon + 1);
  }
  return result;
}

// Removes complete control sequences from a packet's payload; focus reports among them are kept.
std::string strip_control_sequences(std::string_view payload, std::vector<std::uint8_t>& focus) {
  std::string out;
  out.reserve(payload.size());
  std::size_t i = 0;
  while (i < payload.size()) {
    if (payload[i] == esc && i + 2 < payload.size() && payload[i + 1] == '[') {
      // A control sequence is ESC [, then bytes from 0x20 to 0x3F, then one final byte from 0x40
      // to 0x7E. The limit of 64 keeps a stray start from swallowing the payload.
      std::size_t j = i + 2;
      while (j < payload.size() && j - i < 64 && in(payload[j], 0x20, 0x3F)) ++j;
      if (j < payload.size() && j - i < 64 && in(payload[j], 0x40, 0x7E)) {
        if (j == i + 2 && payload[j] == 'I') focus.push_back(0);
        if (j == i + 2 && payload[j] == 'O') focus.push_back(1);
        i = j + 1;
        continue;
      }
    }
    // An escape that starts no complete sequence is kept like any other byte, so the decoding that
    // follows can object to it.
    out += payload[i++];
  }
  return out;
}

void interpret_packet(ClipboardReplyParser& parser, std::string_view raw) {
  const std::string payload = strip_control_sequences(raw, parser.focus_events);
  if (!platform::text::utf8_valid(payload)) {
    // Counted although its type and id can't be read, so an answer that stops here is reported as
    // incomplete rather than as none.
    ++parser.matching_packets;
    record(parser, "a packet that isn't UTF-8");
    return;
  }
  const auto semicolon = payload.find(';');
  const std::string_view meta_text = std::string_view(payload).substr(0, semicolon);
  const std::string_view data =
      semicolon == std::string::npos ? std::string_view() : std::string_view(payload).substr(semicolon + 1);
  const auto meta = read_meta(meta_text);
  // An absent type compares unequal too, so such a packet is ignored and not counted.
  if (meta.type != "read") return;
  // The id is compared only when both sides have one; a packet without an id is accepted.
  if (parser.expected_id && meta.id && *meta.id != *parser.expected_id) return;
  ++parser.matching_packets;
  using Kind = ClipboardReplyError::Kind;
  // A missing status is noted and the parse goes on. OK changes nothing beyond the count above,
  // and a status not listed here becomes an error that carries its own word.
  if (!meta.status) {
    record(parser, "a packet without a status (" + std::string(meta_text) + ")");
  } else if (*meta.status == "OK") {
  } else if (*meta.status == "DONE") {
    parser.done = true;
  } else if (*meta.status == "DATA") {
    osc5522_data_decode(parser, meta.mime, data);
  } else if (*meta.status == "EPERM") {
    parser.outcome = ClipboardReplyError{Kind::Denied, {}, 0};
  } else if (*meta.status == "EBUSY") {
    parser.outcome = ClipboardReplyError{Kind::Busy, {}, 0};
  } else if (*meta.status == "ENOSYS") {
    parser.outcome = ClipboardReplyError{Kind::Unavailable, {}, 0};
  } else {
    parser.outcome = ClipboardReplyError{Kind::Status, *meta.status, 0};
  }
}

}  // namespace

std::string ClipboardReplyError::text() const {
  switch (kind) {
    case Kind::Denied: return "clipboard access denied";
    case Kind::Busy: return "the clipboard is busy";
    case Kind::Unavailable: return "the clipboard isn't available";
    case Kind::Status: return "the terminal answered " + detail;
    case Kind::TooLarge: return "the clipboard data is over " + std::to_string(limit) + " bytes";
    case Kind::Malformed: return "malformed reply: " + detail;
    case Kind::Incomplete: return "the reply stopped before the end";
    case Kind::NoReply: return "no answer from the terminal";
  }
  return {};
}

// Drops whatever could end or split a field of the packet, such as colons, semicolons and escapes:
// "a:b;c" becomes "abc". The request and the parser both use it, so the ids they compare have the
// same form.
std::string clipboard_id_sanitize(std::string_view id) {
  std::string out;
  for (const char c : id) {
    if (in(c, 'a', 'z') || in(c, 'A', 'Z') || in(c, '0', '9') || c == '-' || c == '_' || c == '+' || c == '.') {
      out += c;
    }
  }
  return out;
}

// For the type "text/plain" and the id "7" the result is ESC ]5522;type=read:id=7;dGV4dC9wbGFpbg==
// followed by ESC \. An id with nothing left after cleaning is omitted.
std::string clipboard_read_request(const std::vector<std::string>& types, std::string_view id,
                                   const std::optional<std::pair<std::string, std::string>>& password_and_name) {
  std::string out(packet_start);
  out += "type=read";
  const auto clean = clipboard_id_sanitize(id);
  if (!clean.empty()) out += ":id=" + clean;
  if (password_and_name) {
    // Encoded because either text may hold a colon or semicolon, which would break the packet
    // apart.
    out += ":pw=" + base64_encode(password_and_name->first);
    out += ":name=" + base64_encode(password_and_name->second);
  }
  std::string joined;
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += types[i];
  }
  out += ';';
  out += base64_encode(joined);
  out += "\x1b\\";
  return out;
}

// Tells what the bytes begin with and how many to remove. The caller must pass a buffer that
// starts with ESC, since the first byte isn't checked. Incomplete means to keep the bytes and ask
// again when more have come.
Frame terminal_reply_frame(std::string_view b) {
  if (b.size() < 2) return frame::Incomplete{};
  if (b[1] == '[') {
    if (b.size() == 2) return frame::Incomplete{};
    const char c = b[2];
    if (in(c, 0x20, 0x3F)) {
      for (std::size_t i = 2;; ++i) {
        if (i >= 64) return frame::Skip{64};
        if (i >= b.size()) return frame::Incomplete{};
        if (in(b[i], 0x20, 0x3F)) continue;
        if (in(b[i], 0x40, 0x7E)) return frame::Skip{i + 1};
        // The byte that doesn't fit is left in place, as it may be the ESC of the next sequence:
        // for ESC [ ? 1 ESC only the first 4 bytes are skipped.
        return frame::Skip{i};
      }
    }
    if (in(c, 0x40, 0x7E)) {
      if (c == 'I') return frame::Focus{0};
      if (c == 'O') return frame::Focus{1};
      return frame::Skip{3};
    }
    return frame::Skip{2};
  }
  if (b[1] == ']') {
    const bool ours = b.size() >= 7 && b.starts_with(packet_start);
    for (std::size_t i = 2; i < b.size(); ++i) {
      // A packet may end in BEL or in ESC \. The first number is where the content ends, the
      // second how much to remove: for ESC ]5522;x BEL they are 8 and 9.
      if (b[i] == '\x07') {
        if (ours) return frame::Packet{i, i + 1};
        return frame::Skip{i + 1};
      }
      // An ESC at the very end of the buffer matches nothing yet; the scan is repeated once the
      // next byte is there.
      if (b[i] == esc && i + 1 < b.size() && b[i + 1] == '\\') {
        if (ours) return frame::Packet{i, i + 2};
        return frame::Skip{i + 2};
      }
    }
    if (b.size() < max_unterminated) return frame::Incomplete{};
    if (ours) return frame::NoEnd{b.size()};
    return frame::Skip{b.size()};
  }
  return frame::Skip{2};
}

ClipboardReplyParser ClipboardReplyParser::make(std::string_view id, std::uint64_t limit) {
  ClipboardReplyParser parser;
  const auto clean = clipboard_id_sanitize(id);
  // Without a usable id the expectation stays unset, and packets with any id are accepted.
  if (!clean.empty()) parser.expected_id = clean;
  parser.limit = limit;
  return parser;
}

void osc5522_packet_parse(ClipboardReplyParser& parser, std::string_view bytes) {
  parser.buffer.append(bytes);
  // Once the answer is complete or refused, further bytes are kept in the buffer but not
  // interpreted.
  if (parser.done || parser.outcome) return;
  while (true) {
    const auto start = parser.buffer.find(esc);
    if (start == std::string::npos) {
      parser.buffer.clear();
      return;
    }
    parser.buffer.erase(0, start);
    const Frame framed = terminal_reply_frame(parser.buffer);
    if (std::holds_alternative<frame::Incomplete>(framed)) return;
    if (const auto* skip = std::get_if<frame::Skip>(&framed)) {
      parser.buffer.erase(0, skip->n);
    } else if (const auto* focus = std::get_if<frame::Focus>(&framed)) {
      parser.focus_events.push_back(focus->event);
      parser.buffer.erase(0, 3);
    } else if (const auto* no_end = std::get_if<frame::NoEnd>(&framed)) {
      record(parser, "a packet with no end");
      parser.buffer.erase(0, no_end->n);
    } else {
      const auto packet = std::get<frame::Packet>(framed);
      // Copied out before the erase, because the positions in the frame refer to the buffer as it
      // is now.
      const std::string raw = parser.buffer.substr(packet_start.size(), packet.content_end - packet_start.size());
      parser.buffer.erase(0, packet.total);
      interpret_packet(parser, raw);
      if (parser.done || parser.outcome) return;
    }
  }
}

void osc5522_data_decode(ClipboardReplyParser& parser, const std::optional<std::string>& mime, std::string_view data) {
  if (!mime) {
    record(parser, "data without a type");
    return;
  }
  auto type_bytes = base64_decode(*mime);
  if (!type_bytes) {
    record(parser, "a bad type: " + type_bytes.error());
    return;
  }
  // A type that isn't valid UTF-8 is made printable rather than refused, since it also goes into
  // error messages.
  const std::string type = platform::text::utf8_lossy(*type_bytes);
  auto content = base64_decode(data);
  if (!content) {
    record(parser, "bad data for " + type + ": " + content.error());
    return;
  }
  // Checked after decoding, so bad data is still noted once the limit has been passed, but nothing
  // more is stored.
  if (parser.too_large) return;
  const std::uint64_t size = content->size();
  // The sum stops at the largest value instead of wrapping round to a small one that would pass
  // the limit. Reaching the limit exactly is allowed: with a limit of 10, 6 and 4 bytes fit, while
  // 6 and 5 drop all entries.
  parser.total = parser.total > UINT64_MAX - size ? UINT64_MAX : parser.total + size;
  if (parser.total > parser.limit) {
    parser.too_large = true;
    parser.entries.clear();
    return;
  }
  // Neighbouring chunks of one type are joined. A type that comes back after another one starts a
  // new entry.
  if (!parser.entries.empty() && parser.entries.back().mime == type) {
    parser.entries.back().content += *content;
  } else {
    parser.entries.push_back(ClipboardEntry{type, std::move(*content)});
  }
}

// The order decides which error is told: a status from the terminal comes first, then the size,
// then a malformed packet. Without DONE, the count of matching packets separates an answer cut
// short from none at all. The parser isn't changed.
std::variant<std::vector<ClipboardEntry>, ClipboardReplyError> clipboard_reply_finish(
    const ClipboardReplyParser& parser) {
  using Kind = ClipboardReplyError::Kind;
  if (parser.outcome) return *parser.outcome;
  if (parser.done && parser.too_large) return ClipboardReplyError{Kind::TooLarge, {}, parser.limit};
  if (parser.done && !parser.malformation.empty()) return ClipboardReplyError{Kind::Malformed, parser.malformation, 0};
  if (parser.done) return parser.entries;
  if (parser.matching_packets > 0) return ClipboardReplyError{Kind::Incomplete, {}, 0};
  return ClipboardReplyError{Kind::NoReply, {}, 0};
}

// Shares the framing with the clipboard parser but drops clipboard packets unread, keeping only
// focus reports and the two answers recognised below.
void support_reply_feed(SupportReplyScanner& scanner, std::string_view bytes) {
  scanner.buffer.append(bytes);
  while (true) {
    const auto start = scanner.buffer.find(esc);
    if (start == std::string::npos) {
      scanner.buffer.clear();
      return;
    }
    scanner.buffer.erase(0, start);
    const Frame framed = terminal_reply_frame(scanner.buffer);
    if (std::holds_alternative<frame::Incomplete>(framed)) {
      if (scanner.buffer.size() >= max_unterminated) scanner.buffer.clear();
      return;
    }
    if (const auto* focus = std::get_if<frame::Focus>(&framed)) {
      scanner.focus_events.push_back(focus->event);
      scanner.buffer.erase(0, 3);
    } else if (const auto* packet = std::get_if<frame::Packet>(&framed)) {
      scanner.buffer.erase(0, packet->total);
    } else if (const auto* no_end = std::get_if<frame::NoEnd>(&framed)) {
      scanner.buffer.erase(0, no_end->n);
    } else {
      const auto n = std::get<frame::Skip>(framed).n;
      const std::string_view seq = std::string_view(scanner.buffer).substr(0, n);
      // ESC [ 0 n and ESC [ 3 n are the answers to a device status request.
      if (n == 4 && seq[1] == '[' && (seq[2] == '0' || seq[2] == '3') && seq[3] == 'n') ++scanner.status_answers;
      // The answer to a mode query, ESC [ ? 5522 ; digit $ y, is 11 bytes long with the digit at
      // index 8. The digits 1, 2 and 3 mean set, reset and permanently set; 0, an unknown mode,
      // and 4, permanently reset, don't count as support.
      if (n >= 10 && seq.starts_with("\x1b[?5522;") && seq.ends_with("$y") && n == 11 &&
          (seq[8] == '1' || seq[8] == '2' || seq[8] == '3')) {
        scanner.supported = true;
      }
      scanner.buffer.erase(0, n);
    }
  }
}

}  // namespace ovla::system
