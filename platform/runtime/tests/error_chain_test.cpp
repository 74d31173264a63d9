/*
 * Pins down the exact text of error reports and how added context nests. The outermost message
 * heads the report, and the causes follow from the newest to the oldest.
 */
#include "platform/runtime/error_chain.hpp"

#include <gtest/gtest.h>

namespace platform::runtime {
namespace {

TEST(ErrorChain, ReportText) {
  struct Case {
    const char* name;
    ErrorChain error;
    const char* report;
  };
  // Each `context` call puts its text in front and pushes the former head down among the causes,
  // so "starting", added last, comes first. A cause of several lines has each line indented by
  // four spaces.
  const Case cases[] = {
      {"no cause", ErrorChain("resolving ovla's directories"), "Error: resolving ovla's directories\n"},
      {"one cause", ErrorChain("starting the async runtime", "Too many open files (os error 24)"),
       "Error: starting the async runtime\n\nCaused by:\n    Too many open files (os error 24)\n"},
      {"wrapped twice",
       ErrorChain("unable to open database file").context("opening the database /d/ovla.db").context("starting"),
       "Error: starting\n\nCaused by:\n    opening the database /d/ovla.db\n    unable to open database file\n"},
      {"multi-line cause", ErrorChain("reading the allowlist /a.toml", "line 1\nline 2"),
       "Error: reading the allowlist /a.toml\n\nCaused by:\n    line 1\n    line 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.report(), c.report);
  }
}

TEST(ErrorChain, ContextKeepsTheOriginalWhenCopied) {
  const ErrorChain inner("disk full");
  // `inner` is const and is read again below: wrapping must build a new chain and leave the old
  // one without causes.
  const ErrorChain outer = inner.context("saving the settings");
  EXPECT_EQ(inner.text(), "disk full");
  EXPECT_TRUE(inner.causes().empty());
  EXPECT_EQ(outer.text(), "saving the settings");
  EXPECT_EQ(outer.causes(), std::vector<std::string>{"disk full"});
}

}  // namespace
}  // namespace platform::runtime
