/*
 * Declares the built-in certificates and group parameters that service_configuration_for copies or
 * decodes into a ServiceConfiguration.
 */
#pragma once
#include <string_view>

namespace brenik::constants {
extern const std::string_view signal_root_certificate;
extern const std::string_view signal_root_certificate_ed25519;
extern const std::string_view production_group_params;
extern const std::string_view staging_group_params;
}  // namespace brenik::constants
