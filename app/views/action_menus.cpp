/*
 * Turns menu entries into rows of label and key hint. One function per entry type picks the text,
 * the list builders call it for the entries in order, and keys_on_first_rows then blanks repeated
 * keys once the whole list is known. Rows are altered but not dropped or moved, so a row's index
 * is also the index of its entry.
 */
#include "app/views/action_menus.hpp"

#include <string>
#include <variant>

#include "app/ui/text/expire_timer.hpp"
#include "platform/base/overloaded.hpp"

namespace ovla::app::views {
namespace {

using platform::base::overloaded;

// Builds the label around a value, such as "Save " + "a.png" + " to Downloads"; an empty hint
// means the row shows no key.
MenuRow filled(std::string_view before, std::string_view value, std::string_view after, std::string_view hint) {
  std::string label(before);
  label += value;
  label += after;
  return {std::move(label), std::string(hint)};
}

// A menu's key runs the first row it belongs to: a later row with the same key (a second link,
// another attachment's save) shows none, as its key would run the row above it.
std::vector<MenuRow> keys_on_first_rows(std::vector<MenuRow> rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The condition on the hint skips rows without a key and ends the search once the key is
    // cleared. The first holder is not changed, so with three rows on "v" the third still finds it
    // and is cleared too.
    for (std::size_t before = 0; before < i && !rows[i].hint.empty(); ++before) {
      if (rows[before].hint == rows[i].hint) rows[i].hint.clear();
    }
  }
  return rows;
}

}  // namespace

MenuRow message_action_row(const MessageAction& action) {
  using A = MessageAction;
  // The lambdas have no catch-all, so a new action kind without a row here fails to compile.
  return std::visit(overloaded{
                        [](const A::Reply&) {
                          return MenuRow{"Reply", "r"};
                        },
                        [](const A::React&) {
                          return MenuRow{"React…", "+"};
                        },
                        [](const A::CopyText&) {
                          return MenuRow{"Copy text", "y"};
                        },
                        [](const A::Forward&) {
                          return MenuRow{"Forward…", "f"};
                        },
                        [](const A::Info&) {
                          return MenuRow{"Message info", "i"};
                        },
                        [](const A::Edit&) {
                          return MenuRow{"Edit message", "e"};
                        },
                        [](const A::Delete&) {
                          return MenuRow{"Delete for everyone", "D"};
                        },
                        [](const A::OpenLink& a) { return filled("Open ", a.link, "", "o"); },
                        [](const A::Play&) {
                          // Play and Stop share "x"; in a list with both, the later one would lose
                          // its hint.
                          return MenuRow{"Play voice note", "x"};
                        },
                        [](const A::Stop&) {
                          return MenuRow{"Stop voice note", "x"};
                        },
                        [](const A::Transcribe&) {
                          return MenuRow{"Transcribe voice note", "t"};
                        },
                        [](const A::Download& a) { return filled("Download ", a.label, "", "d"); },
                        [](const A::View& a) { return filled("View ", a.label, "", "v"); },
                        [](const A::Open& a) { return filled("Open ", a.label, " with system viewer", "v"); },
                        [](const A::Save& a) { return filled("Save ", a.label, " to Downloads", "s"); },
                        [](const A::CopyPath& a) { return filled("Copy path of ", a.label, "", ""); },
                        [](const A::Retry&) {
                          return MenuRow{"Retry sending", ""};
                        },
                        [](const A::DeleteHere&) {
                          return MenuRow{"Delete here", "D"};
                        },
                    },
                    action.kind);
}

MenuRow conversation_command_row(const ConversationCommand& command) {
  using K = ConversationCommand::Kind;
  // There is no default case, which lets the compiler warn about a kind without a row.
  switch (command.kind) {
    case K::Pin: return {"Pin", "p"};
    case K::Unpin: return {"Unpin", "p"};
    case K::MoveUp: return {"Move up", "K"};
    case K::MoveDown: return {"Move down", "J"};
    case K::Mute: return {"Mute…", "m"};
    case K::Unmute: return {"Unmute", "m"};
    case K::MentionsOnly: return {"Notify for mentions only", "@"};
    case K::EveryMessage: return {"Notify for every message", "@"};
    case K::Hide: return {"Hide", "h"};
    case K::Unhide: return {"Unhide", "h"};
    case K::Archive: return {"Archive", "a"};
    case K::Unarchive: return {"Unarchive", "a"};
    case K::AllowlistAdd: return {"Add to allowlist", "l"};
    case K::AllowlistRemove: return {"Remove from allowlist", "l"};
    // `on` is the state the command turns the mode to, not the current one. The hint "L" does not
    // clash with "l" above because hints are compared with case.
    case K::AllowlistMode: return {command.on ? "Turn allowlist mode on" : "Turn allowlist mode off", "L"};
    case K::AllowRemoteTranscription: return {"Allow remote transcription", ""};
    case K::DisallowRemoteTranscription: return {"Disallow remote transcription", ""};
    case K::SetNickname: return {"Set a nickname…", ""};
  }
  // Reached when no case matches; the row then has an empty label and no key.
  return {};
}

std::vector<MenuRow> message_menu_rows(const Overlay::MessageMenu& menu) {
  std::vector<MenuRow> rows;
  rows.reserve(menu.actions.size());
  for (const MessageAction& action : menu.actions) rows.push_back(message_action_row(action));
  // Needs the finished list, as a hint is judged against the rows above it.
  return keys_on_first_rows(std::move(rows));
}

std::vector<MenuRow> conversation_menu_rows(const std::vector<ConversationCommand>& commands) {
  std::vector<MenuRow> rows;
  rows.reserve(commands.size());
  for (const ConversationCommand& command : commands) rows.push_back(conversation_command_row(command));
  // Pairs such as Mute and Unmute share a key; if both were listed, the second would show none.
  return keys_on_first_rows(std::move(rows));
}

std::vector<MenuRow> mute_menu_rows() {
  return {{"1 hour", "1"}, {"8 hours", "2"}, {"1 day", "3"}, {"1 week", "4"}, {"Until unmuted", "5"}};
}

std::vector<MenuRow> disappearing_menu_rows(std::uint32_t current) {
  std::vector<MenuRow> rows;
  for (std::size_t i = 0; i < ui::expire_timer_choices.size(); ++i) {
    const std::uint32_t seconds = ui::expire_timer_choices[i];
    std::string label = ui::expire_timer_full(seconds);
    // Marked by exact equality, so a timer that is not among the choices leaves the menu without a
    // mark.
    if (seconds == current) label += " ✓";
    // The key is the position counted from 1, so reordering the choices also moves the keys.
    rows.push_back({std::move(label), std::to_string(i + 1)});
  }
  return rows;
}

}  // namespace ovla::app::views
