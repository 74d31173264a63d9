// `ovla demo` started on a pseudo-terminal of 250x70: the time from the process start to the end
// of its first full frame (the conversation list loaded and the welcome screen drawn beside it,
// listing conversations or saying there are none yet), and the resident memory right after it.
//
// The first start in a fresh home directory (which writes the configuration file and makes the
// demo directory) is measured apart from later starts that reuse them. The pseudo-terminal either
// answers the program's queries at once, as a terminal does (the device attributes of a terminal
// without graphics, its cell size and the status report), or answers nothing at all.
//
// `ovla --help` alone (the process start: loading, linking and initialising the program, then
// its exit) is measured too.
//
// Each figure is also given as the median of its runs (median_ms): one slow start on a busy
// machine moves the mean a lot. cpu_median_ms is the processor time the program used up to its
// first full frame (all its threads), which a busy machine changes much less than the wall time;
// faults_median the page faults it took by then (each a trap into the kernel, dear on a virtual
// machine). OVLA_BENCH_BINARY names another build of the program to measure
// (for before/after runs).

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <span>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
namespace fs = std::filesystem;

constexpr std::string_view frame_end = "\x1b[?2026l";
// Shown by the welcome screen once the conversation list is loaded: the second when it is empty
// (a fresh demo directory, until the demo's start-up history arrives at 400 ms).
constexpr std::string_view list_loaded[] = {"choose a chat", "No conversations yet"};
// Shown once the list holds conversations: the preparing start waits for it, so that the demo's
// start-up history is stored before the later starts.
constexpr std::string_view list_filled[] = {"choose a chat"};

struct Started {
  double seconds = 0;
  double rss_mib = 0;
  double cpu_ms = 0;
  double page_faults = 0;
  bool ok = false;
};

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// The processor time the program's threads have had so far (their run time in the scheduler's
// statistics, in nanoseconds), in milliseconds: on a busy machine the wall time mostly measures the
// wait for a processor.
double cpu_ms(pid_t pid) {
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  double total = 0;
  for (const auto& task : fs::directory_iterator(tasks, error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    double nanoseconds = 0;
    if (schedstat >> nanoseconds) total += nanoseconds;
  }
  return total / 1e6;
}

// The page faults the program has taken so far (minor and major, all its threads): on a virtual
// machine each one costs several microseconds of the start.
double page_faults(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name (which may hold spaces) in brackets: minflt is the 10th
  // field of the line, majflt the 12th.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double minor = 0, major = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 10) minor = std::strtod(field.c_str(), nullptr);
    if (index == 12) {
      major = std::strtod(field.c_str(), nullptr);
      break;
    }
  }
  return minor + major;
}

const char* binary() {
  const char* other = std::getenv("OVLA_BENCH_BINARY");
  return other && *other ? other : OVLA_BINARY;
}

// A terminal's answers to the queries found in `seen` from `from` on; `from` moves past them.
std::string answers(const std::string& seen, std::size_t& from) {
  struct Query {
    std::string_view asked;
    std::string_view answer;
  };
  static constexpr Query queries[] = {
      {"\x1b[c", "\x1b[?62;22c"},     // primary device attributes: no sixel
      {"\x1b[16t", "\x1b[6;20;10t"},  // cell size in pixels
      {"\x1b[5n", "\x1b[0n"},         // status report: answered last, as terminals do
  };
  std::string out;
  for (;;) {
    std::size_t first = std::string::npos;
    const Query* found = nullptr;
    for (const Query& query : queries) {
      const std::size_t at = seen.find(query.asked, from);
      if (at < first) {
        first = at;
        found = &query;
      }
    }
    if (!found) break;
    out += found->answer;
    from = first + found->asked.size();
  }
  // A query cut by the end of a read is looked at again with the next read.
  if (seen.size() > from + 8) from = seen.size() - 8;
  return out;
}

Started start_once(const fs::path& home, bool answering, std::span<const std::string_view> markers = list_loaded) {
  winsize size{};
  size.ws_col = 250;
  size.ws_row = 70;
  int controller = -1;
  const auto begin = std::chrono::steady_clock::now();
  const pid_t pid = ::forkpty(&controller, nullptr, nullptr, &size);
  if (pid < 0) return {};
  if (pid == 0) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("TMPDIR", home.c_str(), 1);
    ::setenv("TERM", "xterm-256color", 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("OVLA_DEBUG_FRAMES");
    ::unsetenv("TMUX");
    ::execl(binary(), "ovla", "demo", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  Started started;
  std::string seen;
  std::size_t queries_from = 0;
  char buffer[65536];
  const auto give_up = begin + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up) {
    pollfd fd{controller, POLLIN, 0};
    if (::poll(&fd, 1, 100) <= 0) continue;
    const ssize_t n = ::read(controller, buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
    if (answering) {
      if (const std::string reply = answers(seen, queries_from); !reply.empty())
        (void)::write(controller, reply.data(), reply.size());
    }
    std::size_t loaded = std::string::npos;
    for (const std::string_view marker : markers) loaded = std::min(loaded, seen.find(marker));
    if (loaded != std::string::npos && seen.find(frame_end, loaded) != std::string::npos) {
      started.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      started.rss_mib = static_cast<double>(rss_kib(pid)) / 1024.0;
      started.cpu_ms = cpu_ms(pid);
      started.page_faults = page_faults(pid);
      started.ok = true;
      break;
    }
  }
  // Ctrl+Q, then read until the program has gone.
  (void)::write(controller, "\x11", 1);
  const auto quit_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < quit_by) {
    pollfd fd{controller, POLLIN, 0};
    if (::poll(&fd, 1, 100) <= 0) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        ::close(controller);
        return started;
      }
      continue;
    }
    if (::read(controller, buffer, sizeof buffer) <= 0) break;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(controller);
  return started;
}

double median_ms(std::vector<double> seconds) {
  if (seconds.empty()) return 0;
  std::sort(seconds.begin(), seconds.end());
  const std::size_t half = seconds.size() / 2;
  const double middle = seconds.size() % 2 ? seconds[half] : (seconds[half - 1] + seconds[half]) / 2;
  return middle * 1000.0;
}

void run(benchmark::State& state, bool fresh, bool answering) {
  const fs::path home = fs::temp_directory_path() / ("ovla-startup-bench-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  // The configuration file, the demo directory and its history exist from here on.
  if (!fresh) start_once(home, answering, list_filled);
  double rss = 0;
  std::vector<double> times;
  std::vector<double> cpu;
  std::vector<double> faults;
  for (auto _ : state) {
    if (fresh) {
      state.PauseTiming();
      fs::remove_all(home);
      fs::create_directories(home);
      state.ResumeTiming();
    }
    const Started started = start_once(home, answering);
    if (!started.ok) {
      state.SkipWithError("no full frame was drawn");
      break;
    }
    state.SetIterationTime(started.seconds);
    times.push_back(started.seconds);
    cpu.push_back(started.cpu_ms / 1000.0);
    faults.push_back(started.page_faults / 1000.0);
    rss = std::max(rss, started.rss_mib);
  }
  state.counters["rss_MiB"] = rss;
  state.counters["median_ms"] = median_ms(std::move(times));
  state.counters["cpu_median_ms"] = median_ms(std::move(cpu));
  state.counters["faults_median"] = median_ms(std::move(faults));
  fs::remove_all(home);
}

// `ovla --help`: from the fork to the program's exit, its output read and thrown away.
void BM_Help(benchmark::State& state) {
  std::vector<double> times;
  std::vector<double> cpu;
  std::vector<double> faults;
  for (auto _ : state) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    const auto begin = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(pipe_ends[1], 1);
      ::close(pipe_ends[0]);
      ::close(pipe_ends[1]);
      ::execl(binary(), "ovla", "--help", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipe_ends[1]);
    char buffer[4096];
    while (::read(pipe_ends[0], buffer, sizeof buffer) > 0) {}
    ::close(pipe_ends[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("ovla --help failed");
      break;
    }
    state.SetIterationTime(seconds);
    times.push_back(seconds);
    const auto used = [](const timeval& time) { return double(time.tv_sec) + double(time.tv_usec) / 1e6; };
    cpu.push_back(used(usage.ru_utime) + used(usage.ru_stime));
    faults.push_back(double(usage.ru_minflt + usage.ru_majflt) / 1000.0);
  }
  state.counters["median_ms"] = median_ms(std::move(times));
  state.counters["cpu_median_ms"] = median_ms(std::move(cpu));
  state.counters["faults_median"] = median_ms(std::move(faults));
}

void BM_DemoFirstFrame_FirstStart(benchmark::State& state) { run(state, true, true); }
void BM_DemoFirstFrame_LaterStart(benchmark::State& state) { run(state, false, true); }
void BM_DemoFirstFrame_LaterStart_SilentTerminal(benchmark::State& state) { run(state, false, false); }

BENCHMARK(BM_DemoFirstFrame_FirstStart)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DemoFirstFrame_LaterStart)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DemoFirstFrame_LaterStart_SilentTerminal)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Help)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
