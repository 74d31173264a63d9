/*
 * Exercises what a user does to conversations and people: pinning and reordering, hiding,
 * archiving, muting, the allowlist and nicknames. The functions under test change the app state
 * directly, set a footer that reports the change and queue effects that save it, and the tests
 * compare these three. Effects are appended to the caller's list, so a test clears the list before
 * it checks that a call queued nothing. Time comes in as an argument, which lets deadlines and
 * mute ends be worked out exactly.
 */
#include <gtest/gtest.h>

#include "app/update/curation.hpp"
#include "app/update/nicknames.hpp"
#include "app/update/tests/upd_b_fixture.hpp"

namespace ovla::app {
namespace {

using namespace testing;
using CK = ConversationCommand::Kind;

// Returns the effects of this one command, while its changes to the state stay in `w` for the next
// call.
Effects apply(World& w, const ConversationId& id, CK kind, bool on = false) {
  Effects out;
  conversation_command_apply(w.state, id, {kind, on}, w.now, out);
  return out;
}

TEST(Curation, PinGoesToTheEndAndNamesItsSlot) {
  World w;
  Effects out = apply(w, w.with_carl, CK::Pin);
  // Stored positions count from 0 but the footer names the slot from 1, so position 0 is Alt+1.
  EXPECT_EQ(w.row_of(w.with_carl).state.pinned, std::optional<std::uint32_t>(0));
  EXPECT_EQ(w.footer(), "Pinned (Alt+1 opens it)");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (Effect{effect::SaveConversationState{w.with_carl, w.row_of(w.with_carl).state}}));
  EXPECT_EQ(w.state.conversations.front().id, w.with_carl);  // re-sorted

  w.row_of(w.with_bob).state.archived = true;
  w.row_of(w.with_bob).state.hidden = true;
  // Pinning takes the highest position plus one, here 0 + 1, and also brings the conversation back
  // from the archive and from hiding.
  apply(w, w.with_bob, CK::Pin);
  EXPECT_EQ(w.row_of(w.with_bob).state.pinned, std::optional<std::uint32_t>(1));
  EXPECT_FALSE(w.row_of(w.with_bob).state.archived);
  EXPECT_FALSE(w.row_of(w.with_bob).state.hidden);
  EXPECT_EQ(w.footer(), "Pinned (Alt+2 opens it)");

  // The highest position stays put.
  w.row_of(w.with_anna).state.pinned = 4294967295u;
  apply(w, w.team_chat, CK::Pin);
  // One more than this 32-bit maximum would wrap to 0 and put the new pin first. It gets the
  // maximum itself instead, so two conversations can share a position.
  EXPECT_EQ(w.row_of(w.team_chat).state.pinned, std::optional<std::uint32_t>(4294967295u));

  // A conversation without a row: nothing, footer untouched.
  w.state.footer = {};
  EXPECT_TRUE(apply(w, ConversationId::direct(someone(0x99)), CK::Pin).empty());
  EXPECT_EQ(w.footer(), "");
}

TEST(Curation, MovingPinsRenumbersOnlyWhatChanged) {
  World w;
  w.row_of(w.with_anna).state.pinned = 0;
  w.row_of(w.with_bob).state.pinned = 2;
  w.row_of(w.with_carl).state.pinned = 5;
  Effects out;
  // Carl trades places with Bob, giving the order Anna, Carl, Bob, which is numbered 0, 1, 2. Bob
  // held 2 already and Anna 0, so the single save is Carl's change from 5 to 1.
  pin_move(w.state, w.with_carl, true, w.now, out);
  EXPECT_EQ(w.row_of(w.with_anna).state.pinned, std::optional<std::uint32_t>(0));
  EXPECT_EQ(w.row_of(w.with_carl).state.pinned, std::optional<std::uint32_t>(1));
  EXPECT_EQ(w.row_of(w.with_bob).state.pinned, std::optional<std::uint32_t>(2));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<effect::SaveConversationState>(out[0]).conversation, w.with_carl);
  // The footer that named its slot when it was pinned names the new one.
  EXPECT_EQ(w.footer(), "Moved: Alt+2 opens it");
  pin_move(w.state, w.with_carl, true, w.now, out);
  EXPECT_EQ(w.footer(), "Moved: Alt+1 opens it");
  pin_move(w.state, w.with_carl, false, w.now, out);
  EXPECT_EQ(w.footer(), "Moved: Alt+2 opens it");

  w.state.footer = {};
  out.clear();
  // The order is Anna, Carl, Bob again. The first pin can't go up, the last can't go down, and the
  // team chat has no pin to move.
  pin_move(w.state, w.with_anna, true, w.now, out);
  pin_move(w.state, w.with_bob, false, w.now, out);
  pin_move(w.state, w.team_chat, false, w.now, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(w.footer(), "");  // nothing moved, nothing said
}

TEST(Curation, FootersAndFields) {
  World w;
  struct Case {
    CK kind;
    std::string footer;
  };
  const std::vector<Case> cases{
      {CK::MentionsOnly, "Notifying for mentions only"},
      {CK::EveryMessage, "Notifying for every message"},
      {CK::Hide, "Hid Bob until a new message arrives"},
      {CK::Unhide, "Unhidden"},
      {CK::Archive, "Archived Bob (A shows the archive)"},
      {CK::Unarchive, "Unarchived"},
      {CK::AllowlistAdd, "Added to the allowlist"},
      {CK::AllowlistRemove, "Removed from the allowlist"},
      {CK::AllowRemoteTranscription, "Allowed remote transcription for this conversation"},
      {CK::DisallowRemoteTranscription, "Disallowed remote transcription for this conversation"},
      {CK::Unpin, "Unpinned"},
      {CK::Unmute, "Unmuted"},
  };
  // The cases share one World and run in table order, so Unhide and Unarchive undo the case before
  // them. Unpin finds no pin on Bob and still reports and saves.
  for (const Case& c : cases) {
    const Effects out = apply(w, w.with_bob, c.kind);
    EXPECT_EQ(w.footer(), c.footer);
    EXPECT_EQ(w.state.footer.deadline, w.now.steady + std::chrono::seconds(3));
    ASSERT_FALSE(out.empty()) << c.footer;
    EXPECT_EQ(out[0], (Effect{effect::SaveConversationState{w.with_bob, w.row_of(w.with_bob).state}}));
  }

  // Hide drops the pin, archive drops the pin and the hidden mark.
  w.row_of(w.with_bob).state.pinned = 0;
  apply(w, w.with_bob, CK::Hide);
  EXPECT_FALSE(w.row_of(w.with_bob).state.pinned);
  w.row_of(w.with_bob).state.pinned = 0;
  // Bob is still hidden from the Hide above, which is what gives the check on the hidden mark
  // something to show.
  apply(w, w.with_bob, CK::Archive);
  EXPECT_FALSE(w.row_of(w.with_bob).state.pinned);
  EXPECT_FALSE(w.row_of(w.with_bob).state.hidden);
  EXPECT_TRUE(w.row_of(w.with_bob).state.archived);
}

TEST(Curation, Muting) {
  World w;
  Effects out = apply(w, w.with_anna, CK::Mute);
  // The Mute command by itself mutes nothing and saves nothing: it opens the picker on its first
  // entry, and conversation_mute_for applies the choice.
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(w.state.overlay, (std::optional<Overlay>{Overlay{Overlay::MutePicker{w.with_anna, 0}}}));

  conversation_mute_for(w.state, w.with_anna, 3, w.now, out);
  // Choice 3 is one week: 7 * 86400000 ms = 604800000, added to the wall clock.
  EXPECT_EQ(w.row_of(w.with_anna).state.muted_until, std::optional<std::uint64_t>(w.now.unix_ms + 604800000));
  EXPECT_EQ(w.footer(), "Muted for 1 week");
  conversation_mute_for(w.state, w.with_anna, 4, w.now, out);
  // An open-ended mute is stored as the largest signed 64-bit value, so it is an end time like the
  // others and needs no separate flag.
  EXPECT_EQ(w.row_of(w.with_anna).state.muted_until, std::optional<std::uint64_t>(9223372036854775807));
  EXPECT_EQ(w.footer(), "Muted until you unmute it");
  out.clear();
  // Choice 5 is past the last entry and is ignored, leaving the open-ended mute of choice 4 in
  // force.
  conversation_mute_for(w.state, w.with_anna, 5, w.now, out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(conversation_muted_now(w.row_of(w.with_anna), w.now.unix_ms));

  // A clock more than a week before the epoch: the mute ends at the epoch, already over.
  Now before_epoch = w.now;
  before_epoch.unix_ms = -700000000;
  // The sum is -700000000 + 604800000 = -95200000. Turned into the unsigned field as it is, that
  // would become an enormous end time and a mute that practically never ends, so it is held at 0.
  conversation_mute_for(w.state, w.with_anna, 3, before_epoch, out);
  EXPECT_EQ(w.row_of(w.with_anna).state.muted_until, std::optional<std::uint64_t>(0));
  EXPECT_FALSE(conversation_muted_now(w.row_of(w.with_anna), w.now.unix_ms));
}

TEST(Curation, HidingInactiveConversations) {
  World w;
  // The LL matters: 30 * 86400000 = 2592000000 doesn't fit a 32-bit int.
  const std::int64_t month = 30LL * 86400000;
  const auto at = [&](std::int64_t ms) { return static_cast<std::uint64_t>(w.now.unix_ms - ms); };
  w.row_of(w.with_anna).last_activity = at(month + 1);  // hidden
  w.row_of(w.with_bob).last_activity = at(month);       // exactly the cutoff: stays
  w.row_of(w.team_chat).last_activity = at(2 * month);
  w.row_of(w.team_chat).state.pinned = 0;       // pinned: stays
  w.row_of(w.with_carl).last_activity.reset();  // no messages: stays
  Effects out;
  inactive_hide(w.state, 1, w.now, out);
  EXPECT_TRUE(w.row_of(w.with_anna).state.hidden);
  EXPECT_FALSE(w.row_of(w.with_bob).state.hidden);
  EXPECT_FALSE(w.row_of(w.team_chat).state.hidden);
  EXPECT_FALSE(w.row_of(w.with_carl).state.hidden);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(w.footer(), "Hid 1 conversation inactive for 1 month");
  out.clear();
  // Anna still matches the cutoff but is hidden already, so she isn't counted a second time.
  inactive_hide(w.state, 1, w.now, out);
  EXPECT_EQ(w.footer(), "No conversations inactive for 1 month");
  w.row_of(w.with_bob).last_activity = 1;
  w.row_of(w.with_carl).last_activity = 1;
  inactive_hide(w.state, 3, w.now, out);
  EXPECT_EQ(w.footer(), "Hid 2 conversations inactive for 1 year");
  // Choice 4 is out of range and does nothing. Had it run, the footer would have changed, since
  // Bob and Carl are hidden by now.
  inactive_hide(w.state, 4, w.now, out);
  EXPECT_EQ(w.footer(), "Hid 2 conversations inactive for 1 year");
}

TEST(Curation, AllowlistModeEndsWithTheSave) {
  World w;
  Effects out;
  allowlist_mode_set(w.state, true, w.now, out);
  EXPECT_TRUE(w.state.allowlist_mode);
  EXPECT_TRUE(w.state.settings.allowlist);
  EXPECT_EQ(w.footer(), "Allowlist mode on: only allowed and pinned conversations are listed");
  ASSERT_FALSE(out.empty());
  // The mode is kept both in the state and in the settings record, and the save of the setting is
  // the last effect queued.
  EXPECT_EQ(out.back(), (Effect{effect::SaveSetting{"conversations.allowlist", SettingValue::boolean(true)}}));
  out.clear();
  // The mode belongs to the whole app, so the conversation passed here doesn't limit it; the
  // command's flag says on or off.
  conversation_command_apply(w.state, w.with_anna, {CK::AllowlistMode, false}, w.now, out);
  EXPECT_FALSE(w.state.allowlist_mode);
  EXPECT_EQ(w.footer(), "Allowlist mode off");
}

TEST(Curation, NicknameEntryOpensThePalette) {
  World w;
  w.state.nicknames[w.anna] = "Annie";
  Effects out = apply(w, w.with_anna, CK::SetNickname);
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(w.state.palette);
  ASSERT_EQ(w.state.palette->sections.size(), 3u);
  EXPECT_EQ(w.state.palette->sections[1].kind, PaletteSection::Kind::Nicknames);
  EXPECT_EQ(w.state.palette->sections[2].person, w.anna);
  // The query starts with the present nickname, ready to be edited.
  EXPECT_EQ(w.state.palette->query.text, "Annie");
  w.state.palette.reset();
  // A group has no single person to name, so the palette stays closed. It was reset first, or the
  // one opened for Anna would still be there.
  apply(w, w.team_chat, CK::SetNickname);
  EXPECT_FALSE(w.state.palette);
}

TEST(Nicknames, SetReplaceAndRemove) {
  World w;
  Effects out;
  nickname_set(w.state, w.anna, "Annie", w.now, out);
  EXPECT_EQ(w.footer(), "Anna is now Annie (only in ovla)");
  EXPECT_EQ(out, (Effects{effect::StoreNickname{w.anna, "Annie"}}));
  nickname_set(w.state, w.anna, "Annie", w.now, out);
  EXPECT_EQ(out.size(), 2u);  // saved again

  // The same nickname for two people makes it shared.
  nickname_set(w.state, w.bob, "Annie", w.now, out);
  // Shared names are kept in lower case, so the lookup is for "annie" and not "Annie".
  EXPECT_TRUE(w.state.shared_names.contains("annie"));
  out.clear();
  // An empty nickname counts as removal, and the effect then carries nullopt rather than an empty
  // string. The footer shows Bob's label from before the removal, with the addition that told him
  // from Anna while they shared the name.
  nickname_set(w.state, w.bob, std::string(), w.now, out);
  EXPECT_EQ(w.footer(), "Nickname removed: Annie · 2000 is Bob again");
  EXPECT_EQ(out, (Effects{effect::StoreNickname{w.bob, std::nullopt}}));
  EXPECT_FALSE(w.state.shared_names.contains("annie"));

  w.state.footer = {};
  out.clear();
  // Carl has no nickname to remove, so nothing is saved or said.
  nickname_set(w.state, w.carl, std::nullopt, w.now, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(w.footer(), "");
}

}  // namespace
}  // namespace ovla::app
