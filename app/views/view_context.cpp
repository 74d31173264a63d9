#include "app/views/view_context.hpp"

#include <filesystem>

namespace ovla::app::views {

bool image_request_eq(const ImageRequest& a, const ImageRequest& b) {
  return a.columns == b.columns && a.rows == b.rows && a.protocol == b.protocol &&
         std::filesystem::path(a.path) == std::filesystem::path(b.path);
}

std::int64_t ViewContext::now_ms() const {
  if (frame_secs < 0) return 0;
  // Saturates instead of overflowing for a frame time beyond the 64-bit millisecond range.
  constexpr std::int64_t limit = INT64_MAX / 1000 - 1;
  if (frame_secs > limit) return INT64_MAX;
  return frame_secs * 1000 + static_cast<std::int64_t>(frame_nanos / 1000000);
}

}  // namespace ovla::app::views
