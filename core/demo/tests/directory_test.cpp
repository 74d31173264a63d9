#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <fstream>

#include "core/demo/directory.hpp"
#include "core/store/open.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovla::core::demo {
namespace {

namespace fs = std::filesystem;
using Kind = DemoDirError::Kind;

struct TempRoot {
  fs::path path;
  TempRoot() {
    char pattern[] = "/tmp/ovla-demo-dir-test-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempRoot() {
    std::error_code ignored;
    fs::permissions(path, fs::perms::owner_all, ignored);
    fs::remove_all(path, ignored);
  }
};

std::uint32_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

void touch(const fs::path& p, std::string_view text = "x") { std::ofstream(p) << text; }

std::expected<DemoDirOutcome, DemoDirError> prepare(const fs::path& dir, std::vector<fs::path> real = {},
                                                    bool fresh = false, std::uint32_t uid = ::getuid()) {
  boost::asio::io_context context;
  auto result = platform::runtime::block_on(context, demo_dir_prepare(dir, std::move(real), uid, fresh));
  EXPECT_TRUE(result.has_value());
  return std::move(*result);
}

void expect_marker(const fs::path& dir) {
  const fs::path marker = dir / ".ovla-demo";
  ASSERT_TRUE(fs::is_regular_file(marker));
  EXPECT_EQ(fs::file_size(marker), 53u);
  EXPECT_EQ(mode_of(marker), 0600u);
  std::ifstream in(marker);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "Made by `ovla demo`: fake data only. Safe to delete.\n");
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST(DemoDirectory, ANewDirectoryIsCreatedThenReused) {
  TempRoot root;
  const fs::path dir = root.path / "a" / "b" / "demo";
  const mode_t old_mask = ::umask(0);
  auto first = prepare(dir);
  ::umask(old_mask);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, DemoDirOutcome::Created);
  expect_marker(dir);
  EXPECT_EQ(mode_of(root.path / "a"), 0700u);
  EXPECT_EQ(mode_of(root.path / "a" / "b"), 0700u);
  auto second = prepare(dir);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, DemoDirOutcome::Reused);
  EXPECT_EQ(demo_dir_outcome_name(*second), "Reused");
}

TEST(DemoDirectory, CreateAllRefusesAnExistingDirectoryUnderAnyMask) {
  TempRoot root;
  const mode_t old_mask = ::umask(077);
  ASSERT_TRUE(demo_dir_create_all(root.path / "new"));
  ::umask(old_mask);
  expect_marker(root.path / "new");
  fs::create_directory(root.path / "exists");
  auto again = demo_dir_create_all(root.path / "exists");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::file_exists);
  EXPECT_FALSE(fs::exists(root.path / "exists" / ".ovla-demo"));
  EXPECT_FALSE(demo_marker_create(root.path / "new")) << "the marker is never overwritten";
}

TEST(DemoDirectory, AnEmptyDirectoryIsAdoptedAndMadePrivate) {
  TempRoot root;
  const fs::path dir = root.path / "empty";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  auto outcome = prepare(dir);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(*outcome, DemoDirOutcome::Created);
  expect_marker(dir);
}

TEST(DemoDirectory, Refusals) {
  TempRoot root;
  auto refused = [&](const fs::path& dir, Kind kind, const std::string& text, bool fresh = false,
                     std::vector<fs::path> real = {}) {
    auto outcome = prepare(dir, std::move(real), fresh);
    ASSERT_FALSE(outcome) << dir;
    EXPECT_EQ(outcome.error().kind, kind) << outcome.error().text();
    EXPECT_EQ(outcome.error().text(), text);
  };
  auto marked = [&](const std::string& name) {
    const fs::path dir = root.path / name;
    EXPECT_TRUE(demo_dir_create_all(dir));
    return dir;
  };

  // Not private.
  const fs::path open_dir = marked("open");
  ::chmod(open_dir.c_str(), 0755);
  refused(open_dir, Kind::NotPrivate,
          open_dir.string() + " has mode 0755, not 0700; the demo only uses a private directory");
  ::chmod(open_dir.c_str(), 0750);
  refused(open_dir, Kind::NotPrivate,
          open_dir.string() + " has mode 0750, not 0700; the demo only uses a private directory");

  // A Signal account, even when marked and with --fresh.
  const fs::path account = marked("account");
  touch(account / "quarnet.db");
  refused(account, Kind::SignalAccount,
          account.string() + " holds a linked Signal account (quarnet.db); the demo never uses it", true);

  // A link at the top level; the same link one level down is no refusal.
  const fs::path linked = marked("linked");
  fs::create_directory_symlink(root.path, linked / "escape");
  refused(
      linked, Kind::Symlink,
      (linked / "escape").string() + " is a symbolic link; the demo only uses files and directories it made itself");

  // Files without the marker, also with --fresh.
  const fs::path foreign = root.path / "foreign";
  fs::create_directory(foreign);
  touch(foreign / "notes.txt");
  const std::string not_marked =
      foreign.string() + " isn't empty and isn't a demo directory (no .ovla-demo file); pick another with --dir";
  refused(foreign, Kind::NotMarked, not_marked);
  refused(foreign, Kind::NotMarked, not_marked, true);

  // ovla.db that is not a file.
  const fs::path odd = marked("odd");
  fs::create_directory(odd / "ovla.db");
  refused(odd, Kind::NotAFile,
          (odd / "ovla.db").string() + " is not a regular file; the demo only uses files it made itself");

  // A file, a link to a directory.
  touch(root.path / "plain");
  refused(root.path / "plain", Kind::NotADirectory, (root.path / "plain").string() + " is not a directory");
  fs::create_directory_symlink(open_dir, root.path / "dirlink");
  refused(root.path / "dirlink", Kind::Symlink,
          (root.path / "dirlink").string() +
              " is a symbolic link; the demo only uses files and directories it made itself");
}

TEST(DemoDirectory, OverlapWithRealData) {
  TempRoot root;
  const fs::path real = root.path / "home" / "data" / "ovla";
  fs::create_directories(real / "logs");
  fs::create_directory_symlink(real / "logs", root.path / "sneaky");
  const std::string suffix =
      " overlaps ovla's data directory " + real.string() + "; the demo keeps its data apart (pick another with --dir)";
  for (const fs::path& dir : {real, real / "logs", root.path / "home", root.path / "sneaky", real / "not" / "yet"}) {
    auto outcome = prepare(dir, {root.path / "elsewhere", real});
    ASSERT_FALSE(outcome) << dir;
    EXPECT_EQ(outcome.error().kind, Kind::OverlapsRealData);
    EXPECT_EQ(outcome.error().text(), dir.string() + suffix);
  }
  auto apart = prepare(root.path / "home" / "demo", {real});
  EXPECT_TRUE(apart) << "a sibling of the data directory is fine";
}

TEST(DemoDirectory, NotOwned) {
  TempRoot root;
  const fs::path dir = root.path / "d";
  ASSERT_TRUE(demo_dir_create_all(dir));
  auto outcome = prepare(dir, {}, false, ::getuid() + 1);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), dir.string() + " belongs to another user (uid " + std::to_string(::getuid()) +
                                        "); the demo only uses its own directory");
}

TEST(DemoDirectory, FreshChecksDatabasesBeforeDeletingAnything) {
  TempRoot root;
  const fs::path dir = root.path / "demo";
  ASSERT_TRUE(demo_dir_create_all(dir));
  fs::create_directories(dir / "attachments" / "deep");
  touch(dir / "attachments" / "deep" / "ovla.db");
  auto nested = prepare(dir, {}, true);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().text(), "--fresh won't delete " + dir.string() + ": " +
                                       (dir / "attachments" / "deep" / "ovla.db").string() +
                                       " is another ovla database");
  fs::remove(dir / "attachments" / "deep" / "ovla.db");
  touch(dir / "attachments" / "quarnet.db");
  auto nested_account = prepare(dir, {}, true);
  ASSERT_FALSE(nested_account);
  EXPECT_EQ(nested_account.error().why, why_signal_database);
  fs::remove(dir / "attachments" / "quarnet.db");

  touch(dir / "ovla.db", "not a database at all");
  auto unreadable = prepare(dir, {}, true);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text(), "--fresh won't delete " + dir.string() + ": " + (dir / "ovla.db").string() +
                                           " isn't marked as a demo database");
  EXPECT_TRUE(fs::exists(dir / "attachments" / "deep")) << "nothing deleted after a refusal";
}

TEST(DemoDirectory, FreshDeletesADemoDirectoryWithoutFollowingLinks) {
  TempRoot root;
  const fs::path dir = root.path / "demo";
  const fs::path outside = root.path / "precious";
  fs::create_directory(outside);
  touch(outside / "keep.txt");
  ASSERT_TRUE(demo_dir_create_all(dir));
  fs::create_directories(dir / "logs");
  touch(dir / "logs" / "ovla.log");
  fs::create_directory_symlink(outside, dir / "logs" / "link");
  {
    boost::asio::io_context context;
    auto store = platform::runtime::block_on(context, [&]() -> platform::runtime::Task<bool> {
      auto opened = co_await store_open(dir / "ovla.db", StoreProfile::Demo);
      if (!opened) co_return false;
      co_await opened->close();
      co_return true;
    }());
    ASSERT_TRUE(store.has_value() && *store);
  }
  auto outcome = prepare(dir, {}, true);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(*outcome, DemoDirOutcome::Wiped);
  expect_marker(dir);
  EXPECT_FALSE(fs::exists(dir / "logs"));
  EXPECT_FALSE(fs::exists(dir / "ovla.db"));
  EXPECT_TRUE(fs::exists(outside / "keep.txt")) << "the link was removed, not followed";
}

// --fresh deletes nothing until the caller holds the directory, and leaves the file it holds it by.
TEST(DemoDirectory, FreshDeletesOnlyOnceTheDirectoryIsHeldAndKeepsTheLockFile) {
  TempRoot root;
  const fs::path dir = root.path / "demo";
  ASSERT_TRUE(demo_dir_create_all(dir));
  touch(dir / "ovla.lock");
  touch(dir / "notes.txt");
  boost::asio::io_context context;
  const auto fresh = [&](DemoBeforeWipe before_wipe) {
    auto result = platform::runtime::block_on(context, demo_dir_prepare(dir, {}, ::getuid(), true, before_wipe));
    EXPECT_TRUE(result.has_value());
    return std::move(*result);
  };

  auto in_use = fresh([] { return std::optional<std::string>(); });
  ASSERT_FALSE(in_use);
  EXPECT_EQ(in_use.error().kind, Kind::InUse);
  EXPECT_EQ(in_use.error().text(), "--fresh won't delete " + dir.string() + ": another ovla is using it");
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));

  int calls = 0;
  auto wiped = fresh([&] {
    ++calls;
    EXPECT_TRUE(fs::exists(dir / "notes.txt")) << "deleted before the directory was held";
    return std::optional<std::string>("ovla.lock");
  });
  ASSERT_TRUE(wiped) << wiped.error().text();
  EXPECT_EQ(*wiped, DemoDirOutcome::Wiped);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(fs::exists(dir / "ovla.lock"));
  EXPECT_FALSE(fs::exists(dir / "notes.txt"));
  expect_marker(dir);
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST(DemoDirectory, ErrorTextsAndTheDefaultDirectory) {
  DemoDirError io;
  io.kind = Kind::Io;
  io.dir = "/tmp/x";
  io.source = std::make_error_code(std::errc::permission_denied);
  EXPECT_EQ(io.text(), "preparing the demo directory /tmp/x: Permission denied");

  const char* saved = std::getenv("TMPDIR");
  const std::string keep = saved ? saved : "";
  ::unsetenv("TMPDIR");
  EXPECT_EQ(demo_dir_default(1001), fs::path("/tmp/ovla-demo-1001"));
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(demo_dir_default(1001), fs::path("ovla-demo-1001"));
  ::setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(demo_dir_default(7), fs::path("/var/tmp/ovla-demo-7"));
  if (saved)
    ::setenv("TMPDIR", keep.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

TEST(DemoDirectory, MarkerWriteWritesEverythingAndReportsFailures) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::uint8_t byte = 'x';
  EXPECT_TRUE(demo_marker_write(fds[1], {&byte, 1}));
  ::close(fds[0]);
  ::close(fds[1]);
  const int devfull = ::open("/dev/full", O_WRONLY);
  if (devfull >= 0) {
    auto full = demo_marker_write(devfull, {&byte, 1});
    EXPECT_FALSE(full);
    ::close(devfull);
  }
}

}  // namespace
}  // namespace ovla::core::demo
