/*
 * Checks which database files each of the two profiles may open, at two levels. The matrix builds
 * real files of every class, opens each through store_open under both profiles, and then looks at
 * the mark, the schema version, the mode and the bytes on disk. The rule test feeds class values
 * straight to database_profile_kind, with no file involved. Each case starts from its own file,
 * since an admitted open changes it by adding a mark or migrations.
 */
#include "core/store/profile.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "core/store/db/schema.hpp"
#include "core/store/open.hpp"
#include "core/tests/store_fixture.hpp"

namespace ovla::core {
namespace {

using testing::TempDir;

// Users read these texts, so they are spelled out here and compared whole: a change of wording has
// to be made in both places.
constexpr const char* demo_refusal = "this is a demo database: run `ovla demo` to use it";
constexpr const char* signal_refusal = "this database belongs to a Signal account; `ovla demo` never opens it";
constexpr const char* unmarked_refusal =
    "this database already has history and isn't marked as a demo database; `ovla demo` never opens it";

// Builds the file of one class at a path (nothing: the file is missing).
using Maker = std::function<void(const std::filesystem::path&)>;

// A failed assertion leaves only this helper, not the test that called it. The connection closes
// on return, so the file is complete before the store opens it.
void migrated(const std::filesystem::path& path, const std::string& extra_sql) {
  auto c = testing::connect(path);
  ASSERT_TRUE(history_migrate(c));
  if (!extra_sql.empty()) testing::exec(c, extra_sql);
}

// The mark is captured by value because the returned function outlives the argument. It goes into
// the SQL between quotes as it is, so it must not contain a single quote.
Maker marked(const std::string& mark) {
  return [mark](const std::filesystem::path& path) {
    migrated(path, "INSERT INTO app_state (key, value) VALUES ('profile', '" + mark + "')");
  };
}

// The profile matrix: every class of file against both running profiles, through store_open.
// A refused file must be left exactly as it was found (content and mode).
TEST(ProfileMatrix, OpenAdmitsMarksOrRefusesWithTheExactText) {
  struct Case {
    const char* name;
    Maker make;
    // The mark after a real (Signal) open, or the refusal text.
    std::string signal;
    std::string demo;
  };
  const Maker missing = [](const std::filesystem::path&) {};
  // Opening the stream is what creates the file; nothing is written, so its length stays 0.
  const Maker zero_length = [](const std::filesystem::path& p) { std::ofstream(p).flush(); };
  const Maker unmarked_empty = [](const std::filesystem::path& p) { migrated(p, ""); };
  const Maker unmarked_with_history = [](const std::filesystem::path& p) {
    // A single person makes the history non-empty, which is what turns the demo profile away.
    migrated(p, "INSERT INTO recipients (service_id) VALUES ('r1')");
  };
  // A database of some other origin: it has a table but neither app_state nor migrations. The demo
  // profile treats it like existing history, while the real profile takes it over and migrates it.
  const Maker other_tables = [](const std::filesystem::path& p) {
    auto c = testing::connect(p);
    testing::exec(c, "CREATE TABLE notes (x INTEGER)");
  };
  // The last two columns hold either "mark " and the mark to be found afterwards, or the full
  // refusal. Marks are compared exactly, so "Demo" is as unknown as "beta" and both profiles
  // refuse it.
  const std::vector<Case> cases = {
      {"missing", missing, "mark signal", "mark demo"},
      {"zero-length", zero_length, "mark signal", "mark demo"},
      {"unmarked, empty", unmarked_empty, "mark signal", "mark demo"},
      {"unmarked, with history", unmarked_with_history, "mark signal", unmarked_refusal},
      {"tables without app_state", other_tables, "mark signal", unmarked_refusal},
      {"marked signal", marked("signal"), "mark signal", signal_refusal},
      {"marked demo", marked("demo"), demo_refusal, "mark demo"},
      {"marked Demo", marked("Demo"), "this database is marked as `Demo`, which this version of ovla doesn't know",
       "this database is marked as `Demo`, which this version of ovla doesn't know"},
      {"marked beta", marked("beta"), "this database is marked as `beta`, which this version of ovla doesn't know",
       "this database is marked as `beta`, which this version of ovla doesn't know"},
  };

  for (const auto& c : cases) {
    for (StoreProfile profile : {StoreProfile::Signal, StoreProfile::Demo}) {
      SCOPED_TRACE(std::string(c.name) + " / " + std::string(store_profile_mark(profile)));
      // A new directory for each profile as well as each file, so that a mark written by the first
      // open can't decide the second.
      TempDir dir;
      auto path = dir / "ovla.db";
      c.make(path);
      bool existed = std::filesystem::exists(path);
      // A mode that differs from the 0600 of an admitted file, so a refused open that tightened it
      // would show.
      if (existed) std::filesystem::permissions(path, std::filesystem::perms(0644));
      std::string before = existed ? testing::file_bytes(path) : "";

      boost::asio::io_context io;
      auto opened = testing::run(io, store_open(path, profile));
      const std::string& expected = profile == StoreProfile::Signal ? c.signal : c.demo;

      // No refusal begins with "mark ", so the prefix tells the two kinds of expectation apart.
      if (expected.starts_with("mark ")) {
        ASSERT_TRUE(opened.has_value()) << opened.error().text();
        EXPECT_TRUE(testing::run(io, opened->close()).has_value());
        testing::drain(io);
        auto check = testing::connect(path, false);
        // Skips the five characters of "mark ", so that "mark demo" leaves "demo" to compare with
        // the stored value.
        EXPECT_EQ(testing::query_text(check, "SELECT value FROM app_state WHERE key = 'profile'"), expected.substr(5));
        // An admitted file is also brought up to the newest schema, whatever it held before.
        EXPECT_EQ(testing::query_text(check, "SELECT max(version) FROM _migrations"),
                  std::to_string(history_migrations().back().version));
        EXPECT_EQ(testing::file_mode(path), 0600u);
      } else {
        ASSERT_FALSE(opened.has_value());
        EXPECT_TRUE(opened.error().is<StoreError::Profile>());
        EXPECT_EQ(opened.error().text(), expected);
        // Equal bytes mean that neither a mark nor a migration was written before the refusal.
        EXPECT_EQ(testing::file_bytes(path), before);
        EXPECT_EQ(testing::file_mode(path), 0644u);
        // A refused file must also have no -wal or -shm file beside it.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
      }
    }
  }
}

// The same rule without files, which also reaches marks the matrix leaves out, such as an empty
// one: that is an unknown mark and not a missing one.
TEST(ProfileRule, ClassesAgainstBothProfiles) {
  using C = DatabaseClass;
  using R = ProfileRefusal;
  using Outcome = std::expected<ProfileAdmission, ProfileRefusal>;
  struct Case {
    DatabaseClass found;
    Outcome signal;
    Outcome demo;
  };
  // An admission holds true where the file has no mark yet and false where it already carries the
  // right one. Unmarked{true} is a database without history, which both profiles may take;
  // Unmarked{false} has history, which only the real profile may.
  const Case cases[] = {
      {C{C::Empty{}}, ProfileAdmission{true}, ProfileAdmission{true}},
      {C{C::Unmarked{true}}, ProfileAdmission{true}, ProfileAdmission{true}},
      {C{C::Unmarked{false}}, ProfileAdmission{true}, std::unexpected(R{R::UnmarkedHistory{}})},
      {C{C::Marked{"signal"}}, ProfileAdmission{false}, std::unexpected(R{R::SignalDatabase{}})},
      {C{C::Marked{"demo"}}, std::unexpected(R{R::DemoDatabase{}}), ProfileAdmission{false}},
      {C{C::Marked{"DEMO"}}, std::unexpected(R{R::Unknown{"DEMO"}}), std::unexpected(R{R::Unknown{"DEMO"}})},
      {C{C::Marked{""}}, std::unexpected(R{R::Unknown{""}}), std::unexpected(R{R::Unknown{""}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(database_profile_kind(c.found, StoreProfile::Signal), c.signal);
    EXPECT_EQ(database_profile_kind(c.found, StoreProfile::Demo), c.demo);
  }
}

}  // namespace
}  // namespace ovla::core
