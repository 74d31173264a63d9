#pragma once
// The comparison table of the signal benchmarks: the reference script names its figures like our
// benchmarks, so every one of our rates gets the reference's figure and the ratio beside it.

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bench/reference/reference_rates.hpp"

namespace signal_bench {

// Other figures of ours (not rates) to print beside the reference's of the same name.
inline std::vector<std::pair<std::string, double>> our_figures;

inline void print_reference_table(const std::string& reference_line) {
  std::printf("\n%-24s %14s %14s %8s\n", "operation (per second)", "ovla", "reference", "ratio");
  for (const auto& [name, ours] : bench_reference::our_rates) {
    double reference = bench_reference::json_number(reference_line, name);
    // name.c_str() + 3 drops the "BM_" prefix.
    std::printf("%-24s %14.0f %14.0f %8.2f\n", name.c_str() + 3, ours, reference,
                reference > 0 ? ours / reference : 0.0);
  }
  std::printf("Reference figures include one JavaScript-to-native call per operation.\n");
  for (const auto& [name, ours] : our_figures) {
    std::printf("%-24s %14.1f %14.1f\n", name.c_str(), ours, bench_reference::json_number(reference_line, name));
  }
}

// main() of a signal benchmark program.
inline int run_with_reference(int argc, char** argv) {
  return bench_reference::run_and_compare(argc, argv, print_reference_table);
}

}  // namespace signal_bench
