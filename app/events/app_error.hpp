#pragma once
// AppError: why a piece of work the app asked for failed (saving or staging a file, running a
// program, transcribing, reading or writing the configuration, the store, the update check). Its
// executor words the cause ("reading /tmp/a.png: No such file or directory"); the update step
// puts its own context before it ("Couldn't attach file: …").

#include <expected>
#include <string>
#include <utility>

namespace ovla::app {

struct AppError {
  std::string detail;

  AppError() = default;
  explicit AppError(std::string detail) : detail(std::move(detail)) {}

  // The display text: the cause as its executor worded it.
  std::string text() const { return detail; }
  bool operator==(const AppError&) const = default;
};

// An executor's outcome with its error text, as the app's outcome.
template <typename T>
std::expected<T, AppError> app_result(std::expected<T, std::string> outcome) {
  if (!outcome) return std::unexpected(AppError(std::move(outcome.error())));
  return std::move(*outcome);
}

}  // namespace ovla::app
