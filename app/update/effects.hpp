#pragma once
// The ordered effect list every operation of the update step appends to, and the footer notices
// that operations set along the way.

#include <string>
#include <string_view>
#include <utility>

#include "app/events/app_event.hpp"
#include "app/events/effect.hpp"
#include "app/state/app_state.hpp"

namespace ovla::app {

// `Effects` (a std::vector<Effect>) is declared beside Effect in app/events/effect.hpp.

// Moves every effect of `more` to the end of `out`, keeping their order.
inline void effects_append(Effects& out, Effects&& more) {
  if (out.empty()) {
    out = std::move(more);
    return;
  }
  for (Effect& e : more) out.push_back(std::move(e));
}

// How long a confirmation notice stays.
inline constexpr std::chrono::seconds confirmation_notice_time{3};

// How long a notice that only tells stays when no key is pressed.
inline constexpr std::chrono::seconds passing_notice_time{30};

// A confirmation notice (style 0) that ends 3 seconds after now.
void footer_confirm(AppState& state, std::string text, const Now& now);
// A confirmation notice (style 0) with its own lifetime.
void footer_confirm_for(AppState& state, std::string text, const Now& now, std::chrono::seconds lifetime);
// A standing notice (style 1, no deadline): it goes at the next key (which does what it does), or
// when something replaces or clears it.
void footer_notice(AppState& state, std::string text);
// An error notice (style 2, no deadline): it goes as a standing notice does.
void footer_error_notice(AppState& state, std::string text);
// A standing notice (style 1) that only tells: it goes at the next key (which does what it does)
// or 30 seconds after now.
void footer_passing_notice(AppState& state, std::string text, const Now& now);
// Removes whatever notice is shown.
void footer_clear(AppState& state);

// An error notice for a failed backend operation: "{operation}: {failure}". It goes at the next
// key, or by itself once its cause is over: when the failure was the network's, at the next connection; when it left
// `unsent` unsent, once that message is sent.
void footer_backend_error(AppState& state, std::string_view operation, const core::BackendFailure& failure,
                          std::optional<MessageKey> unsent = std::nullopt);

// A failure in the words its cause gives (a network failure's or a protocol failure's own text,
// without the kind before it), for a notice that says what failed before them.
std::string failure_words(const core::BackendFailure& failure);

// The backend is connected again / a message was sent: a notice they settle goes.
void footer_connected(AppState& state);
void footer_message_sent(AppState& state, const MessageKey& message);
// The service took the account's edit or deletion of the message: the notice of its failure goes.
void footer_change_taken(AppState& state, const MessageKey& message);
// Whether a notice is shown.
bool footer_shown(const AppState& state);

// The notice standing now, when `condition` holds and there is one: what the two calls below
// compare with after a key or an event.
std::optional<FooterNotice> footer_kept_by(const AppState& state, bool condition);
// After a key, unless an overlay or the palette is open, or the notice waits behind one that just
// closed: a notice that goes at the next key, standing before it (`before_key`, kept when it was one) and
// that the key left as it was goes.
void footer_key_handled(AppState& state, const std::optional<FooterNotice>& before_key);
// After an event: a notice that stood before an overlay or the palette the event opened
// (`before_layer`, kept when neither was open) goes behind it, and comes back when they close.
void footer_layer_track(AppState& state, const std::optional<FooterNotice>& before_layer);

}  // namespace ovla::app
