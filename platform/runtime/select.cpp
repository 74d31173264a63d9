/*
 * Draws a uniform index from a per-thread engine, seeded once, so threads share no generator
 * state.
 */
#include "platform/runtime/select.hpp"

#include <random>

namespace platform::runtime::detail {

std::size_t random_index(std::size_t count) {
  thread_local std::minstd_rand engine(std::random_device{}());
  // Both bounds are inclusive: a count of 3 draws 0, 1 or 2.
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(engine);
}

}  // namespace platform::runtime::detail
