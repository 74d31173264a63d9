#include "app/worker/store_worker.hpp"

#include "platform/log/log.hpp"

namespace ovla::app {

namespace {
constexpr std::string_view log_target = "ovla_app::app::storage";
}

void log_stray_store_effect() { OVLA_ERROR(log_target, "a non-store effect reached the store worker; dropped"); }

AppEvent storage_failed(const core::StoreError& error) {
  std::string text = error.text();
  OVLA_WARN(log_target, "store operation failed", {"error", platform::log::display(text)});
  return event::StorageFailed{AppError(std::move(text))};
}

AppError expiry_failed(const core::StoreError& error) {
  std::string text = error.text();
  OVLA_WARN(log_target, "expiry pass failed; it is tried again later", {"error", platform::log::display(text)});
  return AppError(std::move(text));
}

}  // namespace ovla::app
