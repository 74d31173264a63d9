#pragma once
// The fixture of the Signal end-to-end tests: the real program (ovla_under_test: ovla with the mock
// service's configuration in place of Signal's) linked as a secondary device to an account on
// Signal's mock service, driven in tmux like a user. Each test has its own mock, scratch home and
// tmux server; every wait polls the screen, the frame log or the mock with a deadline.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <random>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/program_run.hpp"
#include "tests/e2e/program_stores.hpp"
#include "service/config/configuration.hpp"
#include "tests/service/mock_service.hpp"

namespace ovla::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

inline constexpr const char* group_title = "Paper Trail";
// The command palette's box once "@" has turned it to the chats.
inline constexpr const char* chats_palette = "╭ Chats";
inline constexpr const char* device_name = "ovla e2e";
// A 2x2 PNG, as base64.
inline constexpr const char* tiny_png =
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==";

// The provisioning address in a text, from its scheme to the next white space or quote; empty when
// there is none.
inline std::string provisioning_address(const std::string& text) {
  static constexpr std::string_view scheme = "sgnl://linkdevice?";
  const std::size_t start = text.find(scheme);
  if (start == std::string::npos) return {};
  const std::size_t end = text.find_first_of(" \t\r\n\"", start);
  std::string url = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  return url.size() > scheme.size() ? url : std::string();
}

// The provisioning address a phone reads from the QR code on the screen: the code's rows of half
// blocks drawn into a picture and read by zbarimg; empty when there is no readable code. Light is
// drawn (a full block is two light halves), dark is left blank.
inline std::string scan_screen_qr(const std::string& screen) {
  std::vector<std::vector<bool>> rows;  // true: dark
  std::size_t start = 0;
  while (start < screen.size()) {
    std::size_t end = screen.find('\n', start);
    if (end == std::string::npos) end = screen.size();
    const std::string line = screen.substr(start, end - start);
    start = end + 1;
    if (line.find("\u2588") == std::string::npos) continue;
    std::vector<bool> upper, lower;
    bool code_line = true;
    for (std::size_t i = 0; i < line.size() && code_line;) {
      if (line[i] == ' ') {
        upper.push_back(true), lower.push_back(true), i += 1;
        continue;
      }
      const std::string glyph = line.substr(i, 3);
      i += 3;
      if (glyph == "\u2588")
        upper.push_back(false), lower.push_back(false);
      else if (glyph == "\u2580")
        upper.push_back(false), lower.push_back(true);
      else if (glyph == "\u2584")
        upper.push_back(true), lower.push_back(false);
      else
        code_line = false;
    }
    while (!upper.empty() && upper.back() && lower.back()) upper.pop_back(), lower.pop_back();  // trailing blanks
    if (!code_line || upper.size() < 21) continue;
    rows.push_back(upper);
    rows.push_back(lower);
  }
  if (rows.empty()) return {};
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.size());
  const std::size_t scale = 4;
  const auto path = fs::temp_directory_path() / ("ovla_e2e_qr_" + std::to_string(::getpid()) + ".pgm");
  {
    std::ofstream image(path, std::ios::binary);
    image << "P5\n" << width * scale << " " << rows.size() * scale << "\n255\n";
    for (const auto& row : rows)
      for (std::size_t y = 0; y < scale; ++y)
        for (std::size_t x = 0; x < width * scale; ++x) {
          const std::size_t column = x / scale;
          const bool dark = column < row.size() ? row[column] : false;
          image.put(static_cast<char>(dark ? 0 : 255));
        }
  }
  const std::string command = "zbarimg --quiet --raw " + path.string() + " 2>/dev/null";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string decoded;
  if (pipe) {
    char buffer[1024];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) decoded.append(buffer, n);
    ::pclose(pipe);
  }
  fs::remove(path);
  return provisioning_address(decoded);
}

// The contacts exist before the account, so that they are in its contact list.
struct ContactsFirst {
  ContactsFirst() { ::setenv("OVLA_MOCK_CONTACTS", "alice,bob,carol", 1); }
};

// The text between `after` and the end of its line.
inline std::string rest_of_line(const std::string& screen, const std::string& after) {
  const auto at = screen.find(after);
  if (at == std::string::npos) return {};
  const auto start = at + after.size();
  return screen.substr(start, screen.find('\n', start) - start);
}

class SignalEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mock_.ok());
    ready_file_ = home_.root() / "mock-ready.json";
    std::ofstream(ready_file_) << mock_.info().dump() << "\n";
    auto group = mock_.call("group_create", {{"title", group_title}, {"members", {"alice", "bob"}}});
    ASSERT_TRUE(group.is_object()) << group;
    group_id_ = group["id"].get<std::string>();
  }

  // Starts the program under test with `args`, after the previous run (if any) has gone.
  ProgramRun& start(std::vector<std::string> args) {
    run_.reset();
    RunOptions options;
    options.args = std::move(args);
    options.env = {{"OVLA_E2E_MOCK_READY", ready_file_.string()}, {"OVLA_LOG", "debug"}};
    if (full_flags_) options.env.emplace_back("OVLA_E2E_FULL_FLAGS", full_flags_->string());
    run_ = std::make_unique<ProgramRun>(home_, OVLA_UNDER_TEST, options);
    return *run_;
  }
  ProgramRun& run() { return *run_; }
  TmuxSession& tmux() { return run_->tmux(); }
  std::string log() const { return read_file(home_.data_dir() / "logs" / "ovla.log"); }
  std::string dump() const { return (run_ ? run_->dump() : std::string("no run")) + "\nlog tail:\n" + log_tail(); }
  std::string log_tail() const {
    const std::string text = log();
    return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
  }

  // `ovla link` in tmux, completed by the account's simulated phone; all it printed. (The QR code's
  // size follows the random address, and a larger one scrolls the first lines off a 36-row pane.)
  std::string link() {
    start({"link", "--device-name", device_name});
    // The provisioning address: read from the QR code on the screen, as the phone does (the log
    // keeps it redacted).
    std::string url;
    wait_until([&] {
      const std::string screen = tmux().capture_joined();
      url = contains(screen, "sgnl://") ? provisioning_address(screen) : scan_screen_qr(screen);
      return !url.empty();
    });
    EXPECT_FALSE(url.empty()) << dump();
    if (url.empty()) return {};
    mock_.call("account_link_primary", {{"url", url}});
    const bool linked = static_cast<bool>(tmux().wait_for_text("Linked. This account's Signal ID is "));
    EXPECT_TRUE(linked) << dump();
    EXPECT_EQ(run().exit_status(), 0) << dump();
    return linked ? tmux().capture_history() : std::string();
  }

  // Links, starts the program and waits until it is connected to the service.
  void start_linked() {
    if (link().empty()) return;
    start({});
    EXPECT_TRUE(tmux().wait_for_text("● connected")) << dump();
  }

  // Opens a conversation through the command palette's chats ("@"), once it is in the list.
  void open_conversation(const std::string& name) {
    ASSERT_TRUE(tmux().wait_for_text(name)) << dump();
    tmux().send_keys({"C-p"});
    ASSERT_TRUE(tmux().wait_for_text("Command palette")) << dump();
    tmux().send_text("@" + name);
    tmux().send_keys({"Enter"});
    // The palette gone, and the conversation's pane titled with its name.
    ASSERT_TRUE(tmux().wait_for([&](const std::string& s) {
      return !contains(s, chats_palette) && contains(s, "╭ " + name + " ");
    })) << dump();
  }

  // Sends the file `name` of the home folder in the open conversation, through the palette's "Send
  // a file".
  void send_file(const std::string& name) {
    tmux().send_keys({"C-p"});
    ASSERT_TRUE(tmux().wait_for_text("Command palette")) << dump();
    tmux().send_text(">Send a file");
    tmux().send_keys({"Enter"});
    // The folder's listing and the picked file's staging each come back from work beside the loop: a
    // key before them finds nothing to pick, or an input with nothing to send.
    ASSERT_TRUE(tmux().wait_for_text(name)) << "the home folder listed\n" << dump();
    tmux().send_text(name);
    tmux().send_keys({"Enter"});
    ASSERT_TRUE(tmux().wait_for([&](const std::string& s) { return contains(s, name) && contains(s, "esc remove"); }))
        << "the file staged\n"
        << dump();
    tmux().send_keys({"Enter"});
  }

  // The next message a contact received, from the account.
  json next_message(const std::string& contact) { return mock_.call("next_message", {{"contact", contact}}); }

  ContactsFirst contacts_first_;
  brenik::testing::MockService mock_;
  ScratchHome home_{"images"};
  fs::path ready_file_;
  std::string group_id_;
  std::unique_ptr<ProgramRun> run_;
  // Where a flag file fills a database of the program's (none: its disk never fills).
  std::optional<fs::path> full_flags_;
};

}  // namespace ovla::e2e
