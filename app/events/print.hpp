#pragma once
// Readable one-line renderings of effects and event kinds, for tests that compare effect lists as
// lines ("LoadMessages conversation=direct:…", "BackendRequest SendTyping …"), and the log-safe form
// every log line showing an effect uses.

#include <string>
#include <string_view>
#include <vector>

#include "app/events/app_event.hpp"
#include "app/events/effect.hpp"

namespace ovla::app {

std::string_view effect_kind_name(const Effect& effect);
std::string_view backend_request_kind_name(const BackendRequest& request);
std::string_view app_event_kind_name(const AppEvent& event);

// The kind name followed by the payload as name=value fields. Texts are quoted, ids use their
// text forms, messages are "sent_at/sender", absent values are "none".
std::string effect_print(const Effect& effect);
std::vector<std::string> effects_print(const std::vector<Effect>& effects);

// The same line with what people wrote or copied elided as "<elided N bytes>": message bodies
// (sent, edited, received edits, notification bodies), drafts, clipboard and pasted text. For logs.
std::string effect_print_log_safe(const Effect& effect);

}  // namespace ovla::app
