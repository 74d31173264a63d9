#include "platform/tui/input_reader.hpp"

#include "platform/tui/input_decoder.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace platform::tui {

namespace {

// The SIGWINCH self-pipe, shared by every reader of the process (one at a time).
int winch_read = -1;
int winch_write = -1;
struct sigaction previous_winch {};

void on_winch(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const char byte = 0;
  [[maybe_unused]] const ssize_t n = ::write(winch_write, &byte, 1);
  errno = saved_errno;
  if (previous_winch.sa_flags & SA_SIGINFO) {
    if (previous_winch.sa_sigaction) previous_winch.sa_sigaction(signal, info, context);
  } else if (previous_winch.sa_handler != SIG_DFL && previous_winch.sa_handler != SIG_IGN &&
             previous_winch.sa_handler != nullptr) {
    previous_winch.sa_handler(signal);
  }
}

std::expected<void, Error> install_winch_handler() {
  static std::mutex mutex;
  static bool installed = false;
  std::lock_guard lock(mutex);
  if (installed) return {};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(Error{ErrorKind::InputReader, errno});
  winch_read = fds[0];
  winch_write = fds[1];
  struct sigaction action {};
  action.sa_sigaction = on_winch;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGWINCH, &action, &previous_winch) != 0) {
    return std::unexpected(Error{ErrorKind::InputReader, errno});
  }
  installed = true;
  return {};
}

constexpr std::size_t max_read_together = 64 * 1024;

// Bytes wait on `fd` now, and no stop was asked for.
bool readable_now(int fd, int stop) {
  pollfd fds[2] = {{stop, POLLIN, 0}, {fd, POLLIN, 0}};
  return ::poll(fds, 2, 0) > 0 && fds[0].revents == 0 && (fds[1].revents & POLLIN) != 0;
}

void drain(int fd) {
  char buffer[64];
  while (::read(fd, buffer, sizeof buffer) > 0) {}
}

}  // namespace

std::expected<std::unique_ptr<InputReader>, Error> InputReader::start(int fd, EventSink on_event, OscSink on_osc,
                                                                      std::chrono::milliseconds escape_wait) {
  if (auto installed = install_winch_handler(); !installed) return std::unexpected(installed.error());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(Error{ErrorKind::InputReader, errno});
  std::unique_ptr<InputReader> reader(
      new InputReader(fd, std::move(on_event), std::move(on_osc), escape_wait, fds[0], fds[1]));
  try {
    reader->thread_ = std::thread([r = reader.get()] { r->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(Error{ErrorKind::InputReader, e.code().value()});
  }
  return reader;
}

InputReader::InputReader(int fd, EventSink on_event, OscSink on_osc, std::chrono::milliseconds escape_wait,
                         int stop_read, int stop_write)
    : fd_(fd),
      on_event_(std::move(on_event)),
      on_osc_(std::move(on_osc)),
      escape_wait_(escape_wait),
      stop_read_(stop_read),
      stop_write_(stop_write) {}

InputReader::~InputReader() {
  const char byte = 0;
  while (::write(stop_write_, &byte, 1) < 0 && errno == EINTR) {}
  if (thread_.joinable()) thread_.join();
  ::close(stop_read_);
  ::close(stop_write_);
}

void InputReader::run() {
  InputDecoder decoder;
  DecodeOutput out;
  auto deliver = [&] {
    for (Event& event : out.events) on_event_(std::move(event));
    if (on_osc_) {
      for (std::string& reply : out.osc_replies) on_osc_(std::move(reply));
    }
    out.events.clear();
    out.osc_replies.clear();
  };
  auto fail = [&](int error) { on_event_(std::unexpected(Error{ErrorKind::Read, error})); };

  char buffer[4096];
  std::string together;  // what one read, and the reads right behind it, brought
  for (;;) {
    pollfd fds[3] = {{stop_read_, POLLIN, 0}, {winch_read, POLLIN, 0}, {fd_, POLLIN, 0}};
    int timeout = -1;
    if (decoder.waiting_for_more()) {
      timeout = static_cast<int>(escape_wait_.count());
    } else if (decoder.paste_may_go_on()) {
      timeout = static_cast<int>(paste_wait.count());
    }
    const int ready = ::poll(fds, 3, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail(errno);
      return;
    }
    if (fds[0].revents != 0) {
      // Stopped: not one more byte is read, and what was pasted is handed over.
      decoder.end_paste(out);
      deliver();
      return;
    }
    if (ready == 0) {
      decoder.expire(out);
      deliver();
      continue;
    }
    if (fds[1].revents & POLLIN) {
      drain(winch_read);
      winsize ws{};
      if (::ioctl(fd_, TIOCGWINSZ, &ws) == 0) on_event_(Event{Resize{ws.ws_col, ws.ws_row}});
    }
    if (fds[2].revents & POLLNVAL) {
      fail(EBADF);
      return;
    }
    if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        fail(errno);
        return;
      }
      if (n == 0) {  // the terminal hung up
        fail(EIO);
        return;
      }
      // A paste the terminal doesn't bracket is told by its bytes coming together (see
      // feed_read): so what is already waiting behind a read is taken with it, up to a bound.
      together.assign(buffer, static_cast<std::size_t>(n));
      while (n > 1 && together.size() < max_read_together && readable_now(fd_, stop_read_)) {
        const ssize_t more = ::read(fd_, buffer, sizeof buffer);
        if (more <= 0) break;  // an error or a hang-up shows again at the next poll
        together.append(buffer, static_cast<std::size_t>(more));
      }
      // A paste goes on in the next reads (the terminal may not have written the rest yet), or
      // ends when none comes within the paste wait.
      decoder.feed_read(together, out, together.size() >= max_read_together);
      deliver();
    }
  }
}

}  // namespace platform::tui
