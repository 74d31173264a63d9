#pragma once
// Capturing what code logs, for tests:
//
//   log::LogCapture logged;                       // everything, TRACE and up
//   run_the_code();
//   EXPECT_TRUE(logged.contains("WARN ovla::config: unknown key"));
//
// While it lives, the capture replaces the process-wide logger for every thread; the previous
// logger comes back when it goes.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/logger.hpp"
#include "platform/log/sink.hpp"

namespace platform::log {

class LogCapture {
 public:
  explicit LogCapture(Filter filter = Filter(LevelFilter::Trace));

  std::vector<CaptureSink::Event> events() const { return sink_->events(); }
  // The lines as written to the log file, without the final line feed.
  std::vector<std::string> lines() const { return sink_->lines(); }
  bool contains(std::string_view needle) const { return sink_->contains(needle); }
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  ScopedLogger scope_;
};

}  // namespace platform::log
