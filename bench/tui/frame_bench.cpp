// What it costs to put a 250×70 frame on the terminal: the diff against the previous frame plus
// the escape sequences for it, for a full redraw and for a frame where one cell changed; and what
// drawing such a frame into a buffer costs.

#include "platform/tui/block.hpp"
#include "platform/tui/buffer.hpp"
#include "platform/tui/writer.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace platform::tui;

constexpr std::uint16_t width = 250;
constexpr std::uint16_t height = 70;

// A frame that looks like the program's: bordered panes, styled text runs in truecolor, some
// wide characters and emoji.
Buffer busy_frame() {
  Buffer buffer = Buffer::empty(Rect{0, 0, width, height});
  const Rect panes[] = {{0, 0, 30, 69}, {30, 0, 192, 69}, {222, 0, 28, 69}};
  for (const Rect& pane : panes) {
    Block block = Block::bordered();
    block.border_style = Style{}.fg(Colour::rgb(80, 90, 110));
    block.style = Style{}.bg(Colour::rgb(20, 22, 28));
    block.title = Line(" Conversation ", Style{}.fg(Colour::rgb(120, 170, 240)).add(Modifier::Bold));
    block.render(pane, buffer);
  }
  const char* texts[] = {"Hello there, how are you doing today?", "日本語のテキストも少し", "Lunch at 12? 🍕👍",
                         "https://example.org/a/long/link/that/goes/on"};
  for (std::uint16_t y = 1; y < 68; ++y) {
    const Style name = Style{}.fg(Colour::rgb(static_cast<std::uint8_t>(y * 3), 200, 120)).add(Modifier::Bold);
    const Style body = Style{}.fg(Colour::rgb(220, 220, 220));
    buffer.set_string(1, y, "Alice", name);
    buffer.set_string(32, y, "12:34 ", Style{}.fg(Colour::indexed(244)));
    Position at = buffer.set_string(38, y, "Bob: ", name);
    for (int i = 0; i < 4; ++i) at = buffer.set_stringn(at.x, y, texts[(y + i) % 4], 220 - at.x, body);
    buffer.set_string(223, y, "Info", Style{}.add(Modifier::Dim));
  }
  buffer.set_string(0, 69, " ● connected · demo", Style{}.fg(Colour::named(NamedColour::Green)));
  return buffer;
}

void BM_FullRedraw(benchmark::State& state) {
  const Buffer frame = busy_frame();
  const Buffer blank = Buffer::empty(frame.area());
  std::string out;
  for (auto _ : state) {
    AnsiWriter writer;
    out.clear();
    writer.draw(frame.diff(blank), frame.area(), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FullRedraw);

void BM_OneCellChanged(benchmark::State& state) {
  const Buffer previous = busy_frame();
  Buffer frame = busy_frame();
  frame.set_string(100, 35, "#", Style{}.fg(Colour::rgb(255, 0, 0)));
  std::string out;
  for (auto _ : state) {
    AnsiWriter writer;
    out.clear();
    writer.draw(frame.diff(previous), frame.area(), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OneCellChanged);

// Drawing the frame itself (borders, titles, styled text) into a blank buffer, for comparison.
void BM_DrawFrameIntoBuffer(benchmark::State& state) {
  for (auto _ : state) {
    Buffer frame = busy_frame();
    benchmark::DoNotOptimize(frame.content().data());
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DrawFrameIntoBuffer);

}  // namespace
