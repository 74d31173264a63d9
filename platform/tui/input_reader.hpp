#pragma once
// Reads terminal input on a thread of its own and delivers decoded events.
//
// The thread waits in poll() on the input descriptor, a stop pipe and the SIGWINCH pipe; it
// reads only what poll() reports readable, so the descriptor is never made non-blocking. A lone
// ESC (or another prefix of a longer sequence) is settled when no byte follows within
// `escape_wait`, and a paste the terminal didn't bracket when none of it follows within
// `paste_wait`. Destroying the reader stops all reading of the terminal at once: when the
// destructor returns, the thread has ended and no further byte is taken from the descriptor, so
// that another reader can take over the terminal's answers (a paste it held is delivered first).
//
// The reader owns SIGWINCH: it installs a handler once per process (calling a handler that was
// there before it) and reports a Resize with the terminal's new size. Don't also register
// SIGWINCH with another signal facility.

#include "platform/tui/error.hpp"
#include "platform/tui/event.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace platform::tui {

class InputReader {
 public:
  // Called on the reader's thread with each event, in order, or once with the error that
  // ended reading (also when the terminal hangs up); nothing follows an error. Sinks must not
  // throw, and should hand the item over quickly (post it to the event loop).
  using EventSink = std::function<void(std::expected<Event, Error>)>;
  // Called on the reader's thread with each OSC string the terminal sent (see InputDecoder).
  using OscSink = std::function<void(std::string)>;

  static constexpr std::chrono::milliseconds default_escape_wait{50};
  // How long a paste the terminal didn't bracket may pause between its writes (a link that carries
  // it in bursts) and still be one paste; it is handed out once this passes without more of it.
  static constexpr std::chrono::milliseconds paste_wait{200};

  // Starts reading `fd`. Without an OSC sink, OSC strings are dropped.
  static std::expected<std::unique_ptr<InputReader>, Error> start(
      int fd, EventSink on_event, OscSink on_osc = {}, std::chrono::milliseconds escape_wait = default_escape_wait);

  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;
  ~InputReader();

 private:
  InputReader(int fd, EventSink on_event, OscSink on_osc, std::chrono::milliseconds escape_wait, int stop_read,
              int stop_write);
  void run();

  int fd_;
  EventSink on_event_;
  OscSink on_osc_;
  std::chrono::milliseconds escape_wait_;
  int stop_read_;
  int stop_write_;
  std::thread thread_;
};

}  // namespace platform::tui
