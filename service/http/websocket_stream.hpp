#pragma once
// The upgraded connection of a websocket opened through the HTTP client: Beast's websocket stream
// over TLS. Only the websocket layer includes this (it pulls in Beast).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace brenik {

using WebSocketTlsStream = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

struct WebSocketConnection {
  WebSocketConnection(const boost::asio::any_io_executor& executor, boost::asio::ssl::context& tls)
      : stream(executor, tls) {}
  WebSocketTlsStream stream;
};

}  // namespace brenik
