#pragma once
// Where the terminal's bytes go: a file descriptor in the program, memory in tests.

#include "platform/tui/error.hpp"
#include "platform/tui/geometry.hpp"

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace platform::tui {

class Backend {
 public:
  virtual ~Backend() = default;
  // Queues bytes for the terminal; they leave at the next flush at the latest.
  virtual std::expected<void, Error> write(std::string_view bytes) = 0;
  virtual std::expected<void, Error> flush() = 0;
  // The terminal's size in cells.
  virtual std::expected<Size, Error> size() = 0;
};

// The lock that every writer of the terminal's output takes around one write, so that frames and
// other sequences (bell, clipboard, notifications) never interleave mid-sequence.
std::mutex& terminal_output_mutex();

// Writes to a file descriptor (standard output in the program), whole on every flush, under
// terminal_output_mutex(). The size comes from the descriptor's terminal.
class FdBackend final : public Backend {
 public:
  explicit FdBackend(int fd) : fd_(fd) {}
  std::expected<void, Error> write(std::string_view bytes) override;
  std::expected<void, Error> flush() override;
  std::expected<Size, Error> size() override;

 private:
  int fd_;
  std::string pending_;
};

// Collects everything in memory, for tests: `output` holds what was flushed, `unflushed` what
// was written since. Failures can be injected.
class MemoryBackend final : public Backend {
 public:
  explicit MemoryBackend(Size size) : screen_size(size) {}

  std::expected<void, Error> write(std::string_view bytes) override {
    if (fail_writes) return std::unexpected(*fail_writes);
    unflushed.append(bytes);
    return {};
  }
  std::expected<void, Error> flush() override {
    if (fail_writes) return std::unexpected(*fail_writes);
    output += unflushed;
    unflushed.clear();
    ++flushes;
    return {};
  }
  std::expected<Size, Error> size() override {
    if (fail_size) return std::unexpected(*fail_size);
    return screen_size;
  }
  // Returns and forgets what was flushed so far.
  std::string take() {
    std::string out = std::move(output);
    output.clear();
    return out;
  }

  Size screen_size;
  std::string output;
  std::string unflushed;
  int flushes = 0;
  std::optional<Error> fail_writes;
  std::optional<Error> fail_size;
};

}  // namespace platform::tui
