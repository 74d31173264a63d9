/*
 * Gives a test a logger and the sink it writes to: both hold the same sink, so the test reads back
 * through sink() what was logged while the object lives.
 */
#pragma once
// Captures what the code under test logs, at every level.

#include <memory>

#include "platform/log/filter.hpp"
#include "platform/log/logger.hpp"
#include "platform/log/sink.hpp"

namespace ovla::app::theme::testing {

class LogCapture {
 public:
  LogCapture()
      : sink_(std::make_shared<platform::log::CaptureSink>()),
        scoped_(
            std::make_shared<platform::log::Logger>(platform::log::Filter(platform::log::LevelFilter::Trace), sink_)) {}

  platform::log::CaptureSink& sink() { return *sink_; }

 private:
  // Must stay declared before scoped_: members are initialised in declaration order, and the
  // logger is built from this pointer.
  std::shared_ptr<platform::log::CaptureSink> sink_;
  platform::log::ScopedLogger scoped_;
};

}  // namespace ovla::app::theme::testing
