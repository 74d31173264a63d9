/*
 * Runs the mock service as a child process and talks to it in lines of JSON over its standard
 * input and output. The constructor starts it and reads until the ready line, which fills the
 * fields that configuration() and client() build on. After that call() writes a request and reads
 * lines until the answer with its id. Both read through read_line, which keeps surplus bytes in
 * pending_ for the next read.
 */
#include "tests/service/mock_service.hpp"

#include "tests/service/mock_configuration.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace brenik::testing {

// Every early return leaves port_ at 0, which is what ok() tests.
MockService::MockService() {
  int in[2], out[2];
  // Close-on-exec keeps the child from inheriting the parent's ends. If it held the write end of
  // its own input, it would never see that input close. The dup2 copies at 0 and 1 don't carry the
  // flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const char* argv[] = {OVLA_NODE_PATH, OVLA_MOCK_SCRIPT, nullptr};
  int rc = posix_spawn(&pid_, OVLA_NODE_PATH, &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // While the parent held this end too, reads would not report the end of output when the mock
  // exits.
  close(out[1]);
  to_child_ = in[1];
  if (rc != 0) {
    ADD_FAILURE() << "could not start node";
    pid_ = -1;
    close(out[0]);
    return;
  }
  from_child_ = out[0];
  // The ready line: the first JSON object with a port (the mock may print other lines first).
  std::string line;
  nlohmann::json info;
  while (read_line(line, std::chrono::seconds(120))) {
    info = nlohmann::json::parse(line, nullptr, false);
    if (!info.is_discarded() && info.is_object() && info.contains("port")) break;
  }
  // The loop also ends on a time-out or at the end of output, so what was parsed last is checked
  // again.
  if (info.is_discarded() || !info.is_object() || !info.contains("port")) {
    ADD_FAILURE() << "mock service did not start: " << line;
    return;
  }
  info_ = info;
  username_ = info["username"].get<std::string>();
  password_ = info["password"].get<std::string>();
  std::ifstream ca(info["ca"].get<std::string>());
  std::stringstream pem;
  pem << ca.rdbuf();
  ca_pem_ = pem.str();
  port_ = info["port"].get<unsigned>();
}

// One read may bring several lines or part of one: from "a\nb" this returns "a" and leaves "b"
// pending. Lines already buffered are returned without looking at the deadline.
bool MockService::read_line(std::string& line, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto end = pending_.find('\n'); end != std::string::npos) {
      line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || from_child_ < 0) return false;
    pollfd p{from_child_, POLLIN, 0};
    // A time-out and an interrupted poll both go back to the deadline check, which works out the
    // time left afresh.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[65536];
    ssize_t n = read(from_child_, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
    if (pending_.size() > (64u << 20)) return false;  // a runaway mock
  }
}

// The lock is held from request to answer, so calls from several threads take turns and pending_
// has one reader at a time. The time-out applies to each line read, not to the whole call.
nlohmann::json MockService::call(std::string_view op, const nlohmann::json& args, std::chrono::milliseconds timeout) {
  std::lock_guard lock(calls_);
  const long id = next_id_++;
  std::string request = nlohmann::json{{"id", id}, {"op", op}, {"args", args}}.dump() + "\n";
  // A pipe may accept only part of a long request.
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = write(to_child_, request.data() + sent, request.size() - sent);
    if (n <= 0) {
      ADD_FAILURE() << "mock service: could not send " << op;
      return nullptr;
    }
    sent += static_cast<size_t>(n);
  }
  std::string line;
  while (read_line(line, timeout)) {
    auto answer = nlohmann::json::parse(line, nullptr, false);
    if (answer.is_discarded() || !answer.is_object() || !answer.contains("id")) continue;  // the mock's own output
    // An answer to an earlier call that timed out can still arrive; it is skipped so that it isn't
    // taken for this one's.
    if (answer["id"] != id) continue;
    if (!answer.value("ok", false)) {
      ADD_FAILURE() << "mock service: " << op << " failed: " << answer.value("error", std::string("?"));
      return nullptr;
    }
    return answer["result"];
  }
  ADD_FAILURE() << "mock service: no answer to " << op;
  return nullptr;
}

// Input is closed before waiting, since that is the mock's signal to stop. The wait is up to 100 ×
// 50 ms, about five seconds; after SIGKILL the blocking waitpid reaps the child.
MockService::~MockService() {
  if (to_child_ >= 0) close(to_child_);
  if (from_child_ >= 0) close(from_child_);
  if (pid_ > 0) {
    int status = 0;
    // It stops when its input closes; a stuck mock is ended after a grace period.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) return;
      usleep(50'000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
}

ServiceConfiguration MockService::configuration() const {
  auto configuration = mock_service_configuration(info_);
  if (!configuration) {
    // When the mock never started, the constructor has already reported it, so only a failure
    // after a good start is added.
    if (ok()) ADD_FAILURE() << "mock service configuration: " << configuration.error();
    return {};
  }
  return std::move(*configuration);
}

// Builds the configuration anew, so each call reads the certificate files again.
ServiceClient MockService::client(std::optional<HttpAuth> credentials) const {
  return service_client_create(configuration(), ServiceEnvironment::Staging, std::move(credentials));
}

}  // namespace brenik::testing
