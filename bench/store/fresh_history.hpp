#pragma once
// A fresh history file with the store's schema, for a bench that writes its history straight into
// it (much faster than through the store).

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/store/db/schema.hpp"
#include "platform/sqlite/connection.hpp"

inline platform::sqlite::Connection fresh_history(const std::filesystem::path& path) {
  platform::sqlite::OpenOptions options;
  options.mode = platform::sqlite::OpenMode::ReadWriteCreate;
  auto c = platform::sqlite::Connection::open(path, options);
  if (!c || !ovla::core::history_migrate(*c)) {
    std::fprintf(stderr, "store bench set-up failed: a fresh history at %s\n", path.c_str());
    std::abort();
  }
  return std::move(*c);
}
