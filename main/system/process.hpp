#pragma once
// Outside programs, started directly with an argument list (never through a shell), standard
// streams on the null device unless captured. A Child is killed when it is dropped before it was
// reaped, so an aborted task never leaves its program running.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/task.hpp"

namespace ovla::system {

// How a program ended.
struct ExitStatus {
  bool exited = false;  // a normal exit, with `code`; otherwise ended by `signal`
  int code = 0;
  int signal = 0;
  bool success() const { return exited && code == 0; }
  // "exit status: 2", or "signal: 9 (SIGKILL)".
  std::string text() const;
  bool operator==(const ExitStatus&) const = default;
};

// Why a program could not be started or waited for.
struct SpawnError {
  int error = 0;  // the errno value
  // The system's text for it, e.g. "No such file or directory (os error 2)".
  std::string text() const;
  bool not_found() const;
};

// Why a program couldn't be started, as the user reads it: one that isn't there is named as not
// installed ("whisper isn't installed"), any other failure keeps the system's words.
std::string spawn_failure_text(std::string_view program, const SpawnError& error);

namespace detail {
struct ChildState;
}

// A started program. Dropping it before it was reaped kills the program.
class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) noexcept = default;
  ~Child();
  pid_t pid() const;
  // Waits for the end on the calling thread (a blocking call).
  std::expected<ExitStatus, SpawnError> wait_blocking();
  // Kills the program now, if it still runs.
  void kill();

 private:
  friend std::expected<Child, SpawnError> process_start(const std::string&, const std::vector<std::string>&, bool);
  friend platform::runtime::Task<std::expected<ExitStatus, SpawnError>> process_run(std::string,
                                                                                    std::vector<std::string>, bool);
  std::shared_ptr<detail::ChildState> state_;
  bool kill_on_drop_ = true;
};

// Starts `program` (looked up through PATH when it holds no "/") with `args` as its argument list;
// stdin, stdout and stderr on the null device. `kill_on_drop` false leaves it running when the
// Child is dropped (it is then reaped by nobody in particular: a detached wait does it).
std::expected<Child, SpawnError> process_start(const std::string& program, const std::vector<std::string>& args,
                                               bool kill_on_drop = true);

// Starts the program and waits for its end on the blocking pool. When the awaiting task is aborted
// and `kill_on_drop` is set, the program is killed at once.
platform::runtime::Task<std::expected<ExitStatus, SpawnError>> process_run(std::string program,
                                                                           std::vector<std::string> args,
                                                                           bool kill_on_drop);

// Runs the program with stdout captured (stdin and stderr on the null device), blocking, for at
// most `limit`: its output as UTF-8 text (invalid sequences replaced) when it exited with status 0,
// nothing otherwise (also when it could not start or ran out of time; it is then killed).
// `timed_out` tells the last case apart when given.
std::optional<std::string> command_output_capture(const std::string& program, const std::vector<std::string>& args,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  bool* timed_out = nullptr);

// Why command_output_bytes gave no output: the program could not start, failed, ran out of time,
// or wrote more than it may.
enum class OutputFailure : std::uint8_t { NotStarted, Failed, TimedOut, TooLarge };

// The same with the output's bytes as they came, at most `limit` of them: a program still running
// at the deadline, or writing more than that, is killed at once.
std::expected<std::string, OutputFailure> command_output_bytes(const std::string& program,
                                                               const std::vector<std::string>& args,
                                                               std::chrono::steady_clock::time_point deadline,
                                                               std::uint64_t limit);

// The output of a clipboard tool: read to its end (at most `limit` + 1 bytes) by `deadline`, then
// its exit awaited by `exit_deadline`; only status 0 gives the output.
struct CaptureFailure {
  enum class Kind : std::uint8_t { NotFound, Failed, TooLarge };
  Kind kind = Kind::Failed;
  bool operator==(const CaptureFailure&) const = default;
};
std::expected<std::string, CaptureFailure> command_output_read(const std::string& program,
                                                               const std::vector<std::string>& args,
                                                               std::uint64_t limit,
                                                               std::chrono::steady_clock::duration each_limit);

// A run with standard input fed and both outputs captured (see command_run_captured).
struct CapturedRun {
  ExitStatus status;
  std::string out;
  std::string err;
};
struct CaptureOutcome {
  std::expected<CapturedRun, SpawnError> run;  // SpawnError: the program did not start
  bool timed_out = false;                      // killed at the deadline
};

// Runs the program with `input` written to its standard input (which is then closed; none: the
// null device) and its standard output and error read to their ends, concurrently with the wait,
// until `deadline`, when it is killed. Setting `*abandoned` kills it at once too. Blocking.
CaptureOutcome command_run_captured(const std::string& program, const std::vector<std::string>& args,
                                    std::optional<std::string> input, std::chrono::steady_clock::time_point deadline,
                                    std::shared_ptr<std::atomic<bool>> abandoned = nullptr);

// The same off the loop: dropping the awaiting task kills the program. `after` runs in the same job
// once the program has ended (run to its end, timed out or killed), also when the task was dropped:
// what the program left is tidied away whatever stopped it.
platform::runtime::Task<CaptureOutcome> command_run_captured_task(std::string program, std::vector<std::string> args,
                                                                  std::optional<std::string> input,
                                                                  std::chrono::steady_clock::duration limit,
                                                                  std::function<void()> after = nullptr);

}  // namespace ovla::system
