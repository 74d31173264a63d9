#include "app/versions/project.hpp"

// The build passes its project version (CMakeLists.txt) to this file alone.
#ifndef OVLA_PROGRAM_VERSION
#error "OVLA_PROGRAM_VERSION must be defined by the build"
#endif

namespace ovla::app {

std::string_view program_version() { return OVLA_PROGRAM_VERSION; }

}  // namespace ovla::app
