/*
 * Runs start-up's pieces against real files and databases in temporary directories: moving two old
 * preferences from the store into the config file, the task that saves settings, the first start's
 * files, and a real account's run up to the point where it finds no link. Coroutines are driven by
 * block_on over an io_context local to the test. Its result has two layers: the outer is
 * block_on's own, the inner what the task returned, so a test asserts the outer before it looks at
 * the inner. Log lines are checked through a LogCapture, which has to exist before the code that
 * logs runs.
 */
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/store/open.hpp"
#include "main/startup/config_write.hpp"
#include "main/startup/files.hpp"
#include "main/startup/run.hpp"
#include "platform/test_support/temp_dir.hpp"
#include "platform/log/capture.hpp"
#include "platform/sqlite/tests/full_disk.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovla::startup {
namespace {
namespace fs = std::filesystem;
namespace rt = platform::runtime;

// What a move leaves behind, on both sides. The config and the problems are filled in by the move
// itself; the two optionals are read from the store afterwards, and an empty one means the key is
// gone.
struct Moved {
  Config config;
  std::vector<ConfigProblem> problems;
  std::optional<std::string> allowlist_mode, message_layout;  // what the store holds afterwards
};

// Stores the two old preferences, runs the move against `config_path`, and reads what is left.
Moved move(const fs::path& dir, const fs::path& config_path, std::optional<std::string> allowlist_mode,
           std::optional<std::string> message_layout) {
  boost::asio::io_context context;
  // The lambda's captures live in the closure object, not in the coroutine's frame, so the closure
  // has to be a named local that outlasts block_on. Called as a temporary that dies before the
  // task runs, it would leave dangling references.
  auto body = [&]() -> rt::Task<Moved> {
    auto store = co_await core::store_open(dir / "ovla.db", core::StoreProfile::Demo);
    EXPECT_TRUE(store);
    // A preference given as nullopt isn't written at all, so the move meets a store without that
    // key rather than one with an empty value.
    if (allowlist_mode) (void)co_await store->set_app_state("ui.allowlist_mode", *allowlist_mode);
    if (message_layout) (void)co_await store->set_app_state("ui.message_layout", *message_layout);
    Moved moved;
    co_await move_legacy_preferences(*store, config_path, moved.config, moved.problems);
    // The star takes off only the result of the read. What is assigned is itself an optional,
    // empty when the key was removed.
    moved.allowlist_mode = *co_await store->get_app_state("ui.allowlist_mode");
    moved.message_layout = *co_await store->get_app_state("ui.message_layout");
    (void)co_await store->close();
    co_return moved;
  };
  auto result = rt::block_on(context, body());
  EXPECT_TRUE(result);
  // A failure is already recorded by the expectation above; the empty Moved only lets the caller
  // run on to its own checks.
  return result ? std::move(*result) : Moved{};
}

// The store holds "on" and "irc" while the file already sets a layout. The allowlist therefore
// goes into the file, the layout stays "bubbles", and both stored values are dropped, including
// the one that lost to the file.
TEST(LegacyPreferencesTest, MovedIntoTheFileUnlessItSetsThem) {
  platform::test_support::TempDir dir;
  const fs::path config = dir.path() / "config.toml";
  // The file helpers answer with an error, so false means the write succeeded.
  ASSERT_FALSE(create_new_file(config, "[messages]\nlayout = \"bubbles\" # mine\n"));
  platform::log::LogCapture logged;
  Moved moved = move(dir.path(), config, "on", "irc");
  EXPECT_TRUE(moved.config.allowlist);
  EXPECT_EQ(moved.config.layout, app::MessageLayout::Bubbles);  // the file sets it: kept
  EXPECT_TRUE(moved.problems.empty());
  EXPECT_FALSE(moved.allowlist_mode);
  EXPECT_FALSE(moved.message_layout);
  auto text = read_text_file(config);
  ASSERT_TRUE(text);
  // The file is edited, not written anew: the user's line and its comment survive, and the new
  // table is appended after one blank line.
  EXPECT_EQ(*text, "[messages]\nlayout = \"bubbles\" # mine\n\n[conversations]\nallowlist = true\n");
  EXPECT_TRUE(
      logged.contains("INFO ovla::config: moving a preference from the database to the config file "
                      "setting=\"conversations.allowlist\""));
}

// "off" is what the default config says anyway and "sideways" names no layout, so there is nothing
// to write. Both keys are still removed, and a refused value isn't reported as a problem.
TEST(LegacyPreferencesTest, DefaultsAndRefusedValuesAreOnlyForgotten) {
  platform::test_support::TempDir dir;
  const fs::path config = dir.path() / "config.toml";
  Moved moved = move(dir.path(), config, "off", "sideways");
  EXPECT_EQ(moved.config, Config{});
  EXPECT_TRUE(moved.problems.empty());
  EXPECT_FALSE(moved.allowlist_mode);
  EXPECT_FALSE(moved.message_layout);
  // With nothing to move, the config file isn't even created.
  EXPECT_FALSE(fs::exists(config));
}

TEST(LegacyPreferencesTest, UnreadableFileKeepsTheStoredValues) {
  // Permission bits don't stop root, so the read below would succeed and the test would fail for
  // the wrong reason.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  platform::test_support::TempDir dir;
  const fs::path config = dir.path() / "config.toml";
  ASSERT_FALSE(create_new_file(config, ""));
  // The file exists but can't be read, which is a different case from the missing file in the test
  // above.
  fs::permissions(config, fs::perms::none);
  Moved moved = move(dir.path(), config, "on", std::nullopt);
  // An assertion rather than an expectation, because the next check indexes the first problem.
  ASSERT_EQ(moved.problems.size(), 1u);
  EXPECT_TRUE(
      moved.problems[0].text.starts_with("couldn't move conversations.allowlist to the config file: couldn't read "));
  // The store is the only place left that holds the preference, so a move that couldn't reach the
  // file must not delete it.
  EXPECT_EQ(moved.allowlist_mode, "on");
}

// Covers both ends of the writer task: queued saves land in the file in the order sent and without
// any event, and a save that fails is reported as an event and logged, with the file left alone.
TEST(ConfigWriterTaskTest, SavesInOrderAndReportsFailures) {
  platform::test_support::TempDir dir;
  const fs::path config = dir.path() / "config.toml";
  boost::asio::io_context context;
  auto [events, received] = rt::unbounded_channel<app::AppEvent>(context.get_executor());
  platform::log::LogCapture logged;
  auto writer = config_writer_spawn(context.get_executor(), config, events);
  // Nothing runs until block_on drives the context, so all three saves are waiting in the queue
  // when the writer starts. Two of them set the same key: "bubbles" is left in the file only if
  // "irc" was saved first.
  ASSERT_TRUE(writer.sender.send(SettingSave{"messages.layout", app::SettingValue::text("irc")}));
  ASSERT_TRUE(writer.sender.send(SettingSave{"messages.layout", app::SettingValue::text("bubbles")}));
  ASSERT_TRUE(writer.sender.send(SettingSave{"ui.emoji", app::SettingValue::text("full")}));
  { auto closed = std::move(writer.sender); }
  // The block above moves the sender into a local that dies at once, which closes the channel.
  // That is what lets the writer finish its queue and return; join waits for it.
  ASSERT_TRUE(rt::block_on(context, writer.task.join()));
  const auto read = config_read(*read_text_file(config), Config{});
  EXPECT_EQ(read.config.layout, app::MessageLayout::Bubbles);
  EXPECT_EQ(read.config.emoji, app::EmojiMode::Full);
  // Saves that succeed send nothing, so the channel is still empty.
  EXPECT_FALSE(received.try_recv());

  ASSERT_FALSE(replace_file(config, "not toml = = \n"));
  // The first writer ended with its channel, so the failing save needs a writer of its own. It
  // shares the event channel, which is known to be empty by now.
  auto failing = config_writer_spawn(context.get_executor(), config, events);
  ASSERT_TRUE(failing.sender.send(SettingSave{"theme", app::SettingValue::text("nord")}));
  { auto closed = std::move(failing.sender); }
  ASSERT_TRUE(rt::block_on(context, failing.task.join()));
  auto event = received.try_recv();
  ASSERT_TRUE(event);
  // get_if gives null when the event is of another kind, and the assertion below stops the test
  // before the pointer is used.
  auto* result = std::get_if<app::event::SettingSaveResult>(&*event);
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->error);
  EXPECT_TRUE(result->error->text().starts_with("the config file has an error (line 1: ")) << result->error->text();
  EXPECT_TRUE(logged.contains("WARN ovla::config: saving a setting failed"));
  // The broken file is left byte for byte as the user wrote it, so a save can't destroy what they
  // were editing.
  EXPECT_EQ(*read_text_file(config), "not toml = = \n");
}

}  // namespace
}  // namespace ovla::startup

#include <sys/stat.h>

#include "main/startup/program.hpp"

namespace ovla::startup {
namespace {

// The first load finds no file and writes the template; the second finds a file and reads it.
TEST(StartupFilesTest, FirstStartWritesTheTemplatePrivately) {
  platform::test_support::TempDir dir;
  // Neither "cfg" nor "cfg/ovla" exists yet, so the load has to make the folders as well as the
  // file.
  const fs::path config = dir.path() / "cfg" / "ovla" / "config.toml";
  platform::log::LogCapture logged;
  Config read;
  read.theme = "changed";
  std::vector<ConfigProblem> problems;
  config_load(config, read, problems);
  EXPECT_EQ(read.theme, "changed");  // the defaults stay: the new file isn't read back
  EXPECT_TRUE(problems.empty());
  EXPECT_TRUE(logged.contains("INFO ovla::config: wrote the default config file"));
  EXPECT_EQ(*read_text_file(config), config_template_full());
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may read or write the file, and only the
  // owner may enter its folder, checked below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(config.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The second start reads it.
  ASSERT_FALSE(replace_file(config, "theme = \"nord\"\nbogus = 1\n"));
  Config second;
  config_load(config, second, problems);
  EXPECT_EQ(second.theme, "nord");
  // The list is shared with the first load, which left it empty, so this one entry comes from the
  // second. An unknown key is reported while the valid theme beside it still applies.
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].text, "unknown setting bogus; ignored");
}

TEST(StartupFilesTest, ThemesDirectory) {
  platform::test_support::TempDir dir;
  const fs::path config = dir.path() / "config.toml";
  std::vector<ConfigProblem> problems;
  // A missing themes directory is no problem: it is made and yields no themes.
  EXPECT_TRUE(themes_load(config, problems).empty());
  EXPECT_TRUE(fs::is_directory(dir.path() / "themes"));
  // Only the first name counts as a theme. The others have an upper-case extension, nothing before
  // the extension, or another extension.
  for (const char* name : {"dark.json", "DARK.JSON", ".json", "notes.txt"})
    ASSERT_FALSE(create_new_file(dir.path() / "themes" / name, "{}"));
  auto themes = themes_load(config, problems);
  ASSERT_EQ(themes.size(), 1u);
  EXPECT_EQ(themes[0].name, "dark.json");
  // The content is a result, so one theme can carry its own read error. The inner parentheses keep
  // the comma between the template arguments from splitting the macro's arguments.
  EXPECT_EQ(themes[0].content, (std::expected<std::string, std::string>("{}")));
  EXPECT_TRUE(problems.empty());

  // A themes "directory" that can't be listed is a start-up problem, not silently ignored.
  platform::test_support::TempDir other;
  // A plain file takes the directory's name, so the directory can neither be made nor listed.
  ASSERT_FALSE(create_new_file(other.path() / "themes", "not a directory"));
  platform::log::LogCapture logged;
  EXPECT_TRUE(themes_load(other.path() / "config.toml", problems).empty());
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_TRUE(problems[0].error);
  EXPECT_TRUE(problems[0].text.starts_with("couldn't read the themes directory " + (other.path() / "themes").string()))
      << problems[0].text;
  EXPECT_TRUE(logged.contains("WARN ovla::config: couldn't read the themes directory"));
}

}  // namespace
}  // namespace ovla::startup

namespace ovla::startup {
namespace {

// The real account's branch before the terminal is touched: the client store beside the history
// store, opened private, and a data directory that isn't linked ends the run with the hint to link.
TEST(RealBranchTest, AnUnlinkedOrUnusableClientStoreEndsTheRunBeforeTheInterface) {
  platform::test_support::TempDir dir("ovla-real");
  // Each of the three runs gets fresh inputs over the same directory, so what is on disk when one
  // ends is what the next starts from.
  auto inputs_for = [&] {
    RunInputs inputs;
    inputs.db_path = dir.path() / "ovla.db";
    inputs.data_dir = dir.path();
    inputs.config_path = dir.path() / "config.toml";
    inputs.log_path = dir.path() / "ovla.log";
    inputs.real_account = true;
    // No terminal check: the glyphs and images are fixed.
    inputs.emoji_override = EmojiMode::Compatible;
    inputs.config.bubble_style = app::BubbleStyle::Bar;
    inputs.config.inline_images = app::InlineImages::Off;
    return inputs;
  };

  const ErrorChain not_linked("this computer isn't linked to a Signal account yet: run `ovla link`");
  {
    // A directory never linked: said so, and no database is made there to contradict it.
    boost::asio::io_context context;
    auto result = rt::block_on(context, real_run(inputs_for()));
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), not_linked);
    EXPECT_FALSE(fs::exists(dir.path() / "quarnet.db"));
    EXPECT_FALSE(fs::exists(dir.path() / "ovla.db"));
  }
  {
    // A client store without a registration (a link that didn't finish): opened private, then said so.
    ASSERT_FALSE(create_new_file(dir.path() / "quarnet.db", ""));
    // The group's read bit is there to be taken away: the mode starts as 0640 and has to be 0600
    // after the run.
    fs::permissions(dir.path() / "quarnet.db", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    platform::log::LogCapture logged;
    boost::asio::io_context context;
    auto result = rt::block_on(context, real_run(inputs_for()));
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), not_linked);
    EXPECT_TRUE(logged.contains("INFO ovla: starting the Signal backend"));
    // That line belongs to the shut-down step, which this run ends too early to reach.
    EXPECT_FALSE(logged.contains("ovla exiting"));
    EXPECT_EQ(fs::status(dir.path() / "quarnet.db").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }

  fs::remove(dir.path() / "quarnet.db");
  // A directory in the database's place exists, so the run gets past the check for a store that
  // was never made, but it can't be used as one.
  fs::create_directory(dir.path() / "quarnet.db");
  boost::asio::io_context context;
  auto result = rt::block_on(context, real_run(inputs_for()));
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  // text() is the outermost message and causes() are those beneath it. The single cause shows that
  // the run stopped at setting the permissions.
  EXPECT_EQ(result->error().text(), "opening " + (dir.path() / "quarnet.db").string());
  ASSERT_EQ(result->error().causes().size(), 1u);
  EXPECT_TRUE(result->error().causes()[0].starts_with("making quarnet's database private: "))
      << result->error().report();
}

// A history store on a full disk is no reason not to start: what the last run left sending stays
// so until a start that can write, and the run goes on (here to the client store, which isn't
// linked). Where a start must stop on it, the message says the disk is full, naming the file and
// its folder.
TEST(RealBranchTest, AFullHistoryStoreDoesntStopTheStart) {
  // Installed before this test opens its first store. From then on full_disk_set switches the
  // fault on and off for one database path.
  platform::sqlite::testing::full_disk_install();
  platform::test_support::TempDir dir("ovla-full");
  const fs::path db = dir.path() / "ovla.db";
  {
    boost::asio::io_context context;
    auto written = rt::block_on(context, [&]() -> rt::Task<bool> {
      // (Each call named: g++ 12 destroys the temporaries of a co_await expression twice.)
      auto open = core::store_open(db, core::StoreProfile::Signal);
      auto store = co_await std::move(open);
      if (!store) co_return false;
      core::MessageRecord sending;
      sending.conversation = core::ConversationId::direct(core::ServiceId::aci(core::Uuid{1}));
      sending.sender = core::ServiceId::aci(core::Uuid{2});
      sending.sent_at = 1000;
      sending.body = "on its way";
      // The state a run leaves when it stops in the middle of sending, and the one the next start
      // tries to mark as failed.
      sending.status = core::MessageStatus::Sending;
      auto apply = store->apply_event(core::BackendEvent{core::BackendEvent::Message{sending}});
      auto applied = co_await std::move(apply);
      auto close = store->close();
      (void)co_await std::move(close);
      co_return applied.has_value();
    }());
    ASSERT_TRUE(written && *written);
  }
  // Without this file the run would end before it opens the history store, as the test above
  // shows, and the full disk would go unnoticed.
  ASSERT_FALSE(create_new_file(dir.path() / "quarnet.db", ""));  // a client store, not linked
  RunInputs inputs;
  inputs.db_path = db;
  inputs.data_dir = dir.path();
  inputs.config_path = dir.path() / "config.toml";
  inputs.log_path = dir.path() / "ovla.log";
  inputs.emoji_override = EmojiMode::Compatible;
  platform::sqlite::testing::full_disk_set(db, true);
  platform::log::LogCapture logged;
  boost::asio::io_context context;
  auto result = rt::block_on(context, real_run(std::move(inputs)));
  // Switched off before the assertions, because a failed ASSERT leaves the test at once and would
  // leave the fault switched on.
  platform::sqlite::testing::full_disk_set(db, false);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), ErrorChain("this computer isn't linked to a Signal account yet: run `ovla link`"));
  EXPECT_TRUE(logged.contains("couldn't mark the messages the last run left sending as failed"));

  // The two errors differ in how the path is told. A full disk gets its own wording, with the
  // file's name and its folder apart; the locked database keeps the plain form, the context
  // followed by the whole path. Both keep the database's message as the cause.
  const auto full = core::StoreError::database(platform::sqlite::Error{13, "database or disk is full"});
  EXPECT_EQ(history_store_error("opening the database", db, full),
            ErrorChain("opening the database: the disk is full: ovla.db can't be written in " + dir.path().string(),
                       "database error: database or disk is full"));
  const auto busy = core::StoreError::database(platform::sqlite::Error{5, "database is locked"});
  EXPECT_EQ(history_store_error("opening the database", db, busy),
            ErrorChain("opening the database " + db.string(), "database error: database is locked"));
}

}  // namespace
}  // namespace ovla::startup
