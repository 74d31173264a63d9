// Theme costs: the 256-colour mapping (per colour), importing a stock document (once per
// process), and the per-frame call of the effective theme when nothing changed.

#include <benchmark/benchmark.h>

#include "app/theme/depth.hpp"
#include "app/theme/document.hpp"
#include "app/theme/stock_documents.hpp"

namespace {

using namespace ovla::app::theme;

void BM_RgbToPalette(benchmark::State& state) {
  std::uint8_t v = 0;
  for (auto _ : state) {
    // The product is an int cut to eight bits: v = 100 gives 300, stored as 44. As v wraps from
    // 255 to 0, the run cycles through 256 colours, all with blue at 200.
    benchmark::DoNotOptimize(rgb_to_palette(Colour::rgb(v, static_cast<std::uint8_t>(v * 3), 200)));
    ++v;
  }
}
BENCHMARK(BM_RgbToPalette);

void BM_ImportStockDocument(benchmark::State& state) {
  // The argument indexes the table unchecked, so the table needs at least 21 entries for Arg(20).
  const StockDocument& doc = STOCK_DOCUMENTS[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) benchmark::DoNotOptimize(theme_text_import(std::string(doc.name), doc.text, ThemeSource::Stock));
}
BENCHMARK(BM_ImportStockDocument)->Arg(0)->Arg(20);

void BM_EffectiveThemeCached(benchmark::State& state) {
  ThemeDrawCache cache;
  const UserThemes user;
  // Fills the cache before timing starts; the loop then repeats the same name, depth and user
  // themes.
  effective_theme(cache, "ovla-dusk", ColourDepth::Indexed256, user);
  for (auto _ : state) benchmark::DoNotOptimize(&effective_theme(cache, "ovla-dusk", ColourDepth::Indexed256, user));
}
BENCHMARK(BM_EffectiveThemeCached);

void BM_EffectiveThemeResolve256(benchmark::State& state) {
  const UserThemes user;
  for (auto _ : state) {
    // A new cache in each iteration leaves no earlier result to reuse.
    ThemeDrawCache cache;
    benchmark::DoNotOptimize(&effective_theme(cache, "nord", ColourDepth::Indexed256, user));
  }
}
BENCHMARK(BM_EffectiveThemeResolve256);

}  // namespace
