#pragma once
// Where formatted events go: the non-blocking file writer in the program, a capture in tests.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/level.hpp"

namespace platform::log {

// One event after formatting. `line` is the complete line, ending with "\n".
struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::string line;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Called on the logging thread, possibly from several threads at once. Must not block.
  virtual void write(Record&& record) = 0;
};

// Keeps every event in memory, for tests that check what was logged.
class CaptureSink final : public Sink {
 public:
  struct Event {
    Level level;
    std::string target;
    std::string message;
    std::string line;  // without the final "\n"
  };

  void write(Record&& record) override;

  std::vector<Event> events() const;
  std::vector<std::string> lines() const;
  // True when some line contains `needle`.
  bool contains(std::string_view needle) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace platform::log
