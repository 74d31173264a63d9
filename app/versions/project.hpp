#pragma once
// Where the project lives and under which terms: shown in the About box, linked from the release
// notes command, and asked by the update check. One place, so they never disagree.

#include <string_view>

namespace ovla::app {

// The project's repository as owner/name, as the release service addresses it.
inline constexpr std::string_view project_repository = "ovla-client/ovla";
inline constexpr std::string_view project_web_address = "https://ovla-client.github.io";
inline constexpr std::string_view project_source_address = "https://github.com/ovla-client/ovla";
inline constexpr std::string_view project_licence = "GPL-3.0-or-later";

}  // namespace ovla::app
