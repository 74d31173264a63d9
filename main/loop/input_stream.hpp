#pragma once
// The terminal input stream as the event loop waits on it: terminal events (or the error that
// ended reading) queued on the loop thread. In the program a reader thread of the terminal toolkit
// feeds it by posting to the loop; tests feed it directly. Dropping the stream stops all reading of
// the terminal at once.

#include <deque>
#include <expected>
#include <memory>
#include <optional>

#include "platform/runtime/detail/waiter.hpp"
#include "platform/runtime/task.hpp"
#include "platform/tui/error.hpp"
#include "platform/tui/event.hpp"
#include "platform/tui/input_reader.hpp"

namespace ovla::loop {

using InputItem = std::expected<platform::tui::Event, platform::tui::Error>;

// The queue behind a stream. Loop thread only.
struct InputFeed {
  std::deque<InputItem> items;
  platform::runtime::detail::WaitList waiters;

  void push(InputItem item) {
    items.push_back(std::move(item));
    waiters.wake_all();
  }
};

class InputStream {
 public:
  explicit InputStream(std::shared_ptr<InputFeed> feed) : feed_(std::move(feed)) {}

  // Reads standard input on the toolkit's reader thread.
  static std::expected<std::unique_ptr<InputStream>, platform::tui::Error> open_terminal(
      platform::runtime::Executor executor, int fd = 0);

  // As a source of `select`: the next event or error.
  using select_type = InputItem;
  std::optional<select_type> try_select() {
    if (feed_->items.empty()) return std::nullopt;
    InputItem item = std::move(feed_->items.front());
    feed_->items.pop_front();
    return item;
  }
  void watch(platform::runtime::detail::WaitLink& link) { feed_->waiters.push_back(link); }

  // Stops reading the terminal at once and takes out the events already read but not yet
  // handled (events the reader posted just before it stopped may still land in the feed: they
  // are dropped with it).
  const std::shared_ptr<InputFeed>& feed() const { return feed_; }
  std::deque<InputItem> close() {
    reader_.reset();
    std::deque<InputItem> items = std::move(feed_->items);
    feed_->items.clear();
    return items;
  }

 private:
  std::shared_ptr<InputFeed> feed_;
  // Declared last: destroyed first, so the reader thread has ended before the feed goes.
  std::unique_ptr<platform::tui::InputReader> reader_;
};

}  // namespace ovla::loop
