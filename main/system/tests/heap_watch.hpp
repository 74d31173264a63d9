#pragma once
// What a piece of code allocates on the heap while it runs: the most it holds at once (counting only
// blocks it allocated itself, on the thread that runs it) and the largest single block. The sanitizer
// build reports every allocation and free to hooks; without it nothing can be told.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                              void (*)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void*);
}
#endif

namespace ovla::system::testing {

struct HeapUse {
  std::size_t peak = 0;     // the most held at once
  std::size_t largest = 0;  // the largest block
};

namespace heap_watch_detail {

// The blocks allocated while watching and not yet freed, by address: an open-addressed set, so
// that a free can tell a block of the watched code from one it frees that was there before.
struct Watch {
  static constexpr std::size_t slots = std::size_t(1) << 18;
  std::atomic<std::thread::id> thread{};
  std::array<std::uintptr_t, slots> blocks{};  // 0 empty, 1 a freed slot
  std::size_t live = 0;
  bool overflowed = false;
  HeapUse use;

  static std::size_t slot_of(std::uintptr_t p) { return (p >> 4) * 0x9e3779b97f4a7c15ull >> 46; }

  void add(std::uintptr_t p, std::size_t size) {
    for (std::size_t i = slot_of(p), n = 0; n < slots; ++n, i = (i + 1) % slots) {
      if (blocks[i] <= 1) {
        blocks[i] = p;
        live += size;
        use.peak = std::max(use.peak, live);
        use.largest = std::max(use.largest, size);
        return;
      }
    }
    overflowed = true;
  }

  void remove(std::uintptr_t p, std::size_t size) {
    for (std::size_t i = slot_of(p), n = 0; n < slots && blocks[i] != 0; ++n, i = (i + 1) % slots) {
      if (blocks[i] == p) {
        blocks[i] = 1;
        live -= size;
        return;
      }
    }
  }
};

// Made before the hooks are installed, which then only read it.
inline std::atomic<Watch*> current{nullptr};

#if defined(__SANITIZE_ADDRESS__)
inline void on_malloc(const volatile void* p, std::size_t size) {
  Watch* w = current.load(std::memory_order_relaxed);
  if (w && w->thread.load(std::memory_order_relaxed) == std::this_thread::get_id())
    w->add(reinterpret_cast<std::uintptr_t>(p), size);
}
inline void on_free(const volatile void* p) {
  Watch* w = current.load(std::memory_order_relaxed);
  if (w && p != nullptr && w->thread.load(std::memory_order_relaxed) == std::this_thread::get_id())
    w->remove(reinterpret_cast<std::uintptr_t>(p), __sanitizer_get_allocated_size(p));
}
#endif

// Makes the watch and installs the hooks, once for the program; whether the build reports to them.
inline bool installed() {
#if defined(__SANITIZE_ADDRESS__)
  static const bool hooked = [] {
    current.store(new Watch);
    return __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  }();
  return hooked;
#else
  return false;
#endif
}

}  // namespace heap_watch_detail

// Runs `f` and tells what it allocated on this thread: nothing when the build can't tell. One watch
// at a time.
template <class F>
std::optional<HeapUse> heap_use(F&& f) {
  using namespace heap_watch_detail;
  if (!installed()) {
    f();
    return std::nullopt;
  }
  Watch& w = *current.load();
  w.blocks.fill(0);
  w.live = 0;
  w.overflowed = false;
  w.use = {};
  w.thread.store(std::this_thread::get_id());
  f();
  w.thread.store(std::thread::id{});
  if (w.overflowed) return std::nullopt;
  return w.use;
}

}  // namespace ovla::system::testing
