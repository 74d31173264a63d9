#include <utility>

#include "app/update/effects.hpp"

namespace ovla::app {

void footer_confirm_for(AppState& state, std::string text, const Now& now, std::chrono::seconds lifetime) {
  state.footer = FooterNotice{std::move(text), now.steady + lifetime, 0};
}

void footer_confirm(AppState& state, std::string text, const Now& now) {
  footer_confirm_for(state, std::move(text), now, confirmation_notice_time);
}

void footer_notice(AppState& state, std::string text) { state.footer = FooterNotice{std::move(text), std::nullopt, 1}; }

void footer_error_notice(AppState& state, std::string text) {
  state.footer = FooterNotice{std::move(text), std::nullopt, 2};
}

void footer_clear(AppState& state) { state.footer = FooterNotice{}; }

bool footer_shown(const AppState& state) { return state.footer.text.has_value(); }

}  // namespace ovla::app
