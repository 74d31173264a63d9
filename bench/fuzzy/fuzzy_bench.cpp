// Filtering a long list as the user types: one keystroke re-matches every label, given as text
// or prepared once for the list (as the palette keeps them).

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "platform/fuzzy/matcher.hpp"

namespace {

using platform::fuzzy::Label;
using platform::fuzzy::Matcher;
using platform::fuzzy::Pattern;

// Labels like a palette's: a few words, some paths, some names with accents.
std::vector<std::string> make_labels(std::size_t count, bool with_accents) {
  static const char* const words[] = {
      "open",   "conversation", "message",  "settings", "theme",  "reply",  "forward", "delete",
      "search", "attachment",   "download", "notes",    "bubble", "layout", "alice",   "bob",
      "carol",  "project",      "budget",   "holiday",  "photos", "src",    "include", "readme",
  };
  // Letters outside ASCII, which take more than one byte each in UTF-8.
  static const char* const accented[] = {"Zoë", "café", "Ångström", "naïve", "Łódź", "jalapeño"};
  static const char* const joins[] = {" ", "/", ": ", " | ", "_"};
  // The fixed seed gives the same labels on every run. Taking remainders of the raw output,
  // instead of using a standard distribution, keeps them the same across standard libraries too.
  std::mt19937 random(42);
  std::vector<std::string> labels;
  labels.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string label;
    // Two to five words: a remainder of 3 gives five.
    const std::size_t n = 2 + random() % 4;
    for (std::size_t w = 0; w < n; ++w) {
      if (w > 0) label += joins[random() % std::size(joins)];
      // About one word in four is accented. Without accents the test stops before drawing a
      // number, so the plain list is a different sequence of words, not the mixed one with its
      // accents taken out.
      if (with_accents && random() % 4 == 0) {
        label += accented[random() % std::size(accented)];
      } else {
        label += words[random() % std::size(words)];
      }
    }
    labels.push_back(std::move(label));
  }
  return labels;
}

// One keystroke over the list: each label as text (prepared on every match) or as a Label
// (prepared once, as the palette keeps its titles).
template <typename L>
void filter_list(benchmark::State& state, const std::vector<L>& labels, const char* query) {
  // The matcher and the positions are shared by all iterations, so what is timed is a palette
  // already in use, not its first keystroke.
  Matcher matcher;
  std::vector<std::uint32_t> positions;
  std::size_t matched = 0;
  for (auto _ : state) {
    // Parsed inside the loop because each keystroke changes the query and has to pay for this as
    // well.
    const Pattern pattern = Pattern::parse(query);
    matched = 0;
    for (const L& label : labels) {
      // Drops the previous label's positions but keeps the capacity, so the vector needn't
      // allocate again for each label.
      positions.clear();
      if (matcher.match(pattern, label, &positions)) ++matched;
    }
    benchmark::DoNotOptimize(matched);
  }
  // The count of a single pass, as it is reset in every iteration. It shows whether a change in
  // time comes with a change in what matches.
  state.counters["matched"] = static_cast<double>(matched);
}

void filter(benchmark::State& state, bool with_accents, const char* query) {
  filter_list(state, make_labels(10'000, with_accents), query);
}

// Builds the Labels before the timed loop. The fixed seed makes them the same texts that filter()
// uses, so results for the same query compare directly.
void filter_prepared(benchmark::State& state, bool with_accents, const char* query) {
  std::vector<Label> labels;
  for (const std::string& text : make_labels(10'000, with_accents)) labels.emplace_back(text);
  filter_list(state, labels, query);
}

// Preparing the list, once per list.
void BM_Prepare10kMixed(benchmark::State& state) {
  const std::vector<std::string> texts = make_labels(10'000, true);
  std::vector<Label> labels(texts.size());
  for (auto _ : state) {
    // Assigns to the same Label objects in each iteration, so constructing and destroying them is
    // not counted.
    for (std::size_t i = 0; i < texts.size(); ++i) labels[i].assign(texts[i]);
    benchmark::DoNotOptimize(labels.data());
  }
}

void BM_Filter10kAscii3(benchmark::State& state) { filter(state, false, "ope"); }
// The letters occur in order but apart, as in "settings", where "ope" above is found in one piece
// in "open".
void BM_Filter10kAsciiScattered3(benchmark::State& state) { filter(state, false, "stn"); }
void BM_Filter10kMixed3(benchmark::State& state) { filter(state, true, "cae"); }
void BM_Filter10kTwoAtoms(benchmark::State& state) { filter(state, true, "ope !bob"); }
// None of these three letters occurs in the plain words, so every label is rejected.
void BM_Filter10kNoMatch(benchmark::State& state) { filter(state, false, "zqx"); }
// From here on the queries and lists repeat those above with prepared labels; change them in
// pairs, or the two groups no longer compare.
void BM_FilterPrepared10kAscii3(benchmark::State& state) { filter_prepared(state, false, "ope"); }
void BM_FilterPrepared10kAsciiScattered3(benchmark::State& state) { filter_prepared(state, false, "stn"); }
void BM_FilterPrepared10kMixed3(benchmark::State& state) { filter_prepared(state, true, "cae"); }
void BM_FilterPrepared10kTwoAtoms(benchmark::State& state) { filter_prepared(state, true, "ope !bob"); }
void BM_FilterPrepared10kNoMatch(benchmark::State& state) { filter_prepared(state, false, "zqx"); }

}  // namespace

BENCHMARK(BM_Filter10kAscii3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Filter10kAsciiScattered3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Filter10kMixed3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Filter10kTwoAtoms)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Filter10kNoMatch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FilterPrepared10kAscii3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FilterPrepared10kAsciiScattered3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FilterPrepared10kMixed3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FilterPrepared10kTwoAtoms)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FilterPrepared10kNoMatch)->Unit(benchmark::kMicrosecond);
// The one-time price of the prepared runs. It uses the mixed list, so weigh it against the gain in
// the Mixed3 and TwoAtoms pairs.
BENCHMARK(BM_Prepare10kMixed)->Unit(benchmark::kMicrosecond);
