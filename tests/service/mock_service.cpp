#include "tests/service/mock_service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace brenik::testing {

MockService::MockService() {
    int in[2], out[2];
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
    close(out[1]);
    to_child_ = in[1];
    if (rc != 0) {
        ADD_FAILURE() << "could not start node";
        pid_ = -1;
        close(out[0]);
        return;
    }
    // The ready line (bounded: the mock prints one short JSON object).
    std::string line;
    char c;
    while (line.size() < 65536 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    auto info = nlohmann::json::parse(line, nullptr, false);
    if (info.is_discarded() || !info.contains("port")) {
        ADD_FAILURE() << "mock service did not start: " << line;
        return;
    }
    username_ = info["username"].get<std::string>();
    password_ = info["password"].get<std::string>();
    std::ifstream ca(info["ca"].get<std::string>());
    std::stringstream pem;
    pem << ca.rdbuf();
    ca_pem_ = pem.str();
    port_ = info["port"].get<unsigned>();
}

MockService::~MockService() {
    if (to_child_ >= 0) close(to_child_);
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
    ServiceConfiguration c;
    auto base = boost::urls::url("https://127.0.0.1:" + std::to_string(port_) + "/");
    c.chat_url = base;
    c.storage_url = base;
    for (std::uint32_t id : {0u, 2u, 3u}) c.cdn_urls.emplace(id, base);
    c.ca_certificate_pem = ca_pem_;
    return c;
}

ServiceClient MockService::client(std::optional<HttpAuth> credentials) const {
    return service_client_create(configuration(), ServiceEnvironment::Staging, std::move(credentials));
}

}  // namespace brenik::testing
