/*
 * Counts heap use through replaced operator new and delete, collects coverage through sanitizer
 * hooks, and drives a mutation loop with what the hooks report. fuzz_main reads the options and
 * hands over to Engine::run, which executes the seeds and then keeps copying a corpus input,
 * mutating the copy and executing it. While a target runs, g_tracing lets the hooks fill g_map and
 * g_words; execute then reads the map to decide what joins the corpus, and mutate draws on the
 * words. g_current and g_target_name let fail describe the running input from inside a target.
 * These globals have no locks, so targets must stay on one thread.
 */
#include "fuzz/engine.hpp"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>

#include "platform/base/hex.hpp"

// ---- Heap accounting -------------------------------------------------------------------------
// operator new and delete go through malloc and free; the usable size of each block is counted,
// so the figures hold for every form of delete.

namespace {
std::size_t g_live = 0;
std::size_t g_peak = 0;

void* counted_alloc(std::size_t size) {
  // malloc(0) may return null, which would look like a failed allocation; operator new must give a
  // real pointer even for size 0.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) return nullptr;
  g_live += ::malloc_usable_size(p);
  g_peak = std::max(g_peak, g_live);
  return p;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  // The size must be read before free, as the block can't be queried afterwards. It is the same
  // figure that counted_alloc added, so g_live returns to where it was.
  g_live -= ::malloc_usable_size(p);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t size) {
  if (void* p = counted_alloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = counted_alloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

// ---- Coverage and comparison callbacks -------------------------------------------------------
// Called by code compiled with -fsanitize-coverage=trace-pc,trace-cmp; never otherwise.

namespace {
constexpr std::size_t map_size = 1 << 16;
std::array<std::uint8_t, map_size> g_map{};
std::uintptr_t g_previous = 0;
bool g_tracing = false;

// Once 512 words are held, new ones overwrite the oldest slots in turn: word 513 lands in slot 0,
// word 514 in slot 1. Words outlive the input that produced them.
constexpr std::size_t words_max = 512;
std::vector<std::vector<std::uint8_t>> g_words;
std::size_t g_next_word = 0;

void word_add(std::uint64_t value, std::size_t size) {
  // Zero doubles as the callers' sign for nothing to record, as when both operands are equal.
  if (!g_tracing || value == 0) return;
  g_tracing = false;  // the dictionary's own allocations are not traced
  std::vector<std::uint8_t> word(size);
  // Lowest byte first, as a little-endian integer lies in the input: 0x1234 with size 2 becomes 34
  // 12.
  for (std::size_t i = 0; i < size; ++i) word[i] = static_cast<std::uint8_t>(value >> (8 * i));
  if (g_words.size() < words_max) {
    g_words.push_back(std::move(word));
  } else {
    g_words[g_next_word++ % words_max] = std::move(word);
  }
  g_tracing = true;
}
}  // namespace

extern "C" {
void __sanitizer_cov_trace_pc() {
  if (!g_tracing) return;
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  // Mixes high address bits into the low ones, since only the low 16 bits of the result index the
  // map.
  const std::uintptr_t here = (pc ^ (pc >> 16)) * 0x9E3779B1u;
  ++g_map[(here ^ g_previous) & (map_size - 1)];
  // The cell depends on the previous block as well as this one, so it stands for a step between
  // blocks. The shift keeps A to B apart from B to A, and stops a block that follows itself from
  // always landing in cell 0.
  g_previous = here >> 1;
}
void __sanitizer_cov_trace_cmp1(std::uint8_t, std::uint8_t) {}
void __sanitizer_cov_trace_cmp2(std::uint16_t a, std::uint16_t b) { word_add(a != b ? b : 0, 2); }
void __sanitizer_cov_trace_cmp4(std::uint32_t a, std::uint32_t b) { word_add(a != b ? b : 0, 4); }
void __sanitizer_cov_trace_cmp8(std::uint64_t a, std::uint64_t b) { word_add(a != b ? b : 0, 8); }
void __sanitizer_cov_trace_const_cmp1(std::uint8_t, std::uint8_t) {}
// In the const variants the first argument is the compile-time constant, so that one is kept, even
// when the operands are equal.
void __sanitizer_cov_trace_const_cmp2(std::uint16_t a, std::uint16_t) { word_add(a, 2); }
void __sanitizer_cov_trace_const_cmp4(std::uint32_t a, std::uint32_t) { word_add(a, 4); }
void __sanitizer_cov_trace_const_cmp8(std::uint64_t a, std::uint64_t) { word_add(a, 8); }
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}
void __sanitizer_cov_trace_switch(std::uint64_t, std::uint64_t* cases) {
  // The table holds the number of cases, then the width of the switched value in bits, then the
  // case values. A 32-bit switch has cases[1] = 32 and gives 4-byte words; at most the first 16
  // cases are taken.
  const std::uint64_t n = cases[0];
  const std::size_t size = static_cast<std::size_t>(cases[1] / 8);
  for (std::uint64_t i = 0; i < n && i < 16; ++i) word_add(cases[2 + i], size == 0 ? 1 : size);
}
}

namespace ovla::fuzz {

std::size_t allocated_now() { return g_live; }
std::size_t allocation_peak() { return g_peak; }
// The peak restarts from what is live now, not from zero, so a later reading minus allocated_now()
// taken just before is the growth since then.
void allocation_peak_reset() { g_peak = g_live; }

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

namespace {

const std::vector<std::uint8_t>* g_current = nullptr;
std::string g_target_name;

// The bucket bit of a hit count, as coverage-guided fuzzers count them.
std::uint8_t bucket(std::uint8_t count) {
  if (count == 0) return 0;
  if (count == 1) return 1;
  if (count == 2) return 2;
  if (count == 3) return 4;
  if (count <= 7) return 8;
  if (count <= 15) return 16;
  if (count <= 31) return 32;
  if (count <= 127) return 64;
  return 128;
}

struct Options {
  // 0 means no limit on the number of inputs.
  std::uint64_t runs = 5000;
  double seconds = 0;
  std::uint64_t seed = 1;
  std::size_t max_len = 4096;
  std::string corpus;
};

class Engine {
 public:
  Engine(Target target, Options options) : target_(std::move(target)), options_(options), rng_(options.seed) {}

  int run() {
    // Seeds join the corpus even when they reach nothing new, so a build without coverage still
    // has them all to mutate.
    for (auto& seed : target_.seeds) execute(seed, true);
    if (!options_.corpus.empty()) load_corpus();
    // mutate and the pick below index into the corpus, so it must hold at least one input; an
    // empty one can still grow by insertion.
    if (corpus_.empty()) corpus_.push_back({});
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t done = 0;
    for (; options_.runs == 0 || done < options_.runs; ++done) {
      // The clock is read once every 64 inputs, so a run may pass its time limit by up to 63
      // inputs more.
      if (options_.seconds > 0 && (done & 63) == 0) {
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
        if (spent.count() >= options_.seconds) break;
      }
      std::vector<std::uint8_t> input = corpus_[pick(corpus_.size())];
      const int rounds = 1 + static_cast<int>(pick(4));
      for (int i = 0; i < rounds; ++i) mutate(input);
      // Insertions can overshoot the limit, so the cut comes after all the rounds and before the
      // input can join the corpus.
      if (input.size() > options_.max_len) input.resize(options_.max_len);
      if (execute(input, false) && !options_.corpus.empty()) save(input);
    }
    std::fprintf(stderr, "%s: %llu inputs, corpus %zu, %zu coverage buckets\n", target_.name.c_str(),
                 static_cast<unsigned long long>(done + target_.seeds.size()), corpus_.size(), covered_);
    return 0;
  }

 private:
  // Runs one input; true when it reached something new (and joined the corpus).
  bool execute(const std::vector<std::uint8_t>& input, bool seed) {
    // Lets fail print the input; it is cleared after the run so that it never points at an input
    // that is gone.
    g_current = &input;
    g_map.fill(0);
    // Without this reset the first cell hit would depend on the last block of the previous input,
    // and the same input could look new.
    g_previous = 0;
    g_tracing = true;
    target_.run(Input(input.data(), input.size()));
    g_tracing = false;
    g_current = nullptr;
    bool fresh = false;
    for (std::size_t i = 0; i < map_size; ++i) {
      if (g_map[i] == 0) continue;
      const std::uint8_t bit = bucket(g_map[i]);
      // For a cell with max_ = 1, a run with 5 hits gives bit 8: max_ becomes 9 and the input is
      // fresh, but covered_ stays, since it counts cells and not bits.
      if ((max_[i] & bit) == 0) {
        if (max_[i] == 0) ++covered_;
        max_[i] |= bit;
        fresh = true;
      }
    }
    if (seed || fresh) corpus_.push_back(input);
    return fresh && !seed;
  }

  std::size_t pick(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }

  void mutate(std::vector<std::uint8_t>& in) {
    static constexpr std::uint64_t interesting[] = {
        0, 1, 0x7f, 0x80, 0xff, 0x7fff, 0x8000, 0xffff, 0x7fffffff, 0x80000000, 0xffffffff, 0xffffffffffffffff};
    // Cases 3 and up index into the input or take a remainder of its size, so an empty input gets
    // only the three that insert.
    switch (pick(in.empty() ? 3 : 11)) {
      case 0: {  // insert random bytes
        const std::size_t at = pick(in.size() + 1), n = 1 + pick(8);
        std::vector<std::uint8_t> bytes(n);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng_());
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
        break;
      }
      case 1: {  // insert a word seen in a comparison, or an interesting integer
        std::vector<std::uint8_t> word;
        if (!g_words.empty() && pick(2) == 0) {
          word = g_words[pick(g_words.size())];
        } else {
          const std::uint64_t v = interesting[pick(std::size(interesting))];
          // A width of 1, 2, 4 or 8 bytes, cutting or zero-extending the value: 0x7fff in one byte
          // is ff, and 0x80 in four bytes is 80 00 00 00.
          const std::size_t n = std::size_t{1} << pick(4);
          for (std::size_t i = 0; i < n; ++i) word.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
        const std::size_t at = pick(in.size() + 1);
        // Overwrites only where the whole word fits; otherwise it is inserted and the input grows.
        if (pick(2) == 0 && at + word.size() <= in.size()) {
          std::copy(word.begin(), word.end(), in.begin() + static_cast<std::ptrdiff_t>(at));
        } else {
          in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), word.begin(), word.end());
        }
        break;
      }
      case 2: {  // splice with another corpus input
        const auto& other = corpus_[pick(corpus_.size())];
        if (other.empty()) break;
        const std::size_t from = pick(other.size()), n = 1 + pick(other.size() - from);
        const std::size_t at = pick(in.size() + 1);
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), other.begin() + static_cast<std::ptrdiff_t>(from),
                  other.begin() + static_cast<std::ptrdiff_t>(from + n));
        break;
      }
      case 3:  // flip a bit
        in[pick(in.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
        break;
      case 4:  // set a byte
        in[pick(in.size())] = static_cast<std::uint8_t>(rng_());
        break;
      case 5: {  // add to a byte
        auto& b = in[pick(in.size())];
        // Adds between -17 and +17, wrapping at a byte's ends: a draw of 0 gives -17, 34 gives
        // +17, and 17 leaves the byte as it was.
        b = static_cast<std::uint8_t>(b + 1 + pick(35) - 18);
        break;
      }
      case 6: {  // remove a run
        // The length is capped by what remains: in 5 bytes with at = 3, n is 1 or 2.
        const std::size_t at = pick(in.size()), n = 1 + pick(std::min<std::size_t>(16, in.size() - at));
        in.erase(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 7: {  // duplicate a run
        const std::size_t at = pick(in.size()), n = 1 + pick(std::min<std::size_t>(64, in.size() - at));
        // Copied out first, because inserting a vector's own range into itself is not allowed and
        // growth would invalidate the iterators.
        std::vector<std::uint8_t> run(in.begin() + static_cast<std::ptrdiff_t>(at),
                                      in.begin() + static_cast<std::ptrdiff_t>(at + n));
        const std::size_t to = pick(in.size() + 1);
        for (std::size_t copies = 1 + pick(4); copies > 0; --copies)
          in.insert(in.begin() + static_cast<std::ptrdiff_t>(to), run.begin(), run.end());
        break;
      }
      case 8: {  // copy a run over another place
        const std::size_t from = pick(in.size()), to = pick(in.size());
        // Bounded by the room after both places, so neither the read nor the write passes the end;
        // the two may overlap, hence memmove.
        const std::size_t n = 1 + pick(std::min(in.size() - from, in.size() - to));
        std::memmove(in.data() + to, in.data() + from, n);
        break;
      }
      case 9:  // truncate
        // The new length is below the old one, so at least one byte goes and the input may become
        // empty.
        in.resize(pick(in.size()));
        break;
      default: {  // swap two bytes
        std::swap(in[pick(in.size())], in[pick(in.size())]);
        break;
      }
    }
  }

  void load_corpus() {
    std::error_code error;
    std::filesystem::create_directories(options_.corpus, error);
    // If the directory can't be opened, the iterator is already at its end and nothing is loaded.
    for (const auto& entry : std::filesystem::directory_iterator(options_.corpus, error)) {
      if (!entry.is_regular_file() || entry.file_size() > options_.max_len) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
      execute(bytes, true);
    }
  }

  void save(const std::vector<std::uint8_t>& input) {
    std::uint64_t h = 1469598103934665603ull;
    // The file name is a hash of the contents, so saving the same bytes again rewrites the same
    // file.
    for (std::uint8_t b : input) h = (h ^ b) * 1099511628211ull;
    char name[32];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(h));
    std::ofstream(std::filesystem::path(options_.corpus) / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  }

  Target target_;
  Options options_;
  std::mt19937_64 rng_;
  std::vector<std::vector<std::uint8_t>> corpus_;
  std::array<std::uint8_t, map_size> max_{};
  std::size_t covered_ = 0;
};

}  // namespace

void fail(std::string_view what) {
  // Stops the hooks first, so that formatting the report is not traced.
  g_tracing = false;
  std::fprintf(stderr, "%s: %.*s\n", g_target_name.c_str(), static_cast<int>(what.size()), what.data());
  if (g_current)
    std::fprintf(stderr, "input (%zu bytes): %s\n", g_current->size(), platform::base::hex_encode(*g_current).c_str());
  std::abort();
}

int fuzz_main(int argc, char** argv, Target target) {
  Options options;
  bool runs_given = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--runs")
      options.runs = std::strtoull(value, nullptr, 10), runs_given = true;
    else if (name == "--seconds")
      options.seconds = std::strtod(value, nullptr);
    else if (name == "--seed")
      options.seed = std::strtoull(value, nullptr, 10);
    else if (name == "--max-len")
      options.max_len = std::strtoull(value, nullptr, 10);
    else if (name == "--corpus")
      options.corpus = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (options.seconds > 0 && !runs_given) options.runs = 0;  // a time limit alone: no run limit
  // Must be copied before target is moved from on the next line.
  g_target_name = target.name;
  return Engine(std::move(target), options).run();
}

}  // namespace ovla::fuzz
