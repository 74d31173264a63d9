#pragma once
// GoogleTest helpers for code that draws into a buffer. Include only from test programs.

#include "platform/tui/buffer_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::tui::testing {

// EXPECT_TRUE(rows_are(buffer, {"╭─╮", "╰─╯"})); prints both frames side by side on a mismatch.
inline ::testing::AssertionResult rows_are(const Buffer& buffer, const std::vector<std::string>& expected) {
  if (auto report = rows_mismatch(buffer, expected)) {
    return ::testing::AssertionFailure() << "the buffer's rows differ:\n" << *report;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace platform::tui::testing
