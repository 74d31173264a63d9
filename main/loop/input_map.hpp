#pragma once
// The one place where the terminal toolkit's input events become the app's terminal input. The
// shapes match one to one; the modifier bits are ordered differently (the toolkit: shift, alt,
// ctrl; the app: shift, ctrl, alt).

#include "app/events/terminal_input.hpp"
#include "platform/tui/event.hpp"

namespace ovla::loop {

std::uint8_t modifiers_from_tui(platform::tui::KeyModifiers modifiers);
app::TerminalInput terminal_input_from_tui(const platform::tui::Event& event);

}  // namespace ovla::loop
