#include <string_view>
#include <utility>
#include <variant>

#include "app/update/effects.hpp"

namespace ovla::app {
namespace {

FooterNotice notice_of(std::string text, std::optional<Instant> deadline, std::uint8_t style) {
  FooterNotice notice;
  notice.text = std::move(text);
  notice.deadline = deadline;
  notice.style = style;
  return notice;
}

}  // namespace

void footer_confirm_for(AppState& state, std::string text, const Now& now, std::chrono::seconds lifetime) {
  state.footer = notice_of(std::move(text), now.steady + lifetime, 0);
}

void footer_confirm(AppState& state, std::string text, const Now& now) {
  footer_confirm_for(state, std::move(text), now, confirmation_notice_time);
}

// A notice without a deadline goes at the user's next key: it has said what it says, and standing
// on through the keys that follow, it would hide every pane's hints until Esc.
void footer_notice(AppState& state, std::string text) {
  state.footer = notice_of(std::move(text), std::nullopt, 1);
  state.footer.until_key = true;
}

void footer_error_notice(AppState& state, std::string text) {
  state.footer = notice_of(std::move(text), std::nullopt, 2);
  state.footer.until_key = true;
}

void footer_passing_notice(AppState& state, std::string text, const Now& now) {
  state.footer = notice_of(std::move(text), now.steady + passing_notice_time, 1);
  state.footer.until_key = true;
}

void footer_clear(AppState& state) { state.footer = FooterNotice{}; }

void footer_backend_error(AppState& state, std::string_view operation, const core::BackendFailure& failure,
                          std::optional<MessageKey> unsent) {
  std::string text(operation);
  text += ": ";
  text += failure_words(failure);
  footer_error_notice(state, std::move(text));
  state.footer.unsent = std::move(unsent);
  state.footer.until_connected = std::holds_alternative<core::BackendFailure::Network>(failure.kind);
}

std::string failure_words(const core::BackendFailure& failure) {
  using F = core::BackendFailure;
  if (const auto* network = std::get_if<F::Network>(&failure.kind)) return network->text;
  if (const auto* protocol = std::get_if<F::Protocol>(&failure.kind)) return protocol->text;
  return failure.text();
}

void footer_connected(AppState& state) {
  if (state.footer.until_connected) footer_clear(state);
}

void footer_message_sent(AppState& state, const MessageKey& message) {
  if (state.footer.unsent == message && !state.footer.change_unsent) footer_clear(state);
}

void footer_change_taken(AppState& state, const MessageKey& message) {
  if (state.footer.unsent == message && state.footer.change_unsent) footer_clear(state);
}

bool footer_shown(const AppState& state) { return state.footer.text.has_value(); }

std::optional<FooterNotice> footer_kept_by(const AppState& state, bool condition) {
  if (!condition || !state.footer.text) return std::nullopt;
  return state.footer;
}

// A notice waits through the keys of an overlay or the palette: behind it when it stood before it
// opened (it is back once it closes), over its hints when it came while it was open.
void footer_key_handled(AppState& state, const std::optional<FooterNotice>& before_key) {
  if (state.palette || state.overlay || state.footer.behind_layer) return;
  if (before_key && state.footer == *before_key) footer_clear(state);
}

void footer_layer_track(AppState& state, const std::optional<FooterNotice>& before_layer) {
  const bool layered = state.palette || state.overlay;
  if (!layered) {
    state.footer.behind_layer = false;
  } else if (before_layer && state.footer == *before_layer) {
    state.footer.behind_layer = true;
  }
}

}  // namespace ovla::app
