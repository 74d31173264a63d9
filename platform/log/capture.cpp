/*
 * Creates the sink first, because the scoped replacement logger shares it.
 */
#include "platform/log/capture.hpp"

namespace platform::log {

LogCapture::LogCapture(Filter filter)
    : sink_(std::make_shared<CaptureSink>()), scope_(std::make_shared<Logger>(std::move(filter), sink_)) {}

}  // namespace platform::log
