#include "platform/tui/input_decoder.hpp"

#include "platform/text/utf8.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace platform::tui {

namespace {

constexpr std::string_view paste_end = "\x1b[201~";

// xterm and kitty encode modifiers as 1 + a bit set.
struct ModifierParam {
  KeyModifiers modifiers = KeyModifiers::None;
  KeyState state = KeyState::None;
};

ModifierParam modifier_param(unsigned value) {
  ModifierParam out;
  const unsigned bits = value > 0 ? value - 1 : 0;
  if (bits & 1) out.modifiers |= KeyModifiers::Shift;
  if (bits & 2) out.modifiers |= KeyModifiers::Alt;
  if (bits & 4) out.modifiers |= KeyModifiers::Ctrl;
  if (bits & 8) out.modifiers |= KeyModifiers::Super;
  if (bits & 16) out.modifiers |= KeyModifiers::Hyper;
  if (bits & 32) out.modifiers |= KeyModifiers::Meta;
  if (bits & 64) out.state = out.state | KeyState::CapsLock;
  if (bits & 128) out.state = out.state | KeyState::NumLock;
  return out;
}

KeyKind key_kind(unsigned value) {
  switch (value) {
    case 2: return KeyKind::Repeat;
    case 3: return KeyKind::Release;
    default: return KeyKind::Press;
  }
}

// The key of one byte below 0x80 typed on its own.
Key key_for_byte(unsigned char b) {
  switch (b) {
    case 0x0D: return Key::named(KeyCode::Enter);
    case 0x09: return Key::named(KeyCode::Tab);
    case 0x7F:
    case 0x08: return Key::named(KeyCode::Backspace);
    case 0x1B: return Key::named(KeyCode::Esc);
    case 0x00: return Key::of(U' ', KeyModifiers::Ctrl);
    default: break;
  }
  if (b >= 0x01 && b <= 0x1A) return Key::of(U'a' + (b - 0x01), KeyModifiers::Ctrl);
  if (b >= 0x1C && b <= 0x1F) return Key::of(U'4' + (b - 0x1C), KeyModifiers::Ctrl);
  if (b >= 'A' && b <= 'Z') return Key::of(b, KeyModifiers::Shift);
  return Key::of(b);
}

// Parameters of a CSI sequence: ";"-separated fields, each with ":"-separated parts.
struct CsiParams {
  char prefix = 0;  // one of "<=>?" when the sequence starts with it
  bool intermediates = false;
  std::vector<std::array<unsigned, 3>> fields;
  std::vector<std::size_t> parts;  // parts given per field

  unsigned get(std::size_t field, std::size_t part = 0, unsigned fallback = 0) const {
    if (field >= fields.size() || part >= parts[field]) return fallback;
    return fields[field][part];
  }
};

CsiParams parse_params(std::string_view body) {
  CsiParams p;
  std::size_t i = 0;
  if (!body.empty() && (body[0] == '<' || body[0] == '=' || body[0] == '>' || body[0] == '?')) {
    p.prefix = body[0];
    i = 1;
  }
  std::array<unsigned, 3> field{};
  std::size_t part = 0;
  bool any = false;
  bool digits = false;
  for (; i < body.size(); ++i) {
    const char c = body[i];
    if (c >= '0' && c <= '9') {
      if (part < 3) field[part] = std::min<unsigned>(field[part] * 10 + (c - '0'), 0x10FFFF + 1);
      digits = true;
      any = true;
    } else if (c == ':') {
      ++part;
      digits = false;
      any = true;
    } else if (c == ';') {
      p.fields.push_back(field);
      p.parts.push_back(std::min<std::size_t>(part + (digits ? 1 : 0), 3));
      field = {};
      part = 0;
      digits = false;
      any = true;
    } else if (c >= 0x20 && c <= 0x2F) {
      p.intermediates = true;
    }
  }
  if (any) {
    p.fields.push_back(field);
    p.parts.push_back(std::min<std::size_t>(part + (digits ? 1 : 0), 3));
  }
  return p;
}

std::optional<Mouse> make_mouse(unsigned b, unsigned x, unsigned y, bool release) {
  if (b & 128) return std::nullopt;  // extra buttons 8-11
  Mouse m;
  m.column = static_cast<std::uint16_t>(std::min<unsigned>(x > 0 ? x - 1 : 0, 0xFFFF));
  m.row = static_cast<std::uint16_t>(std::min<unsigned>(y > 0 ? y - 1 : 0, 0xFFFF));
  if (b & 4) m.modifiers |= KeyModifiers::Shift;
  if (b & 8) m.modifiers |= KeyModifiers::Alt;
  if (b & 16) m.modifiers |= KeyModifiers::Ctrl;
  const unsigned low = b & 3;
  static constexpr MouseButton buttons[] = {MouseButton::Left, MouseButton::Middle, MouseButton::Right,
                                            MouseButton::Left};
  if (b & 64) {
    static constexpr MouseKind wheel[] = {MouseKind::ScrollUp, MouseKind::ScrollDown, MouseKind::ScrollLeft,
                                          MouseKind::ScrollRight};
    m.kind = wheel[low];
  } else if (b & 32) {
    m.kind = low == 3 ? MouseKind::Moved : MouseKind::Drag;
    m.button = buttons[low];
  } else {
    m.kind = release || low == 3 ? MouseKind::Up : MouseKind::Down;
    m.button = buttons[low];
  }
  return m;
}

// The key of a "~" sequence number.
std::optional<Key> tilde_key(unsigned n) {
  switch (n) {
    case 1:
    case 7: return Key::named(KeyCode::Home);
    case 2: return Key::named(KeyCode::Insert);
    case 3: return Key::named(KeyCode::Delete);
    case 4:
    case 8: return Key::named(KeyCode::End);
    case 5: return Key::named(KeyCode::PageUp);
    case 6: return Key::named(KeyCode::PageDown);
    default: break;
  }
  static constexpr std::pair<unsigned, std::uint8_t> functions[] = {
      {11, 1},  {12, 2},  {13, 3},  {14, 4},  {15, 5},  {17, 6},  {18, 7},  {19, 8},  {20, 9},  {21, 10},
      {23, 11}, {24, 12}, {25, 13}, {26, 14}, {28, 15}, {29, 16}, {31, 17}, {32, 18}, {33, 19}, {34, 20},
  };
  for (const auto& [code, number] : functions) {
    if (code == n) return Key::function_key(number);
  }
  return std::nullopt;
}

// The key of a Unicode code point reported by modifyOtherKeys or kitty's protocol.
std::optional<Key> code_point_key(unsigned code) {
  switch (code) {
    case 13: return Key::named(KeyCode::Enter);
    case 9: return Key::named(KeyCode::Tab);
    case 27: return Key::named(KeyCode::Esc);
    case 8:
    case 127: return Key::named(KeyCode::Backspace);
    default: break;
  }
  if (code < 0x20 || (code >= 0x7F && code < 0xA0)) return std::nullopt;
  if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  if (code >= 0xE000 && code <= 0xF8FF) return std::nullopt;  // kitty's functional keys
  return Key::of(static_cast<char32_t>(code));
}

// What bytes that came together look like to a paste that wasn't bracketed.
struct PasteShape {
  bool text_only = true;  // no control but tabs and line breaks
  bool split = false;     // a line break with text after it, or a tab with text on both sides
};

// Text typed ahead of Enter or Tab ends with it, and a key held down repeats one key: neither is
// split text.
PasteShape paste_shape(std::string_view bytes) {
  PasteShape shape;
  bool text_before = false;
  bool line_broken = false;
  bool tabbed = false;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '\r' || b == '\n') {
      line_broken = true;
    } else if (b == '\t') {
      tabbed = tabbed || text_before;
    } else if (b < 0x20 || b == 0x7F) {
      shape.text_only = false;
      return shape;
    } else {
      shape.split = shape.split || line_broken || tabbed;
      text_before = true;
    }
  }
  return shape;
}

// How many characters the bytes hold (a byte that can't go on a character starts one).
std::size_t characters(std::string_view bytes) {
  return static_cast<std::size_t>(
      std::count_if(bytes.begin(), bytes.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// How many bytes at the end start a UTF-8 character they don't finish.
std::size_t unfinished_character(std::string_view bytes) {
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto b = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((b & 0xC0) == 0x80) continue;
    const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

}  // namespace

void InputDecoder::feed(std::string_view bytes, DecodeOutput& out) {
  for (char c : bytes) step(static_cast<unsigned char>(c), out);
}

void InputDecoder::feed_read(std::string_view bytes, DecodeOutput& out, bool at_bound) {
  const bool empty_read = bytes.empty();
  const bool finished_paste_character = finish_cut_character(bytes, out);
  if (bytes.empty() && !empty_read) return;
  // The rest of the read is judged on its own: the end of a character cut before it is no key.
  const PasteShape shape = paste_shape(bytes);
  const bool text = state_ == State::Ground && shape.text_only;
  // Text that can't be a key goes on with the paste: after a read that filled the bound, or that
  // began by finishing the paste's cut character, any text, else more than one character (a key
  // typed, or held down, comes a key a read).
  const bool goes_on = text && paste_open_ && (after_bound_ || finished_paste_character || characters(bytes) > 1);
  if (!goes_on && !(text && shape.split)) {
    end_paste(out);
    return feed(bytes, out);
  }
  const std::size_t whole = bytes.size() - unfinished_character(bytes);
  paste_.append(bytes.substr(0, whole));
  read_tail_ = std::string(bytes.substr(whole));
  paste_open_ = true;
  after_bound_ = at_bound;
  // A paste that fills the bound, or more than one event holds, goes out in parts at once: its
  // parts say more follows, up to the empty last part.
  if (at_bound || parted_ || paste_.size() >= max_paste_event) {
    parted_ = true;
    out.events.emplace_back(Paste{platform::text::utf8_lossy(paste_), true, false});
    paste_.clear();
  }
}

bool InputDecoder::finish_cut_character(std::string_view& bytes, DecodeOutput& out) {
  const auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  if (state_ == State::Utf8) {
    // A typed key's character: its end is the same key.
    while (state_ == State::Utf8 && !bytes.empty() && continuation(bytes.front())) {
      step(static_cast<unsigned char>(bytes.front()), out);
      bytes.remove_prefix(1);
    }
    return false;
  }
  if (read_tail_.empty()) return false;
  const auto lead = static_cast<unsigned char>(read_tail_.front());
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  while (read_tail_.size() < length && !bytes.empty() && continuation(bytes.front())) {
    read_tail_.push_back(bytes.front());
    bytes.remove_prefix(1);
  }
  if (read_tail_.size() == length) {
    paste_ += read_tail_;
    read_tail_.clear();
    return true;
  }
  // Not finished: the read ended first (the rest may come next), or the character was broken off
  // and is dropped as any cut character is.
  if (!bytes.empty()) read_tail_.clear();
  return false;
}

void InputDecoder::end_paste(DecodeOutput& out) {
  read_tail_.clear();  // the rest of the character never came: dropped as any cut character is
  if (!paste_open_) return;
  // The paste held whole, or the empty last part of one that went out in parts.
  out.events.emplace_back(Paste{platform::text::utf8_lossy(paste_), false, false});
  paste_.clear();
  paste_open_ = false;
  after_bound_ = false;
  parted_ = false;
}

bool InputDecoder::waiting_for_more() const {
  switch (state_) {
    case State::Utf8:
    case State::Escape:
    case State::Ss3:
    case State::Csi:
    case State::CsiIgnore:
    case State::X10Mouse: return true;
    default: return false;
  }
}

bool InputDecoder::paste_may_go_on() const { return paste_open_; }

void InputDecoder::expire(DecodeOutput& out) {
  end_paste(out);
  switch (state_) {
    case State::Escape: out.events.emplace_back(Key::named(KeyCode::Esc)); break;
    case State::Csi:
      if (held_.empty()) out.events.emplace_back(Key::of(U'[', KeyModifiers::Alt));
      break;
    case State::Ss3:
      if (ss3_modifier_ == 0) out.events.emplace_back(Key::of(U'O', KeyModifiers::Alt | KeyModifiers::Shift));
      break;
    default: break;
  }
  if (waiting_for_more()) {
    state_ = State::Ground;
    held_.clear();
  }
}

void InputDecoder::step(unsigned char byte, DecodeOutput& out) {
  switch (state_) {
    case State::Ground: ground(byte, out); break;
    case State::Utf8: utf8(byte, out); break;
    case State::Escape: escape(byte, out); break;
    case State::Ss3: ss3(byte, out); break;
    case State::Csi: csi(byte, out); break;
    case State::CsiIgnore:
      if (byte >= 0x40 && byte <= 0x7E) {
        state_ = State::Ground;
      } else if (byte == 0x1B) {
        state_ = State::Escape;
      } else if (byte < 0x20 || byte > 0x7E) {
        state_ = State::Ground;
        ground(byte, out);
      }
      break;
    case State::X10Mouse: x10_mouse(byte, out); break;
    case State::Osc:
    case State::OscEscape: osc(byte, out); break;
    case State::String:
      if (byte == 0x1B) state_ = State::StringEscape;
      break;
    case State::StringEscape:
      if (byte == '\\') {
        state_ = State::Ground;
      } else {
        state_ = State::Escape;
        escape(byte, out);
      }
      break;
    case State::Paste: paste(byte, out); break;
  }
}

void InputDecoder::ground(unsigned char byte, DecodeOutput& out) {
  if (byte == 0x1B) {
    state_ = State::Escape;
  } else if (byte < 0x80) {
    out.events.emplace_back(key_for_byte(byte));
  } else {
    start_utf8(byte, false, out);
  }
}

void InputDecoder::escape(unsigned char byte, DecodeOutput& out) {
  held_.clear();
  switch (byte) {
    case '[': state_ = State::Csi; return;
    case 'O':
      state_ = State::Ss3;
      ss3_modifier_ = 0;
      return;
    case ']':
      state_ = State::Osc;
      held_ = "\x1b]";
      osc_too_long_ = false;
      return;
    case 'P':
    case '_':
    case '^':
    case 'X': state_ = State::String; return;
    case 0x1B:
      // ESC ESC: the first is a key of its own; the second may start a sequence.
      out.events.emplace_back(Key::named(KeyCode::Esc));
      return;
    default: break;
  }
  if (byte < 0x80) {
    Key key = key_for_byte(byte);
    key.modifiers |= KeyModifiers::Alt;
    out.events.emplace_back(key);
    state_ = State::Ground;
  } else {
    start_utf8(byte, true, out);
  }
}

void InputDecoder::start_utf8(unsigned char lead, bool alt, DecodeOutput& out) {
  (void)out;
  held_.clear();
  alt_ = alt;
  if (lead >= 0xC2 && lead <= 0xDF) {
    utf8_need_ = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    utf8_need_ = 2;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    utf8_need_ = 3;
  } else {
    state_ = State::Ground;  // not a lead byte: dropped
    return;
  }
  held_.push_back(static_cast<char>(lead));
  state_ = State::Utf8;
}

void InputDecoder::utf8(unsigned char byte, DecodeOutput& out) {
  if ((byte & 0xC0) != 0x80) {
    held_.clear();
    state_ = State::Ground;
    ground(byte, out);
    return;
  }
  held_.push_back(static_cast<char>(byte));
  if (--utf8_need_ > 0) return;
  state_ = State::Ground;
  if (platform::text::utf8_valid(held_)) {
    const char32_t c = platform::text::decode_at(held_, 0).code_point;
    out.events.emplace_back(Key::of(c, alt_ ? KeyModifiers::Alt : KeyModifiers::None));
  }
  held_.clear();
}

void InputDecoder::ss3(unsigned char byte, DecodeOutput& out) {
  if (byte >= '1' && byte <= '9' && ss3_modifier_ == 0) {
    ss3_modifier_ = static_cast<char>(byte);
    return;
  }
  state_ = State::Ground;
  const ModifierParam mods = modifier_param(ss3_modifier_ ? static_cast<unsigned>(ss3_modifier_ - '0') : 1);
  std::optional<Key> key;
  switch (byte) {
    case 'A': key = Key::named(KeyCode::Up); break;
    case 'B': key = Key::named(KeyCode::Down); break;
    case 'C': key = Key::named(KeyCode::Right); break;
    case 'D': key = Key::named(KeyCode::Left); break;
    case 'H': key = Key::named(KeyCode::Home); break;
    case 'F': key = Key::named(KeyCode::End); break;
    case 'M': key = Key::named(KeyCode::Enter); break;
    case 'P': key = Key::function_key(1); break;
    case 'Q': key = Key::function_key(2); break;
    case 'R': key = Key::function_key(3); break;
    case 'S': key = Key::function_key(4); break;
    case 0x1B: state_ = State::Escape; return;
    default:
      if (byte < 0x20) ground(byte, out);
      return;
  }
  key->modifiers = mods.modifiers;
  out.events.emplace_back(*key);
}

void InputDecoder::csi(unsigned char byte, DecodeOutput& out) {
  if (held_.empty() && byte == 'M') {
    state_ = State::X10Mouse;
    return;
  }
  if (byte >= 0x20 && byte <= 0x3F) {
    held_.push_back(static_cast<char>(byte));
    if (held_.size() > max_csi) {
      held_.clear();
      state_ = State::CsiIgnore;
    }
    return;
  }
  if (byte >= 0x40 && byte <= 0x7E) {
    state_ = State::Ground;
    csi_dispatch(byte, out);
    held_.clear();
    return;
  }
  held_.clear();
  if (byte == 0x1B) {
    state_ = State::Escape;
    return;
  }
  state_ = State::Ground;
  ground(byte, out);
}

void InputDecoder::csi_dispatch(unsigned char final_byte, DecodeOutput& out) {
  const CsiParams p = parse_params(held_);
  if (p.intermediates) return;  // mode reports and the like

  if (p.prefix == '<') {
    if ((final_byte == 'M' || final_byte == 'm') && p.fields.size() == 3) {
      if (auto m = make_mouse(p.get(0), p.get(1), p.get(2), final_byte == 'm')) out.events.emplace_back(*m);
    }
    return;
  }
  if (p.prefix != 0) return;  // device attributes, keyboard flags and other replies

  const ModifierParam mods = modifier_param(p.get(1, 0, 1));
  auto emit = [&](Key key) {
    key.modifiers |= mods.modifiers;
    key.state = mods.state;
    key.kind = key_kind(p.get(1, 1, 1));
    out.events.emplace_back(key);
  };

  switch (final_byte) {
    case 'A': emit(Key::named(KeyCode::Up)); return;
    case 'B': emit(Key::named(KeyCode::Down)); return;
    case 'C': emit(Key::named(KeyCode::Right)); return;
    case 'D': emit(Key::named(KeyCode::Left)); return;
    case 'H': emit(Key::named(KeyCode::Home)); return;
    case 'F': emit(Key::named(KeyCode::End)); return;
    case 'P': emit(Key::function_key(1)); return;
    case 'Q': emit(Key::function_key(2)); return;
    case 'S': emit(Key::function_key(4)); return;
    case 'Z': emit(Key::named(KeyCode::BackTab, KeyModifiers::Shift)); return;
    case 'I':
      if (p.fields.empty()) out.events.emplace_back(FocusGained{});
      return;
    case 'O':
      if (p.fields.empty()) out.events.emplace_back(FocusLost{});
      return;
    case 'M':
      // urxvt's mouse encoding: the button code carries 32 like X10's.
      if (p.fields.size() == 3 && p.get(0) >= 32) {
        if (auto m = make_mouse(p.get(0) - 32, p.get(1), p.get(2), false)) out.events.emplace_back(*m);
      }
      return;
    case '~': {
      const unsigned n = p.get(0);
      if (n == 200) {
        state_ = State::Paste;
        held_.clear();
        return;
      }
      if (n == 27) {  // xterm's modifyOtherKeys: CSI 27 ; modifiers ; code ~
        if (auto key = code_point_key(p.get(2))) emit(*key);
        return;
      }
      if (auto key = tilde_key(n)) emit(*key);
      return;
    }
    case 'u': {  // kitty: CSI code[:shifted] ; modifiers[:event] u
      unsigned code = p.get(0);
      if (contains(mods.modifiers, KeyModifiers::Shift) && p.get(0, 1) != 0) code = p.get(0, 1);
      if (auto key = code_point_key(code)) {
        if (key->code == KeyCode::Tab && contains(mods.modifiers, KeyModifiers::Shift)) {
          key->code = KeyCode::BackTab;
        }
        emit(*key);
      }
      return;
    }
    default: return;  // cursor position reports and everything else unknown
  }
}

void InputDecoder::x10_mouse(unsigned char byte, DecodeOutput& out) {
  held_.push_back(static_cast<char>(byte));
  if (held_.size() < 3) return;
  const auto b = static_cast<unsigned char>(held_[0]);
  const auto x = static_cast<unsigned char>(held_[1]);
  const auto y = static_cast<unsigned char>(held_[2]);
  held_.clear();
  state_ = State::Ground;
  if (b < 32 || x < 32 || y < 32) return;
  if (auto m = make_mouse(b - 32u, x - 32u, y - 32u, false)) out.events.emplace_back(*m);
}

void InputDecoder::osc(unsigned char byte, DecodeOutput& out) {
  auto finish = [&](std::string_view terminator) {
    if (!osc_too_long_) {
      held_ += terminator;
      out.osc_replies.push_back(std::move(held_));
    }
    held_.clear();
    state_ = State::Ground;
  };
  if (state_ == State::OscEscape) {
    if (byte == '\\') {
      finish("\x1b\\");
      return;
    }
    // ESC followed by anything else ends the string and starts a new sequence.
    held_.clear();
    state_ = State::Escape;
    escape(byte, out);
    return;
  }
  if (byte == 0x07) {
    finish("\x07");
  } else if (byte == 0x1B) {
    state_ = State::OscEscape;
  } else if (!osc_too_long_) {
    held_.push_back(static_cast<char>(byte));
    if (held_.size() > max_osc) {
      osc_too_long_ = true;
      held_.clear();
      held_.shrink_to_fit();
    }
  }
}

void InputDecoder::paste(unsigned char byte, DecodeOutput& out) {
  held_.push_back(static_cast<char>(byte));
  if (held_.ends_with(paste_end)) {
    emit_paste_chunk(held_.size() - paste_end.size(), false, out);
    held_.clear();
    state_ = State::Ground;
    return;
  }
  if (held_.size() > max_paste_event + paste_end.size()) {
    // Cut at a character boundary; keep the tail, where the end marker may be starting.
    std::size_t cut = max_paste_event;
    while (cut > 0 && (static_cast<unsigned char>(held_[cut]) & 0xC0) == 0x80) --cut;
    emit_paste_chunk(cut, true, out);
    held_.erase(0, cut);
  }
}

void InputDecoder::emit_paste_chunk(std::size_t length, bool more, DecodeOutput& out) {
  out.events.emplace_back(Paste{platform::text::utf8_lossy(std::string_view(held_).substr(0, length)), more});
}

}  // namespace platform::tui
