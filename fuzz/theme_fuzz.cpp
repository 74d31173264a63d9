// Theme documents from the themes folder: any text either imports as one or two themes or is
// refused with an error, without a crash and without the heap growing far beyond the text.

#include "app/theme/document.hpp"
#include "fuzz/engine.hpp"

namespace {

using ovla::fuzz::check;
using ovla::fuzz::Input;

void run(Input input) {
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  ovla::fuzz::within_allocation((std::size_t{1} << 20) + 256 * input.size(), "importing took too much memory", [&] {
    auto themes = ovla::app::theme::theme_text_import("fuzzed", text, ovla::app::theme::ThemeSource::User);
    if (themes)
      check(!themes->empty() && themes->size() <= 2, "a document imports as one or two themes");
    else
      (void)themes.error().text();
  });
}

std::vector<std::vector<std::uint8_t>> seeds() {
  using ovla::fuzz::bytes_of;
  return {
      bytes_of(R"({"defs": {"bg": "#101010", "fg": "#e0e0e0"}, "theme": {"background": "bg", "text": "fg"}})"),
      bytes_of(R"({"theme": {"background": {"dark": "#000000", "light": "#ffffff"}, "accent": "#ff8800"}})"),
      bytes_of(R"({"defs": {"a": "b", "b": "a"}, "theme": {"text": "a"}})"),
      bytes_of(R"({"theme": {"text": [1, 2, 3], "border": null, "selection": 12}})"),
  };
}

}  // namespace

int main(int argc, char** argv) { return ovla::fuzz::fuzz_main(argc, argv, {"theme", seeds(), run}); }
