/*
 * Runs the program under test inside a terminal session, in a throwaway home directory, and reads
 * back what it did from outside. The session's shell command gives the program a bare environment,
 * a frame log and a prefix for sanitizer reports, then prints its exit status on the screen. The
 * waiting methods poll that screen and the log until a condition holds or time runs out, and
 * return nullopt in the latter case. The home must outlive its runs, since its destructor removes
 * the directory holding their logs.
 */
#include "tests/e2e/program_run.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace ovla::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::atomic<int> run_counter{0};

// One word for /bin/sh, whatever it holds.
std::string shell_quote(const std::string& word) {
  // A single quote can't be escaped inside single quotes, so each one closes the quoting, adds an
  // escaped quote and reopens it: it's becomes 'it'\''s'. An empty word becomes '' and still
  // counts as an argument.
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The sanitizers' options for a run: their reports go to files named after `reports` (which
// dump() shows), after whatever options the test itself was given.
std::string sanitizer_options(const char* name, const fs::path& reports) {
  // Read from the test's own environment, because env -i in start_command() keeps the program from
  // inheriting it.
  const char* given = ::getenv(name);
  std::string options = given ? std::string(given) + ":" : std::string();
  return options + "log_path=" + reports.string();
}

std::string start_command(const ScratchHome& home, const std::string& program, const RunOptions& options,
                          const fs::path& frames, const fs::path& reports) {
  // Words are quoted here for the inner sh, and the whole line is quoted again below for the outer
  // shell.
  std::string inner = shell_quote(program);
  for (const auto& arg : options.args) inner += " " + shell_quote(arg);
  // exit_status() looks for this marker. The sleep keeps the session open after the program ends,
  // so its last screen can still be captured.
  inner += "; echo ovla-exit:$?; exec sleep 3600";
  std::ostringstream command;
  command << "cd " << shell_quote(home.root().string())
          << " && exec env -i PATH=/usr/bin:/bin HOME=" << shell_quote(home.home().string())
          << " TMPDIR=" << shell_quote(home.root().string())
          << " TERM=xterm-256color LANG=C.UTF-8 LC_ALL=C.UTF-8 OVLA_DEBUG_FRAMES=" << shell_quote(frames.string());
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
    command << " " << name << "=" << shell_quote(sanitizer_options(name, reports));
  // Placed after the fixed variables, so a test's value for the same name replaces the one above.
  for (const auto& [name, value] : options.env) command << " " << name << "=" << shell_quote(value);
  command << " sh -c " << shell_quote(inner);
  return command.str();
}

}  // namespace

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> frame_records(const std::string& log) {
  std::vector<std::string> frames;
  std::size_t at = 0;
  while ((at = log.find("@@ frame ", at)) != std::string::npos) {
    // Later records must start a line, so the marker in the middle of a drawn line doesn't split a
    // frame. In "@@ frame 1\nab\n@@ frame 2" the newline is found at 13, the first record takes 14
    // characters and the next search starts at 14.
    std::size_t next = log.find("\n@@ frame ", at + 1);
    frames.push_back(log.substr(at, next == std::string::npos ? std::string::npos : next + 1 - at));
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return frames;
}

std::string frame_body(const std::string& record) {
  const auto newline = record.find('\n');
  return newline == std::string::npos ? std::string() : record.substr(newline + 1);
}

ScratchHome::ScratchHome(const std::string& auto_download) {
  // mkdtemp writes the final name over the X's, so it needs a modifiable string.
  std::string pattern = fs::temp_directory_path().string() + "/ovla-e2e-XXXXXX";
  root_ = ::mkdtemp(pattern.data());
  fs::create_directories(config_file().parent_path());
  std::ofstream(config_file()) << "reduce_motion = true\n"
                                  "[messages]\ntimestamps = \"off\"\n"
                                  "[media]\nauto_download = \""
                               << auto_download
                               << "\"\n"
                                  "[notifications]\nbell = false\ndesktop = \"off\"\ntitle = false\n"
                                  "[updates]\ncheck = false\n";
  ::setenv("LC_ALL", "C.UTF-8", 1);
}

ScratchHome::~ScratchHome() {
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

// The run number keeps apart the files of several runs in one home, say frames-0.log and
// sanitizer-0. frames_ has to be initialised before reports_, which advances the counter, and
// session_ after both, as its command names them.
ProgramRun::ProgramRun(const ScratchHome& home, const std::string& program, RunOptions options)
    : frames_(home.root() / ("frames-" + std::to_string(run_counter) + ".log")),
      reports_(home.root() / ("sanitizer-" + std::to_string(run_counter++))),
      session_(start_command(home, program, options, frames_, reports_), options.width, options.height) {}

std::string ProgramRun::sanitizer_reports() const {
  // The sanitizers add the process id to the name they are given.
  std::string reports;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(reports_.parent_path(), error)) {
    // The dot matters: without it, run 1 would also collect sanitizer-10.4242, a report of run 10.
    if (entry.path().filename().string().starts_with(reports_.filename().string() + ".")) {
      reports += read_file(entry.path());
    }
  }
  return reports;
}

std::string ProgramRun::dump() const {
  std::string text = "screen:\n" + session_.capture();
  if (const std::string reports = sanitizer_reports(); !reports.empty()) text += "\nsanitizer reports:\n" + reports;
  return text;
}

std::optional<std::string> ProgramRun::wait_for_frame(const std::vector<std::string>& parts,
                                                      std::chrono::milliseconds timeout) const {
  std::optional<std::string> found;
  wait_until(
      [&] {
        // The whole log is read again at each poll, oldest frame first, so a frame drawn before
        // the call can match. One frame must hold all the parts.
        for (const auto& record : frame_records(frame_log())) {
          bool all = true;
          for (const auto& part : parts) all = all && contains(record, part);
          if (all) {
            found = record;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

std::optional<std::string> ProgramRun::settled_frame(std::chrono::milliseconds timeout) const {
  // Nothing tells from outside that the program is done drawing: a second without a change on a
  // slow machine is taken for it, a frame interval many times over.
  constexpr auto quiet = 1s;
  std::string last_screen, last_log;
  auto quiet_since = std::chrono::steady_clock::now();
  const bool settled = wait_until(
      [&] {
        std::string screen = session_.capture();
        std::string log = frame_log();
        const auto now = std::chrono::steady_clock::now();
        // Any change to the screen or the log restarts the count: with the last change seen at 0.4
        // s, the result comes at 1.4 s at the earliest. A timeout under a second can't succeed.
        if (screen != last_screen || log != last_log) {
          last_screen = std::move(screen);
          last_log = std::move(log);
          quiet_since = now;
          return false;
        }
        return now - quiet_since >= quiet;
      },
      timeout);
  const auto frames = frame_records(last_log);
  if (!settled || frames.empty()) return std::nullopt;
  return frame_body(frames.back());
}

std::optional<int> ProgramRun::exit_status(std::chrono::milliseconds timeout) const {
  auto screen = session_.wait_for([](const std::string& s) { return contains(s, "ovla-exit:"); }, timeout);
  if (!screen) return std::nullopt;
  const auto at = screen->find("ovla-exit:");
  // 10 is the length of "ovla-exit:", and atoi stops after the digits. A program ended by SIGKILL
  // reads as 137, the shell's 128 + 9.
  return std::atoi(screen->c_str() + at + 10);
}

std::optional<int> ProgramRun::quit() {
  session_.send_keys({"C-q"});
  return exit_status();
}

}  // namespace ovla::e2e
