/*
 * Draws the open conversation from top to bottom: a titled border, the messages, a row for who is
 * typing, and the input box with its banners and text. Without an open conversation the welcome
 * screen takes the whole area. The height of the input box is worked out before the pane is split,
 * so input_box_height has to count the same banners that are drawn later. The same Esc order
 * decides both what input_escape reports and which banner names the key.
 */
#include "app/views/messages_pane.hpp"

#include <algorithm>
#include <filesystem>

#include "app/state/lookups.hpp"
#include "app/ui/text/expire_timer.hpp"
#include "app/ui/text/message_text.hpp"
#include "app/ui/text/sanitize.hpp"
#include "app/views/input_box.hpp"
#include "app/views/overlay_frame.hpp"
#include "app/views/viewport.hpp"
#include "app/views/welcome.hpp"
#include "platform/tui/block.hpp"
#include "platform/tui/layout.hpp"
#include "platform/tui/paragraph.hpp"

namespace ovla::app::views {
namespace {

using tui::Modifier;
using tui::Style;

constexpr std::string_view esc_cancel = "  esc cancel";

// Caps at 65535, where a plain cast would wrap a large size to a small one.
std::uint16_t clamp16(std::size_t v) { return static_cast<std::uint16_t>(std::min<std::size_t>(v, 0xFFFF)); }

std::size_t minus(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

// Reads state.open without a test, so it may be called only with a conversation open. With nobody
// typing the row is left as it is.
void typing_line(tui::Buffer& buffer, const tui::Rect& area, const AppState& state, const theme::Theme& theme) {
  const std::vector<Typist>* typists = typing_entry_get(state.typing, state.open->id);
  if (!typists || typists->empty()) return;
  std::string text;
  if (typists->size() == 1) {
    text = ui::sanitize_control(recipient_display_name(state, (*typists)[0].person), emoji_mode_of(state)).to_string() +
           " is typing…";
  } else if (typists->size() == 2) {
    text = ui::sanitize_control(recipient_display_name(state, (*typists)[0].person), emoji_mode_of(state)).to_string() +
           " and " +
           ui::sanitize_control(recipient_display_name(state, (*typists)[1].person), emoji_mode_of(state)).to_string() +
           " are typing…";
  } else {
    text = "Several people are typing…";
  }
  tui::Line line;
  line.push(tui::Span(" "));
  // One cell goes to the space in front and one stays free at the end.
  line.push({ui::truncate_to_width(text, minus(area.width, 2)).to_string(), muted_style(theme).add(Modifier::Italic)});
  tui::Paragraph(std::move(line)).render(area, buffer);
}

// The banners at the top of the input box's content; returns the rows they took. The one Esc
// undoes first names Esc, and only while Esc in the input would: with the focus elsewhere Esc
// brings it back, and an open completion list, overlay or palette takes Esc for itself.
std::size_t banners(tui::Buffer& buffer, const tui::Rect& content, const AppState& state, const theme::Theme& theme,
                    Pane focus) {
  const std::size_t width = content.width;
  const Style muted = muted_style(theme);
  const bool esc_reaches = focus == Pane::Input && !state.overlay && !state.palette && !completion_list_showing(state);
  // Close matches none of the banners, so it serves here to mean that no banner names Esc.
  const InputEscape escape = esc_reaches ? input_escape(state) : InputEscape::Close;
  const auto esc_label = [&](InputEscape banner) { return escape == banner ? esc_cancel : std::string_view(); };
  std::vector<tui::Line> lines;
  if (composer_state(state) == 1) {
    tui::Line line;
    const std::string_view esc = esc_label(InputEscape::CancelEdit);
    // The label's width is set aside first, so a narrow box shortens the text and not the key. "
    // esc cancel" takes 12 cells, which leaves 18 of 30.
    line.push({ui::truncate_to_width("✎ Editing message", minus(width, tui::text_width(esc))).to_string(),
               Style{}.fg(theme.accent).add(Modifier::Bold)});
    line.push({std::string(esc), muted});
    lines.push_back(std::move(line));
  }
  if (const auto& reply = state.open->reply_to) {
    const std::string name =
        ui::sanitize_control(recipient_display_name(state, reply->message.sender), emoji_mode_of(state)).to_string();
    // The quoted text is known when the quoted message is: an empty preview counts as unknown.
    const std::string quoted =
        reply->preview.empty() ? "…" : ui::single_line_text(reply->preview, emoji_mode_of(state)).to_string();
    const std::string text = "↳ Replying to " + name + ": " + quoted;
    tui::Line line;
    const std::string_view esc = esc_label(InputEscape::CancelReply);
    line.push(
        {ui::truncate_to_width(text, minus(width, tui::text_width(esc))).to_string(), muted.add(Modifier::Italic)});
    line.push({std::string(esc), muted});
    lines.push_back(std::move(line));
  }
  if (const auto& staged = state.open->staged_attachment) {
    const bool compatible = !state.emoji_mode.full;
    const std::string icon = compatible ? "[file]" : "📎";
    // Without a name of its own the attachment shows the last part of its path.
    const std::string file_name =
        staged->file_name ? *staged->file_name : std::filesystem::path(staged->path).filename().string();
    const std::string name = ui::sanitize_control(file_name, emoji_mode_of(state)).to_string();
    std::string dimensions;
    // Dimensions need both sides known and above zero.
    if (staged->width && staged->height && *staged->width != 0 && *staged->height != 0) {
      dimensions = " · " + std::to_string(*staged->width) + "×" + std::to_string(*staged->height);
    }
    // A size that was not read is left out rather than shown as 0 B.
    const std::string details = dimensions + (staged->size ? " · " + ui::size_text(*staged->size) : std::string());
    std::string hint;
    if (staged->content_type.starts_with("image/")) {
      const Action view = Action::of(ActionKind::AttachmentViewStaged);
      // The view hint is for images and appears only when the action has a key bound in the input.
      if (auto keys = binding_labels(state.bindings, std::span(&view, 1), Pane::Input)) hint = "  " + *keys + " view";
    }
    // While a message is being edited Esc cancels that first, so the file's banner does not offer
    // it.
    if (escape == InputEscape::DropFile) hint += hint.empty() ? "  esc remove" : " ·  esc remove";
    // The file name alone gives way: icon, details and hint keep their full width, and the 1 is
    // the space after the icon.
    const std::size_t taken = tui::text_width(hint) + tui::text_width(icon) + tui::text_width(details) + 1;
    const std::string cut = ui::truncate_to_width(name, minus(width, taken)).to_string();
    tui::Line line;
    line.push({icon + " " + cut + details, Style{}.fg(theme.accent)});
    line.push({hint, muted});
    lines.push_back(std::move(line));
  }
  // Counted before the lines are moved away. A box too low for the banners reports its own height,
  // so the caller is not told of rows that don't exist.
  const std::size_t taken = std::min<std::size_t>(lines.size(), content.height);
  tui::Paragraph(std::move(lines)).render(content, buffer);
  return taken;
}

}  // namespace

// With the conversation list not on screen, focus on it would leave no pane marked, so the input
// counts as focused. It reads the list's area from `hits`, which must be set before this is
// called.
Pane effective_focus(const AppState& state, const HitAreas& hits) {
  if (state.focus == Pane::ConversationList && !hits.conversation_list_area) return Pane::Input;
  return state.focus;
}

// The order is what Esc undoes first: the edit, then the file, then the reply. With a file and a
// reply both present the answer is DropFile, and CancelReply once the file is gone.
InputEscape input_escape(const AppState& state) {
  if (!state.open) return InputEscape::Close;
  const OpenConversation& open = *state.open;
  if (open.compose_mode.is_editing()) return InputEscape::CancelEdit;
  if (open.staged_attachment) return InputEscape::DropFile;
  if (open.reply_to) return InputEscape::CancelReply;
  return InputEscape::Close;
}

// 2 means no open conversation, 1 an edit under way and 0 an ordinary message.
std::uint8_t composer_state(const AppState& state) {
  if (!state.open) return 2;
  return state.open->compose_mode.is_editing() ? 1 : 0;
}

// Two border rows, up to 6 rows of text and one for each banner. Text that wraps to 8 lines under
// a reply banner gives 2 + 6 + 1 = 9. Without a conversation it is the borders and one row.
std::size_t input_box_height(const AppState& state, std::size_t pane_inner_width) {
  if (!state.open) return 3;
  // Takes off the two borders and the one-cell padding on either side that messages_pane gives the
  // box. If those change, this must too, or the text wraps differently from how it was measured.
  const std::size_t width = std::max<std::size_t>(minus(pane_inner_width, 4), 1);
  const WrappedInput wrapped =
      wrap_input(state.open->input.text, state.open->input.cursor, width, emoji_mode_of(state));
  // An empty input still needs a row to type in.
  const std::size_t n = std::max<std::size_t>(wrapped.lines.size(), 1);
  return 2 + std::min<std::size_t>(n, 6) + (composer_state(state) == 1 ? 1 : 0) + (state.open->reply_to ? 1 : 0) +
         (state.open->staged_attachment ? 1 : 0);
}

void messages_pane(tui::Frame& frame, const tui::Rect& area, const AppState& state, const ViewContext& context,
                   HitAreas& hits) {
  tui::Buffer& buffer = frame.buffer();
  const theme::Theme& theme = context.theme;
  const Pane focus = effective_focus(state, hits);
  if (!state.open) {
    welcome_screen(buffer, area, state, context, focus, hits);
    return;
  }

  const std::string name = conversation_display_name(state, state.open->id);
  // The conversation's disappearing-messages timer follows its name: "⏱ 1w".
  const ConversationRow* row = conversation_by_id(state.conversations, state.open->id);
  // A timer of 0 means off and adds nothing. The space after the mark keeps it clear of the
  // border.
  const std::string timer = row && row->expire_timer != 0 ? ui::expire_timer_mark(row->expire_timer) + " " : "";
  // The 4 cells are the two corners and the spaces around the name. The timer's width comes off as
  // well, so a long name is cut before the timer is.
  const std::string title = ui::truncate_to_width(ui::sanitize_control(name, emoji_mode_of(state)),
                                                  minus(area.width, 4 + tui::text_width(timer)))
                                .to_string();
  tui::Block pane = tui::Block::bordered();
  pane.border_style = Style{}.fg(focus == Pane::Messages ? theme.border_active : theme.border);
  pane.title = tui::Line(" " + title + " ", Style{}.fg(theme.primary).add(Modifier::Bold));
  if (!timer.empty()) pane.title->push({timer, muted_style(theme)});
  pane.render(area, buffer);
  const tui::Rect inner = area.inner(1, 1);

  const std::size_t box_height = input_box_height(state, inner.width);
  // The typing row is kept even when nobody types, so the messages don't move when someone starts.
  // The messages take what the other two bands leave.
  const auto bands = tui::Layout::split(inner, tui::Direction::Vertical,
                                        {tui::Fill{1}, tui::Length{1}, tui::Length{clamp16(box_height)}});
  hits.message_area = bands[0];
  hits.input_area = bands[2];

  message_viewport(buffer, bands[0], state, context, focus, hits);
  typing_line(buffer, bands[1], state, theme);

  tui::Block box = tui::Block::bordered();
  box.border_style = Style{}.fg(focus == Pane::Input ? theme.border_active : theme.border);
  box.style = Style{}.fg(theme.text).bg(theme.background_panel);
  box.padding = tui::Padding{1, 1, 0, 0};
  box.render(bands[2], buffer);
  const tui::Rect content = box.inner(bands[2]);
  // The banners take the top of the box, and the text area starts below them with the rows that
  // remain, possibly none.
  const std::size_t used = banners(buffer, content, state, theme, focus);
  const tui::Rect text_area{content.x, clamp16(std::size_t{content.y} + used), content.width,
                            clamp16(minus(content.height, used))};
  input_rows(frame, text_area, state, context, focus);
  // Drawn last, since the popups may cover messages and would be overwritten by them otherwise.
  completion_popups(buffer, state, context, focus, inner, bands[2]);
}

}  // namespace ovla::app::views
