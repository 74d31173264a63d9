#pragma once
// An environment for tests: variables looked up in a fixed table instead of the process's own.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "main/system/terminal_env.hpp"

namespace ovla::system {

inline EnvLookup table(std::map<std::string, std::string> env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto found = env.find(std::string(name));
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
}

}  // namespace ovla::system
