#pragma once
// Runs tests/service/mock-service.js for a test: Signal's mock service on 127.0.0.1 with an
// ephemeral port and its own CA, and a service configuration that points every endpoint at it.

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/runtime/clock.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/within.hpp"
#include "service/http/client.hpp"

namespace brenik::testing {

class MockService {
 public:
  MockService();   // starts the mock and waits for its ready line; fails the test when it can't
  ~MockService();  // closes its input, which stops it, and reaps it
  MockService(const MockService&) = delete;
  MockService& operator=(const MockService&) = delete;

  bool ok() const { return port_ != 0; }
  unsigned port() const { return port_; }
  const std::string& ca_pem() const { return ca_pem_; }
  HttpAuth credentials() const { return HttpAuth{username_, password_}; }

  // Every endpoint on the mock: chat, storage and CDNs 0, 2 and 3 share its host and port; its CA,
  // sealed-sender trust root and group server parameters.
  ServiceConfiguration configuration() const;
  ServiceClient client(std::optional<HttpAuth> credentials = std::nullopt) const;

  // The whole ready line the mock printed (port, ca, username, password, aci, trustRoot, …).
  const nlohmann::json& info() const { return info_; }

  // Runs one operation of tests/service/ops/*.js in the mock and returns its result. Blocks the
  // calling thread until the answer arrives; a failed or missing answer fails the test and
  // returns null. Safe to call from several threads. The default time-out outlasts the waits of
  // the operations (a minute by default), so that their own failure is what a test reports.
  nlohmann::json call(std::string_view op, const nlohmann::json& args = nlohmann::json::object(),
                      std::chrono::milliseconds timeout = std::chrono::seconds(90));

 private:
  bool read_line(std::string& line, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string pending_;  // bytes read past the last full line
  std::mutex calls_;
  long next_id_ = 1;
  nlohmann::json info_;
  unsigned port_ = 0;
  std::string ca_pem_, username_, password_;
};

// Runs a task to its end on a fresh io_context.
template <class T>
T run_task(platform::runtime::Task<T> task);

// Runs the coroutine `body()` on `io` and returns as soon as it has finished, even while work it
// started (sockets, tasks beside it) is still under way; its exception is rethrown. The work left
// over may still post back to `io` (a store's worker thread does), so `io` must outlive the stores
// and sockets the body used: keep it in the fixture, declared before them.
template <class F>
void run_until_done(boost::asio::io_context& io, F body);

// As run_until_done, but for no longer than `limit`: false when `body` was still running then (it is
// aborted and left behind; the test should fail instead of hanging).
template <class F>
bool run_until_done_within(boost::asio::io_context& io, F body, std::chrono::seconds limit);

}  // namespace brenik::testing

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

template <class T>
T brenik::testing::run_task(platform::runtime::Task<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

template <class F>
void brenik::testing::run_until_done(boost::asio::io_context& io, F body) {
  io.restart();
  boost::asio::co_spawn(io, body(), [&io](std::exception_ptr e) {
    io.stop();
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

template <class F>
bool brenik::testing::run_until_done_within(boost::asio::io_context& io, F body, std::chrono::seconds limit) {
  platform::runtime::RealClock clock(io.get_executor());
  bool in_time = false;
  run_until_done(io, [&]() -> platform::runtime::Task<void> {
    auto limited = platform::runtime::within(clock, limit, body());
    in_time = co_await std::move(limited);
  });
  return in_time;
}
