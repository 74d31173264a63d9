/*
 * Checks which directory events count as a change to the config file or the themes, and that a
 * running watcher turns such changes into app events. Two kinds of time are mixed: file
 * notifications arrive in real time, while the quiet period runs on a manual clock that moves only
 * when a test advances it. A step therefore changes files, calls settle to let the notifications
 * arrive and learn the time left, advances the clock by that much, and runs the loop until the
 * event or log line appears.
 */
#include <chrono>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "main/startup/config_watch.hpp"
#include "main/startup/files.hpp"
#include "platform/test_support/temp_dir.hpp"
#include "platform/log/capture.hpp"

namespace ovla::startup {
namespace {
namespace fs = std::filesystem;
namespace rt = platform::runtime;

TEST(ConfigWatchTest, EventTests) {
  using Event = DirWatcher::Event;
  const std::optional<std::string> name = "config.toml";
  EXPECT_TRUE(config_file_event_counts(Event{WatchKind::Modify, {"/c/config.toml"}}, name));
  // One matching path among several is enough. The whole file name has to match, so the swap file
  // below doesn't count although its name contains config.toml.
  EXPECT_TRUE(config_file_event_counts(Event{WatchKind::Remove, {"/c/x", "/c/config.toml"}}, name));
  EXPECT_FALSE(config_file_event_counts(Event{WatchKind::Access, {"/c/config.toml"}}, name));
  EXPECT_FALSE(config_file_event_counts(Event{WatchKind::Create, {"/c/.config.toml.swp"}}, name));
  EXPECT_TRUE(themes_file_event_counts(Event{WatchKind::Create, {"/c/themes/dark.json"}}));
  // A bare ".json" has no extension in std::filesystem terms, only a stem, and it isn't a theme.
  // The match is also case-sensitive, which rules out dark.JSON.
  EXPECT_FALSE(themes_file_event_counts(Event{WatchKind::Create, {"/c/themes/.json"}}));
  EXPECT_FALSE(themes_file_event_counts(Event{WatchKind::Create, {"/c/themes/dark.JSON"}}));
  EXPECT_FALSE(themes_file_event_counts(Event{WatchKind::Other, {"/c/themes/dark.json"}}));
}

// Runs the loop until `done` holds, for at most a few seconds of real time.
template <class F>
bool run_until(boost::asio::io_context& context, F done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    // An io_context that ran out of work stays stopped, and run_for would then return at once
    // without running anything new. The short slices let done() be checked between them.
    context.restart();
    context.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Waits until the watcher has reported the changes made so far (a debounce deadline is pending and
// the watcher's thread has had time to hand over the rest of its events), then gives the time left
// until the deadline.
rt::Duration settle(boost::asio::io_context& context, rt::ManualClock& clock) {
  EXPECT_TRUE(run_until(context, [&] { return clock.next_deadline().has_value(); }));
  context.restart();
  // Real time, not clock time: later notifications of the same burst must be in before the clock
  // moves, or they would start another quiet period after the advance.
  context.run_for(std::chrono::milliseconds(100));
  // Zero when the deadline has gone in the meantime, so that advancing by the result is harmless.
  return clock.next_deadline() ? *clock.next_deadline() - clock.steady_now() : rt::Duration{};
}

TEST(ConfigWatchTest, ReloadsOnceAQuietPeriodAfterAChange) {
  platform::test_support::TempDir dir;
  const fs::path config = dir.path() / "config.toml";
  // The file helpers return an error that tests true on failure, so false means the file was
  // written.
  ASSERT_FALSE(create_new_file(config, "theme = \"a\"\n"));
  // Has to exist before the start: without it only the config file's entry is returned and a note
  // is added.
  fs::create_directory(dir.path() / "themes");

  boost::asio::io_context context;
  auto clock = std::make_shared<rt::ManualClock>();
  auto [sender, receiver] = rt::unbounded_channel<app::AppEvent>(context.get_executor());
  std::vector<std::string> notes;
  auto entries = config_watch_start(context.get_executor(), config, sender, notes, clock);
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_TRUE(notes.empty());
  context.run_for(std::chrono::milliseconds(10));

  // A burst of writes: one reload, once the clock has moved 300 ms past the last of them.
  ASSERT_FALSE(replace_file(config, "theme = \"b\"\n"));
  ASSERT_FALSE(replace_file(config, "theme = \"c\"\n"));
  const rt::Duration left = settle(context, *clock);
  // The full 300 ms are left because the manual clock has stood still since the writes. The next
  // steps advance 299 ms, expect silence, then add the last millisecond.
  EXPECT_EQ(left, std::chrono::milliseconds(300));
  clock->advance(left - std::chrono::milliseconds(1));
  context.restart();
  context.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(receiver.try_recv());
  clock->advance(std::chrono::milliseconds(1));
  std::optional<app::AppEvent> event;
  ASSERT_TRUE(run_until(context, [&] {
    if (auto e = receiver.try_recv()) event = std::move(*e);
    return event.has_value();
  }));
  auto* changed = std::get_if<app::event::ConfigFileChanged>(&*event);
  ASSERT_TRUE(changed);
  // The first event already carries the second write's text, so the "b" version is never reported.
  EXPECT_EQ(changed->text, (std::expected<std::string, app::AppError>("theme = \"c\"\n")));
  context.restart();
  context.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(receiver.try_recv());

  // A theme file: the whole list of json files; another file name does nothing.
  ASSERT_FALSE(create_new_file(dir.path() / "themes" / "notes.txt", "x"));
  ASSERT_FALSE(create_new_file(dir.path() / "themes" / "dark.json", "{}"));
  // The argument is evaluated first, so the deadline is known to be pending before the clock
  // moves. Otherwise the advance could come too early and the wait below would time out.
  clock->advance(settle(context, *clock));
  event.reset();
  ASSERT_TRUE(run_until(context, [&] {
    if (auto e = receiver.try_recv()) event = std::move(*e);
    return event.has_value();
  }));
  auto* themes = std::get_if<app::event::ThemesChanged>(&*event);
  ASSERT_TRUE(themes);
  ASSERT_EQ(themes->documents.size(), 1u);
  EXPECT_EQ(themes->documents[0].path, (dir.path() / "themes" / "dark.json").string());
  EXPECT_EQ(themes->documents[0].text, "{}");

  // The file removed: logged, nothing sent.
  platform::log::LogCapture logged;
  fs::remove(config);
  clock->advance(settle(context, *clock));
  ASSERT_TRUE(
      run_until(context, [&] { return logged.contains("the config file is gone; keeping the current settings"); }));
  EXPECT_FALSE(receiver.try_recv());

  // Stopped entries get one more turn on the loop, so that they can wind down while the context
  // and the channel still exist.
  for (auto& entry : entries) entry.stop();
  context.restart();
  context.run_for(std::chrono::milliseconds(10));
}

TEST(ConfigWatchTest, MissingThemesDirectoryIsReported) {
  platform::test_support::TempDir dir;
  boost::asio::io_context context;
  auto [sender, receiver] = rt::unbounded_channel<app::AppEvent>(context.get_executor());
  std::vector<std::string> notes;
  platform::log::LogCapture logged;
  auto entries = config_watch_start(context.get_executor(), dir.path() / "config.toml", sender, notes,
                                    std::make_shared<rt::ManualClock>());
  // One failed watch doesn't prevent the other: the config entry starts even though config.toml
  // itself doesn't exist here either.
  EXPECT_EQ(entries.size(), 1u);
  ASSERT_EQ(notes.size(), 1u);
  // Only the beginning is compared, since the reason after the colon may differ between systems.
  EXPECT_TRUE(notes[0].starts_with("changes to " + (dir.path() / "themes").string() + " won't apply until restart: "))
      << notes[0];
  EXPECT_TRUE(logged.contains("not watching"));
  for (auto& entry : entries) entry.stop();
}

}  // namespace
}  // namespace ovla::startup
