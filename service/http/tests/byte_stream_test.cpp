// The byte stream over plain TCP against a loopback peer: what Beast's websocket relies on (whole
// buffer sequences, time-outs, cancellation, teardown).

#include <array>
#include <chrono>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <gtest/gtest.h>

#include "platform/test_support/run.hpp"
#include "service/http/byte_stream.hpp"

using namespace brenik;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A plain byte stream connected to a socket accepted on loopback.
struct Connected {
  // Port 0 lets the system pick a free port, so the number has to be read back from the acceptor
  // before the stream can connect to it. The accept is started first and finishes while the
  // context runs the connect or the drain after it. It writes into the member peer, so the object
  // must stay where it is until the constructor is done.
  explicit Connected(asio::io_context& io)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), peer(io), stream(io.get_executor()) {
    acceptor.async_accept(peer, [](boost::system::error_code ec) { EXPECT_FALSE(ec) << ec.message(); });
    auto port = std::to_string(acceptor.local_endpoint().port());
    auto ec = platform::test_support::run(io, stream.connect_tcp("127.0.0.1", port));
    EXPECT_FALSE(ec) << ec.message();
    // The connect may finish before the accept handler has run; draining lets that handler run
    // before the peer is used.
    platform::test_support::drain(io);
    EXPECT_TRUE(peer.is_open());
  }
  tcp::acceptor acceptor;
  tcp::socket peer;
  ByteStream stream;
};

}  // namespace

// Three rounds on one connection: bytes left over from one round, or lost in it, would spoil the
// comparison in the next.
TEST(PlainByteStream, CarriesWholeBufferSequencesBothWaysReadAfterRead) {
  asio::io_context io;
  Connected c(io);
  // With as_tuple an error comes back as the first element and is not thrown, so each step can
  // report its own message.
  auto token = asio::as_tuple(asio::use_awaitable);
  auto exchange = [&]() -> platform::runtime::Task<void> {
    for (int round = 0; round < 3; ++round) {
      // The strings outlive the awaits below because asio buffers only point at their bytes.
      const std::string a = "head-" + std::to_string(round), b = "|", d = "tail";
      std::array<asio::const_buffer, 3> out{asio::buffer(a), asio::buffer(b), asio::buffer(d)};
      auto [wec, written] = co_await asio::async_write(c.stream, out, token);
      EXPECT_FALSE(wec) << wec.message();
      // Sized to the whole sequence, in round 0 that is 6 + 1 + 4 = 11 bytes, so the read
      // completes only when all three buffers have arrived.
      std::string got(a.size() + b.size() + d.size(), '\0');
      auto [pec, peer_read] = co_await asio::async_read(c.peer, asio::buffer(got), token);
      EXPECT_FALSE(pec) << pec.message();
      EXPECT_EQ(got, a + b + d);

      const std::string reply = "reply " + std::to_string(round);
      auto [rec, replied] = co_await asio::async_write(c.peer, asio::buffer(reply), token);
      EXPECT_FALSE(rec) << rec.message();
      // Splits the reply over two buffers, "rep" and "ly 0" in round 0, so the read has to go on
      // into the second one.
      std::string first(3, '\0'), rest(reply.size() - 3, '\0');
      std::array<asio::mutable_buffer, 2> in{asio::buffer(first), asio::buffer(rest)};
      auto [iec, n] = co_await asio::async_read(c.stream, in, token);
      EXPECT_FALSE(iec) << iec.message();
      EXPECT_EQ(first + rest, reply);
    }
  };
  platform::test_support::run(io, exchange());
}

TEST(PlainByteStream, AReadPastItsTimeOutFailsWithTimeoutAndACancelledOneAsAborted) {
  asio::io_context io;
  Connected c(io);
  char byte = 0;
  boost::system::error_code timed;
  // The peer sends nothing, so the time-out alone can end this read.
  c.stream.expires_after(std::chrono::milliseconds(20));
  c.stream.async_read_some(asio::buffer(&byte, 1), [&](boost::system::error_code ec, std::size_t) { timed = ec; });
  platform::test_support::drain(io);
  EXPECT_EQ(timed, boost::beast::error::timeout);

  // A second connection, since the first has already been through a time-out. With no expiry set,
  // the signal is what ends the read.
  Connected again(io);
  again.stream.expires_never();
  asio::cancellation_signal cancel;
  boost::system::error_code cancelled;
  // A default error_code means success, so the flag is needed to tell a handler that never ran
  // from one that ran without error.
  bool done = false;
  again.stream.async_read_some(
      asio::buffer(&byte, 1),
      asio::bind_cancellation_slot(cancel.slot(), [&](boost::system::error_code ec, std::size_t) {
        cancelled = ec;
        done = true;
      }));
  // Emitted after the read has started: before that the slot holds no handler and the signal would
  // be lost.
  cancel.emit(asio::cancellation_type::terminal);
  platform::test_support::drain(io);
  ASSERT_TRUE(done);
  EXPECT_EQ(cancelled, asio::error::operation_aborted);
}

TEST(PlainByteStream, AClientsTeardownWaitsForThePeersEndThenEndsItsOwnAndCloses) {
  asio::io_context io;
  Connected c(io);
  bool torn_down = false;
  boost::system::error_code teardown_ec;
  // Called without a namespace, so the overload is found through the stream's type.
  async_teardown(boost::beast::role_type::client, c.stream, [&](boost::system::error_code ec) {
    teardown_ec = ec;
    torn_down = true;
  });
  // Runs what is ready, without waiting: the teardown now waits for the peer.
  io.restart();
  // The restart before it is needed because a context that has run out of work stays stopped, and
  // poll would return without running anything.
  io.poll();
  EXPECT_FALSE(torn_down);

  // Ends just the peer's sending half; its receiving half stays open for the end of stream read
  // below.
  c.peer.shutdown(tcp::socket::shutdown_send);
  platform::test_support::drain(io);
  ASSERT_TRUE(torn_down);
  EXPECT_FALSE(teardown_ec) << teardown_ec.message();

  char byte = 0;
  boost::system::error_code peer_ec;
  // A blocking read: it returns eof because the teardown ended the client's side as well.
  c.peer.read_some(asio::buffer(&byte, 1), peer_ec);
  EXPECT_EQ(peer_ec, asio::error::eof);
  boost::system::error_code after;
  c.stream.async_read_some(asio::buffer(&byte, 1), [&](boost::system::error_code ec, std::size_t) { after = ec; });
  platform::test_support::drain(io);
  // Checks that the read fails, without fixing which error a closed stream gives.
  EXPECT_TRUE(after.failed());
}
