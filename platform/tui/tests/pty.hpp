#pragma once
// A pseudo-terminal pair for tests: `controller` plays the terminal emulator, `terminal` is what
// the program under test sees as its terminal.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace platform::tui::testing {

struct Pty {
  int controller = -1;
  int terminal = -1;

  Pty() {
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 24;
    if (::openpty(&controller, &terminal, nullptr, nullptr, &ws) != 0) ADD_FAILURE() << "openpty failed";
  }
  ~Pty() { close_all(); }

  // Byte-at-a-time input on the terminal side, as the program sets it up.
  void make_raw() const {
    termios mode{};
    ASSERT_EQ(::tcgetattr(terminal, &mode), 0);
    ::cfmakeraw(&mode);
    ASSERT_EQ(::tcsetattr(terminal, TCSANOW, &mode), 0);
  }
  void close_all() {
    if (controller >= 0) ::close(controller);
    if (terminal >= 0) ::close(terminal);
    controller = terminal = -1;
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // What the terminal types.
  void type(std::string_view bytes) const {
    ASSERT_EQ(::write(controller, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
};

}  // namespace platform::tui::testing
