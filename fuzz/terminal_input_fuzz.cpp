// The terminal input decoder on arbitrary bytes: no crash, and input fed in chunks decodes to
// the same events and replies as input fed whole (the first byte picks the chunk sizes).

#include "fuzz/engine.hpp"
#include "platform/tui/input_decoder.hpp"

namespace {

using ovla::fuzz::check;
using ovla::fuzz::Input;
using platform::tui::DecodeOutput;
using platform::tui::InputDecoder;

void run(Input input) {
  if (input.empty()) return;
  const std::size_t chunk = 1 + input[0] % 7;
  const std::string_view bytes(reinterpret_cast<const char*>(input.data()) + 1, input.size() - 1);

  DecodeOutput whole;
  ovla::fuzz::within_allocation((std::size_t{1} << 20) + 64 * input.size(), "decoding took too much memory", [&] {
    InputDecoder decoder;
    decoder.feed(bytes, whole);
    decoder.expire(whole);
  });

  DecodeOutput pieces;
  InputDecoder decoder;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) decoder.feed(bytes.substr(at, chunk), pieces);
  decoder.expire(pieces);
  check(pieces.events == whole.events, "events differ when the input comes in chunks");
  check(pieces.osc_replies == whole.osc_replies, "replies differ when the input comes in chunks");
}

std::vector<std::vector<std::uint8_t>> seeds() {
  using ovla::fuzz::bytes_of;
  return {
      bytes_of("\x01hello \xc3\xa9\xf0\x9f\x98\x80"),
      bytes_of("\x02\x1b[A\x1b[1;5C\x1bOP\x1b[15~\x1b[27;5;13~\x1b[97;3u"),
      bytes_of("\x03\x1b[<0;10;5M\x1b[<0;10;5m\x1b[M !!\x1b[32;1;1M"),
      bytes_of("\x04\x1b[200~pasted \x1b[A text\x1b[201~"),
      bytes_of("\x05\x1b]52;c;aGVsbG8=\x07\x1b]11;rgb:0000/0000/0000\x1b\\\x1bP1$r0m\x1b\\\x1b[?62;c\x1b[I\x1b[O"),
      bytes_of("\x06\x1b\x1bx\x1b"),
  };
}

}  // namespace

int main(int argc, char** argv) { return ovla::fuzz::fuzz_main(argc, argv, {"terminal_input", seeds(), run}); }
