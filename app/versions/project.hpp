#pragma once
// Where the project lives, under which terms, and the running program's version: shown in the
// About box and the welcome screen, linked from the release notes command, logged at start and
// asked by the update check. One place, so they never disagree.

#include <string_view>

namespace ovla::app {

// The project's repository as owner/name, as the release service addresses it.
inline constexpr std::string_view project_repository = "ovla-client/ovla";
inline constexpr std::string_view project_web_address = "https://ovla-client.github.io";
inline constexpr std::string_view project_source_address = "https://github.com/ovla-client/ovla";
inline constexpr std::string_view project_licence = "GPL-3.0-or-later";

// The running program's version ("0.1.7"): the build's project version.
std::string_view program_version();

}  // namespace ovla::app
