#pragma once
// One run of a program built from this tree in a detached tmux session, in a scratch home of its
// own, with its frame log: what the demo and the Signal end-to-end tests share. Every wait polls
// with a deadline.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/tmux_session.hpp"

namespace ovla::e2e {

std::string read_file(const std::filesystem::path& path);
bool contains(const std::string& text, const std::string& part);

// The records of a frame log, each "@@ frame N WxH" and its rows.
std::vector<std::string> frame_records(const std::string& log);
// A frame without its record line.
std::string frame_body(const std::string& record);

// A private scratch folder (removed at the end) holding a home directory whose configuration keeps
// pictures fixed: no animation, no clock times beside messages, nothing reaching outside.
// `auto_download` is the media.auto_download setting.
class ScratchHome {
 public:
  explicit ScratchHome(const std::string& auto_download = "off");
  ~ScratchHome();
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path config_file() const { return home() / ".config" / "ovla" / "config.toml"; }
  // The account's data directory as the program resolves it from HOME.
  std::filesystem::path data_dir() const { return home() / ".local" / "share" / "ovla"; }

 private:
  std::filesystem::path root_;
};

struct RunOptions {
  std::vector<std::string> args;                         // after the program's path
  std::vector<std::pair<std::string, std::string>> env;  // beside PATH, HOME, TMPDIR, TERM, LANG
  int width = 120;
  int height = 36;
};

// The program started in a fresh tmux session with nothing of the test's environment but what is
// named; the pane stays after it ends, showing "ovla-exit:<status>".
class ProgramRun {
 public:
  ProgramRun(const ScratchHome& home, const std::string& program, RunOptions options);

  TmuxSession& tmux() { return session_; }
  const TmuxSession& tmux() const { return session_; }
  const std::filesystem::path& frames() const { return frames_; }
  std::string frame_log() const { return read_file(frames_); }

  // Waits until some frame of the log holds every one of `parts`; returns that frame.
  std::optional<std::string> wait_for_frame(const std::vector<std::string>& parts,
                                            std::chrono::milliseconds timeout = wait_limit) const;
  // Waits until neither the screen nor the frame log has changed for a moment; the last frame drawn.
  std::optional<std::string> settled_frame(std::chrono::milliseconds timeout = wait_limit) const;

  // Waits for the program to end by itself; its exit status.
  std::optional<int> exit_status(std::chrono::milliseconds timeout = wait_limit) const;
  // Quits with Ctrl+Q; the exit status the shell saw.
  std::optional<int> quit();

  // The screen, and what the sanitizers reported about the program, if anything.
  std::string dump() const;
  // The sanitizers' reports of this run's processes (empty when they found nothing).
  std::string sanitizer_reports() const;

 private:
  std::filesystem::path frames_;
  std::filesystem::path reports_;
  TmuxSession session_;
};

}  // namespace ovla::e2e
