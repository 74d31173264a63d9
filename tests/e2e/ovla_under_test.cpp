// The program under test: the real `ovla` (the same entry, start-up and Signal backend) pointed at
// the local mock service instead of Signal's. The end-to-end tests write the mock's ready line to a
// file and name it in OVLA_E2E_MOCK_READY; nothing else reads that variable, and this program is
// built only with the tests. A test that fills the disk names a folder in OVLA_E2E_FULL_FLAGS: while
// a file "<database>.full" (ovla.db.full, quarnet.db.full) is there, every write to that database
// fails as on a full disk.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "main/startup/program.hpp"
#include "platform/sqlite/tests/full_disk.hpp"
#include "tests/service/mock_configuration.hpp"

int main(int argc, char** argv) {
  const char* ready_path = std::getenv("OVLA_E2E_MOCK_READY");
  if (ready_path == nullptr || *ready_path == '\0') {
    std::fputs("ovla_under_test: OVLA_E2E_MOCK_READY names no file with the mock service's ready line\n", stderr);
    return 1;
  }
  std::ifstream file(ready_path);
  std::stringstream text;
  text << file.rdbuf();
  const auto ready = nlohmann::json::parse(text.str(), nullptr, false);
  auto service = brenik::testing::mock_service_configuration(ready);
  if (!file || !service) {
    std::fprintf(stderr, "ovla_under_test: no mock service configuration in %s: %s\n", ready_path,
                 service ? "unreadable" : service.error().c_str());
    return 1;
  }
  if (const char* flags = std::getenv("OVLA_E2E_FULL_FLAGS"); flags != nullptr && *flags != '\0') {
    platform::sqlite::testing::full_disk_install_with_flags(flags);
  }
  return ovla::startup::program_exit(ovla::startup::program_main(argc, argv, *service));
}
