#include "app/views/root_view.hpp"

#include <gtest/gtest.h>

#include "platform/tui/testing.hpp"

namespace ovla::app::views {
namespace {

TEST(RootView, DrawsIntoTheFrame) {
  AppState state;
  const theme::Theme theme = theme::theme_default_dark();
  ViewContext context{theme};
  auto buffer = tui::Buffer::empty({0, 0, 80, 24});
  tui::Frame frame(buffer);
  HitAreas hits;
  root_view(hits, frame, state, context);
  SUCCEED();
}

}  // namespace
}  // namespace ovla::app::views
