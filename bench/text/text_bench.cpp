// Cost of measuring and segmenting the texts that views draw every frame.

#include <benchmark/benchmark.h>

#include "platform/text/segments.hpp"
#include "platform/text/width.hpp"

namespace {

using namespace platform::text;

const std::string ascii_line = "The quick brown fox jumps over the lazy dog while the cat watches it, twice.";
// Several of the emoji are made of more than one code point: the one with a skin tone, the joined
// family, the flag and the keycap each form a single grapheme. Wide CJK characters and accented
// letters stand between them.
const std::string mixed_line =
    "Grüße 👋🏽 from 東京 — see you at the café ❤️ "
    "👨‍👩‍👧 🇩🇪 1️⃣ naïve résumé 한국어 🪼 done";

void BM_DisplayWidthAscii(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(display_width(ascii_line));
  // size() counts UTF-8 bytes, not characters or columns, so the rates of the two lines compare
  // per byte only.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(ascii_line.size()));
}
BENCHMARK(BM_DisplayWidthAscii);

void BM_DisplayWidthMixed(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(display_width(mixed_line));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(mixed_line.size()));
}
BENCHMARK(BM_DisplayWidthMixed);

void BM_GraphemeWidthsMixed(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t sum = 0;
    // Summing uses the width of each grapheme, and handing over the sum keeps the compiler from
    // dropping the loop.
    for (std::string_view g : Graphemes(mixed_line)) sum += grapheme_width(g);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(mixed_line.size()));
}
BENCHMARK(BM_GraphemeWidthsMixed);

void BM_GraphemeBreaksMixed(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(grapheme_breaks(mixed_line));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(mixed_line.size()));
}
BENCHMARK(BM_GraphemeBreaksMixed);

}  // namespace
