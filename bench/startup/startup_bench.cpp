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
// its exit) is measured too, and a keystroke in an open conversation: from the key written to the
// pseudo-terminal to the end of the frame that shows it.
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
#include <thread>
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

// `ovla demo` (with `args`) running on a pseudo-terminal of 250x70 in `home`, from its process start.
class DemoOnPty {
 public:
  DemoOnPty(const fs::path& home, bool answering, std::vector<std::string> args = {}) : answering_(answering) {
    winsize size{};
    size.ws_col = 250;
    size.ws_row = 70;
    begin_ = std::chrono::steady_clock::now();
    pid_ = ::forkpty(&controller_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("TMPDIR", home.c_str(), 1);
      ::setenv("TERM", "xterm-256color", 1);
      ::unsetenv("XDG_CONFIG_HOME");
      ::unsetenv("XDG_DATA_HOME");
      ::unsetenv("OVLA_DEBUG_FRAMES");
      ::unsetenv("TMUX");
      std::vector<char*> argv{const_cast<char*>("ovla"), const_cast<char*>("demo")};
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(binary(), argv.data());
      ::_exit(127);
    }
  }

  // Ctrl+Q, then reads until the program has gone (killing it after five seconds).
  ~DemoOnPty() {
    if (pid_ <= 0) return;
    send("\x11");
    char buffer[65536];
    const auto quit_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < quit_by) {
      pollfd fd{controller_, POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          ::close(controller_);
          return;
        }
        continue;
      }
      if (::read(controller_, buffer, sizeof buffer) <= 0) break;
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(controller_);
  }
  DemoOnPty(const DemoOnPty&) = delete;
  DemoOnPty& operator=(const DemoOnPty&) = delete;

  pid_t pid() const { return pid_; }
  std::chrono::steady_clock::time_point begin() const { return begin_; }
  // How much output has been read so far.
  std::size_t seen() const { return seen_.size(); }

  // Reads until the end of a frame that follows one of `markers` (found from `from` on), answering
  // the queries it meets if this terminal answers; false when none came within `limit`.
  bool frame_after(std::span<const std::string_view> markers, std::size_t from, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::size_t found = std::string::npos;
      for (const std::string_view marker : markers) found = std::min(found, seen_.find(marker, from));
      if (found != std::string::npos && seen_.find(frame_end, found) != std::string::npos) return true;
      if (closed_ || std::chrono::steady_clock::now() >= give_up) return false;
      read_some(100);
    }
  }

  // Reads what has arrived within `wait_ms`; false when nothing did or the pty closed.
  bool read_some(int wait_ms) {
    pollfd fd{controller_, POLLIN, 0};
    if (closed_ || ::poll(&fd, 1, wait_ms) <= 0) return false;
    char buffer[65536];
    const ssize_t n = ::read(controller_, buffer, sizeof buffer);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    seen_.append(buffer, static_cast<std::size_t>(n));
    if (answering_) {
      if (const std::string reply = answers(seen_, queries_from_); !reply.empty()) send(reply);
    }
    return true;
  }

  void send(std::string_view keys) { (void)::write(controller_, keys.data(), keys.size()); }

 private:
  bool answering_;
  bool closed_ = false;
  std::chrono::steady_clock::time_point begin_;
  pid_t pid_ = -1;
  int controller_ = -1;
  std::string seen_;
  std::size_t queries_from_ = 0;
};

Started start_once(const fs::path& home, bool answering, std::span<const std::string_view> markers = list_loaded) {
  DemoOnPty demo(home, answering);
  Started started;
  if (demo.pid() <= 0 || !demo.frame_after(markers, 0, std::chrono::seconds(20))) return started;
  started.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - demo.begin()).count();
  started.rss_mib = static_cast<double>(rss_kib(demo.pid())) / 1024.0;
  started.cpu_ms = cpu_ms(demo.pid());
  started.page_faults = page_faults(demo.pid());
  started.ok = true;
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

// A keystroke in an open conversation's composer, as the user feels it: from writing the key to
// the pseudo-terminal to the end of the frame that shows it, the program's processor time for it
// beside (cpu_median_ms). Keys come 20 ms apart, past the frame pacing's 16 ms, so that each draws
// at once; they type a letter and delete it again, so the composer keeps its size. The demo's
// scripted activity is set to once an hour so that no other event draws in between.
void BM_KeystrokeToFrame(benchmark::State& state) {
  const fs::path home = fs::temp_directory_path() / ("ovla-keystroke-bench-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  {
    DemoOnPty demo(home, true, {"--activity", "3600000", "--no-faults"});
    if (!demo.frame_after(list_filled, 0, std::chrono::seconds(20))) {
      state.SkipWithError("the conversation list was not drawn");
      return;
    }
    // Enter opens the conversation under the cursor; its composer says "Message <name>".
    std::size_t from = demo.seen();
    demo.send("\r");
    static constexpr std::string_view composer[] = {"Message "};
    if (!demo.frame_after(composer, from, std::chrono::seconds(5))) {
      state.SkipWithError("the conversation did not open");
      return;
    }
    std::vector<double> times;
    std::vector<double> cpu;
    bool letter = true;
    for (auto _ : state) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      while (demo.read_some(0)) {}
      from = demo.seen();
      const double cpu_before = cpu_ms(demo.pid());
      const auto sent = std::chrono::steady_clock::now();
      demo.send(letter ? "x" : "\x7f");
      letter = !letter;
      static constexpr std::string_view any[] = {""};
      if (!demo.frame_after(any, from, std::chrono::seconds(5))) {
        state.SkipWithError("no frame followed a key");
        break;
      }
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
      state.SetIterationTime(seconds);
      times.push_back(seconds);
      cpu.push_back((cpu_ms(demo.pid()) - cpu_before) / 1000.0);
    }
    state.counters["median_ms"] = median_ms(std::move(times));
    state.counters["cpu_median_ms"] = median_ms(std::move(cpu));
  }
  fs::remove_all(home);
}

void BM_DemoFirstFrame_FirstStart(benchmark::State& state) { run(state, true, true); }
void BM_DemoFirstFrame_LaterStart(benchmark::State& state) { run(state, false, true); }
void BM_DemoFirstFrame_LaterStart_SilentTerminal(benchmark::State& state) { run(state, false, false); }

BENCHMARK(BM_DemoFirstFrame_FirstStart)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DemoFirstFrame_LaterStart)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DemoFirstFrame_LaterStart_SilentTerminal)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Help)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeystrokeToFrame)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
