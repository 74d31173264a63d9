#pragma once
// Opening a TLS client connection: the TLS byte stream's connect, compiled once in byte_stream.cpp.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "platform/runtime/task.hpp"

namespace brenik {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Resolves the host, connects within `connect_limit`, then the TLS handshake with the host name
// verified, after `arm` has set its time-out. The failure's text, or nothing.
platform::runtime::Task<std::optional<std::string>> connect_tls(TlsStream& stream, const std::string& host,
                                                                const std::string& port,
                                                                std::chrono::steady_clock::duration connect_limit,
                                                                std::function<void()> arm);

}  // namespace brenik
