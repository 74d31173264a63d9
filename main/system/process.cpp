/*
 * Starts programs without a shell, waits for them and collects their output. All starts go through
 * spawn_with, and all exits are collected by reap, which first waits without taking the child and
 * then takes it under the mutex of ChildState. Kills take the same mutex, so a signal is sent only
 * while the pid still belongs to the child. The capture functions block: they read pipes with poll
 * against a deadline, kill the program if they give up, and reap it so that no zombie stays. The
 * task versions run this work on the blocking pool and tie the program's life to the task's frame.
 */
#include "main/system/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <pthread.h>

#include "platform/runtime/blocking.hpp"
#include "platform/text/utf8.hpp"

extern char** environ;

namespace ovla::system {

// Gives "exit status: 3" or "signal: 9 (SIGKILL)". sigabbrev_np returns null for a number without
// a name, and the part in brackets is then left out.
std::string ExitStatus::text() const {
  if (exited) return "exit status: " + std::to_string(code);
  const char* name = sigabbrev_np(signal);
  return "signal: " + std::to_string(signal) + (name ? " (SIG" + std::string(name) + ")" : std::string());
}

// For ENOENT this gives "No such file or directory (os error 2)" in the default locale.
std::string SpawnError::text() const {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

bool SpawnError::not_found() const { return error == ENOENT; }

std::string spawn_failure_text(std::string_view program, const SpawnError& error) {
  if (error.not_found()) return std::string(program) + " isn't installed";
  return "couldn't run " + std::string(program) + ": " + error.text();
}

namespace detail {

// The child's pid stays valid until it is reaped; reaping happens under the mutex, so a kill made
// under it never reaches a process that took over a recycled pid.
struct ChildState {
  pid_t pid = -1;
  std::mutex mutex;
  // Once true, `status` holds the final result and the pid may belong to another process.
  bool reaped = false;
  bool waiting = false;  // a wait runs on the pool: it reaps, nobody else may
  std::expected<ExitStatus, SpawnError> status;
};

}  // namespace detail

namespace {

// Blocks until the child ends. A later call returns the stored status without touching the pid
// again.
std::expected<ExitStatus, SpawnError> reap(detail::ChildState& state) {
  {
    std::lock_guard lock(state.mutex);
    if (state.reaped) return state.status;
  }
  siginfo_t info{};
  // WNOWAIT leaves the ended child as a zombie, so its pid can't be reused yet. The mutex is not
  // held during this long wait; holding it would block a kill until the program had ended by
  // itself.
  while (waitid(P_PID, id_t(state.pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return std::unexpected(SpawnError{errno});
  }
  std::lock_guard lock(state.mutex);
  int status = 0;
  pid_t done;
  // The child has already ended, so this returns at once and the mutex is held only briefly.
  while ((done = waitpid(state.pid, &status, 0)) < 0 && errno == EINTR) {}
  // Set under the same lock as the waitpid, so a kill sees either a pid that is still the child's
  // or the flag.
  state.reaped = true;
  if (done < 0) return state.status = std::unexpected(SpawnError{errno});
  ExitStatus result;
  if (WIFEXITED(status)) {
    result.exited = true;
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return state.status = result;
}

// posix_spawnp with the file actions given, which it destroys. The child starts with default
// signal handling and an empty mask, whatever the program set.
std::expected<pid_t, SpawnError> spawn_with(const std::string& program, const std::vector<std::string>& args,
                                            posix_spawn_file_actions_t& actions) {
  std::vector<char*> argv;
  // Two more than the arguments: the program's name in front and the null pointer that ends the
  // list. The pointers refer to the caller's strings, which must outlive the call below.
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Ignored signals and the signal mask would otherwise pass to the new program through exec. Both
  // attributes take effect only with the flags set below.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) return std::unexpected(SpawnError{rc});
  return pid;
}

// posix_spawnp with stdin and stderr on /dev/null and stdout on `out_fd` (or /dev/null).
std::expected<pid_t, SpawnError> spawn_raw(const std::string& program, const std::vector<std::string>& args, int out_fd,
                                           int close_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    // dup2 clears close-on-exec on the copy, so descriptor 1 stays open in the program although
    // the pipe was made with O_CLOEXEC.
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Closes the parent's end of the pipe in the child; a negative value means that there is none.
  if (close_fd >= 0) posix_spawn_file_actions_addclose(&actions, close_fd);
  return spawn_with(program, args, actions);
}

void kill_unreaped(detail::ChildState& state) {
  std::lock_guard lock(state.mutex);
  // The pid test matters: kill with -1 would signal every process it may reach, and with 0 the
  // caller's own group.
  if (!state.reaped && state.pid > 0) ::kill(state.pid, SIGKILL);
}

}  // namespace

// A moved-from Child has no state and does nothing. Otherwise the kill, if asked for, comes before
// the reap, which then ends soon; without it the background reap holds a pool thread until the
// program ends.
Child::~Child() {
  if (!state_) return;
  if (kill_on_drop_) {
    kill_unreaped(*state_);
  }
  // Nobody waits any more: reap it in the background once it ends, so no zombie stays.
  bool reaped, waiting;
  {
    std::lock_guard lock(state_->mutex);
    reaped = state_->reaped;
    waiting = state_->waiting;
  }
  // With `waiting` set, the job on the pool does the reaping, and a second reap here would compete
  // with it for the same pid.
  if (!reaped && !waiting) {
    // The job gets its own share of the state, which has to outlive this Child.
    auto state = state_;
    platform::runtime::blocking_post([state] { (void)reap(*state); });
  }
}

pid_t Child::pid() const { return state_ ? state_->pid : -1; }

// Needs a Child that still holds its state, not a moved-from one.
std::expected<ExitStatus, SpawnError> Child::wait_blocking() { return reap(*state_); }

void Child::kill() {
  if (state_) kill_unreaped(*state_);
}

// The program gets /dev/null for input, output and errors, so only its exit status can be learned.
std::expected<Child, SpawnError> process_start(const std::string& program, const std::vector<std::string>& args,
                                               bool kill_on_drop) {
  auto pid = spawn_raw(program, args, -1, -1);
  if (!pid) return std::unexpected(pid.error());
  Child child;
  child.state_ = std::make_shared<detail::ChildState>();
  child.state_->pid = *pid;
  child.kill_on_drop_ = kill_on_drop;
  return child;
}

platform::runtime::Task<std::expected<ExitStatus, SpawnError>> process_run(std::string program,
                                                                           std::vector<std::string> args,
                                                                           bool kill_on_drop) {
  auto child = process_start(program, args, kill_on_drop);
  if (!child) co_return std::unexpected(child.error());
  // The wait runs on the pool holding only the shared state; the Child stays in this frame, so an
  // abort of the task drops it and kills the program.
  struct Waiter {
    std::shared_ptr<detail::ChildState> state;
    std::expected<ExitStatus, SpawnError> operator()() const { return reap(*state); }
  };
  // Owned by the coroutine frame across the wait below; its destructor kills the program if
  // kill_on_drop is set and the frame goes away early.
  Child owned = std::move(*child);
  Waiter job{owned.state_};
  {
    std::lock_guard lock(owned.state_->mutex);
    // Set before the job is queued, so that a Child dropped from here on leaves the reaping to
    // that job.
    owned.state_->waiting = true;
  }
  auto done = co_await platform::runtime::spawn_blocking(std::move(job));
  // EIO stands for a pool job that failed, not for an error of the program.
  if (!done) co_return std::unexpected(SpawnError{EIO});
  co_return std::move(*done);
}

std::optional<std::string> command_output_capture(const std::string& program, const std::vector<std::string>& args,
                                                  std::chrono::steady_clock::time_point deadline, bool* timed_out) {
  // With the largest possible limit, TooLarge can't occur, which leaves a timeout, a failed start
  // or a failed program.
  auto raw = command_output_bytes(program, args, deadline, std::numeric_limits<std::uint64_t>::max());
  // Written on success too, as false, so the caller needn't set it beforehand.
  if (timed_out) *timed_out = !raw && raw.error() == OutputFailure::TimedOut;
  if (!raw) return std::nullopt;
  return platform::text::utf8_lossy(*raw);
}

std::expected<std::string, OutputFailure> command_output_bytes(const std::string& program,
                                                               const std::vector<std::string>& args,
                                                               std::chrono::steady_clock::time_point deadline,
                                                               std::uint64_t limit) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(OutputFailure::NotStarted);
  // The parent's copy of the write end has to be closed right after this: read reports the end of
  // the output only when no writer is left.
  auto pid = spawn_raw(program, args, fds[1], fds[0]);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::unexpected(OutputFailure::NotStarted);
  }
  // Local to this call, with no Child around it, so each path below must reap it itself.
  detail::ChildState state;
  state.pid = *pid;
  std::string output;
  std::optional<OutputFailure> stopped;
  char buffer[65536];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is cut to whole milliseconds, so less than one counts as expired.
    if (left.count() <= 0) {
      stopped = OutputFailure::TimedOut;
      break;
    }
    pollfd pfd{fds[0], POLLIN, 0};
    // Waits at most one second at a time, which also keeps the value within an int; a wait without
    // data goes round and checks the deadline again.
    const int ready = ::poll(&pfd, 1, int(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Written as a subtraction so that a huge limit can't overflow; output never exceeds the
    // limit, so it can't wrap either. With a limit of 100 and 90 bytes held, 10 more fit and 11
    // are too many.
    if (std::uint64_t(n) > limit - output.size()) {
      stopped = OutputFailure::TooLarge;
      break;
    }
    output.append(buffer, std::size_t(n));
  }
  ::close(fds[0]);
  if (stopped) {
    // The kill comes first, since reap waits without a limit for the program to end.
    kill_unreaped(state);
    (void)reap(state);
    return std::unexpected(*stopped);
  }
  auto status = reap(state);
  // Output counts only with a successful exit; otherwise it is dropped.
  if (!status || !status->success()) return std::unexpected(OutputFailure::Failed);
  return output;
}

std::expected<std::string, CaptureFailure> command_output_read(const std::string& program,
                                                               const std::vector<std::string>& args,
                                                               std::uint64_t limit,
                                                               std::chrono::steady_clock::duration each_limit) {
  using Kind = CaptureFailure::Kind;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(CaptureFailure{Kind::Failed});
  auto pid = spawn_raw(program, args, fds[1], fds[0]);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    // Kept apart from other failures so that the caller can tell a program that isn't installed.
    return std::unexpected(CaptureFailure{pid.error().not_found() ? Kind::NotFound : Kind::Failed});
  }
  detail::ChildState state;
  state.pid = *pid;
  std::string output;
  std::optional<Kind> failure;
  // Reading and exiting each get the full each_limit: with 5 seconds, the reading may take up to 5
  // and the exit after it up to 5 more.
  const auto deadline = std::chrono::steady_clock::now() + each_limit;
  std::vector<char> buffer(65536);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failure = Kind::Failed;
      break;
    }
    pollfd pfd{fds[0], POLLIN, 0};
    const int ready = ::poll(&pfd, 1, int(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      failure = Kind::Failed;
      break;
    }
    if (ready == 0) continue;
    const ssize_t n = ::read(fds[0], buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = Kind::Failed;
      break;
    }
    if (n == 0) break;
    output.append(buffer.data(), std::size_t(n));
    // Checked after appending, so output may pass the limit by up to one buffer before it is
    // dropped. Exactly `limit` bytes are accepted.
    if (output.size() > limit) {
      failure = Kind::TooLarge;
      break;
    }
  }
  ::close(fds[0]);
  if (failure) {
    kill_unreaped(state);
    (void)reap(state);
    return std::unexpected(CaptureFailure{*failure});
  }
  // The exit, within its own limit: poll for it, then kill.
  const auto exit_deadline = std::chrono::steady_clock::now() + each_limit;
  for (;;) {
    siginfo_t info{};
    info.si_pid = 0;
    // With WNOHANG, waitid also returns 0 when the child is still running, and only a non-zero
    // si_pid shows the exit. WNOWAIT leaves the child for reap below, which then returns at once.
    if (waitid(P_PID, id_t(state.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) break;
    if (std::chrono::steady_clock::now() >= exit_deadline) {
      kill_unreaped(state);
      (void)reap(state);
      return std::unexpected(CaptureFailure{Kind::Failed});
    }
    ::usleep(5000);
  }
  auto status = reap(state);
  if (!status || !status->success()) return std::unexpected(CaptureFailure{Kind::Failed});
  return output;
}

// One thread feeds the input and reads both outputs in a single poll loop. Handling them one after
// another could deadlock, with the program stuck on a full pipe that nobody reads. A timeout or an
// abandoned run kills the program and returns the EIO set at the start, without the output read so
// far.
CaptureOutcome command_run_captured(const std::string& program, const std::vector<std::string>& args,
                                    std::optional<std::string> input, std::chrono::steady_clock::time_point deadline,
                                    std::shared_ptr<std::atomic<bool>> abandoned) {
  CaptureOutcome outcome{std::unexpected(SpawnError{EIO}), false};
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    // The list holds pointers to the arrays, so the -1 is stored in the originals and a second
    // call closes nothing twice.
    for (int* pair : {in, out, err})
      for (int i = 0; i < 2; ++i)
        if (pair[i] >= 0) {
          ::close(pair[i]);
          pair[i] = -1;
        }
  };
  if ((input && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    // errno is read before close_all, whose close calls may change it.
    outcome.run = std::unexpected(SpawnError{errno});
    close_all();
    return outcome;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The pipe ends that were not copied to 0, 1 or 2 go away at exec through O_CLOEXEC. If the
  // program kept the write end of its own input, it would never see that input end.
  const auto spawned = spawn_with(program, args, actions);
  if (!spawned) {
    outcome.run = std::unexpected(spawned.error());
    close_all();
    return outcome;
  }
  const pid_t pid = *spawned;
  // Our ends only.
  ::close(out[1]);
  out[1] = -1;
  ::close(err[1]);
  err[1] = -1;
  // The write end is made non-blocking, so a full pipe gives EAGAIN and the loop can go on reading
  // output. The program's read end is a separate open file and still blocks as usual.
  if (input) {
    ::close(in[0]);
    in[0] = -1;
    ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  }
  detail::ChildState state;
  state.pid = pid;
  // A program that exits without reading its input must not take this process down with SIGPIPE:
  // the signal is blocked on this thread while writing and a pending one is consumed afterwards.
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  // Runs on every return from here on. The pending SIGPIPE must be taken before the old mask comes
  // back, or it would be delivered at that moment; the zero timeout makes sigtimedwait return at
  // once when none is pending.
  struct MaskRestore {
    sigset_t pipe_only, previous;
    ~MaskRestore() {
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_only, nullptr, &zero) > 0) {}
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
  } restore{pipe_only, previous};
  CapturedRun run;
  std::size_t written = 0;
  char buffer[65536];
  bool out_open = true, err_open = true;
  // Goes on until both outputs have ended and the input is fully written or given up. The
  // condition also means that poll has at least one entry.
  while (out_open || err_open || in[1] >= 0) {
    if (abandoned && abandoned->load()) {
      outcome.timed_out = false;
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timed_out = true;
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    if (out_open) fds[n++] = {out[0], POLLIN, 0};
    if (err_open) fds[n++] = {err[0], POLLIN, 0};
    if (in[1] >= 0) fds[n++] = {in[1], POLLOUT, 0};
    // At most 200 ms at a time, so that a raised `abandoned` flag is noticed soon even when the
    // program is silent.
    const int ready = ::poll(fds, n, int(std::min<long long>(left.count(), 200)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (nfds_t i = 0; i < n; ++i) {
      // Any event counts, a hang-up or an error too: the read or write that follows then shows how
      // the pipe ended.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in[1]) {
        // A failed write is left to the program to notice.
        const ssize_t w = ::write(in[1], input->data() + written, input->size() - written);
        if (w > 0) written += std::size_t(w);
        // Marks all input as written, so the pipe is closed below while the output is still
        // collected. EAGAIN and EINTR are just tried again.
        if (w < 0 && errno != EAGAIN && errno != EINTR) written = input->size();
        // Closing is what tells the program that its input has ended.
        if (written >= input->size()) {
          ::close(in[1]);
          in[1] = -1;
        }
        continue;
      }
      const ssize_t r = ::read(fds[i].fd, buffer, sizeof buffer);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) {
        (fds[i].fd == out[0] ? out_open : err_open) = false;
        continue;
      }
      (fds[i].fd == out[0] ? run.out : run.err).append(buffer, std::size_t(r));
    }
    // Covers empty input when the pipe was not reported ready: 0 of 0 bytes are written, so it is
    // closed after the first pass.
    if (input && in[1] >= 0 && written >= input->size()) {
      ::close(in[1]);
      in[1] = -1;
    }
  }
  close_all();
  // The flag is read again, because it may have been raised after the loop's last check.
  if (outcome.timed_out || (abandoned && abandoned->load())) {
    kill_unreaped(state);
    (void)reap(state);
    return outcome;
  }
  auto status = reap(state);
  if (!status) {
    outcome.run = std::unexpected(status.error());
    return outcome;
  }
  // A non-zero exit or a death by signal is still a completed run; the caller judges the status.
  run.status = *status;
  outcome.run = std::move(run);
  return outcome;
}

platform::runtime::Task<CaptureOutcome> command_run_captured_task(std::string program, std::vector<std::string> args,
                                                                  std::optional<std::string> input,
                                                                  std::chrono::steady_clock::duration limit,
                                                                  std::function<void()> after) {
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  // Dropping this frame (the task aborted) tells the job to kill the program.
  struct Guard {
    // Shared with the job, which may still be running when the frame is gone. On a normal end the
    // flag is raised too, but by then the job has finished.
    std::shared_ptr<std::atomic<bool>> flag;
    ~Guard() { flag->store(true); }
  } guard{abandoned};
  // Fixed before the job is queued, so time spent waiting for a pool thread counts against the
  // limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto job = [program = std::move(program), args = std::move(args), input = std::move(input), deadline, abandoned,
              after = std::move(after)] {
    CaptureOutcome outcome = command_run_captured(program, args, input, deadline, abandoned);
    // Called on the pool thread once the run is over, and after a timeout or an abort during the
    // run as well, since it belongs to the job and not to the frame.
    if (after) after();
    return outcome;
  };
  auto done = co_await platform::runtime::spawn_blocking(std::move(job));
  if (!done) co_return CaptureOutcome{std::unexpected(SpawnError{EIO}), false};
  co_return std::move(*done);
}

}  // namespace ovla::system
