// The memory a conversation full of large pictures takes to open: 20 PNG files of 4096 x 4096
// pixels, asked for at once as the first frame of the conversation asks for them, each prepared
// for kitty at 80 x 40 cells of 10 x 20 pixels. Counter peak_rss_MB: the program's peak resident
// memory while they are prepared (the high-water mark, reset before each run), in MB of 10^6 bytes.
// "budget" prepares them within the program's picture budget; "no budget" within one that holds
// everything, so that every picture is decoded as soon as a thread of the blocking pool takes it,
// as pictures were prepared before they shared a budget (then each decoded picture was also copied
// once, 64 MiB more for a moment each). A program of its own: the high-water mark is the whole
// program's.

#include <benchmark/benchmark.h>
#include <stb/stb_image_write.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "main/system/image_decode.hpp"
#include "main/system/images.hpp"
#include "platform/runtime/memory_budget.hpp"
#include "platform/runtime/spawn.hpp"

namespace {

namespace rt = platform::runtime;
using namespace ovla::system;

constexpr int picture_count = 20;
constexpr std::uint32_t side = 4096;

// The 20 files, in a folder of their own removed at the end of the program: one picture, a soft
// gradient under fine noise (37 MB as PNG, as a photo of that size takes), linked under 20 names.
struct Conversation {
  std::filesystem::path dir;
  std::vector<std::string> files;
  std::uintmax_t file_bytes = 0;

  Conversation() {
    dir = std::filesystem::temp_directory_path() / ("ovla-picture-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string png;
    {
      RgbaImage image{side, side, Pixels(std::size_t(side) * side * 4)};
      std::uint32_t seed = 1;
      for (std::uint32_t y = 0; y < side; ++y) {
        for (std::uint32_t x = 0; x < side; ++x) {
          std::uint8_t* p = &image.pixels[(std::size_t(y) * side + x) * 4];
          seed = seed * 1103515245 + 12345;
          p[0] = std::uint8_t(x / 16 + (seed >> 29));
          p[1] = std::uint8_t(y / 16 + (seed >> 26 & 7));
          p[2] = std::uint8_t((x + y) / 32);
          p[3] = 255;
        }
      }
      png = *image_encode_png(image);
    }
    file_bytes = png.size();
    const auto first = dir / "picture-0.png";
    std::ofstream(first, std::ios::binary) << png;
    files.push_back(first.string());
    for (int i = 1; i < picture_count; ++i) {
      const auto link = dir / ("picture-" + std::to_string(i) + ".png");
      std::filesystem::create_hard_link(first, link);
      files.push_back(link.string());
    }
  }
  ~Conversation() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

const Conversation& conversation() {
  static const Conversation made;
  return made;
}

// The program's resident memory high-water mark, in kB, and its reset to what is resident now.
std::uint64_t peak_resident_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  return 0;
}
bool peak_resident_reset() { return bool(std::ofstream("/proc/self/clear_refs") << "5"); }

// Asks for every picture at once and waits until all are prepared and their room given back;
// whether every one was.
bool open_conversation(const std::shared_ptr<rt::MemoryBudget>& budget) {
  boost::asio::io_context io;
  const Picker kitty{ImageProtocol::Kitty, FontSize{10, 20}, false};
  ImageState images(io.get_executor(), kitty, Picker{}, true, budget);
  std::vector<ovla::app::views::ImageRequest> requests;
  for (const auto& file : conversation().files) requests.push_back({file, 80, 40, std::uint8_t(ImageProtocol::Kitty)});
  images.prepare_spawn(requests);
  auto prepared = rt::block_on(io, [&]() -> rt::Task<int> {
    int count = 0;
    for (int i = 0; i < picture_count; ++i) {
      auto receiving = images.results().recv();
      auto result = co_await std::move(receiving);
      if (result && result->image) ++count;
    }
    co_return count;
  }());
  while (budget->held() != 0) std::this_thread::yield();
  return prepared && *prepared == picture_count;
}

void BM_OpenAConversationOf20Pictures4096x4096(benchmark::State& state) {
  const bool budgeted = state.range(0) == 1;
  (void)conversation();
  std::uint64_t peak = 0;
  for (auto _ : state) {
    if (!peak_resident_reset()) {
      state.SkipWithError("the resident memory's high-water mark can't be reset");
      return;
    }
    if (!open_conversation(std::make_shared<rt::MemoryBudget>(budgeted ? picture_memory_total : SIZE_MAX))) {
      state.SkipWithError("a picture was not prepared");
      return;
    }
    peak = std::max(peak, peak_resident_kb());
  }
  state.counters["peak_rss_MB"] = double(peak) * 1024 / 1e6;
  state.counters["file_MB"] = double(conversation().file_bytes) / 1e6;
  state.SetLabel(budgeted ? "budget" : "no budget");
}
BENCHMARK(BM_OpenAConversationOf20Pictures4096x4096)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
