#pragma once
// A small mutation engine for the fuzz drivers. Each driver names its target, gives a few seed
// inputs and a function that runs one input and checks its properties; fuzz_main runs the
// seeds, then mutations of the corpus (bit and byte flips, inserted and removed runs, copied
// chunks, interesting integers, words seen in comparisons, splices of two inputs).
//
// Built with -fsanitize-coverage=trace-pc,trace-cmp (the fuzz build), the code under test reports
// each basic block and comparison to this engine: an input that reaches a new block joins the
// corpus, and compared constants feed the mutations. Without it (the test build) the engine
// mutates its seeds blindly, which still runs every driver's checks on a fixed seed.
//
// Options: --runs N (inputs to run, default 5000), --seconds S (stop after S seconds; 0: no
// limit), --seed N (default 1), --max-len N (default 4096), --corpus DIR (read seeds from DIR and
// write new corpus inputs there). A check that fails prints the input in hex and aborts.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovla::fuzz {

using Input = std::span<const std::uint8_t>;

struct Target {
  std::string name;
  std::vector<std::vector<std::uint8_t>> seeds;
  std::function<void(Input)> run;
};

int fuzz_main(int argc, char** argv, Target target);

// Reports a broken property of the input being run, then aborts.
[[noreturn]] void fail(std::string_view what);
inline void check(bool ok, std::string_view what) {
  if (!ok) fail(what);
}

// Heap bytes allocated through operator new and still live, and the most that were live since
// the last allocation_peak_reset().
std::size_t allocated_now();
std::size_t allocation_peak();
void allocation_peak_reset();

// Runs `f` and fails when the heap grew during it by more than `limit` bytes at its peak.
template <class F>
void within_allocation(std::size_t limit, std::string_view what, F&& f) {
  const std::size_t before = allocated_now();
  allocation_peak_reset();
  f();
  const std::size_t peak = allocation_peak();
  if (peak > before && peak - before > limit) fail(what);
}

std::vector<std::uint8_t> bytes_of(std::string_view text);

}  // namespace ovla::fuzz
