// The text work the views repeat on every frame: emoji search while the completion popup or the
// picker is open, sanitising names and bodies, wrapping message bodies, finding links.

#include <benchmark/benchmark.h>

#include <string>

#include "app/ui/bubbles/wrap.hpp"
#include "app/ui/emoji/modes.hpp"
#include "app/ui/emoji/search.hpp"
#include "app/ui/text/links.hpp"
#include "app/ui/text/sanitize.hpp"

namespace {

using namespace ovla::app::ui;

void BM_EmojiSearch(benchmark::State& state, const char* query, std::size_t limit) {
  for (auto _ : state) benchmark::DoNotOptimize(emoji_search(query, limit));
}
// The second macro argument becomes part of the benchmark's name; the rest are passed on as query
// and limit, 5 for the popup and 50 for the picker.
BENCHMARK_CAPTURE(BM_EmojiSearch, popup_heart, "heart", 5);
BENCHMARK_CAPTURE(BM_EmojiSearch, picker_face, "face", 50);
BENCHMARK_CAPTURE(BM_EmojiSearch, picker_rare, "-1", 50);
BENCHMARK_CAPTURE(BM_EmojiSearch, empty, "", 50);

void BM_EmojiForShortcode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(emoji_for_shortcode("flag_wales"));
}
BENCHMARK(BM_EmojiForShortcode);

// A hex escape takes in every hex digit that follows it, so each run of escaped UTF-8 bytes has to
// end before a character that isn't one, here a space. The text holds emoji, wide characters and
// one link among plain words, so the same body serves the three benchmarks below.
const std::string body =
    "Meeting moved to 3pm \xF0\x9F\x91\x8D see https://example.com/agenda?week=12 for details, "
    "and bring the \xE6\x97\xA5\xE6\x9C\xAC notes. "
    "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 "
    "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt.";

void BM_SanitizeControl(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sanitize_control(body, emoji_mode_full));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SanitizeControl);

void BM_WrapBody(benchmark::State& state) {
  // Built once, outside the timed loop. The span below views it as an array of one, so it has to
  // outlive the calls.
  const StyledPiece piece{body, {}};
  for (auto _ : state)
    benchmark::DoNotOptimize(
        wrap_pieces(std::span(&piece, 1), static_cast<std::size_t>(state.range(0)), emoji_mode_full));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
// The argument is the wrap width: 20 breaks the same bytes into more lines than 60.
BENCHMARK(BM_WrapBody)->Arg(20)->Arg(60);

void BM_LinkFind(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(link_find(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_LinkFind);

}  // namespace
