// Every key a footer hint shows, in every context the footer has hints for, pressed through the
// update step: it must do what the hint's word says. A hint that names a word no check below
// knows fails, so that a new hint comes with its check.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "app/events/print.hpp"
#include "app/keys/bindings.hpp"
#include "app/update/update.hpp"
#include "app/views/action_menus.hpp"
#include "app/views/root_view.hpp"
#include "app/views/welcome.hpp"
#include "app/state/lookups.hpp"
#include "app/views/tests/hint_labels.hpp"
#include "app/views/tests/view_fixtures.hpp"
#include "platform/text/utf8.hpp"

namespace ovla::app::views {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The one clock reading handed to every update step in this file, so results don't depend on when
// the tests run. Its second value, the wall time in milliseconds, is also what footer_hints and
// the mute check get; the messages below are dated 1 to 9 ms before noon_ms.
const Now now{Instant{} + 1000s, static_cast<std::int64_t>(noon_ms)};
const ConversationId direct = ConversationId::direct(alice);
const ConversationId other = ConversationId::direct(bob);
const ConversationId third = ConversationId::direct(carol);

// Changes `state` in place and returns the effects as text. The update step's effects are printed,
// not carried out, so a check on an effect is a check on how its printed line begins.
std::vector<std::string> press(AppState& state, const Key& key) {
  return effects_print(app_update(state, event::Terminal{KeyEvent{key}}, now));
}

// Goes byte by byte, one key press for each, so `text` must be ASCII: a multi-byte character would
// arrive as several wrong keys. The cast to unsigned char keeps a negative char from turning into
// a huge code point. The effects of the presses are dropped.
void type(AppState& state, std::string_view text) {
  for (const char c : text) press(state, Key::character(static_cast<unsigned char>(c)));
}

// A state before and after one key, with the effects it returned.
struct Pressed {
  // All four members are references, so a Pressed must not outlive what it was built from. The
  // tests build it as a temporary inside the call to the check, after the key was pressed on
  // `after`.
  const Key& key;
  const AppState& before;
  const AppState& after;
  const std::vector<std::string>& effects;

  // Matches the start of the printed effect, so "CopyToClipboard" fits whatever arguments follow
  // it. A kind whose name merely begins with the same letters would fit as well, so give enough of
  // the name to tell kinds apart.
  bool effect(std::string_view kind) const {
    return std::any_of(effects.begin(), effects.end(), [&](const std::string& e) { return e.find(kind) == 0; });
  }
  // Takes the cursor from the state before the key and looks that conversation up in the state
  // after it. Reading the cursor afterwards could test the wrong row if the key moved it, as
  // archiving or hiding a row may. Null when there was no cursor or the row is gone.
  const ConversationRow* row_after() const {
    const std::optional<ConversationId> cursor = focused_conversation(before);
    if (!cursor) return nullptr;
    for (const ConversationRow& r : after.conversations) {
      if (r.id == *cursor) return &r;
    }
    return nullptr;
  }
  bool overlay_is(std::size_t kind) const { return after.overlay && after.overlay->kind.index() == kind; }
  // Sections form a stack whose last entry is the page on show, so a page opened from another is
  // judged by itself. Empty when the palette is closed or has no section.
  std::optional<PaletteSection::Kind> palette_page() const {
    if (!after.palette || after.palette->sections.empty()) return std::nullopt;
    return after.palette->sections.back().kind;
  }
  // Something a user sees or the program does changed; a notice alone doesn't count (a key that
  // only says why it can't is no key that does what its hint says).
  bool acted() const {
    // Settings and quit_requested aren't compared here: a key that changes just those counts
    // through the effects it returns, or has a check of its own, as "cycle" and "quit" do. A new
    // piece of visible state has to be added to this list before a change to it counts as acting.
    return !effects.empty() || before.focus != after.focus || before.open != after.open ||
           before.overlay != after.overlay || before.palette != after.palette || before.list_view != after.list_view ||
           before.list_selection != after.list_selection || before.show_list != after.show_list ||
           before.show_info != after.show_info || before.conversations != after.conversations ||
           before.allowlist_mode != after.allowlist_mode;
  }
};

// Builds an Overlay of the wanted kind just to read its variant index, so the number follows the
// variant when its alternatives are reordered. A kind asked about this way must be default
// constructible in a constant expression.
template <typename Kind>
constexpr std::size_t overlay_index() {
  return Overlay{Kind{}}.kind.index();
}

// What each hint word promises, checked on the state after its key.
const std::map<std::string_view, std::function<bool(const Pressed&)>>& word_checks() {
  using P = const Pressed&;
  const auto acted = [](P p) { return p.acted(); };
  // Moving a cursor can't move past an end; that its keys reach the moving action is checked
  // against the bindings (EveryKeyAHintShowsDoesWhatItSays, root_view_test.cpp).
  const auto moves = [](P) { return true; };
  // Judges the topmost layer alone, in the order palette, overlay, open conversation. With a
  // palette over an open chat, the key passes once the palette is gone, and what happened to the
  // chat isn't looked at.
  const auto closes = [](P p) {
    if (p.before.palette) return !p.after.palette;
    if (p.before.overlay) return !p.after.overlay;
    return p.before.open && !p.after.open;
  };
  // Built on the first call and shared by later ones. The keys are views of string literals, which
  // last as long as the program, and the lambdas capture nothing, so the copies kept here refer to
  // nothing that ends with this call.
  static const std::map<std::string_view, std::function<bool(const Pressed&)>> checks{
      {"select", moves},
      // Enter chooses: something happens; the arrows move the highlight.
      {"choose", [](P p) { return p.key != Key::named(KeyKind::Enter) || p.acted(); }},
      {"move", moves},
      {"preview", moves},
      {"scroll", acted},
      {"actions",
       [](P p) {
         return p.overlay_is(overlay_index<Overlay::MessageMenu>()) ||
                p.overlay_is(overlay_index<Overlay::ConversationMenu>());
       }},
      {"reply", [](P p) { return p.after.open && p.after.open->reply_to && p.after.focus == Pane::Input; }},
      {"react",
       [](P p) {
         // The word stands for two steps. With an overlay already open the key must send the
         // reaction and close the overlay; with none open it must bring up the picker.
         if (p.before.overlay) return !p.after.overlay && p.effect("BackendRequest SendReaction");
         return p.overlay_is(overlay_index<Overlay::ReactionPicker>());
       }},
      {"pick", [](P p) { return !p.after.overlay && !p.effects.empty(); }},
      {"search",
       [](P p) {
         // The picker must still be open and in its search mode. The pointer is null when the key
         // closed the overlay or put another kind in its place, and both count as failures.
         const auto* picker = p.after.overlay ? std::get_if<Overlay::ReactionPicker>(&p.after.overlay->kind) : nullptr;
         return picker && picker->search;
       }},
      {"copy", [](P p) { return p.effect("CopyToClipboard"); }},
      {"copy path", [](P p) { return p.effect("CopyToClipboard"); }},
      {"save", [](P p) { return p.effect("SaveToDownloads") || (!p.after.palette && p.acted()); }},
      {"open link", [](P p) { return p.effect("OpenLink"); }},
      {"back",
       [](P p) {
         // Without a palette, going back means the focus returns to the input line. Within one,
         // the section stack must get shorter while the palette stays open, so a key that closes
         // the whole palette fails.
         if (!p.before.palette) return p.after.focus == Pane::Input;
         return p.after.palette && p.after.palette->sections.size() < p.before.palette->sections.size();
       }},
      {"close", closes},
      {"cancel", closes},
      {"cancel reply", [](P p) { return p.after.open && !p.after.open->reply_to; }},
      {"cancel edit", [](P p) { return p.after.open && !p.after.open->compose_mode.is_editing(); }},
      {"drop file", [](P p) { return p.after.open && !p.after.open->staged_attachment; }},
      {"complete", [](P p) { return p.after.open->input != p.before.open->input; }},
      {"dismiss",
       [](P p) {
         // Whether the emoji list is gone is read off the footer: its hints are worked out again
         // for the state after the key, and none may say "complete" any more. The input must also
         // be unchanged, since completing the word would remove the list too.
         const std::vector<FooterHint> hints = footer_hints(p.after, HitAreas{}, now.unix_ms);
         return p.after.open->input == p.before.open->input &&
                std::none_of(hints.begin(), hints.end(), [](const FooterHint& h) { return h.word == "complete"; });
       }},
      {"send", [](P p) { return p.effect("BackendRequest SendMessage"); }},
      {"save edit", [](P p) { return p.effect("BackendRequest EditMessage"); }},
      {"conversations",
       [](P p) {
         // With nothing open, the step moves the list's cursor, in the list, unless it opens one.
         if (!p.before.open && !p.after.open) {
           return p.after.focus == Pane::ConversationList && p.after.list_selection != p.before.list_selection;
         }
         // From an open chat the step must land on a different one; from none, having a chat open
         // afterwards is enough.
         return p.after.open && (!p.before.open || p.after.open->id != p.before.open->id);
       }},
      {"focus", [](P p) { return p.after.focus != p.before.focus; }},
      {"sidebar", [](P p) { return p.after.show_list != p.before.show_list; }},
      {"info", [](P p) { return p.after.show_info != p.before.show_info; }},
      {"quit", [](P p) { return p.after.quit_requested; }},
      {"write", [](P p) { return p.after.focus == Pane::Input && p.after.open; }},
      {"open",
       [](P p) {
         // In the palette any difference counts, its closing included. Elsewhere the chat that had
         // the cursor before the key must be the one now open, with the focus in its input line;
         // opening some other chat fails.
         if (p.before.palette) return p.after.palette != p.before.palette;
         return p.after.focus == Pane::Input && p.after.open && p.after.open->id == *focused_conversation(p.before);
       }},
      {"pin", [](P p) { return p.row_after() && p.row_after()->state.pinned; }},
      {"unpin", [](P p) { return p.row_after() && !p.row_after()->state.pinned; }},
      {"mute",
       [](P p) { return p.overlay_is(overlay_index<Overlay::MutePicker>()) || p.effect("SaveConversationState"); }},
      {"unmute", [](P p) { return p.row_after() && !core::conversation_muted(p.row_after()->state, now.unix_ms); }},
      {"hide", [](P p) { return p.row_after() && p.row_after()->state.hidden; }},
      {"unhide", [](P p) { return p.row_after() && !p.row_after()->state.hidden; }},
      {"archive", [](P p) { return p.row_after() && p.row_after()->state.archived; }},
      {"unarchive", [](P p) { return p.row_after() && !p.row_after()->state.archived; }},
      {"archive list", [](P p) { return p.after.list_view == ListView::Archive; }},
      {"back to chats", [](P p) { return p.after.list_view == ListView::Chats; }},
      {"do it", [](P p) { return p.after.overlay != p.before.overlay || !p.effects.empty(); }},
      {"delete", [](P p) { return p.effect("BackendRequest DeleteMessage"); }},
      {"set", [](P p) { return !p.after.overlay && !p.effects.empty(); }},
      {"chats", [](P p) { return p.palette_page() == PaletteSection::Kind::Chats; }},
      {"settings", [](P p) { return p.palette_page() == PaletteSection::Kind::Settings; }},
      {"commands", [](P p) { return p.palette_page() == PaletteSection::Kind::Commands; }},
      {"keys", [](P p) { return p.palette_page() == PaletteSection::Kind::Keys; }},
      {"cycle", [](P p) { return p.after.settings != p.before.settings; }},
      {"flip/open", acted},
      {"default", [](P) { return true; }},  // the highlighted setting may be at its default already
      {"use it", acted},
      {"edit", [](P p) { return p.after.open && p.after.open->compose_mode.is_editing(); }},
      {"delete…", [](P p) { return p.overlay_is(overlay_index<Overlay::DeleteConfirmation>()); }},
      {"view", acted},
      {"open file", [](P p) { return p.effect("OpenFile") || p.acted(); }},
      {"play", [](P p) { return p.effect("PlayVoiceNote"); }},
      {"stop", [](P p) { return p.effect("StopPlayback"); }},
      {"retry…",
       [](P p) {
         // The menu must list Retry first, not just somewhere, because the first entry is what the
         // check reads. The emptiness test comes before the index, so a menu without actions fails
         // instead of reading past its end.
         const auto* menu = p.after.overlay ? std::get_if<Overlay::MessageMenu>(&p.after.overlay->kind) : nullptr;
         return menu && !menu->actions.empty() && std::holds_alternative<MessageAction::Retry>(menu->actions[0].kind);
       }},
  };
  return checks;
}

// A message from Alice with one attachment; downloaded when it has a path.
core::MessageRecord with_attachment(std::uint64_t sent_at, std::optional<std::string> body, std::string type,
                                    std::optional<std::string> name, std::optional<std::string> path,
                                    bool voice_note = false) {
  core::MessageRecord m = message(direct, alice, sent_at, std::move(body));
  core::AttachmentRecord a;
  // Derived from the send time, so messages sent at different times get attachments with different
  // ids.
  a.backend_id = "cdn-" + std::to_string(sent_at);
  a.content_type = std::move(type);
  a.file_name = std::move(name);
  a.voice_note = voice_note;
  // Without a path the status keeps the record's default, which is how the sticker below differs
  // from the voice note, the report and the picture.
  if (path) a.status = core::AttachmentStatus::downloaded(*path);
  m.attachments = {a};
  return m;
}

// Send times rise by 1 ms from member to member, from noon_ms - 9 to noon_ms - 1, so each message
// has its own. The records are built from constants: a test's own MessageKinds equals the one
// start() put in the open chat, and a reference taken from the first selects the message in the
// second. A new kind needs an unused time and a place in all().
struct MessageKinds {
  core::MessageRecord text = message(direct, alice, noon_ms - 9, "see https://a.example");
  core::MessageRecord own = outgoing(direct, noon_ms - 8, "mine");
  // message() makes an ordinary record, so the lambda, called on the spot, marks it deleted before
  // the member is initialized.
  core::MessageRecord deleted = [] {
    core::MessageRecord m = message(direct, alice, noon_ms - 7, "gone");
    m.deleted = true;
    return m;
  }();
  core::MessageRecord voice =
      with_attachment(noon_ms - 6, std::nullopt, "audio/aac", std::nullopt, "/data/attachments/v.aac", true);
  core::MessageRecord sticker = with_attachment(noon_ms - 5, std::nullopt, "image/webp", std::nullopt, std::nullopt);
  core::MessageRecord file =
      with_attachment(noon_ms - 4, "the report", "application/pdf", "report.pdf", "/data/attachments/report.pdf");
  core::MessageRecord failed = outgoing(direct, noon_ms - 3, "never went", core::MessageStatus::Failed);
  core::MessageRecord sending = outgoing(direct, noon_ms - 2, "on its way", core::MessageStatus::Sending);
  core::MessageRecord picture =
      with_attachment(noon_ms - 1, std::nullopt, "image/png", "p.png", "/data/attachments/p.png");
  std::vector<core::MessageRecord> all() const {
    // Oldest first, the order of the send times above. Keep the two in step when adding a kind.
    return {text, own, deleted, voice, sticker, file, failed, sending, picture};
  }
};

// The state every context starts from: three chats listed, the first open with one message of each
// kind, something typed.
AppState start() {
  AppState s = base_state();
  s.capabilities = core::BackendCapabilities::all();
  // The open chat in the middle of the list, so that stepping through chats moves either way.
  s.conversations = {row(other, noon_ms), row(direct, noon_ms - 1), row(third, noon_ms - 2)};
  s.conversations[0].name = "Bob";
  s.conversations[1].name = "Alice";
  s.conversations[2].name = "Carol";
  (void)app_update(s, event::StoreLoaded{s.conversations, {}, std::nullopt}, now);
  (void)app_update(s, event::Terminal{KeyEvent{Key::named(KeyKind::Esc)}}, now);
  // The chat is opened after the store event and the Esc, so neither of them can act on the open
  // chat, the focus or the typed text set from here on.
  open(s, direct, MessageKinds{}.all());
  s.focus = Pane::Input;
  // Typed through the update step, so the input's cursor stands where a user's would and a context
  // can go on from there: the emoji list context makes the line "hi :smi", its space setting the
  // shortcode apart from the word.
  type(s, "hi");
  return s;
}

// Sets the focus and the selection directly instead of walking there with keys, so a setup doesn't
// depend on the moving keys working. A conversation must be open, as it is after start().
void select(AppState& s, const core::MessageRecord& m) {
  s.focus = Pane::Messages;
  s.open->selection = Selection{core::message_ref(m), true};
}

void in_list(AppState& s, const ConversationId& cursor) {
  s.focus = Pane::ConversationList;
  s.list_selection = cursor;
}

// Changes the row where it stands, without the update step, so the list isn't reordered and no
// effects arise. An id that no row has changes nothing.
void row_state(AppState& s, const ConversationId& id, const std::function<void(ConversationState&)>& change) {
  for (ConversationRow& r : s.conversations) {
    if (r.id == id) change(r.state);
  }
}

// The screen's rows drawn at 160 × 30.
std::vector<std::string> screen_rows(const AppState& s) {
  tui::Buffer buffer = tui::Buffer::empty({0, 0, 160, 30});
  tui::Frame frame(buffer);
  HitAreas hits;
  root_view(hits, frame, s, context_at(theme::theme_default_dark()));
  std::vector<std::string> rows;
  // Callers count from the end: the last entry, screen row 29, is the footer, and the one above it
  // is where a notice goes while an overlay, popup or palette has its hints there.
  for (std::uint16_t y = 0; y < 30; ++y) rows.push_back(tui::row_text(buffer, y));
  return rows;
}

// Notices of every kind, as they arrive from outside whatever is open: a message that couldn't be
// read, an effect's error, a confirmation, a standing notice. Each with the words it shows first.
const std::vector<std::pair<std::string, AppEvent>>& arriving_notices() {
  // The words are looked for within a drawn row, so they need only be a stretch that surely fits;
  // the first entry stops before the sender's name.
  static const std::vector<std::pair<std::string, AppEvent>> notices{
      {"Signal: couldn't read a message from",
       event::Backend{core::BackendEvent{
           core::BackendEvent::Error{core::BackendFailure{core::BackendFailure::Protocol{"bad mac"}}, bob}}}},
      {"Couldn't open: xdg-open isn't installed", event::OpenResult{AppError("xdg-open isn't installed")}},
      {"Saved to /home/u/Downloads/a.png", event::SaveResult{std::string("/home/u/Downloads/a.png")}},
      {"Couldn't play voice note", event::PlaybackEnded{AttachmentKey{}, AppError("no player")}},
  };
  return notices;
}

// Each context is a name and a function that brings a copy of the start state into it. The hints
// are then asked of the footer itself, not listed here, so a context covers whatever the footer
// offers in it, and a new context needs no more than an entry in the table.
TEST(HintKeys, EveryHintedKeyDoesWhatItsHintSaysInEveryContext) {
  const MessageKinds kinds;
  // Makes a setup function out of a message. The record is copied into the returned function,
  // which is kept in the table and runs long after this call.
  const auto selected = [](const core::MessageRecord& m) { return [m](AppState& s) { select(s, m); }; };
  const std::vector<std::pair<std::string, std::function<void(AppState&)>>> contexts{
      // The input line and what it may hold.
      {"input", [](AppState&) {}},
      {"input, replying", [&](AppState& s) { select(s, kinds.text), press(s, Key::character(U'r')); }},
      {"input, editing", [&](AppState& s) { select(s, kinds.own), press(s, Key::character(U'e')), type(s, " more"); }},
      {"input, emoji list", [](AppState& s) { type(s, " :smi"); }},
      // No conversation open: the keys that act without one.
      {"input, nothing open", [](AppState& s) { s.open.reset(); }},
      {"messages, nothing open", [](AppState& s) { s.open.reset(), s.focus = Pane::Messages; }},
      // Each kind of selected line.
      {"text", selected(kinds.text)},
      {"own", selected(kinds.own)},
      {"deleted", selected(kinds.deleted)},
      {"voice note", selected(kinds.voice)},
      {"sticker", selected(kinds.sticker)},
      {"attachment", selected(kinds.file)},
      {"failed", selected(kinds.failed)},
      {"sending", selected(kinds.sending)},
      {"picture", selected(kinds.picture)},
      // The list, its rows' states, the archive, allowlist mode.
      {"list", [](AppState& s) { in_list(s, other); }},
      {"list, a pinned and muted row",
       [](AppState& s) {
         // A row that is already pinned and muted, so that there is something for "unpin" and
         // "unmute" to undo; their checks pass only when the state is off afterwards.
         row_state(s, other, [](ConversationState& c) {
           c.pinned = 1;
           c.muted_until = core::muted_until_unmuted;
         });
         in_list(s, other);
       }},
      {"archive",
       [](AppState& s) {
         // One row is archived and another hidden, the two ways out of the chats view used here.
         // The cursor rests on the archived one; the next context puts it on a hidden one.
         row_state(s, other, [](ConversationState& c) { c.archived = true; });
         row_state(s, third, [](ConversationState& c) { c.hidden = true; });
         s.list_view = ListView::Archive;
         in_list(s, other);
       }},
      {"archive, a hidden row",
       [](AppState& s) {
         row_state(s, third, [](ConversationState& c) { c.hidden = true; });
         s.list_view = ListView::Archive;
         in_list(s, third);
       }},
      {"archive, allowlist mode, a row not on the allowlist",
       [](AppState& s) {
         // With the mode on, only the open chat is allowed, so the row under the cursor is in this
         // view for want of being on the allowlist, not because it was archived or hidden.
         s.allowlist_mode = true;
         row_state(s, direct, [](ConversationState& c) { c.allowed = true; });
         s.list_view = ListView::Archive;
         in_list(s, other);
       }},
      // Overlays and popups.
      {"message menu", [&](AppState& s) { select(s, kinds.text), press(s, Key::named(KeyKind::Enter)); }},
      {"reaction picker", [&](AppState& s) { select(s, kinds.text), press(s, Key::character(U'+')); }},
      {"reaction search",
       [&](AppState& s) { select(s, kinds.text), press(s, Key::character(U'+')), press(s, Key::character(U'/')); }},
      {"delete confirmation", [&](AppState& s) { select(s, kinds.own), press(s, Key::character(U'D')); }},
      {"message info", [&](AppState& s) { select(s, kinds.own), press(s, Key::character(U'i')); }},
      {"image viewer", [&](AppState& s) { select(s, kinds.picture), press(s, Key::character(U'v')); }},
      {"palette, forward to", [&](AppState& s) { select(s, kinds.text), press(s, Key::character(U'f')); }},
      {"conversation menu", [](AppState& s) { in_list(s, other), press(s, Key::character(U' ')); }},
      {"mute picker", [](AppState& s) { in_list(s, other), press(s, Key::character(U'm')); }},
      {"disappearing picker",
       [](AppState& s) { in_list(s, other), press(s, Key::character(U'T')), press(s, Key::named(KeyKind::Down)); }},
      // The palette's pages.
      {"palette", [](AppState& s) { press(s, Key::character(U'p', modifier::ctrl)); }},
      {"palette, keys", [](AppState& s) { press(s, Key::function(1)); }},
      {"palette, settings",
       [](AppState& s) { press(s, Key::character(U'p', modifier::ctrl)), press(s, Key::character(U':')); }},
      // The palette with something typed: the keys act on the query where they would move its cursor.
      {"palette, typed", [](AppState& s) { press(s, Key::character(U'p', modifier::ctrl)), type(s, "th"); }},
      {"palette, chats, typed", [](AppState& s) { press(s, Key::character(U'p', modifier::ctrl)), type(s, "@al"); }},
      {"palette, chats, typed, cursor at the start",
       [](AppState& s) {
         press(s, Key::character(U'p', modifier::ctrl)), type(s, "@al");
         // Puts the cursor in front of the typed text, where a character typed next becomes the
         // first of the query and the arrows have text on their other side.
         press(s, Key::named(KeyKind::Home));
       }},
      {"palette, settings, typed",
       [](AppState& s) { press(s, Key::character(U'p', modifier::ctrl)), type(s, ":them"); }},
      {"palette, keys, typed", [](AppState& s) { press(s, Key::function(1)), type(s, "qu"); }},
      // Nothing the query matches: nothing to move to or choose.
      {"palette, no match", [](AppState& s) { press(s, Key::character(U'p', modifier::ctrl)), type(s, "zqzq"); }},
      {"palette, chats, no match",
       [](AppState& s) { press(s, Key::character(U'p', modifier::ctrl)), type(s, "@zqzq"); }},
      {"palette, settings, no match",
       [](AppState& s) { press(s, Key::character(U'p', modifier::ctrl)), type(s, ":zqzq"); }},
  };
  const AppState base = start();
  for (const auto& [name, setup] : contexts) {
    SCOPED_TRACE(name);
    AppState s = base;
    setup(s);
    HitAreas hits;
    // No frame has been drawn at this point, so the area a frame would record for the list is
    // filled in by hand: the list counts as drawn, 30 by 20 cells.
    hits.conversation_list_area = tui::Rect{0, 0, 30, 20};
    const std::vector<FooterHint> hints = footer_hints(s, hits, now.unix_ms);
    EXPECT_FALSE(hints.empty());
    // Over an overlay, a popup or the palette, a notice arriving leaves the footer's hints as they
    // were, and shows all the same.
    if (layer_hints_shown(s, hits)) {
      // Drawn once before the notices as the reference. Each notice then goes to its own copy of
      // the state, so they don't pile up or replace one another.
      const std::vector<std::string> rows = screen_rows(s);
      for (const auto& [words, notice] : arriving_notices()) {
        SCOPED_TRACE(words);
        AppState noticed = s;
        (void)app_update(noticed, notice, now);
        ASSERT_TRUE(noticed.footer.text);
        const std::vector<std::string> shown = screen_rows(noticed);
        // The footer must be the same text, column for column, and the notice must appear one row
        // higher. Testing either alone would let a notice through that replaces the hints, or one
        // that isn't shown at all.
        EXPECT_EQ(shown.back(), rows.back());
        EXPECT_NE(shown[shown.size() - 2].find(words), std::string::npos) << shown[shown.size() - 2];
      }
    }
    for (const FooterHint& hint : hints) {
      const auto check = word_checks().find(hint.word);
      if (check == word_checks().end()) {
        ADD_FAILURE() << "no check for the hint word \"" << hint.word << "\"";
        // Goes on to the next hint instead of ending the test, so a single run names each word
        // that lacks a check.
        continue;
      }
      // One label can stand for several keys, and the bindings decide which; each is pressed by
      // itself. An empty result has to fail here, because the loop below would then test nothing
      // and pass.
      const std::vector<Key> keys = label_keys(hint.key, s.bindings);
      EXPECT_FALSE(keys.empty()) << "\"" << hint.key << "\"";
      for (const Key& key : keys) {
        // A fresh copy for each key, so what one key did can't make the next one pass or fail.
        AppState after = s;
        const std::vector<std::string> effects = press(after, key);
        // The failure message carries the footer's notice because a key that declines to act gives
        // its reason there.
        EXPECT_TRUE(check->second(Pressed{key, s, after, effects}))
            << key_display(key) << " of \"" << hint.key << " " << hint.word << "\" (notice: \""
            << after.footer.text.value_or("") << "\")";
      }
    }
  }
}

// The messages pane's hints name the keys its menu has for the selected kind of message.
TEST(HintKeys, TheMessagesHintsNameTheKeysTheMenuHasForTheSelectedMessage) {
  const MessageKinds kinds;
  struct Case {
    std::string name;
    // Refers into `kinds`, declared before the cases and so alive for as long as they are.
    const core::MessageRecord& message;
    std::vector<std::pair<std::string_view, std::string_view>> hints;  // key and word
  };
  const Case cases[] = {
      {"own", kinds.own, {{"e", "edit"}, {"D", "delete…"}}},
      {"file", kinds.file, {{"v", "open file"}, {"s", "save"}}},
      {"picture", kinds.picture, {{"v", "view"}, {"s", "save"}}},
      {"voice note", kinds.voice, {{"x", "play"}, {"s", "save"}}},
      {"failed", kinds.failed, {{"enter", "retry…"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppState s = start();
    select(s, c.message);
    const std::vector<FooterHint> hints = footer_hints(s, HitAreas{}, now.unix_ms);
    // Asks only that each listed pair is among the hints, key and word together. Further hints are
    // allowed, so adding one to the footer doesn't break this test.
    for (const auto& [key, word] : c.hints) {
      EXPECT_TRUE(
          std::any_of(hints.begin(), hints.end(), [&](const FooterHint& h) { return h.key == key && h.word == word; }))
          << key << " " << word;
    }
  }
}

// The rows a menu overlay shows, with their keys.
std::vector<MenuRow> menu_rows(const AppState& s) {
  // Needs an open overlay; the caller asserts that first. An overlay that isn't one of the four
  // menus records a failure and gives no rows, so a new menu kind has to be added here before the
  // test below can cover it.
  const auto& kind = s.overlay->kind;
  if (const auto* menu = std::get_if<Overlay::MessageMenu>(&kind)) return message_menu_rows(*menu);
  if (const auto* menu = std::get_if<Overlay::ConversationMenu>(&kind)) return conversation_menu_rows(menu->commands);
  if (std::holds_alternative<Overlay::MutePicker>(kind)) return mute_menu_rows();
  if (std::holds_alternative<Overlay::DisappearingPicker>(kind)) return disappearing_menu_rows(0);
  ADD_FAILURE() << "no menu open";
  return {};
}

// A key a menu row shows does what choosing that very row does; so, after the user rebinds keys.
TEST(HintKeys, EveryKeyAMenuRowShowsRunsThatRow) {
  // Two links and four attachments, two of each kind: the same key is on more than one row.
  core::MessageRecord many = with_attachment(noon_ms - 1, "https://a.example or https://b.example", "application/pdf",
                                             "a.pdf", "/data/attachments/a.pdf");
  for (const std::string name : {"b.pdf", "c.png", "d.png"}) {
    // Starts from a copy of the first attachment, so whatever isn't set below is the same as in
    // a.pdf. The status must be set each time: left alone, the two pictures would carry the path
    // of a.pdf as their download.
    core::AttachmentRecord more = many.attachments.front();
    more.backend_id = "cdn-" + name;
    more.file_name = name;
    more.content_type = name.ends_with(".png") ? "image/png" : "application/pdf";
    more.status = name == "b.pdf" ? core::AttachmentStatus::downloaded("/data/attachments/" + name)
                                  : core::AttachmentStatus::remote();
    many.attachments.push_back(more);
  }
  const auto message_menu = [&](AppState& s) {
    s.open->messages.push_back(many);
    select(s, many);
    press(s, Key::named(KeyKind::Enter));
  };
  const std::vector<std::pair<std::string, std::function<void(AppState&)>>> menus{
      {"message menu", message_menu},
      {"message menu, keys rebound",
       [&](AppState& s) {
         // The keys for reply and react are crossed over, not just changed. A row that still
         // showed its old key would then run the other action, and the comparison with choosing
         // the row would fail.
         for (const BindingOverride& rebound :
              {BindingOverride{"messages", "r", "message.react"}, BindingOverride{"messages", "R", "message.reply"},
               BindingOverride{"messages", "s", "message.copy"}}) {
           EXPECT_EQ(binding_override_apply(s.bindings, rebound), std::nullopt);
         }
         // Opened after the overrides are in place, so the menu is made from the rebound keys.
         message_menu(s);
       }},
      {"conversation menu", [](AppState& s) { in_list(s, other), press(s, Key::character(U' ')); }},
      {"conversation menu, two rows pinned",
       [](AppState& s) {
         row_state(s, other, [](ConversationState& c) { c.pinned = 1; });
         row_state(s, third, [](ConversationState& c) { c.pinned = 2; });
         in_list(s, other), press(s, Key::character(U' '));
       }},
      {"mute picker", [](AppState& s) { in_list(s, other), press(s, Key::character(U'm')); }},
      {"disappearing picker", [](AppState& s) { in_list(s, other), press(s, Key::character(U'T')); }},
  };
  const AppState base = start();
  for (const auto& [name, setup] : menus) {
    SCOPED_TRACE(name);
    AppState s = base;
    setup(s);
    ASSERT_TRUE(s.overlay);
    const std::vector<MenuRow> rows = menu_rows(s);
    std::size_t keyed = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // A row without a key is skipped but still counted in `i`, which must stay the row's place
      // in the whole menu because it becomes the highlight below.
      if (rows[i].hint.empty()) continue;
      ++keyed;
      AppState by_key = s;
      // Presses the first code point of the row's hint, so this holds for hints that are a single
      // character, of one byte or several.
      const std::vector<std::string> key_effects =
          press(by_key, Key::character(platform::text::decode_at(rows[i].hint, 0).code_point));
      AppState chosen = s;
      // Moves the highlight straight to row `i` in whichever overlay is open. The visitor is
      // compiled for every alternative, so the requires test leaves out those without a highlight,
      // and the cast fits the index to the field's own type.
      std::visit(
          [&](auto& overlay) {
            if constexpr (requires { overlay.highlighted; }) {
              overlay.highlighted = static_cast<decltype(overlay.highlighted)>(i);
            }
          },
          chosen.overlay->kind);
      const std::vector<std::string> chosen_effects = press(chosen, Key::named(KeyKind::Enter));
      // Both runs start from equal copies, so a difference comes from the way the row was run.
      // With two links and several files in one menu, a key that always ran the first row with
      // that action would show up here or in the states compared next.
      EXPECT_EQ(key_effects, chosen_effects) << "\"" << rows[i].hint << "\" of \"" << rows[i].label << "\"";
      EXPECT_EQ(by_key.overlay, chosen.overlay) << rows[i].label;
      EXPECT_EQ(by_key.open, chosen.open) << rows[i].label;
      EXPECT_EQ(by_key.conversations, chosen.conversations) << rows[i].label;
    }
    // Guards against passing for nothing: a menu that lost its key hints would skip every row
    // above.
    EXPECT_GT(keyed, 2u);
  }
}

// The first row of the screen drawn at 100 × 30 that holds `text`; empty when none does.
std::string drawn_row_with(const AppState& s, std::string_view text) {
  tui::Buffer buffer = tui::Buffer::empty({0, 0, 100, 30});
  tui::Frame frame(buffer);
  HitAreas hits;
  root_view(hits, frame, s, context_at(theme::theme_default_dark()));
  for (std::uint16_t y = 0; y < 30; ++y) {
    if (tui::row_text(buffer, y).find(text) != std::string::npos) return tui::row_text(buffer, y);
  }
  return {};
}

// The palette's "No matches" row names the section prefixes only where typing one opens its
// section: as the query's first character.
TEST(HintKeys, ANoMatchesRowNamesThePrefixesOnlyWhereTheyOpenTheirSections) {
  const std::pair<char32_t, PaletteSection::Kind> prefixes[] = {{U'@', PaletteSection::Kind::Chats},
                                                                {U':', PaletteSection::Kind::Settings},
                                                                {U'>', PaletteSection::Kind::Commands},
                                                                {U'?', PaletteSection::Kind::Keys}};
  // The query is "zqzq" both times. With the cursor after it, typing @ gives "zqzq@", where the
  // prefix isn't the first character; after Home it gives "@zqzq", where it is.
  for (const bool cursor_at_start : {false, true}) {
    SCOPED_TRACE(cursor_at_start ? "the cursor at the query's start" : "the cursor after the query");
    AppState s = start();
    press(s, Key::character(U'p', modifier::ctrl));
    type(s, "zqzq");
    if (cursor_at_start) press(s, Key::named(KeyKind::Home));
    const std::string row = drawn_row_with(s, "No matches");
    ASSERT_FALSE(row.empty());
    const bool named = row.find("@ chats, : settings, > commands, ? keys") != std::string::npos;
    for (const auto& [prefix, section] : prefixes) {
      AppState after = s;
      press(after, Key::character(prefix));
      const bool opens =
          after.palette && !after.palette->sections.empty() && after.palette->sections.back().kind == section;
      // Compares the two answers, so it fails in both directions: when the row names a prefix that
      // opens nothing here, and when a prefix would open its section but the row keeps quiet about
      // it.
      EXPECT_EQ(named, opens) << "\"" << key_display(Key::character(prefix)) << "\" in: " << row;
    }
  }
}

// The settings page's placeholder says what Enter does on the selected row: flips a switch, or
// lists the values of any other setting.
TEST(HintKeys, TheSettingsPlaceholderSaysWhatEnterDoesOnTheSelectedRow) {
  AppState s = start();
  press(s, Key::character(U'p', modifier::ctrl));
  press(s, Key::character(U':'));
  ASSERT_TRUE(s.palette && s.palette->sections.back().kind == PaletteSection::Kind::Settings);
  std::size_t flips = 0;
  std::size_t lists = 0;
  // Takes one step for each row the page lists. Enter goes to a copy, so `s` stays on the settings
  // page and only Down moves it along.
  for (std::size_t step = 0; step < s.palette->matches.size(); ++step) {
    // The placeholder is found by "cycle", a word it must hold on every row; the assertion stops
    // the test if that wording changes, before the branches below misread an empty string.
    const std::string row = drawn_row_with(s, "cycle");
    ASSERT_FALSE(row.empty());
    AppState after = s;
    press(after, Key::named(KeyKind::Enter));
    const bool listed = after.palette && after.palette->sections.back().kind == PaletteSection::Kind::SettingValues;
    if (row.find("enter flip") != std::string::npos) {
      ++flips;
      // A flip must change the settings and stay off the page of values. The other branch asks for
      // the opposite, that the page of values opens.
      EXPECT_TRUE(!listed && after.settings != s.settings) << row;
    } else {
      ++lists;
      EXPECT_NE(row.find("enter list"), std::string::npos) << row;
      EXPECT_TRUE(listed) << row;
    }
    press(s, Key::named(KeyKind::Down));
  }
  // Both sorts of setting must have come up, or one of the two branches above was never put to the
  // test.
  EXPECT_GT(flips, 0u);
  EXPECT_GT(lists, 0u);
}

// The footer shows the hints of an overlay or palette opened over a notice left from before; the
// notice is back once it closes.
TEST(HintKeys, ALeftoverNoticeNeverHidesTheHintsOfAnOverlayOpenedAfterIt) {
  AppState s = start();
  (void)app_update(s, event::OpenResult{AppError("xdg-open isn't installed")}, now);
  // Captures the state by reference, so each call draws it as it is at that moment. Row 23 is the
  // last of the 24 drawn, the footer.
  const auto footer_row = [&] {
    tui::Buffer buffer = tui::Buffer::empty({0, 0, 160, 24});
    tui::Frame frame(buffer);
    HitAreas hits;
    root_view(hits, frame, s, context_at(theme::theme_default_dark()));
    return tui::row_text(buffer, 23);
  };
  EXPECT_NE(footer_row().find("xdg-open isn't installed"), std::string::npos);
  // Both keys are tried on the same state, one after the other, so the notice has to outlast the
  // first palette's opening and closing to be there for the second round.
  for (const Key& opens : {Key::function(1), Key::character(U'p', modifier::ctrl)}) {
    press(s, opens);
    ASSERT_TRUE(s.palette);
    const std::string shown = footer_row();
    EXPECT_EQ(shown.find("xdg-open"), std::string::npos) << shown;
    EXPECT_NE(shown.find("esc close"), std::string::npos) << shown;
    press(s, Key::named(KeyKind::Esc));
    EXPECT_NE(footer_row().find("xdg-open isn't installed"), std::string::npos);
  }
}

// A notice in the footer is read whole where the row can hold it, the status giving way, and is
// otherwise cut after a whole word: the info panel's key says why it can't show, on a screen too
// narrow for it, with the list beside it or without.
TEST(HintKeys, AFootersNoticeIsShownWholeOrCutAfterAWord) {
  struct Case {
    std::uint16_t width;
    bool list;
  };
  for (const Case& c : {Case{100, true}, Case{75, true}, Case{60, false}, Case{30, false}}) {
    SCOPED_TRACE(c.width);
    AppState s = start();
    s.show_list = c.list;
    // The update step knows the screen's width only from this memory, not from the buffer drawn
    // below. The two have to agree, or the reason for refusing the panel would be worked out for
    // another screen than the one checked.
    s.layout_memory.screen_width = c.width;
    press(s, Key::character(U'i', modifier::alt));
    ASSERT_TRUE(s.footer.text);
    const std::string& text = *s.footer.text;
    tui::Buffer buffer = tui::Buffer::empty({0, 0, c.width, 12});
    tui::Frame frame(buffer);
    HitAreas hits;
    root_view(hits, frame, s, context_at(theme::theme_default_dark()));
    const std::string row = tui::row_text(buffer, 11);
    // From here on the name hides the function start(), which was already called above. It is the
    // place in the row where the notice begins; what the footer draws before it is left out of the
    // comparison.
    const std::size_t start = row.find("Info panel");
    ASSERT_NE(start, std::string::npos) << row;
    std::string shown = row.substr(start);
    while (!shown.empty() && shown.back() == ' ') shown.pop_back();
    // The cases at 100, 75 and 60 columns must show the notice whole; the one at 30 can't and must
    // cut it.
    if (c.width >= 60) {
      EXPECT_EQ(shown, text);
    } else {
      ASSERT_TRUE(shown.ends_with("…")) << shown;
      // The ellipsis is one column on screen but three bytes in UTF-8, so its byte length is what
      // has to come off to leave the words before it.
      const std::string head = shown.substr(0, shown.size() - std::string("…").size());
      ASSERT_TRUE(text.starts_with(head)) << shown;
      // Looks at the first character that was dropped. A letter there would mean a word cut in
      // two; a space, semicolon or opening bracket means the last word shown is complete. Had
      // nothing been dropped, this would read the string's terminating null and fail too.
      EXPECT_TRUE(text[head.size()] == ' ' || text[head.size()] == ';' || text[head.size()] == '(') << shown;
      EXPECT_NE(head.find("needs 80 columns"), std::string::npos) << shown;
    }
  }
}

// Every key a line of the welcome screen names does what the line says, wherever the focus rests
// while nothing is open, and whether or not the list is drawn: the lines are those of the frame as
// drawn, the keys reach the state that frame's report left (a report asks for no frame of its own).
TEST(HintKeys, EveryKeyTheWelcomeScreenNamesDoesWhatItsLineSays) {
  using P = const Pressed&;
  // Keyed by the label of the welcome line. A line of keys whose label isn't here fails below, so
  // a new line comes with its check, as with the hint words.
  const std::map<std::string_view, std::function<bool(P)>> checks{
      {"command palette", [](P p) { return p.palette_page() == PaletteSection::Kind::Home; }},
      {"keybindings", [](P p) { return p.palette_page() == PaletteSection::Kind::Keys; }},
      {"choose a chat",
       [](P p) { return p.after.list_selection != p.before.list_selection || p.after.open != p.before.open; }},
      // Opens the chat chosen: the keys of "choose a chat" come first.
      {"open it, or click one", [](P p) { return p.after.open.has_value(); }},
  };
  struct Context {
    std::string name;
    Pane focus;
    bool list_drawn;
  };
  const Context contexts[] = {
      {"the list focused", Pane::ConversationList, true},
      {"the messages pane focused", Pane::Messages, true},
      {"the input focused", Pane::Input, true},
      {"the list focused but not drawn", Pane::ConversationList, false},
      {"the messages pane focused, the list not drawn", Pane::Messages, false},
  };
  AppState base = start();
  (void)app_update(base, event::Terminal{KeyEvent{Key::named(KeyKind::Esc)}}, now);
  // Whatever the Esc did, nothing is open from here on, which is the state the welcome screen is
  // for. The list's rows stay, so there are chats to choose from.
  base.open.reset();
  for (const Context& c : contexts) {
    SCOPED_TRACE(c.name);
    AppState drawn = base;
    drawn.focus = c.focus;
    const std::vector<WelcomeLine> lines = welcome_lines(drawn, c.list_drawn);
    DrawnLayout layout;
    // Width and list area have to tell the same story: 160 columns with an area for the list, or
    // 40 with that field left unset.
    layout.screen_width = c.list_drawn ? 160 : 40;
    if (c.list_drawn) layout.list = Rect{0, 0, 30, 40};
    AppState s = drawn;
    (void)app_update(s, event::Drawn{layout}, now);
    std::optional<Key> choose;
    for (const WelcomeLine& line : lines) {
      if (line.kind != WelcomeLine::Kind::Keys) continue;
      const auto check = checks.find(line.label);
      if (check == checks.end()) {
        ADD_FAILURE() << "no check for the welcome line \"" << line.label << "\"";
        continue;
      }
      const std::vector<Key> keys = label_keys(line.text, s.bindings);
      EXPECT_FALSE(keys.empty()) << line.text;
      // Keeps the first key that chooses a chat for the line that opens it, so the choosing line
      // must come earlier among the welcome lines.
      if (line.label == "choose a chat" && !keys.empty()) choose = keys.front();
      for (const Key& key : keys) {
        // The choosing key is pressed on `before`, ahead of the copy to `after`. The comparison
        // thus sees what the line's own key did, and not the choice made to prepare for it.
        AppState before = s;
        if (line.label.starts_with("open it") && choose) press(before, *choose);
        AppState after = before;
        const std::vector<std::string> effects = press(after, key);
        EXPECT_TRUE(check->second(Pressed{key, before, after, effects}))
            << key_display(key) << " of \"" << line.text << " " << line.label << "\"";
      }
    }
  }
}

}  // namespace
}  // namespace ovla::app::views
