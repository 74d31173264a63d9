/*
 * Builds the rendering by appending to one string while a stack of frames tracks the open structs,
 * tuples and lists. Each struct or list frame counts its children, which decides between an
 * opening and a separator, and the stack's depth sets the indentation of the alternate form. Calls
 * must nest: field(), item() and the close methods use the top frame without checking that there
 * is one. Each value is written right after the field(), item() or open_tuple() that makes room
 * for it.
 */
#include "platform/proto/debug.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/base/head.hpp"

namespace platform::proto {

void Debug::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 4, ' ');
}

void Debug::open_struct(std::string_view name) {
  out_.append(name);
  frames_.push_back({Kind::Struct, 0});
}

// The opening brace is written with the first field, not by open_struct(), so that a message
// without fields stays a bare name. In the compact form fields a and b produce " { a: " and then
// ", b: ".
void Debug::field(std::string_view name) {
  Frame& f = frames_.back();
  if (alternate_) {
    out_.append(f.count == 0 ? " {" : ",");
    newline_indent(frames_.size());
  } else {
    out_.append(f.count == 0 ? " { " : ", ");
  }
  ++f.count;
  out_.append(name).append(": ");
}

void Debug::close_struct() {
  Frame f = frames_.back();
  // Popping before the indent puts the closing brace one level shallower than the fields, in line
  // with the struct's own line.
  frames_.pop_back();
  if (f.count == 0) return;  // a message without fields renders as its bare name
  if (alternate_) {
    out_.push_back(',');
    newline_indent(frames_.size());
    out_.push_back('}');
  } else {
    out_.append(" }");
  }
}

void Debug::open_tuple(std::string_view name) {
  out_.append(name).push_back('(');
  frames_.push_back({Kind::Tuple, 1});
  // A tuple holds exactly one value and gets no item() call, so its line break is made here.
  if (alternate_) newline_indent(frames_.size());
}

void Debug::close_tuple() {
  frames_.pop_back();
  if (alternate_) {
    out_.push_back(',');
    newline_indent(frames_.size());
  }
  out_.push_back(')');
}

void Debug::open_list() {
  out_.push_back('[');
  frames_.push_back({Kind::List, 0});
}

// Called before each element, and also before the marker for elements left out. The alternate form
// breaks the line even for the first one.
void Debug::item() {
  Frame& f = frames_.back();
  if (alternate_) {
    if (f.count > 0) out_.push_back(',');
    newline_indent(frames_.size());
  } else if (f.count > 0) {
    out_.append(", ");
  }
  ++f.count;
}

void Debug::close_list() {
  Frame f = frames_.back();
  frames_.pop_back();
  // An empty list skips this and renders as [] in both forms.
  if (alternate_ && f.count > 0) {
    out_.push_back(',');
    newline_indent(frames_.size());
  }
  out_.push_back(']');
}

// Shortest digits that read back to the same value; a decimal with at least one digit after the
// point, or the exponent form (1e-5, 1.5e16) below 1e-4 and from 1e16 on.
void Debug::floating(double v, bool single_precision) {
  // NaN and the infinities return early, since the fixed form below would add ".0" to them.
  if (std::isnan(v)) {
    out_.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out_.append(v < 0 ? "-inf" : "inf");
    return;
  }
  char buf[64];
  double magnitude = std::fabs(v);
  // Zero is kept out of the exponent form despite being below 1e-4, and renders as 0.0.
  bool exponent_form = magnitude != 0 && (magnitude < 1e-4 || magnitude >= 1e16);
  auto format = exponent_form ? std::chars_format::scientific : std::chars_format::fixed;
  // A float is narrowed back before formatting so that the digits are the shortest for a float:
  // 0.1f gives 0.1, where its double value would give 0.10000000149011612.
  std::to_chars_result res = single_precision ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), format)
                                              : std::to_chars(buf, buf + sizeof buf, v, format);
  std::string s(buf, res.ptr);
  if (exponent_form) {
    // "1.5e-05" -> "1.5e-5", "1e+16" -> "1e16"
    auto e = s.find('e');
    std::string mantissa = s.substr(0, e);
    std::string exponent = s.substr(e + 1);
    bool negative = !exponent.empty() && exponent[0] == '-';
    // Skips the sign and the padding zeros together, so "-05" leaves "5". A minus is put back
    // below, a plus is not.
    std::size_t digits = exponent.find_first_not_of("+-0");
    std::string exp_digits = digits == std::string::npos ? "0" : exponent.substr(digits);
    s = mantissa + "e" + (negative ? "-" : "") + exp_digits;
  } else if (s.find('.') == std::string::npos) {
    s += ".0";
  }
  out_.append(s);
}

void Debug::quoted(std::string_view whole) {
  // The limit applies to the raw bytes, before escaping, so the rendered text can be longer than
  // the limit.
  const std::size_t cut = base::text_head_length(whole, value_limit_);
  const std::string_view s = whole.substr(0, cut);
  out_.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out_.append("\\\""); break;
      case '\\': out_.append("\\\\"); break;
      case '\n': out_.append("\\n"); break;
      case '\r': out_.append("\\r"); break;
      case '\t': out_.append("\\t"); break;
      case '\0': out_.append("\\0"); break;
      default: {
        // 0x100 lies outside the range of a byte, so it cannot be mistaken for a character to
        // escape.
        unsigned control = 0x100;  // none
        if (c < 0x20 || c == 0x7f) {
          control = c;
        } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
          control = static_cast<unsigned char>(s[++i]);  // a C1 control character
        }
        if (control != 0x100) {
          char esc[16];
          std::snprintf(esc, sizeof esc, "\\u{%x}", control);
          out_.append(esc);
        } else {
          out_.push_back(static_cast<char>(c));
        }
      }
    }
  }
  out_.push_back('"');
  // The count of omitted bytes follows the closing quote, which keeps it apart from the text
  // itself.
  if (cut < whole.size()) out_.append(base::more_bytes(whole.size() - cut));
}

void Debug::redacted(std::size_t len) { out_.append("<redacted ").append(std::to_string(len)).append(" bytes>"); }

void Debug::elided(std::size_t len) { out_.append("<elided ").append(std::to_string(len)).append(" bytes>"); }

// Writes only the marker; the caller's item() supplies the separator. Five numbers with a limit of
// two give [1, 2, … 3 more].
void Debug::more(std::size_t count) { out_.append("… ").append(std::to_string(count)).append(" more"); }

}  // namespace platform::proto
