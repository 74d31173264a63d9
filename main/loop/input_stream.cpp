#include "main/loop/input_stream.hpp"

#include <boost/asio/post.hpp>

namespace ovla::loop {

std::expected<std::unique_ptr<InputStream>, platform::tui::Error> InputStream::open_terminal(
    platform::runtime::Executor executor, int fd) {
  auto feed = std::make_shared<InputFeed>();
  auto stream = std::make_unique<InputStream>(feed);
  // The reader's thread only posts; the feed is touched on the loop thread alone.
  auto sink = [executor, feed](InputItem item) {
    boost::asio::post(executor, [feed, item = std::move(item)]() mutable { feed->push(std::move(item)); });
  };
  auto reader = platform::tui::InputReader::start(fd, std::move(sink));
  if (!reader) return std::unexpected(reader.error());
  stream->reader_ = std::move(*reader);
  return stream;
}

}  // namespace ovla::loop
