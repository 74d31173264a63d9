#pragma once
// Text made safe to stand inside an OSC sequence (window titles, notifications).

#include <string>
#include <string_view>

namespace ovla::loop {

// The text without characters below U+0020, U+007F to U+009F, ";" and "\": safe inside an OSC
// sequence.
std::string osc_payload_clean(std::string_view text);

}  // namespace ovla::loop
