// Preparing a 4000x3000 JPEG photo for an inline picture: decoding it, scaling it to a 40x15-cell
// area (400x300 pixels) and encoding the result for each drawing method: PNG for kitty and iTerm2,
// sixels, and coloured half-blocks.

#include <benchmark/benchmark.h>
#include <stb/stb_image_write.h>

#include "main/system/image_decode.hpp"
#include "main/system/images.hpp"

namespace {

using namespace ovla::system;

const std::string& photo() {
  static const std::string jpeg = [] {
    RgbaImage image{4000, 3000, Pixels(std::size_t(4000) * 3000 * 4)};
    for (std::uint32_t y = 0; y < 3000; ++y) {
      for (std::uint32_t x = 0; x < 4000; ++x) {
        auto* p = &image.pixels[(std::size_t(y) * 4000 + x) * 4];
        p[0] = std::uint8_t(x * 255 / 4000);
        p[1] = std::uint8_t(y * 255 / 3000);
        p[2] = std::uint8_t((x ^ y) & 0xFF);
        p[3] = 255;
      }
    }
    std::string out;
    stbi_write_jpg_to_func([](void* c, void* d, int n) { static_cast<std::string*>(c)->append((const char*)d, n); },
                           &out, 4000, 3000, 4, image.pixels.data(), 90);
    return out;
  }();
  return jpeg;
}

void BM_DecodeJpeg4000x3000(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(image_decode(photo()));
}
BENCHMARK(BM_DecodeJpeg4000x3000)->Unit(benchmark::kMillisecond);

void BM_PrepareForKittyAndIterm2(benchmark::State& state) {
  for (auto _ : state) {
    auto image = image_decode(photo());
    auto scaled = image_resize(*image, 400, 300);
    benchmark::DoNotOptimize(image_encode_png(scaled));
  }
}
BENCHMARK(BM_PrepareForKittyAndIterm2)->Unit(benchmark::kMillisecond);

// The whole preparation of one picture of 40x15 cells of 10x20 pixels, per method.
void BM_PrepareForMethod(benchmark::State& state) {
  const auto protocol = static_cast<ImageProtocol>(state.range(0));
  const Picker picker{protocol, FontSize{10, 20}, false};
  for (auto _ : state) {
    auto image = image_decode(photo());
    benchmark::DoNotOptimize(image_prepare_pixels(*image, 40, 15, picker));
  }
  state.SetLabel(std::string(image_protocol_name(protocol)));
}
BENCHMARK(BM_PrepareForMethod)
    ->Arg(int(ImageProtocol::Halfblocks))
    ->Arg(int(ImageProtocol::Sixel))
    ->Arg(int(ImageProtocol::Kitty))
    ->Arg(int(ImageProtocol::Iterm2))
    ->Unit(benchmark::kMillisecond);

}  // namespace
