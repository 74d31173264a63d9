// The cell buffer and the escape writer on arbitrary bytes: whatever text is written into cells
// (through set_string or straight into a cell's symbol), the writer's output holds no control
// byte except the escape sequences it makes itself, and its text is well-formed UTF-8 without
// C1 controls, so nothing written can take over the terminal.

#include "fuzz/engine.hpp"
#include "platform/tui/buffer.hpp"
#include "platform/tui/writer.hpp"

namespace {

using namespace platform::tui;
using ovla::fuzz::check;
using ovla::fuzz::Input;

constexpr std::uint16_t width = 12;
constexpr std::uint16_t height = 3;

// Checks the writer's output: CSI sequences (ESC "[" parameters, intermediates, final byte) and
// printable UTF-8 text.
void check_output(const std::string& out) {
  std::size_t i = 0;
  while (i < out.size()) {
    const auto b = static_cast<unsigned char>(out[i]);
    if (b == 0x1b) {
      check(i + 1 < out.size() && out[i + 1] == '[', "an escape that does not start a CSI sequence");
      i += 2;
      while (i < out.size() && static_cast<unsigned char>(out[i]) >= 0x30 && static_cast<unsigned char>(out[i]) <= 0x3f)
        ++i;
      while (i < out.size() && static_cast<unsigned char>(out[i]) >= 0x20 && static_cast<unsigned char>(out[i]) <= 0x2f)
        ++i;
      check(i < out.size() && static_cast<unsigned char>(out[i]) >= 0x40 && static_cast<unsigned char>(out[i]) <= 0x7e,
            "a CSI sequence without its final byte");
      ++i;
      continue;
    }
    check(b >= 0x20 && b != 0x7f, "a control byte in the output");
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = 0;
    std::uint32_t cp = 0, min = 0;
    if (b >= 0xc2 && b <= 0xdf)
      n = 1, cp = b & 0x1f, min = 0x80;
    else if (b >= 0xe0 && b <= 0xef)
      n = 2, cp = b & 0x0f, min = 0x800;
    else if (b >= 0xf0 && b <= 0xf4)
      n = 3, cp = b & 0x07, min = 0x10000;
    else
      ovla::fuzz::fail("a byte that cannot start a UTF-8 character in the output");
    check(i + n < out.size(), "a truncated UTF-8 character in the output");
    for (std::size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(out[i + k]);
      check((c & 0xc0) == 0x80, "an ill-formed UTF-8 character in the output");
      cp = (cp << 6) | (c & 0x3f);
    }
    check(cp >= min && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff), "an ill-formed UTF-8 character in the output");
    check(cp < 0x80 || cp > 0x9f, "a C1 control in the output");
    i += n + 1;
  }
}

// Applies the input as a list of writes: an operation byte, a position and a length, then text.
void apply(Buffer& buffer, Input& input) {
  while (input.size() >= 4) {
    const std::uint8_t op = input[0];
    const auto x = static_cast<std::uint16_t>(input[1] % (width + 2));
    const auto y = static_cast<std::uint16_t>(input[2] % height);
    const std::size_t n = std::min<std::size_t>(input[3] % 24, input.size() - 4);
    const std::string_view text(reinterpret_cast<const char*>(input.data()) + 4, n);
    input = input.subspan(4 + n);
    Style style;
    if (op & 8) style = style.fg(Colour::indexed(op));
    switch (op % 4) {
      case 0: buffer.set_string(x, y, text, style); break;
      case 1: buffer.set_stringn(x, y, text, op >> 4, style); break;
      case 2:
        if (Cell* cell = buffer.cell({static_cast<std::uint16_t>(x % width), y})) cell->symbol = std::string(text);
        break;
      default:
        if (op == 0xff) return;  // the rest goes into the next frame
        buffer.set_string(x, y, text, Style{});
        break;
    }
  }
}

void run(Input input) {
  const Rect area{0, 0, width, height};
  Buffer previous = Buffer::empty(area);
  Buffer next = Buffer::empty(area);
  AnsiWriter writer;
  apply(next, input);
  std::string out;
  writer.draw(next.diff(previous), area, out);
  check_output(out);

  Buffer third = next;
  apply(third, input);
  out.clear();
  writer.draw(third.diff(next), area, out);
  check_output(out);
}

std::vector<std::vector<std::uint8_t>> seeds() {
  using ovla::fuzz::bytes_of;
  return {
      bytes_of(std::string("\x00\x00\x00\x05hello", 9)),
      bytes_of(std::string("\x00\x01\x00\x05"
                           "a\x9b"
                           "2J"
                           "\x00\x00\x01\x01\xc2\x00\x01\x01\x03\x9b"
                           "2J",
                           20)),
      bytes_of("\x02\x03\x01\x04\xf0\x9f\x98\x80\x01\x05\x02\x06\xe4\xb8\x96\xe7\x95\x8c"),
      bytes_of("\x08\x0a\x00\x04\xe4\xb8\x96x\xff\x00\x00\x00\x00\x00\x00\x03e\xcc\x81"),
  };
}

}  // namespace

int main(int argc, char** argv) { return ovla::fuzz::fuzz_main(argc, argv, {"buffer_writer", seeds(), run}); }
