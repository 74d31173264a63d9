#include "main/startup/instance_lock.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "platform/test_support/temp_dir.hpp"

namespace ovla::startup {
namespace {

// A second process that holds the lock of `dir` until `release()`. The lock belongs to a process,
// so only another process can show the refusal.
class OtherOvla {
 public:
  explicit OtherOvla(const std::filesystem::path& dir) {
    int ready[2];
    int done[2];
    if (::pipe(ready) != 0 || ::pipe(done) != 0) ADD_FAILURE() << "pipe";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(done[1]);
      auto lock = instance_lock_take(dir);
      const char status = lock ? 'y' : 'n';
      (void)!::write(ready[1], &status, 1);
      char ignored;
      (void)!::read(done[0], &ignored, 1);  // until the test closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    release_ = done[1];
    char status = 'n';
    if (::read(ready[0], &status, 1) != 1 || status != 'y') ADD_FAILURE() << "the other process has no lock";
    ::close(ready[0]);
  }
  ~OtherOvla() { release(); }
  void release() {
    if (release_ < 0) return;
    ::close(release_);
    release_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

TEST(InstanceLock, ASecondOvlaOnTheSameDataDirectoryIsRefused) {
  platform::test_support::TempDir dir;
  std::optional<OtherOvla> other;
  other.emplace(dir.path());
  auto refused = instance_lock_take(dir.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "ovla is already running with this data directory (process " + std::to_string(other->pid()) + ")");

  // Another data directory is no concern of the first.
  platform::test_support::TempDir elsewhere;
  EXPECT_TRUE(instance_lock_take(elsewhere.path()));

  // Once the first has ended, the directory is free.
  other.reset();
  auto taken = instance_lock_take(dir.path());
  ASSERT_TRUE(taken);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / instance_lock_file).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(InstanceLock, AnUnusableLockFileIsAnError) {
  platform::test_support::TempDir dir;
  std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / instance_lock_file);
  auto failed = instance_lock_take(dir.path());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "opening " + (dir.path() / instance_lock_file).string());
}

}  // namespace
}  // namespace ovla::startup
