/*
 * Follows what opening a conversation does to the state and which effects it returns, in which
 * order. Each test sets up the conversation being left, calls conversation_open, and compares the
 * effects as well as the changed state, since the two must agree. What belongs to the old
 * conversation is settled before anything is loaded for the new one. The last test covers how a
 * missing list row is created and named.
 */
#include "app/state/conversation_open.hpp"

#include <gtest/gtest.h>

#include "app/events/print.hpp"
#include "app/state/lookups.hpp"
#include "app/tests/fixtures.hpp"

namespace ovla::app {
namespace {

using namespace testing;

// Conversation a has unread messages and a draft, b has a plain row, and c has no row at all.
class Opening : public ::testing::Test {
 protected:
  Opening() {
    ConversationRow unread = row(a_id);
    unread.unread_count = 3;
    unread.state.draft = "half\twritten";
    state.conversations = {unread, row(b_id)};
  }

  std::string conv(const ConversationId& id) { return core::conversation_id_display(id); }

  AppState state;
  const Now now{Instant{}, 1'700'000'000'000};
  // Members are initialized in the order they are declared, so the people have to stand before the
  // conversation ids built from them.
  ServiceId a = person(0xa1), b = person(0xb1), c = person(0xc1);
  ConversationId a_id = direct(a), b_id = direct(b), c_id = direct(c);
};

TEST_F(Opening, UnreadConversationWithADraft) {
  const Effects effects = conversation_open(state, a_id, now);
  EXPECT_EQ(effects_print(effects),
            (std::vector<std::string>{
                "LoadMessages conversation=" + conv(a_id),
                "SaveLastOpenConversation conversation=" + conv(a_id),
                "MarkConversationRead conversation=" + conv(a_id) + " at=1700000000000 kept=false",
            }));
  ASSERT_TRUE(state.open);
  // The row's count is cleared at once, without waiting for the store, while the open conversation
  // remembers the 3 that were unread.
  EXPECT_EQ(state.conversations[0].unread_count, 0u);
  EXPECT_EQ(state.open->unread_at_open, 3u);
  // The cursor stands at the end of the draft: 4 letters, a tab and 7 letters make 12.
  EXPECT_EQ(state.open->input, (InputLine{"half\twritten", 12}));  // drafts go through insert
  EXPECT_EQ(state.open->id, a_id);
  EXPECT_TRUE(state.open->first_page_pending);
  EXPECT_TRUE(state.list_reveal);
}

// The first call just makes b the open conversation. The lines after it give b one of each thing
// that has to be settled on leaving: unsaved text, a typing notice already sent and a playing
// voice note.
TEST_F(Opening, LeavingSettlesTypingPlaybackAndDraftFirst) {
  conversation_open(state, b_id, now);
  state.open->input = {"new text", 8};
  state.open->last_edit_at = Instant{};
  state.open->typing_sent = TypingSent{};
  state.open->scroll_offset = 7;
  state.now_playing = NowPlaying{std::nullopt, Instant{}, {}, b_id, {}};
  state.overlay = Overlay{Overlay::About{}};
  state.focus = Pane::Messages;
  // The first call may have set this, so it is cleared to show that the second one sets it.
  state.list_reveal = false;

  const Effects effects = conversation_open(state, a_id, now);
  ConversationState saved;
  saved.draft = "new text";
  // The order counts: the stop of typing, the stop of playback and the saved draft all name b and
  // come before the first effect for a.
  EXPECT_EQ(effects, (Effects{
                         BackendRequest{request::SendTyping{b_id, true}},
                         effect::StopPlayback{},
                         effect::SaveConversationState{b_id, saved},
                         effect::LoadMessages{a_id},
                         effect::SaveLastOpenConversation{a_id},
                         effect::MarkConversationRead{a_id, 1'700'000'000'000},
                     }));
  // The draft is written to the row in memory too, so going back to b finds it without a reload.
  EXPECT_EQ(state.conversations[1].state.draft, "new text");
  EXPECT_FALSE(state.overlay);
  EXPECT_FALSE(state.now_playing);
  EXPECT_EQ(state.focus, Pane::Input);
  EXPECT_TRUE(state.list_reveal);
  EXPECT_EQ(state.open->scroll_offset, 7);  // left as it was: it counts only with an anchor
}

// Opened from the list, the conversation takes the focus and the list's cursor: what is typed next
// goes to its input, not to a list row.
TEST_F(Opening, EmptiedInputSavesNoDraftAndTheFocusLeavesTheList) {
  conversation_open(state, a_id, now);
  state.open->input = {};
  state.open->last_edit_at = Instant{};
  state.focus = Pane::ConversationList;
  const Effects effects = conversation_open(state, b_id, now);
  ConversationState saved;  // the draft became none
  EXPECT_EQ(effects.front(), (Effect{effect::SaveConversationState{a_id, saved}}));
  // An emptied input is stored as no draft, not as an empty one.
  EXPECT_EQ(state.conversations[0].state.draft, std::nullopt);
  EXPECT_EQ(state.focus, Pane::Input);
  EXPECT_EQ(state.list_selection, b_id);
}

TEST_F(Opening, EditingOrUnchangedInputSavesNothing) {
  conversation_open(state, a_id, now);
  // The input now holds a changed version of a sent message. Saving it as a draft would bring that
  // text back later as a new message.
  state.open->compose_mode.editing = 1234;
  state.open->last_edit_at = Instant{};
  Effects effects = conversation_open(state, b_id, now);
  // Nothing is saved for a, and b has no unread messages to mark.
  EXPECT_EQ(effects.size(), 2u);                  // LoadMessages, SaveLastOpenConversation
  effects = conversation_open(state, a_id, now);  // b's input was never changed
  EXPECT_EQ(effect_kind_name(effects.front()), "LoadMessages");
}

TEST_F(Opening, NewConversationWithoutARow) {
  const Effects effects = conversation_open(state, c_id, now);
  EXPECT_EQ(effects.size(), 2u);
  EXPECT_EQ(state.open->input, InputLine{});
  EXPECT_EQ(state.conversations.size(), 2u);  // opening does not create the row
}

// A blank name is passed over for the next one, and spaces around a name are trimmed: "  " and "
// Pat " give "Pat". A person or group that isn't known gets a row without a name.
TEST(RowEnsure, NewRowsTakeKnownNames) {
  AppState state;
  const ServiceId p = person(1), q = person(2), unknown = person(3);
  state.recipients[p] = contact("  ", " Pat ", "+1555");
  state.recipients[q] = contact(" Quinn ");
  state.groups[group_id(1)] = {"Band", {}};
  EXPECT_EQ(conversation_row_ensure(state, direct(p)).name, "Pat");
  EXPECT_EQ(conversation_row_ensure(state, direct(p)).phone, "+1555");
  EXPECT_EQ(conversation_row_ensure(state, direct(q)).name, "Quinn");
  // Both checks on this row come before the next call, which adds a row and could move the others.
  const ConversationRow& stranger = conversation_row_ensure(state, direct(unknown));
  EXPECT_EQ(stranger.name, std::nullopt);
  EXPECT_EQ(stranger.phone, std::nullopt);
  EXPECT_EQ(conversation_row_ensure(state, ConversationId::group(group_id(1))).name, "Band");
  EXPECT_EQ(conversation_row_ensure(state, ConversationId::group(group_id(2))).name, std::nullopt);
  // Six calls for five different conversations.
  EXPECT_EQ(state.conversations.size(), 5u);  // the second lookup of p found its row
  EXPECT_EQ(state.conversations.back().unread_count, 0u);
  EXPECT_FALSE(state.conversations.back().last_activity);
}

}  // namespace
}  // namespace ovla::app
