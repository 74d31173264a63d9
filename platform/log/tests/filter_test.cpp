/*
 * Checks how a directive text becomes a Filter and what that filter lets through. The table tests
 * build a filter, ask enabled() about one level and target, and compare the answer. Filter::parse
 * reports a bad text as an error, while from_value and from_env hand back a filter directly, with
 * nothing to check first. One test changes the process environment and clears it again.
 */
#include "platform/log/filter.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace platform::log {
namespace {

// One question to one filter: with `directives` in force, is an event of `level` for `target`
// written?
struct FilterCase {
  std::string_view directives;
  Level level;
  std::string_view target;
  bool written;
};

TEST(Filter, DirectivesDecide) {
  const FilterCase cases[] = {
      {"info", Level::Info, "ovla", true},
      {"info", Level::Debug, "ovla", false},
      {"info", Level::Error, "anything", true},
      {"DEBUG", Level::Debug, "ovla", true},
      {"off", Level::Error, "ovla", false},
      // a target directive applies to every target it is a prefix of
      {"warn,ovla_core::store=debug", Level::Debug, "ovla_core::store", true},
      {"warn,ovla_core::store=debug", Level::Debug, "ovla_core::store::sql", true},
      {"warn,ovla_core::store=debug", Level::Debug, "ovla", false},
      {"warn,ovla_core::store=debug", Level::Warn, "ovla", true},
      {"warn,ovla_core::store=debug", Level::Info, "ovla_core::guard", false},
      // only a target: nothing else is written
      {"ovla_core::store=debug", Level::Debug, "ovla_core::store", true},
      {"ovla_core::store=debug", Level::Trace, "ovla_core::store", false},
      {"ovla_core::store=debug", Level::Error, "ovla", false},
      // the most specific (longest) matching target wins, whatever the order
      {"ovla::config=trace,ovla=error", Level::Trace, "ovla::config", true},
      {"ovla::config=trace,ovla=error", Level::Info, "ovla::app", false},
      {"ovla=trace,ovla::config=off", Level::Error, "ovla::config", false},
      {"ovla=trace,ovla::config=off", Level::Trace, "ovla::app", true},
      // a later directive for the same target replaces the earlier one
      {"error,ovla=info,ovla=warn", Level::Info, "ovla", false},
      {"error,ovla=info,ovla=warn", Level::Warn, "ovla", true},
      // blanks and empty directives are ignored
      {" info , ovla = debug ,", Level::Debug, "ovla", true},
      {" info , ovla = debug ,", Level::Debug, "quarnet", false},
      // no directive at all: the default "info"
      {"", Level::Info, "ovla", true},
      {",,", Level::Debug, "ovla", false},
  };
  for (const FilterCase& c : cases) {
    const auto filter = Filter::parse(c.directives);
    // Stops at a text that doesn't parse, because the next line dereferences the result.
    ASSERT_TRUE(filter) << c.directives;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.written)
        << '"' << c.directives << "\" " << level_name(c.level) << ' ' << c.target;
  }
}

TEST(Filter, BadDirectivesAreRefused) {
  // A word that is no level, an empty target or level, a blank or brackets in the target, and a
  // target without a level; "info,bogus" shows that one bad part spoils the whole text.
  for (std::string_view bad :
       {"verbose", "ovla=loud", "=debug", "ovla=", "a b=info", "info,bogus", "ovla[x]=info", "ovla_core::store"}) {
    const auto filter = Filter::parse(bad);
    // error() may only be called when there is no value, so this has to stop the test.
    ASSERT_FALSE(filter) << bad;
    EXPECT_NE(filter.error().text().find("invalid log directive"), std::string::npos);
  }
}

TEST(Filter, EnvironmentValueFallsBackToInfo) {
  struct Case {
    // No value stands for a variable that is not set.
    std::optional<std::string_view> value;
    Level level;
    std::string_view target;
    bool written;
  };
  const Case cases[] = {
      {std::nullopt, Level::Info, "ovla", true},
      {std::nullopt, Level::Debug, "ovla", false},
      {"debug", Level::Debug, "ovla", true},
      // one good and one bad directive: the whole value is dropped
      {"ovla_core::store=debug,nonsense", Level::Info, "ovla", true},
      {"ovla_core::store=debug,nonsense", Level::Debug, "ovla_core::store", false},
      {"debug,\xFF", Level::Debug, "ovla", false},  // not valid UTF-8
      {"debug,\xFF", Level::Info, "ovla", true},
  };
  for (const Case& c : cases) EXPECT_EQ(Filter::from_value(c.value).enabled(c.level, c.target), c.written);
}

TEST(Filter, ReadsTheEnvironmentVariable) {
  // The final 1 overwrites a value the test run may have inherited.
  ASSERT_EQ(setenv("OVLA_LOG", "warn,ovla::config=trace", 1), 0);
  const Filter configured = Filter::from_env();
  // EXPECT rather than ASSERT, so that a failure still reaches the unsetenv below.
  EXPECT_TRUE(configured.enabled(Level::Trace, "ovla::config"));
  EXPECT_FALSE(configured.enabled(Level::Info, "ovla"));
  ASSERT_EQ(unsetenv("OVLA_LOG"), 0);
  EXPECT_TRUE(Filter::from_env().enabled(Level::Info, "ovla"));
  EXPECT_FALSE(Filter::from_env().enabled(Level::Debug, "ovla"));
}

TEST(Filter, MaxLevelIsTheMostVerboseDirective) {
  // LevelFilter runs from Trace to Off, so the most verbose directive has the smallest value: of
  // Warn (3) and Trace (0) it is Trace, even though that one covers a single target.
  EXPECT_EQ(Filter::parse("warn,ovla=trace")->max_level(), LevelFilter::Trace);
  EXPECT_EQ(Filter::parse("off")->max_level(), LevelFilter::Off);
  EXPECT_EQ(Filter().max_level(), LevelFilter::Info);
}

}  // namespace
}  // namespace platform::log
