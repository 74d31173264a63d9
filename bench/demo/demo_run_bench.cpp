// Measures `ovla demo` as a user meets it: the time from starting the process to its first drawn
// frame, and its resident memory after that frame and after a stretch of scripted activity at the
// fastest pace (--activity 1). The program runs on a pseudo-terminal of 120x36 in a scratch HOME and
// demo directory; frames are observed through its frame log (OVLA_DEBUG_FRAMES).
//
//   bench_demo_run [runs]            runs: start-ups to time (default 5)
//   OVLA_BENCH_DEMO_SECONDS=300      length of the activity stretch (default 300 s)

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Child {
  pid_t pid = -1;
  int master = -1;
};

Child spawn_demo(const fs::path& home, const fs::path& frames, const std::vector<std::string>& extra) {
  winsize size{};
  size.ws_row = 36;
  size.ws_col = 120;
  Child child;
  child.pid = ::forkpty(&child.master, nullptr, nullptr, &size);
  if (child.pid == 0) {
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("OVLA_DATA_DIR");
    ::setenv("TMPDIR", home.c_str(), 1);
    ::setenv("TERM", "xterm-256color", 1);
    ::setenv("OVLA_DEBUG_FRAMES", frames.c_str(), 1);
    std::vector<std::string> args{OVLA_BINARY, "demo", "--dir", (home / "demo").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    std::_Exit(127);
  }
  ::fcntl(child.master, F_SETFL, O_NONBLOCK);
  return child;
}

// Reads and drops what the program draws, so it never blocks on a full terminal.
void drain(int fd) {
  char buffer[65536];
  while (::read(fd, buffer, sizeof buffer) > 0) {}
}

bool has_frame(const fs::path& frames) {
  std::ifstream in(frames);
  std::string head(8, '\0');
  in.read(head.data(), 8);
  return in.gcount() == 8 && head.starts_with("@@ frame");
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

void stop(Child& child) {
  ::kill(child.pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    drain(child.master);
    int status = 0;
    if (::waitpid(child.pid, &status, WNOHANG) == child.pid) {
      ::close(child.master);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child.pid, SIGKILL);
  ::waitpid(child.pid, nullptr, 0);
  ::close(child.master);
}

// Starts the demo and waits for its first frame; returns the time it took, or a negative value.
double first_frame_ms(const fs::path& home, const fs::path& frames, Child& child, std::vector<std::string> extra) {
  fs::remove(frames);
  const auto start = Clock::now();
  child = spawn_demo(home, frames, extra);
  while (Clock::now() - start < std::chrono::seconds(20)) {
    drain(child.master);
    if (has_frame(frames)) return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    int status = 0;
    if (::waitpid(child.pid, &status, WNOHANG) == child.pid) return -1;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const char* seconds_text = std::getenv("OVLA_BENCH_DEMO_SECONDS");
  const int seconds = seconds_text ? std::atoi(seconds_text) : 300;
  char pattern[] = "/tmp/ovla-bench-demo-XXXXXX";
  const fs::path home = ::mkdtemp(pattern);
  const fs::path frames = home / "frames.log";

  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    Child child;
    const double ms = first_frame_ms(home, frames, child, {"--seed", "1"});
    if (ms < 0) {
      std::fprintf(stderr, "ovla demo drew no frame\n");
      stop(child);
      fs::remove_all(home);
      return 1;
    }
    times.push_back(ms);
    if (i + 1 < runs)
      stop(child);
    else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      drain(child.master);
      std::printf("demo/rss_after_first_frame        %8ld KiB\n", rss_kib(child.pid));
      stop(child);
    }
  }
  std::sort(times.begin(), times.end());
  std::printf("demo/start_to_first_frame median  %8.1f ms (min %.1f, max %.1f, %d runs)\n", times[times.size() / 2],
              times.front(), times.back(), runs);

  Child busy;
  if (first_frame_ms(home, frames, busy, {"--seed", "1", "--activity", "1"}) < 0) {
    std::fprintf(stderr, "ovla demo --activity 1 drew no frame\n");
    stop(busy);
    fs::remove_all(home);
    return 1;
  }
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  long peak = 0;
  while (Clock::now() < until) {
    drain(busy.master);
    peak = std::max(peak, rss_kib(busy.pid));
    int status = 0;
    if (::waitpid(busy.pid, &status, WNOHANG) == busy.pid) {
      std::fprintf(stderr, "ovla demo ended during the activity stretch\n");
      fs::remove_all(home);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("demo/rss_after_%ds_activity_1ms  %8ld KiB (peak %ld KiB)\n", seconds, rss_kib(busy.pid), peak);
  stop(busy);
  fs::remove_all(home);
  return 0;
}
