/*
 * Drives a terminal program through tmux and reads back what it shows. Constructing a session
 * starts the command on a tmux server of its own. Keys, pastes and screen captures are then
 * separate tmux client runs through run_capture, and the destructor kills the server. Nothing is
 * kept between looks: the waits capture the screen again and again until a caller's condition
 * holds or the deadline passes. An Esc byte is refused by the ordinary input methods and goes
 * through press_escape, which waits for its effect.
 */
#include "tests/e2e/tmux_session.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/text/simple.hpp"

namespace ovla::e2e {

namespace {

// Together with the process id this makes the socket name unique, so sessions of one process, or
// of tests run in parallel, never share a server.
std::atomic<int> session_counter{0};

// How long a wait sleeps between looks: briefly while an answer to a key is due, longer once it
// waits for something slower (a timer, a restart). Each look at the screen starts a tmux client
// and makes the server render the pane, which on two cores took a good share of the suite's time.
std::chrono::milliseconds poll_interval(std::chrono::steady_clock::time_point waiting_since) {
  constexpr auto answer_due = std::chrono::milliseconds(500);
  // A wait of 2 s thus looks at most about 20 times in its first half second, then at most about
  // 10 times a second.
  return std::chrono::steady_clock::now() - waiting_since < answer_due ? std::chrono::milliseconds(25)
                                                                       : std::chrono::milliseconds(100);
}

bool holds_escape_byte(const std::string& text) { return text.find('\x1b') != std::string::npos; }

// Whether tmux sends an Esc byte for `key` (it reads key names in any case; C-[ is Esc too).
bool sends_escape(const std::string& key) {
  const std::string name = platform::text::ascii_lower(key);
  return name == "escape" || name == "c-[" || name == "^[" || holds_escape_byte(key);
}

}  // namespace

// Runs a command found on the PATH and returns its standard output. Nullopt stands for a failed
// start, a death by signal or a non-zero exit; output read before such an end is dropped.
std::optional<std::string> run_capture(const std::vector<std::string>& argv) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::nullopt;
  // posix_spawn rather than fork: the tests poll tmux many times a second, and forking a
  // sanitizer-instrumented process copies its page tables every time.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both pipe ends are close-on-exec; the copy made as descriptor 1 is not, so it is the only one
  // the command keeps.
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return std::nullopt;
  }
  ::close(pipefd[1]);
  // The parent's write end has to be closed by now, or read would never report the end. Reading
  // comes before waitpid because a command with more output than the pipe holds would block and
  // never exit.
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// The socket name keeps every call on this session's server, and /dev/null as configuration keeps
// the user's own tmux settings out of the tests.
std::vector<std::string> TmuxSession::tmux(std::vector<std::string> args) const {
  args.insert(args.begin(), {"tmux", "-L", socket_, "-f", "/dev/null"});
  return args;
}

TmuxSession::TmuxSession(std::string command, int width, int height) {
  socket_ = "ovla-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(session_counter++);
  started_ = run_capture(tmux({"new-session", "-d", "-s", "e2e", "-x", std::to_string(width), "-y",
                               std::to_string(height), command}))
                 .has_value();
  // Keeps the pane after its command ends, so that its last screen can still be captured.
  if (started_) run_capture(tmux({"set-option", "-t", "e2e", "remain-on-exit", "on"}));
}

TmuxSession::~TmuxSession() { run_capture(tmux({"kill-server"})); }

// A failed capture gives an empty string, like a missing screen, so a condition that only asks for
// text to be absent holds on it too.
std::string TmuxSession::capture(bool styled) const {
  if (styled) return run_capture(tmux({"capture-pane", "-p", "-e", "-t", "e2e"})).value_or(std::string());
  return run_capture(tmux({"capture-pane", "-p", "-t", "e2e"})).value_or(std::string());
}

// -J joins lines that tmux wrapped, so a text longer than the pane is wide can be found in one
// piece.
std::string TmuxSession::capture_joined() const {
  return run_capture(tmux({"capture-pane", "-p", "-J", "-t", "e2e"})).value_or(std::string());
}

// "-S -" starts at the beginning of the scrollback, which includes lines that have left the
// visible pane.
std::string TmuxSession::capture_history() const {
  return run_capture(tmux({"capture-pane", "-p", "-S", "-", "-t", "e2e"})).value_or(std::string());
}

void TmuxSession::send_keys(const std::vector<std::string>& keys) const {
  // One such key refuses the whole list: the test is marked failed and nothing is sent.
  if (std::any_of(keys.begin(), keys.end(), sends_escape)) {
    ADD_FAILURE() << "Escape goes through press_escape, which waits for its effect before anything follows it";
    return;
  }
  std::vector<std::string> args{"send-keys", "-t", "e2e"};
  args.insert(args.end(), keys.begin(), keys.end());
  run_capture(tmux(args));
}

void TmuxSession::send_text(const std::string& text) const {
  if (holds_escape_byte(text)) {
    ADD_FAILURE() << "an escape byte in text reads as Alt with what follows it";
    return;
  }
  // -l sends the characters as they are; without it a text such as "Enter" would press that key.
  run_capture(tmux({"send-keys", "-t", "e2e", "-l", text}));
}

void TmuxSession::paste(const std::string& text, bool bracketed) const {
  if (holds_escape_byte(text)) {
    ADD_FAILURE() << "an escape byte in text reads as Alt with what follows it";
    return;
  }
  // The "--" lets a text that starts with a dash be taken as content, not as an option.
  run_capture(tmux({"set-buffer", "-b", "e2e", "--", text}));
  std::vector<std::string> args{"paste-buffer", "-t", "e2e", "-b", "e2e"};
  if (bracketed) args.push_back("-p");
  run_capture(tmux(args));
}

std::optional<std::string> TmuxSession::press_escape(const std::function<bool(const std::string&)>& done,
                                                     std::chrono::milliseconds timeout) const {
  // The condition must be false before the key, since only its change to true shows that the
  // program has handled Esc.
  if (done(capture())) {
    ADD_FAILURE() << "press_escape's condition held before the key, so it can't tell when the key was read";
    return std::nullopt;
  }
  // Goes straight to tmux, as send_keys would refuse this key.
  run_capture(tmux({"send-keys", "-t", "e2e", "Escape"}));
  return wait_for(done, timeout);
}

std::string TmuxSession::pane_format(const std::string& format) const {
  auto out = run_capture(tmux({"display-message", "-p", "-t", "e2e", format})).value_or(std::string());
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::optional<std::string> TmuxSession::wait_for(const std::function<bool(const std::string&)>& ready,
                                                 std::chrono::milliseconds timeout) const {
  const auto since = std::chrono::steady_clock::now();
  const auto deadline = since + timeout;
  std::string screen;
  for (;;) {
    screen = capture();
    if (ready(screen)) return screen;
    // Checked after the look, so even a timeout of zero looks once, and a screen that became ready
    // during the last sleep still counts.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(poll_interval(since));
  }
}

std::optional<std::string> TmuxSession::wait_for_text(const std::string& text,
                                                      std::chrono::milliseconds timeout) const {
  return wait_for([&](const std::string& screen) { return screen.find(text) != std::string::npos; }, timeout);
}

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  const auto since = std::chrono::steady_clock::now();
  const auto deadline = since + timeout;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll_interval(since));
  }
}

}  // namespace ovla::e2e
