// ovla: a terminal client for Signal. The process entry hands over to program_main and turns its
// outcome into the exit status.

#include "main/startup/program.hpp"
#include "service/config/configuration.hpp"

int main(int argc, char** argv) {
  const brenik::ServiceConfiguration service =
      brenik::service_configuration_for(brenik::ServiceEnvironment::Production);
  return ovla::startup::program_exit(ovla::startup::program_main(argc, argv, service));
}
