#pragma once
// A terminal for the clipboard readers: a script of what the terminal sends and when, on a manual
// clock that moves only as the reads wait. Reading never sleeps: a read whose deadline comes
// before the next scripted chunk moves the clock to the deadline and answers nothing.

#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "main/system/tty_clipboard.hpp"

namespace ovla::system::testing {

struct ScriptedTerminal {
  struct Step {
    std::chrono::milliseconds at;  // since the start
    std::string bytes;
    std::string error;  // a read error instead of bytes
  };
  SteadyTime start = SteadyTime{} + std::chrono::hours(1);
  SteadyTime now = start;
  std::deque<Step> steps;
  std::vector<SteadyTime> deadlines;  // of every read, in order

  // Sends `bytes` at `at` after the start.
  ScriptedTerminal& at(std::chrono::milliseconds at, std::string bytes) {
    steps.push_back(Step{at, std::move(bytes), {}});
    return *this;
  }
  ScriptedTerminal& fail_at(std::chrono::milliseconds at, std::string error) {
    steps.push_back(Step{at, {}, std::move(error)});
    return *this;
  }
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
  }
};

// The source reading from the script; the script must outlive it.
inline TerminalSource scripted_source(std::shared_ptr<ScriptedTerminal> script) {
  TerminalSource source;
  source.now = [script] { return script->now; };
  source.read = [script](SteadyTime deadline) -> std::expected<std::optional<std::string>, std::string> {
    script->deadlines.push_back(deadline);
    if (script->steps.empty() || script->start + script->steps.front().at > deadline) {
      script->now = std::max(script->now, deadline);
      return std::optional<std::string>();
    }
    auto step = std::move(script->steps.front());
    script->steps.pop_front();
    script->now = std::max(script->now, script->start + step.at);
    if (!step.error.empty()) return std::unexpected(step.error);
    return std::optional<std::string>(std::move(step.bytes));
  };
  return source;
}

}  // namespace ovla::system::testing
