/*
 * Builds the palette's lists of keys, people, links, files and forward targets from the current
 * state, without changing it. What an entry does is left to its payload; lines that only inform
 * carry an Info or Header payload. Keys are looked up in the bindings for each context and
 * followed by fixed lines, while files and links are gathered from the last message of the open
 * conversation back to the first. Forward targets reuse the palette's chat entries and swap their
 * payload.
 */
#include "app/update/pickers.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "app/keys/bindings.hpp"
#include "app/state/lookups.hpp"
#include "platform/text/properties.hpp"
#include "app/ui/text/links.hpp"
#include "app/ui/text/message_text.hpp"
#include "app/update/attachments.hpp"
#include "app/update/palette.hpp"
#include "core/files/file_names.hpp"

namespace ovla::app {
namespace {

PaletteEntry entry(std::string title, std::string detail, PalettePayload payload,
                   std::optional<std::string> group = std::nullopt) {
  PaletteEntry e;
  e.title = std::move(title);
  e.detail = std::move(detail);
  e.group = std::move(group);
  e.payload = std::move(payload);
  return e;
}

struct KeyContext {
  BindingContext context;
  std::string_view label;
};
// The order here is the order of the groups in the list. An action with keys in several contexts
// is listed once under each of them.
constexpr std::array<KeyContext, 4> key_contexts{{{BindingContext::Global, "Everywhere"},
                                                  {BindingContext::Input, "Input"},
                                                  {BindingContext::Conversations, "Sidebar"},
                                                  {BindingContext::Messages, "Messages"}}};

struct FixedLine {
  std::string_view group;
  std::string_view title;
  std::string_view detail;
};
// Shown as written, whatever the bindings say. They have to be kept in step by hand with the code
// that handles menu and palette keys.
constexpr std::array<FixedLine, 7> fixed_lines{{
    {"Menus", "Move", "↑↓, j k, tab"},
    {"Menus", "Choose", "enter, or the shortcut shown"},
    {"Menus", "Close", "esc, q"},
    {"Palette", "Open a category", "enter, →"},
    {"Palette", "Run a command, apply a setting", "enter"},
    {"Palette", "Back up a level", "←, backspace"},
    {"Palette", "Jump to chats, settings, commands, keys", "@ : > ?"},
}};

std::string sender_text(const AppState& state, const core::MessageRecord& message) {
  // Either sign is enough: a message with a delivery status is an own one, even if its sender
  // differs from own_id.
  if (message.status || message.sender == state.own_id) return "You";
  return recipient_display_name(state, message.sender);
}

std::string attachment_status_text(const core::AttachmentRecord& a) {
  // A local copy is looked for before the failed status, so a file at hand isn't shown as failed.
  // Size wins over duration, and "downloaded" is left for a file with neither.
  if (attachment_local_path(a)) {
    if (a.size) return ui::size_text(*a.size);
    if (a.duration_secs) return ui::duration_text(*a.duration_secs);
    return "downloaded";
  }
  if (std::holds_alternative<core::AttachmentStatus::Failed>(a.status.kind)) return "download failed";
  if (a.size) return ui::size_text(*a.size) + " · not downloaded";
  return "not downloaded";
}

}  // namespace

std::vector<PaletteEntry> key_list_entries(const AppState& state) {
  std::vector<PaletteEntry> entries;
  const auto table = action_table();
  for (const KeyContext& context : key_contexts) {
    const std::string group(context.label);
    for (const ActionInfo& row : table) {
      if (row.action.kind == ActionKind::ConversationPinned) {
        // The actions for pinned conversations are folded into one line, made at the row for
        // number 1; the rows for the others are skipped.
        if (row.action.arg != 1) continue;
        const auto first = keys_for_action(state.bindings, context.context, Action::pinned(1));
        const auto last = keys_for_action(state.bindings, context.context, Action::pinned(9));
        // The range is written from the first key of 1 and the first key of 9, so both need one in
        // this context. The keys of 2 to 8 aren't looked at, and bindings that don't form a row
        // still show as a range.
        if (first.empty() || last.empty()) continue;
        entries.push_back(entry("Open pinned conversation 1–9",
                                key_display(first.front()) + "…" + key_display(last.front()), {PalettePayload::Info{}},
                                group));
        continue;
      }
      const auto keys = keys_for_action(state.bindings, context.context, row.action);
      // An action without a key in this context gets no line here, though it may get one under
      // another.
      if (keys.empty()) continue;
      std::string detail;
      for (const Key& key : keys) {
        if (!detail.empty()) detail += ", ";
        key_display(key, detail);
      }
      const ActionInfo* first = action_info(row.action);
      entries.push_back(entry(std::string(first ? first->description : row.description), std::move(detail),
                              {PalettePayload::Info{}}, group));
    }
  }
  for (const FixedLine& line : fixed_lines) {
    entries.push_back(
        entry(std::string(line.title), std::string(line.detail), {PalettePayload::Info{}}, std::string(line.group)));
  }
  return entries;
}

std::vector<PaletteEntry> nickname_people_entries(const AppState& state) {
  // Each entry is paired with its lowercased title, so that the sort ignores case and a name is
  // lowered once instead of in every comparison.
  std::vector<std::pair<std::string, PaletteEntry>> keyed;
  for (const ServiceId& person : known_people_ids(state)) {
    if (person == state.own_id) continue;
    PaletteSection section = PaletteSection::of(PaletteSection::Kind::Nickname);
    section.person = person;
    std::string title = recipient_display_name(state, person);
    // Made before title is moved into the entry below.
    std::string lowered = platform::text::to_lower_full(title);
    keyed.emplace_back(std::move(lowered), entry(std::move(title), state.nicknames.contains(person) ? "nickname" : "",
                                                 {PalettePayload::OpenSection{section}}));
  }
  // Compares the lowered names byte by byte, not by the rules of a language. Being stable, it
  // keeps people of the same name in the order of known_people_ids.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PaletteEntry> entries;
  for (auto& [key, e] : keyed) entries.push_back(std::move(e));
  return entries;
}

std::vector<PaletteEntry> nickname_entries(const AppState& state, const ServiceId& person) {
  std::vector<PaletteEntry> entries;
  // The payload names the person only; the typed nickname has to be read when the entry is
  // activated. Removal is offered just where there is a nickname to remove.
  entries.push_back(entry("Save as nickname", "enter", {PalettePayload::SaveNickname{person}}));
  if (state.nicknames.contains(person)) {
    entries.push_back(entry("Remove the nickname", "", {PalettePayload::RemoveNickname{person}}));
  }
  return entries;
}

std::vector<PaletteEntry> links_and_files_entries(const AppState& state) {
  if (!state.open) return {};
  std::vector<PaletteEntry> files;
  std::vector<PaletteEntry> links;
  std::set<std::string> seen_links;
  const auto& messages = state.open->messages;
  // Walks backwards, so files and links of the last messages head their lists. Only messages held
  // by the open conversation are covered.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const core::MessageRecord& message = *it;
    if (message.deleted) continue;
    const MessageKey key = core::message_ref(message);
    const std::string sender = sender_text(state, message);
    for (std::size_t i = 0; i < message.attachments.size(); ++i) {
      const core::AttachmentRecord& a = message.attachments[i];
      std::string title = attachment_name(a);
      // The payload finds the attachment again by message key and position, so i has to be its
      // index in the message and not its place in this list.
      files.push_back(entry(std::move(title), sender + " · " + attachment_status_text(a),
                            {PalettePayload::OpenAttachment{key, i}}));
    }
    if (message.body) {
      for (std::string& link : ui::link_find(*message.body)) {
        // A link is listed once, with the sender of the last message that has it, as the walk
        // meets that one first. The comparison is exact: the same address with a slash added
        // counts as another link.
        if (!seen_links.insert(link).second) continue;
        links.push_back(entry(link, sender, {PalettePayload::OpenLink{key, link}}));
      }
    }
  }
  std::vector<PaletteEntry> entries;
  // A heading is added only above entries, so a conversation without files and links gives an
  // empty list.
  if (!files.empty()) {
    entries.push_back(entry("Files & media", "", {PalettePayload::Header{}}));
    for (PaletteEntry& e : files) entries.push_back(std::move(e));
  }
  if (!links.empty()) {
    entries.push_back(entry("Links", "", {PalettePayload::Header{}}));
    for (PaletteEntry& e : links) entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<PaletteEntry> forward_target_entries(const AppState& state, const MessageKey& message, const Now& now) {
  std::vector<PaletteEntry> entries;
  for (PaletteEntry& e : palette_chats(state, now)) {
    // Relies on palette_chats giving entries of this payload kind alone, as std::get throws on
    // another. The id is copied because the payload it comes from is replaced below.
    const ConversationId target = std::get<PalettePayload::GoToConversation>(e.payload.kind).conversation;
    if (state.allowlist_mode) {
      const ConversationRow* row = conversation_by_id(state.conversations, target);
      // In allowlist mode a conversation drops out only when none of the four marks is set; being
      // pinned or archived is enough to keep it. One without a row is kept too.
      if (row && !row->state.archived && !row->state.hidden && !row->state.pinned && !row->state.allowed) continue;
    }
    e.payload = {PalettePayload::ForwardTo{target, message}};
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace ovla::app
