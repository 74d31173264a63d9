// Pasted text that may name a file: the path found never holds a NUL (the path shown and the
// file opened must be the same), parsing doesn't crash, and its memory stays near the text's size.

#include "app/state/paths.hpp"
#include "fuzz/engine.hpp"

namespace {

using ovla::fuzz::check;
using ovla::fuzz::Input;

void run(Input input) {
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  const std::optional<std::string> home = std::string("/home/fuzz");
  ovla::fuzz::within_allocation((std::size_t{64} << 10) + 16 * input.size(), "parsing took too much memory", [&] {
    for (const auto& h : {home, std::optional<std::string>()}) {
      const std::optional<std::string> path = ovla::app::pasted_path_parse(text, h);
      if (path) check(path->find('\0') == std::string::npos, "a path holding a NUL");
    }
  });
}

std::vector<std::vector<std::uint8_t>> seeds() {
  using ovla::fuzz::bytes_of;
  return {
      bytes_of("/tmp/a.png"),
      bytes_of("'/home/me/My Pictures/cat.jpg'"),
      bytes_of("file:///home/me/caf%C3%A9%20menu.pdf"),
      bytes_of("~/Downloads/report\\ final.pdf"),
      bytes_of(std::string("/tmp/a.png\0/etc/passwd", 22)),
      bytes_of("\"/tmp/quoted \\\"name\\\".txt\"\n"),
  };
}

}  // namespace

int main(int argc, char** argv) { return ovla::fuzz::fuzz_main(argc, argv, {"pasted_path", seeds(), run}); }
