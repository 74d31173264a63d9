#pragma once
// The service configuration of a running mock service, built from the ready line that
// tests/service/mock-service.js prints: every endpoint on its loopback port, its CA, its
// sealed-sender trust root and group server parameters (files beside its CA in the package).
// Shared by the mock tests' fixture and the test-only build of the program.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "service/config/configuration.hpp"

namespace brenik::testing {

// The error says what is missing or unreadable.
std::expected<ServiceConfiguration, std::string> mock_service_configuration(const nlohmann::json& ready);

}  // namespace brenik::testing
