#include <string_view>
#include <utility>
#include <variant>

#include "app/update/effects.hpp"

namespace ovla::app {

void footer_confirm_for(AppState& state, std::string text, const Now& now, std::chrono::seconds lifetime) {
  state.footer = FooterNotice{std::move(text), now.steady + lifetime, 0, {}, false};
}

void footer_confirm(AppState& state, std::string text, const Now& now) {
  footer_confirm_for(state, std::move(text), now, confirmation_notice_time);
}

void footer_notice(AppState& state, std::string text) {
  state.footer = FooterNotice{std::move(text), std::nullopt, 1, {}, false};
}

void footer_error_notice(AppState& state, std::string text) {
  state.footer = FooterNotice{std::move(text), std::nullopt, 2, {}, false};
}

void footer_clear(AppState& state) { state.footer = FooterNotice{}; }

void footer_backend_error(AppState& state, std::string_view operation, const core::BackendFailure& failure,
                          std::optional<MessageKey> unsent) {
  std::string text(operation);
  text += ": ";
  text += failure.text();
  footer_error_notice(state, std::move(text));
  state.footer.unsent = std::move(unsent);
  state.footer.until_connected = std::holds_alternative<core::BackendFailure::Network>(failure.kind);
}

void footer_connected(AppState& state) {
  if (state.footer.until_connected) footer_clear(state);
}

void footer_message_sent(AppState& state, const MessageKey& message) {
  if (state.footer.unsent == message) footer_clear(state);
}

bool footer_shown(const AppState& state) { return state.footer.text.has_value(); }

}  // namespace ovla::app
