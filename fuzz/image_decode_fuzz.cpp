// Pictures from peers, decoded as for the screen and at full size: no crash, no error escapes as
// an exception, and what decodes stays within its limits and the budget its bytes allow.

#include "fuzz/engine.hpp"
#include "main/system/image_decode.hpp"
#include "main/system/tests/image_fixtures.hpp"

namespace {

using namespace ovla::system;
using ovla::fuzz::check;
using ovla::fuzz::Input;

// The decoded pixels (four bytes each) and the decoder's own buffers: a few tens of MB at most.
constexpr std::size_t heap_limit = std::size_t{96} << 20;

void run(Input input) {
  const std::string_view bytes(reinterpret_cast<const char*>(input.data()), input.size());
  const std::uint64_t budget = image_pixel_budget(image_format_guess(bytes), bytes.size());
  ovla::fuzz::within_allocation(heap_limit, "decoding for the screen took too much memory", [&] {
    auto shown = image_decode_scaled(bytes, display_pixel_limit);
    if (!shown) return;
    const std::uint64_t pixels = std::uint64_t(shown->width) * shown->height;
    check(pixels <= display_pixel_limit && pixels <= budget, "a picture for the screen is over its limits");
    check(shown->pixels.size() == pixels * 4, "the pixels don't match the size");
  });
  ovla::fuzz::within_allocation(heap_limit, "decoding at full size took too much memory", [&] {
    auto full = image_decode(bytes);
    if (!full) return;
    check(std::uint64_t(full->width) * full->height <= budget, "a picture is over its budget");
  });
}

std::vector<std::vector<std::uint8_t>> seeds() {
  namespace t = ovla::system::testing;
  std::vector<std::vector<std::uint8_t>> out;
  const auto add = [&](const std::string& s) { out.emplace_back(s.begin(), s.end()); };
  add(*image_encode_png(t::picture()));
  add(t::jpeg_of(t::picture()));
  add(t::webp_of(t::picture()));
  add(t::gif_one_pixel());
  add(t::hostile_png());
  add(t::hostile_jpeg());
  add(t::hostile_webp());
  add(t::hostile_tiff());
  add(t::png_claiming_a_huge_chunk());
  add(t::png_inflating_far_beyond_its_header());
  add(t::png_with_an_empty_data_chunk());
  return out;
}

}  // namespace

int main(int argc, char** argv) { return ovla::fuzz::fuzz_main(argc, argv, {"image_decode", seeds(), run}); }
