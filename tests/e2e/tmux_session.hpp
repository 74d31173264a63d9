#pragma once
// A program running in a detached tmux session of its own (own server socket, fixed size), driven
// with send-keys and read with capture-pane. Waits poll with a deadline; nothing sleeps blindly.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ovla::e2e {

// Runs a command without a shell and returns its standard output; nothing when it fails.
std::optional<std::string> run_capture(const std::vector<std::string>& argv);

class TmuxSession {
 public:
  // Starts `command` (run by /bin/sh inside the pane) in a new session of `width` x `height`.
  TmuxSession(std::string command, int width = 120, int height = 36);
  ~TmuxSession();
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  bool started() const { return started_; }
  // The visible screen, one line per row; `styled` keeps the colours as escape sequences.
  std::string capture(bool styled = false) const;
  // The screen with lines the terminal wrapped joined again (long URLs stay whole).
  std::string capture_joined() const;
  // Keys as tmux names them ("Enter", "C-q", "Down"), or literal text with `literal`.
  void send_keys(const std::vector<std::string>& keys) const;
  void send_text(const std::string& text) const;
  // A pane format value such as "#{alternate_on}".
  std::string pane_format(const std::string& format) const;

  // Polls the screen until `ready` holds or the deadline passes; returns the last screen seen.
  std::optional<std::string> wait_for(const std::function<bool(const std::string&)>& ready,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  std::optional<std::string> wait_for_text(const std::string& text,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  std::vector<std::string> tmux(std::vector<std::string> args) const;
  std::string socket_;
  bool started_ = false;
};

// Polls `ready` until it holds or the deadline passes.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout);

}  // namespace ovla::e2e
