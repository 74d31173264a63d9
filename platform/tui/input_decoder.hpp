#pragma once
// Turns the bytes a terminal sends into input events.
//
// Fed in chunks of any size: a sequence split across chunks decodes as if it came whole.
// Understood: UTF-8 text and control keys; Alt as an ESC prefix; CSI and SS3 keys with xterm
// modifiers; the "~" keys (Home/Insert/Delete/End/PageUp/PageDown/F1-F20); xterm's
// modifyOtherKeys and kitty's "u" keys; SGR, urxvt and X10 mouse reports; bracketed paste as one
// event, or several for a huge one (escape bytes inside a paste are kept as text); focus in and
// out. Replies that aren't input (cursor position, device attributes, mode reports, keyboard
// flags, DCS and APC strings) are swallowed; OSC strings are handed out whole as replies.
// Anything unknown yields nothing.
// F3 with modifiers in its CSI form (ESC "[1;2R") can't be told from a cursor position report
// and is swallowed with them; plain F3 (ESC "OR") and the "~" form work.
// Every held sequence is bounded, so garbage can't make the decoder hold input for ever.

#include "platform/tui/event.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::tui {

struct DecodeOutput {
  std::vector<Event> events;
  // Each OSC string the terminal sent, whole: ESC "]" ... up to and including BEL or ESC "\".
  std::vector<std::string> osc_replies;
};

class InputDecoder {
 public:
  // Longest CSI sequence kept; a longer one is dropped up to its final byte.
  static constexpr std::size_t max_csi = 64;
  // Longest OSC string handed out; a longer one is dropped up to its terminator.
  static constexpr std::size_t max_osc = 64 * 1024;
  // A paste longer than this arrives as several paste events.
  static constexpr std::size_t max_paste_event = 8 * 1024 * 1024;

  void feed(std::string_view bytes, DecodeOutput& out);
  // The bytes one read of the terminal brought. As feed(), but a paste the terminal didn't bracket
  // is told from typing by what came together: bytes that hold a line break (CR or LF) with text
  // after it, or a tab with text on both sides, and nothing but text, tabs and line breaks, start a
  // paste (tmux's paste-buffer without -p writes the whole buffer at once; a key typed comes on its
  // own, text typed ahead of Enter or Tab ends with it, and a key held down repeats one key, so
  // Enter and Tab stay keys). A paste may come in several writes, with pauses between them: the
  // next reads of text that can't be a key (more than one character, or any text after a read that
  // filled the reader's bound) are the same paste's, until a read that isn't, or no read within
  // the paste wait (expire()). The paste is handed out whole at its end; one that filled a read
  // (`at_bound`: the reader stopped taking bytes together at its bound), or longer than one event
  // holds, goes out in parts as they come, each saying more follows, and its end is an empty last
  // part. Such a paste is marked as not bracketed: where the keys would act on anything but the
  // text being written, it is still keys. A character a read cut in two waits for the next read,
  // whose first bytes finish it where it began (in the paste, or as a key); the rest of that read
  // is judged on its own, and goes on with the paste whatever its length.
  void feed_read(std::string_view bytes, DecodeOutput& out, bool at_bound = false);

  // True when the decoder holds bytes that are either a key on their own or the start of a
  // longer sequence (a lone ESC, ESC "[", a partial UTF-8 character): the reader calls expire()
  // when no more input comes within a short wait. Bracketed pastes and terminal strings never
  // wait.
  bool waiting_for_more() const;
  // True while a paste the terminal didn't bracket may go on: the reader calls expire() when no
  // more input comes within the paste wait, or end_paste() when it stops reading.
  bool paste_may_go_on() const;
  // Settles what is held: a lone ESC becomes the Esc key, ESC "[" Alt+"[", ESC "O" Alt+"O";
  // any other partial sequence is dropped; a paste ends.
  void expire(DecodeOutput& out);
  // Ends a paste the terminal didn't bracket: what it held is handed out.
  void end_paste(DecodeOutput& out);

 private:
  enum class State : std::uint8_t {
    Ground,
    Utf8,
    Escape,
    Ss3,
    Csi,
    CsiIgnore,
    X10Mouse,
    Osc,
    OscEscape,
    String,  // DCS, APC, PM, SOS: dropped up to ESC "\"
    StringEscape,
    Paste,
  };

  void step(unsigned char byte, DecodeOutput& out);
  void ground(unsigned char byte, DecodeOutput& out);
  void escape(unsigned char byte, DecodeOutput& out);
  void utf8(unsigned char byte, DecodeOutput& out);
  void ss3(unsigned char byte, DecodeOutput& out);
  void csi(unsigned char byte, DecodeOutput& out);
  void csi_dispatch(unsigned char final_byte, DecodeOutput& out);
  void x10_mouse(unsigned char byte, DecodeOutput& out);
  void osc(unsigned char byte, DecodeOutput& out);
  void paste(unsigned char byte, DecodeOutput& out);
  void start_utf8(unsigned char lead, bool alt, DecodeOutput& out);
  void emit_paste_chunk(std::size_t length, bool more, DecodeOutput& out);
  // Takes from the start of a read the bytes that finish a character the read before cut in two:
  // into the paste it began in (true), or into the key being read.
  bool finish_cut_character(std::string_view& bytes, DecodeOutput& out);

  State state_ = State::Ground;
  // A paste the terminal didn't bracket, while it may go on.
  std::string paste_;          // what it holds, not yet handed out
  std::string read_tail_;      // the start of a character its last read cut off
  bool paste_open_ = false;    // it may go on
  bool after_bound_ = false;   // its last read stopped at the reader's bound
  bool parted_ = false;        // it goes out in parts
  std::string held_;           // bytes of the sequence being read
  std::size_t utf8_need_ = 0;  // continuation bytes still expected
  bool alt_ = false;           // the pending character came after ESC
  bool osc_too_long_ = false;
  char ss3_modifier_ = 0;
};

}  // namespace platform::tui
