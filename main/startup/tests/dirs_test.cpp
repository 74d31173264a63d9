/*
 * Checks how the config path and data directory are chosen, how paths with missing parts are
 * resolved, how demo directories are refused, and how data directories are made private. The
 * environment is handed in as a lookup function, so the choice is tested without touching the
 * process's own variables. The other tests work on real directories, each in its own temporary
 * one.
 */
#include <map>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "main/startup/dirs.hpp"
#include "main/startup/files.hpp"
#include "platform/test_support/temp_dir.hpp"

namespace ovla::startup {
namespace {
namespace fs = std::filesystem;

// The returned lookup owns a copy of the map, so it may outlive the argument. An absent name gives
// nullopt but an empty value gives an empty string, which lets the tests tell unset from empty.
EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(DirsTest, XdgVariablesAndOverrides) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<fs::path> config, data;
    ResolvedDirs expected;
  };
  // An override replaces the whole path: "data" stays "data", whereas a base such as /xd gets ovla
  // appended.
  const Case cases[] = {
      {{{"HOME", "/h"}}, {}, {}, {"/h/.config/ovla/config.toml", "/h/.local/share/ovla"}},
      {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/xc"}, {"XDG_DATA_HOME", "/xd"}},
       {},
       {},
       {"/xc/ovla/config.toml", "/xd/ovla"}},
      // Relative or empty XDG values are ignored.
      {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", "rel"}, {"XDG_DATA_HOME", ""}},
       {},
       {},
       {"/h/.config/ovla/config.toml", "/h/.local/share/ovla"}},
      // Overrides are used as given, relative ones too.
      {{{"HOME", "/h"}}, fs::path("my.toml"), fs::path("data"), {"my.toml", "data"}},
  };
  for (const Case& c : cases) {
    auto dirs = data_dirs_resolve(c.config, c.data, env_of(c.env));
    ASSERT_TRUE(dirs);
    EXPECT_EQ(*dirs, c.expected);
  }
  // An empty HOME falls back to the password database (which knows this user).
  auto from_passwd = data_dirs_resolve({}, {}, env_of({{"HOME", ""}}));
  ASSERT_TRUE(from_passwd);
  // The actual path depends on who runs the test, so only its presence can be checked.
  EXPECT_FALSE(from_passwd->data_dir.empty());
}

TEST(DirsTest, PathResolveKeepsMissingNames) {
  platform::test_support::TempDir dir;
  // The temporary directory may itself be reached through a link. Without the canonical form the
  // expected paths could differ from the resolved ones.
  const fs::path real = fs::canonical(dir.path());
  fs::create_directory(real / "a");
  fs::create_directory_symlink(real / "a", real / "link");
  // The link is replaced by its target, then the names that don't exist are appended as they are:
  // link/b/c becomes a/b/c.
  auto resolved = path_resolve(real / "link" / "b" / "c");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, real / "a" / "b" / "c");
}

TEST(DirsTest, RealDataDirGuardRefusesDemoDirectories) {
  platform::test_support::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "a" / "b");
  // The guard accepts a path that doesn't exist yet, here c. The marker created next lies two
  // levels above it, so the ancestors have to be searched too.
  EXPECT_TRUE(real_data_dir_guard(root / "a" / "b" / "c"));
  ASSERT_FALSE(create_new_file(root / "a" / ".ovla-demo", "x"));
  auto refused = real_data_dir_guard(root / "a" / "b" / "c");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), (root / "a" / "b" / "c").string() + " is inside a demo directory (" +
                                        (root / "a").string() +
                                        " has .ovla-demo): run `ovla demo` for the demo, or keep your data elsewhere");

  // A dangling link named like the marker counts; a link into a demo directory is seen through.
  fs::create_directories(root / "other");
  // The link's target doesn't exist, so a check that follows links would report no marker.
  fs::create_symlink(root / "nowhere", root / "other" / ".ovla-demo");
  EXPECT_FALSE(real_data_dir_guard(root / "other"));
  fs::create_directories(root / "plain");
  // Nothing above plain/into carries a marker by name. Only resolving it to a/b leads to the
  // marker in a.
  fs::create_directory_symlink(root / "a" / "b", root / "plain" / "into");
  EXPECT_FALSE(real_data_dir_guard(root / "plain" / "into"));
}

TEST(DirsTest, DataDirPrepareMakesPrivateDirectories) {
  platform::test_support::TempDir dir;
  const fs::path data = dir.path() / "x" / "ovla";
  ASSERT_TRUE(data_dir_prepare(data));
  // The parent x was missing as well, and it must come out as private as the directories below it.
  for (const fs::path& made : {data.parent_path(), data, data / "logs", data / "attachments"}) {
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
}

// Directories made by an earlier version, by hand or under a loose creation mask are made private;
// one that belongs to someone else is refused rather than used.
TEST(DirsTest, DataDirPrepareMakesExistingDirectoriesPrivate) {
  platform::test_support::TempDir dir;
  const fs::path data = dir.path() / "ovla";
  for (const fs::path& made : {data, data / "logs", data / "attachments"}) {
    fs::create_directory(made);
    // Set explicitly because the mode create_directory gives depends on the process's umask.
    ASSERT_EQ(::chmod(made.c_str(), 0755), 0);
  }
  ASSERT_TRUE(data_dir_prepare(data));
  for (const fs::path& made : {data, data / "logs", data / "attachments"}) {
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
    // The wider mask also covers the setuid, setgid and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
  }

  // Everything above has already been checked by now; the skip drops only the ownership part,
  // since chown to another user needs privileges.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a directory to someone else";
  ASSERT_EQ(::chmod((data / "logs").c_str(), 0777), 0);
  ASSERT_EQ(::chown((data / "logs").c_str(), 4242, 4242), 0);
  auto refused = data_dir_prepare(data);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "creating data directory " + data.string());
  // The outer text names the data directory and the cause names the subdirectory that was refused.
  ASSERT_EQ(refused.error().causes().size(), 1u);
  EXPECT_EQ(refused.error().causes()[0], (data / "logs").string() +
                                             " belongs to another user (uid 4242); ovla keeps your data only in your "
                                             "own directories");
  struct stat st {};
  ASSERT_EQ(::stat((data / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);  // not touched
}

TEST(DirsTest, DataDirPrepareNamesTheDataDirectoryOnFailure) {
  platform::test_support::TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directory(data);
  // A plain file occupies the place of the logs directory, so creating it fails. The error must
  // still name the data directory.
  ASSERT_FALSE(create_new_file(data / "logs", "not a directory"));
  auto failed = data_dir_prepare(data);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "creating data directory " + data.string());
}

}  // namespace
}  // namespace ovla::startup
