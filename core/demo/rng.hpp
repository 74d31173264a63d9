#pragma once
// The demo's one random generator: wyrand, with Lemire's method for ranges. The order of draws is
// part of the demo's behaviour (a seed replays a run), so every draw goes through these functions.

#include <cstddef>
#include <cstdint>
#include <limits>

namespace ovla::core::demo {

struct Wyrand {
  std::uint64_t state = 0;

  std::uint64_t next() {
    state += 0x2d358dccaa6c78a5ULL;
    const unsigned __int128 m = static_cast<unsigned __int128>(state) * (state ^ 0x8bb84b93962eacc9ULL);
    return static_cast<std::uint64_t>(m >> 64) ^ static_cast<std::uint64_t>(m);
  }

  // Uniform in [lo, hi], both ends included (lo <= hi).
  std::uint64_t range(std::uint64_t lo, std::uint64_t hi) {
    if (lo == 0 && hi == std::numeric_limits<std::uint64_t>::max()) return next();
    const std::uint64_t n = hi - lo + 1;
    unsigned __int128 m = static_cast<unsigned __int128>(next()) * n;
    if (static_cast<std::uint64_t>(m) < n) {
      const std::uint64_t t = (0 - n) % n;
      while (static_cast<std::uint64_t>(m) < t) m = static_cast<unsigned __int128>(next()) * n;
    }
    return lo + static_cast<std::uint64_t>(m >> 64);
  }

  // An index into a list of `n` entries (n > 0).
  std::size_t index(std::size_t n) { return static_cast<std::size_t>(range(0, n - 1)); }

  // Uniform below a 32-bit bound n (n > 0).
  std::uint32_t below(std::uint32_t n) {
    std::uint64_t m = std::uint64_t(static_cast<std::uint32_t>(next())) * n;
    if (static_cast<std::uint32_t>(m) < n) {
      const std::uint32_t t = (0u - n) % n;
      while (static_cast<std::uint32_t>(m) < t) m = std::uint64_t(static_cast<std::uint32_t>(next())) * n;
    }
    return static_cast<std::uint32_t>(m >> 32);
  }

  // A chance of k in 100.
  bool chance(std::uint32_t k) { return below(100) < k; }
};

}  // namespace ovla::core::demo
