#pragma once
// A program running in a detached tmux session of its own (own server socket, fixed size), driven
// with send-keys and read with capture-pane. Waits poll with a deadline; nothing sleeps blindly.
//
// Escape is the one key that must not be followed at once: the program reads a lone Esc only once
// no byte has followed it for a moment (a key sent right after it reads as Alt+key), so it is sent
// by press_escape, which waits until the screen shows what it did before anything else is sent.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ovla::e2e {

// How long a wait gives the program (or the mock service) to show what a test waits for: generous,
// as a sanitizer build on two busy cores is slow, and free when all is well, as every wait ends as
// soon as its condition holds.
inline constexpr std::chrono::milliseconds wait_limit = std::chrono::seconds(60);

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
  // Everything the pane has shown: the lines scrolled off the top, then the visible screen.
  std::string capture_history() const;
  // Keys as tmux names them ("Enter", "C-q", "Down"); Escape fails the test (press_escape sends it).
  void send_keys(const std::vector<std::string>& keys) const;
  // Literal text, without escape bytes.
  void send_text(const std::string& text) const;
  // Pastes `text` as tmux's own paste does (paste-buffer without -r: each line feed sent as CR),
  // bracketed when the program asked for it and `bracketed` holds (-p), else as plain bytes.
  void paste(const std::string& text, bool bracketed) const;
  // Sends Escape and waits until `done` holds for the screen, which is to show what the key did (it
  // must not hold before); returns that screen, or nothing when it never showed.
  std::optional<std::string> press_escape(const std::function<bool(const std::string&)>& done,
                                          std::chrono::milliseconds timeout = wait_limit) const;
  // A pane format value such as "#{alternate_on}".
  std::string pane_format(const std::string& format) const;

  // Polls the screen until `ready` holds or the deadline passes; returns the last screen seen.
  std::optional<std::string> wait_for(const std::function<bool(const std::string&)>& ready,
                                      std::chrono::milliseconds timeout = wait_limit) const;
  std::optional<std::string> wait_for_text(const std::string& text,
                                           std::chrono::milliseconds timeout = wait_limit) const;

 private:
  std::vector<std::string> tmux(std::vector<std::string> args) const;
  std::string socket_;
  bool started_ = false;
};

// Polls `ready` until it holds or the deadline passes.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout = wait_limit);

}  // namespace ovla::e2e
