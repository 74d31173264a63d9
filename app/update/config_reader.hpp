#pragma once
// The reader of the configuration file's text, as the update step applies a changed file. The
// reader belongs with the rest of the configuration file's code, above the interface; start-up
// installs it once, before the event loop runs.

#include <string_view>
#include <vector>

#include "app/settings/settings.hpp"
#include "app/update/config_reload.hpp"

namespace ovla::app {

struct ConfigReadOutcome {
  SettingsRecord config;
  std::vector<ConfigProblem> problems;
};

// Reads `text` on top of the settings in force; never fails (problems are reported instead).
using ConfigReader = ConfigReadOutcome (*)(std::string_view text, const SettingsRecord& current);

void config_reader_install(ConfigReader reader);
ConfigReader config_reader_installed();

}  // namespace ovla::app
