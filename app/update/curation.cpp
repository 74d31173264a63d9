/*
 * Carries out the user's changes to how conversations are listed and how they notify. Most
 * commands go through common_sequence, which edits one row, queues its save, re-sorts and lets the
 * open conversation follow; inactive_hide, pin_move and allowlist_mode_set affect several rows or
 * the mode, so they do their own version of those steps. The list is captured before a change
 * wherever the open conversation has to follow it. Pinning, hiding and archiving clear each
 * other's conflicting flags, so a pin set here doesn't sit on a hidden or archived row.
 */
#include "app/update/curation.hpp"

#include <algorithm>
#include <limits>

#include "app/state/lookups.hpp"
#include "app/update/downloads.hpp"
#include "app/update/effects.hpp"
#include "app/update/list_order.hpp"
#include "app/update/palette.hpp"

namespace ovla::app {
namespace {

using CK = ConversationCommand::Kind;

// Call this after the row has been changed, since the effect is built from the state the row has
// at that moment.
effect::SaveConversationState save_of(const ConversationRow& row) { return {row.id, row.state}; }

// The Alt+digit slot (1 to 9) that opens a pinned conversation, if it has one.
std::optional<std::size_t> pinned_slot_of(const AppState& state, const ConversationId& id) {
  const std::vector<ConversationId> pinned = pinned_conversation_ids(state);
  const auto it = std::find(pinned.begin(), pinned.end(), id);
  const auto index = static_cast<std::size_t>(it - pinned.begin());
  // Only the first nine pins have a slot: index 0 gives 1, index 8 gives 9, and the tenth pin
  // gives none.
  if (it == pinned.end() || index >= 9) return std::nullopt;
  return index + 1;
}

// The steps every curation change shares: the row changes, its state is saved, the list is
// re-sorted, the footer confirms and the open conversation follows the list. `change` returns
// false when the row was not changed.
template <typename Change>
bool common_sequence(AppState& state, const ConversationId& id, std::optional<std::string> footer, Change change,
                     const Now& now, Effects& out) {
  const std::vector<ConversationId> before = listed_conversation_ids(state);
  ConversationRow* row = conversation_by_id(state.conversations, id);
  // An id without a row ends here with nothing saved and no footer. This is the only way to get
  // false; what `change` returns isn't used.
  if (!row) return false;
  change(*row);
  // Queued before the sort, because `row` points into the conversations and may stand for a
  // different one once they are reordered.
  out.emplace_back(save_of(*row));
  conversation_rows_sort(state);
  state.list_reveal = true;
  if (footer) footer_confirm(state, std::move(*footer), now);
  open_conversation_follow(state, id, before, now, out);
  return true;
}

void pin(AppState& state, const ConversationId& id, const Now& now, Effects& out) {
  std::optional<std::uint32_t> highest;
  for (const ConversationRow& r : state.conversations) {
    if (r.state.pinned && (!highest || *r.state.pinned > *highest)) highest = r.state.pinned;
  }
  // A new pin goes after the existing ones: pins at 0, 1 and 4 give 5, and the first pin gets 0.
  // At the largest value it stays there and shares the position, where adding one would wrap to 0
  // and jump to the front. Pinning an already pinned conversation again moves it to the end, as
  // its own position counts towards the highest.
  const std::uint32_t position =
      !highest ? 0 : (*highest == std::numeric_limits<std::uint32_t>::max() ? *highest : *highest + 1);
  const bool changed = common_sequence(
      state, id, std::nullopt,
      [&](ConversationRow& r) {
        r.state.pinned = position;
        r.state.hidden = false;
        r.state.archived = false;
      },
      now, out);
  if (!changed) return;
  // The slot is known only after the sort, which is why common_sequence was given no footer text.
  const std::optional<std::size_t> slot = pinned_slot_of(state, id);
  footer_confirm(state, slot ? "Pinned (Alt+" + std::to_string(*slot) + " opens it)" : "Pinned", now);
}

void open_mute_picker(AppState& state, const ConversationId& id) {
  state.overlay = Overlay{Overlay::MutePicker{id, 0}};
}

void open_nickname_entry(AppState& state, const ConversationId& id, const Now& now) {
  const ServiceId* peer = id.direct_peer();
  if (!peer || *peer == state.own_id) return;
  // Copied before the overlay is reset, so that nothing below relies on `peer` or `id` still being
  // valid if the caller's id lived in that overlay.
  const ServiceId person = *peer;
  state.overlay.reset();
  // The palette is opened at the list of nicknames first and the entry for this person on top of
  // it, filled with the present nickname or empty.
  palette_open_at(state, PaletteSection::of(PaletteSection::Kind::Nicknames), now);
  PaletteSection section = PaletteSection::of(PaletteSection::Kind::Nickname);
  section.person = person;
  const auto nickname = state.nicknames.find(person);
  palette_open_section(state, section, nickname == state.nicknames.end() ? "" : nickname->second, now);
}

}  // namespace

bool conversation_muted_now(const ConversationRow& row, std::int64_t now_ms) {
  return core::conversation_muted(row.state, now_ms);
}

void conversation_command_apply(AppState& state, const ConversationId& conversation, const ConversationCommand& command,
                                const Now& now, Effects& out) {
  const auto simple = [&](std::string footer, auto change) {
    common_sequence(state, conversation, std::move(footer), change, now, out);
  };
  switch (command.kind) {
    case CK::Pin: pin(state, conversation, now, out); return;
    case CK::Unpin: simple("Unpinned", [](ConversationRow& r) { r.state.pinned.reset(); }); return;
    case CK::MoveUp: pin_move(state, conversation, true, now, out); return;
    case CK::MoveDown: pin_move(state, conversation, false, now, out); return;
    case CK::Mute: open_mute_picker(state, conversation); return;
    case CK::Unmute: simple("Unmuted", [](ConversationRow& r) { r.state.muted_until.reset(); }); return;
    case CK::MentionsOnly:
      simple("Notifying for mentions only", [](ConversationRow& r) { r.state.notify = NotifyMode::Mentions; });
      return;
    case CK::EveryMessage:
      simple("Notifying for every message", [](ConversationRow& r) { r.state.notify = NotifyMode::All; });
      return;
    case CK::Hide:
      simple("Hid " + conversation_display_name(state, conversation) + " until a new message arrives",
             [](ConversationRow& r) {
               // Dropping the pin matters: inactive_hide and the Alt+digit slots treat a pinned
               // row as one that is on show. Unhiding later doesn't bring the pin back.
               r.state.hidden = true;
               r.state.pinned.reset();
             });
      return;
    case CK::Unhide: simple("Unhidden", [](ConversationRow& r) { r.state.hidden = false; }); return;
    case CK::Archive:
      simple("Archived " + conversation_display_name(state, conversation) + " (A shows the archive)",
             [](ConversationRow& r) {
               r.state.archived = true;
               r.state.hidden = false;
               r.state.pinned.reset();
             });
      return;
    case CK::Unarchive: simple("Unarchived", [](ConversationRow& r) { r.state.archived = false; }); return;
    case CK::AllowlistAdd: simple("Added to the allowlist", [](ConversationRow& r) { r.state.allowed = true; }); return;
    case CK::AllowlistRemove:
      simple("Removed from the allowlist", [](ConversationRow& r) { r.state.allowed = false; });
      return;
    case CK::AllowlistMode: allowlist_mode_set(state, command.on, now, out); return;
    case CK::AllowRemoteTranscription:
      simple("Allowed remote transcription for this conversation",
             [](ConversationRow& r) { r.state.remote_transcription = true; });
      // Planned after the consent is stored in the row, so that the plan is made with it in place.
      auto_transcribe_plan(state, now, out);
      return;
    case CK::DisallowRemoteTranscription:
      simple("Disallowed remote transcription for this conversation",
             [](ConversationRow& r) { r.state.remote_transcription = false; });
      return;
    case CK::SetNickname: open_nickname_entry(state, conversation, now); return;
  }
}

void conversation_mute_for(AppState& state, const ConversationId& conversation, std::size_t index, const Now& now,
                           Effects& out) {
  // An index past the table is ignored, leaving the row and the footer as they were.
  if (index >= mute_durations.size()) return;
  const MuteDuration& duration = mute_durations[index];
  std::uint64_t until = core::muted_until_unmuted;
  std::string footer = "Muted until you unmute it";
  if (duration.seconds) {
    // A clock before the epoch mutes until the epoch: the mute has already ended.
    until = static_cast<std::uint64_t>(std::max<std::int64_t>(now.unix_ms + *duration.seconds * 1000, 0));
    footer = "Muted for " + std::string(duration.label);
  }
  common_sequence(
      state, conversation, std::move(footer), [&](ConversationRow& r) { r.state.muted_until = until; }, now, out);
}

void inactive_hide(AppState& state, std::size_t index, const Now& now, Effects& out) {
  if (index >= inactivity_periods.size()) return;
  const InactivityPeriod& period = inactivity_periods[index];
  const std::int64_t span = period.days * 86400000;
  // One week is 7 * 86400000 = 604800000 ms, so at 1000000000 the cutoff is 395200000. A clock
  // earlier than the span gives 0 instead of a negative cutoff.
  const std::int64_t cutoff = now.unix_ms > span ? now.unix_ms - span : 0;
  const std::vector<ConversationId> before = listed_conversation_ids(state);
  std::size_t hidden = 0;
  for (ConversationRow& row : state.conversations) {
    // A conversation with no known activity is left alone, as is one last active exactly at the
    // cutoff.
    if (!row.last_activity || static_cast<std::int64_t>(*row.last_activity) >= cutoff) continue;
    // Skipping rows that are already hidden keeps them out of the count and avoids saving them
    // again.
    if (row.state.pinned || row.state.hidden || row.state.archived) continue;
    row.state.hidden = true;
    out.emplace_back(save_of(row));
    ++hidden;
  }
  const std::string label(period.label);
  if (hidden == 0) {
    footer_confirm(state, "No conversations inactive for " + label, now);
  } else if (hidden == 1) {
    footer_confirm(state, "Hid 1 conversation inactive for " + label, now);
  } else {
    footer_confirm(state, "Hid " + std::to_string(hidden) + " conversations inactive for " + label, now);
  }
  state.list_reveal = true;
  if (state.open) open_conversation_follow(state, state.open->id, before, now, out);
}

void pin_move(AppState& state, const ConversationId& conversation, bool upwards, const Now& now, Effects& out) {
  std::vector<ConversationId> pinned = pinned_conversation_ids(state);
  const auto it = std::find(pinned.begin(), pinned.end(), conversation);
  if (it == pinned.end()) return;
  if (upwards) {
    if (it == pinned.begin()) return;
    std::iter_swap(it, it - 1);
  } else {
    if (it + 1 == pinned.end()) return;
    std::iter_swap(it, it + 1);
  }
  // Positions are renumbered from 0, which also closes gaps and separates equal positions, and
  // only rows whose number changes are saved. With A, B and C at 0, 1 and 2, moving C up gives A,
  // C, B: C is saved with 1, B with 2, and A is skipped.
  for (std::size_t k = 0; k < pinned.size(); ++k) {
    ConversationRow* row = conversation_by_id(state.conversations, pinned[k]);
    if (!row || row->state.pinned == static_cast<std::uint32_t>(k)) continue;
    row->state.pinned = static_cast<std::uint32_t>(k);
    out.emplace_back(save_of(*row));
  }
  conversation_rows_sort(state);
  state.list_reveal = true;
  // The slot the footer named when it was pinned has changed: it says the new one.
  const std::optional<std::size_t> slot = pinned_slot_of(state, conversation);
  footer_confirm(state, slot ? "Moved: Alt+" + std::to_string(*slot) + " opens it" : "Moved", now);
}

void allowlist_mode_set(AppState& state, bool on, const Now& now, Effects& out) {
  footer_confirm(
      state, on ? "Allowlist mode on: only allowed and pinned conversations are listed" : "Allowlist mode off", now);
  // Set together with allowlist_mode, because settings_reload compares the file's value with that
  // mode; it also has to come before setting_get below, which reads the value to save from the
  // settings.
  state.settings.allowlist = on;
  const std::vector<ConversationId> before = listed_conversation_ids(state);
  state.allowlist_mode = on;
  state.list_reveal = true;
  if (state.open) open_conversation_follow(state, state.open->id, before, now, out);
  if (auto value = setting_get(state.settings, "conversations.allowlist")) {
    out.emplace_back(effect::SaveSetting{"conversations.allowlist", *value});
  }
}

}  // namespace ovla::app
