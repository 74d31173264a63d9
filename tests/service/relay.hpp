#pragma once
// A TCP relay in front of the mock service, for the tests that need the service to become
// unreachable and come back within a run: while cut, it drops the connections it relays and
// refuses new ones (closes them as soon as they come), as a network that went away does; restored,
// it relays again. It runs on the test's io_context, as the code under test does.

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "service/config/configuration.hpp"

namespace brenik::testing {

class Relay {
 public:
  Relay(boost::asio::io_context& io, std::uint16_t target_port) : state_(std::make_shared<State>(io, target_port)) {
    boost::asio::co_spawn(io, accept_loop(state_), boost::asio::detached);
  }
  ~Relay() {
    cut();
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::uint16_t port() const { return state_->acceptor.local_endpoint().port(); }

  // `configuration` with every address through the relay.
  ServiceConfiguration through(ServiceConfiguration configuration) const {
    auto relayed = [&](boost::urls::url url) {
      url.set_port_number(port());
      return url;
    };
    configuration.chat_url = relayed(configuration.chat_url);
    configuration.storage_url = relayed(configuration.storage_url);
    for (auto& [id, url] : configuration.cdn_urls) url = relayed(url);
    return configuration;
  }

  // The service is unreachable: what is relayed drops, what comes is closed at once.
  void cut() {
    state_->open = false;
    for (auto& weak : state_->sockets) {
      if (auto socket = weak.lock()) {
        boost::system::error_code ignored;
        socket->close(ignored);
      }
    }
    state_->sockets.clear();
  }
  void restore() { state_->open = true; }

 private:
  using Socket = boost::asio::ip::tcp::socket;
  // Shared with the relay's coroutines, which may outlive the relay until the loop runs them out.
  struct State {
    State(boost::asio::io_context& io, std::uint16_t target)
        : io(io), acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0}), target_port(target) {}
    boost::asio::io_context& io;
    boost::asio::ip::tcp::acceptor acceptor;
    std::uint16_t target_port;
    bool open = true;
    std::vector<std::weak_ptr<Socket>> sockets;
  };

  static boost::asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
    for (;;) {
      auto client = std::make_shared<Socket>(state->io);
      boost::system::error_code error;
      co_await state->acceptor.async_accept(*client, boost::asio::redirect_error(boost::asio::use_awaitable, error));
      if (error) co_return;
      if (!state->open) {
        client->close(error);
        continue;
      }
      auto service = std::make_shared<Socket>(state->io);
      co_await service->async_connect({boost::asio::ip::make_address("127.0.0.1"), state->target_port},
                                      boost::asio::redirect_error(boost::asio::use_awaitable, error));
      if (error || !state->open) {
        client->close(error);
        service->close(error);
        continue;
      }
      state->sockets.push_back(client);
      state->sockets.push_back(service);
      boost::asio::co_spawn(state->io, pump(client, service), boost::asio::detached);
      boost::asio::co_spawn(state->io, pump(service, client), boost::asio::detached);
    }
  }

  static boost::asio::awaitable<void> pump(std::shared_ptr<Socket> from, std::shared_ptr<Socket> to) {
    std::vector<char> buffer(16384);
    for (;;) {
      boost::system::error_code error;
      const std::size_t n = co_await from->async_read_some(
          boost::asio::buffer(buffer), boost::asio::redirect_error(boost::asio::use_awaitable, error));
      if (error) break;
      co_await boost::asio::async_write(*to, boost::asio::buffer(buffer.data(), n),
                                        boost::asio::redirect_error(boost::asio::use_awaitable, error));
      if (error) break;
    }
    boost::system::error_code ignored;
    from->close(ignored);
    to->close(ignored);
  }

  std::shared_ptr<State> state_;
};

}  // namespace brenik::testing
