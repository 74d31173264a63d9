/*
 * Runs message actions, jumps and forwarding against a prepared state and checks both the state
 * left behind and the effects asked for. The fixture opens Anna's conversation with three
 * messages, and its run() looks a message up by key, so an action works on the loaded copy and not
 * on the fixture's record. Effects are only collected and never carried out, which is why the
 * tests set statuses, playback and markers by hand. run() empties the collected effects first, but
 * functions called directly add to them, so a test that compares the whole list after such a call
 * has to clear it itself.
 */
#include <gtest/gtest.h>

#include "app/update/attachments.hpp"
#include "app/update/forwarding.hpp"
#include "app/update/message_actions.hpp"
#include "app/update/palette.hpp"
#include "app/update/tests/upd_b_fixture.hpp"

namespace ovla::app {
namespace {

using namespace testing;
using A = MessageAction;

// The world must stay declared before the records, since members are initialised in order and the
// records are made with it. Opening the conversation copies them: later changes go through
// w.state.open->messages, where 0 is text_msg, 1 voice_msg and 2 mine.
struct Actions : ::testing::Test {
  World w;
  Effects out;
  core::MessageRecord text_msg = w.message(w.anna, 100, "see https://ex.am/ple", w.with_anna);
  core::MessageRecord voice_msg = w.message(w.anna, 200, std::nullopt, w.with_anna);
  core::MessageRecord mine = w.message(w.me, 300, "hello @", w.with_anna);

  void SetUp() override {
    core::AttachmentRecord note = World::file("audio/aac", std::nullopt, "/att/note.aac", 2048);
    note.voice_note = true;
    // The double space shows that runs of blanks are squeezed: preview, clipboard and forwarded
    // body all read "spoken words".
    note.transcript = "spoken  words";
    note.duration_secs = 75;
    voice_msg.attachments = {note};
    // The mention covers one character at offset 6, the "@" of "hello @". Where the text is shown
    // or copied it becomes "hello @Bob".
    mine.mentions = {{6, 1, w.bob}};
    w.open(w.with_anna, {text_msg, voice_msg, mine});
  }
  void run(const core::MessageRecord& m, A action) {
    out.clear();
    message_action_run(w.state, key_of(m), action, w.now, out);
  }
};

TEST_F(Actions, ReplyReactCopyInfo) {
  // An edit of the own message is under way when the reply to another one begins, and must survive
  // it.
  w.state.open->compose_mode.editing = 300;
  run(voice_msg, {A::Reply{}});
  ASSERT_TRUE(w.state.open->reply_to);
  EXPECT_EQ(w.state.open->reply_to->preview, "spoken words");
  EXPECT_TRUE(w.state.open->compose_mode.is_editing());
  EXPECT_EQ(w.state.focus, Pane::Input);

  run(voice_msg, {A::CopyText{}});
  EXPECT_EQ(out, (Effects{effect::CopyToClipboard{"spoken words"}}));
  EXPECT_EQ(w.footer(), "Copied to the clipboard");
  // A voice note has no body, so without its transcript no text is left to copy.
  w.state.open->messages[1].attachments[0].transcript.reset();
  run(voice_msg, {A::CopyText{}});
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(w.footer(), "Nothing to copy");
  run(mine, {A::CopyText{}});
  EXPECT_EQ(out, (Effects{effect::CopyToClipboard{"hello @Bob"}}));

  // The own reaction differs from a choice only by U+FE0F: that choice is selected.
  w.state.open->messages[0].reactions = {{"\u2764", w.me}, {"\U0001F44D", w.bob}};
  run(text_msg, {A::React{}});
  // The highlight follows the account's own heart, choice 0, and not Bob's reaction.
  EXPECT_EQ(w.state.overlay,
            (std::optional<Overlay>{Overlay{Overlay::ReactionPicker{0, key_of(text_msg), std::nullopt}}}));
  w.state.open->messages[0].reactions = {{"\U0001F44E", w.me}};
  run(text_msg, {A::React{}});
  EXPECT_EQ(std::get<Overlay::ReactionPicker>(w.state.overlay->kind).highlighted, 2u);
  // An own reaction that is none of the choices falls back to the first one.
  w.state.open->messages[0].reactions = {{"\U0001F980", w.me}};
  run(text_msg, {A::React{}});
  EXPECT_EQ(std::get<Overlay::ReactionPicker>(w.state.overlay->kind).highlighted, 0u);

  // Details are loaded only for the own message; for Anna's the overlay opens without asking for
  // anything.
  run(text_msg, {A::Info{}});
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(std::holds_alternative<Overlay::MessageInfo>(w.state.overlay->kind));
  run(mine, {A::Info{}});
  EXPECT_EQ(out, (Effects{effect::LoadMessageDetail{w.with_anna, key_of(mine)}}));
}

TEST_F(Actions, DeleteStopViewAndMissingMessages) {
  w.state.overlay.reset();
  // Anna's message can't be deleted for everyone, so no confirmation opens.
  run(text_msg, {A::Delete{}});
  EXPECT_FALSE(w.state.overlay);
  run(mine, {A::Delete{}});
  EXPECT_EQ(w.state.overlay, (std::optional<Overlay>{Overlay{Overlay::DeleteConfirmation{key_of(mine)}}}));
  w.state.overlay.reset();
  // Still sending: it can be taken back too (its send withdrawn, or followed by the deletion).
  const core::MessageStatus status = *loaded_message(w.state, key_of(mine))->status;
  for (core::MessageRecord& m : w.state.open->messages) {
    if (key_of(m) == key_of(mine)) m.status = core::MessageStatus::Sending;
  }
  run(mine, {A::Delete{}});
  EXPECT_EQ(w.state.overlay, (std::optional<Overlay>{Overlay{Overlay::DeleteConfirmation{key_of(mine)}}}));
  w.state.overlay.reset();
  // The old status is put back so that the refusal below comes from the missing capabilities
  // alone.
  for (core::MessageRecord& m : w.state.open->messages) {
    if (key_of(m) == key_of(mine)) m.status = status;
  }
  w.state.capabilities = {};
  run(mine, {A::Delete{}});
  EXPECT_FALSE(w.state.overlay);

  run(text_msg, {A::Stop{0}});
  EXPECT_TRUE(out.empty());
  // Any playback will do: the text message has no attachment, and Stop still ends what is playing.
  w.state.now_playing = NowPlaying{};
  run(text_msg, {A::Stop{0}});
  EXPECT_EQ(out, (Effects{effect::StopPlayback{}}));

  core::MessageRecord image = w.message(w.anna, 400, std::nullopt, w.with_anna);
  // The upper-case type shows that image types are matched without regard to case. The second file
  // has no local path, so the viewer stays closed for it.
  image.attachments = {World::file("image/PNG", "p.png", "/att/p.png"),
                       World::file("image/png", "q.png", std::nullopt)};
  w.state.open->messages.push_back(image);
  run(image, {A::View{1, "q.png"}});
  EXPECT_FALSE(w.state.overlay);
  run(image, {A::View{0, "p.png"}});
  EXPECT_EQ(w.state.overlay, (std::optional<Overlay>{Overlay{Overlay::AttachmentViewer{0, key_of(image)}}}));

  // A message that is not loaded does nothing.
  w.state.overlay.reset();
  run(w.message(w.anna, 999, "x", w.with_anna), {A::Info{}});
  EXPECT_FALSE(w.state.overlay);
  EXPECT_TRUE(out.empty());
}

TEST_F(Actions, RetrySendsAgainUnderTheSameTime) {
  core::MessageRecord& failed = w.state.open->messages[2];
  failed.status = core::MessageStatus::Failed;
  // Only the first file has a path. The second can't be read from disk and is left out of the new
  // send, which goes ahead without it.
  failed.attachments = {World::file("image/png", "a.png", "/att/a.png", 10),
                        World::file("image/png", "b.png", std::nullopt)};
  failed.quote = core::QuoteRecord{100, w.anna, "see"};
  run(mine, {A::Retry{}});
  ASSERT_FALSE(out.empty());
  // The send is the last effect, after whatever else the retry asks for. std::get throws on
  // another kind, which fails the test.
  const auto& send = std::get<request::SendMessage>(std::get<BackendRequest>(out.back()));
  // The time is part of the message's key, so keeping 300 makes this the same message again and
  // not a new one. The body keeps its bare "@" with the mention beside it, unlike copied text.
  EXPECT_EQ(send.sent_at, 300u);
  EXPECT_EQ(send.body, "hello @");
  EXPECT_EQ(send.mentions, mine.mentions);
  ASSERT_EQ(send.attachments.size(), 1u);
  EXPECT_EQ(send.attachments[0],
            (StagedAttachment{"/att/a.png", "image/png", "a.png", 10, std::nullopt, std::nullopt}));
  ASSERT_TRUE(send.quote);
  EXPECT_EQ(send.quote->message, (MessageKey{100, w.anna}));
  EXPECT_EQ(w.state.open->messages[2].status, core::MessageStatus::Sending);

  // Sent messages are not retried; a deleted one sends nothing and says so.
  run(mine, {A::Retry{}});
  EXPECT_TRUE(out.empty());
  // The retry above moved the message to Sending. It is set back to Failed so that the deletion is
  // the one thing in the way.
  w.state.open->messages[2].status = core::MessageStatus::Failed;
  w.state.open->messages[2].deleted = true;
  run(mine, {A::Retry{}});
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(w.footer(), "This message was deleted; nothing was sent again");
}

TEST_F(Actions, EditBegins) {
  // Everything the compose line can hold is filled in first, to see what beginning an edit saves,
  // replaces or drops.
  w.state.open->input.text = "draft";
  w.state.open->input.cursor = 5;
  w.state.open->last_edit_at = w.now.steady;
  w.state.open->staged_attachment = StagedAttachment{"/tmp/x.png", "image/png", {}, {}, {}, {}};
  w.state.open->reply_to = ReplyTo{"x", key_of(text_msg)};
  w.state.open->mention_anchor = 3;
  run(mine, {A::Edit{}});
  ASSERT_EQ(out.size(), 1u);
  // The unsent draft is saved before the edited text takes its place in the input; otherwise it
  // would be lost.
  EXPECT_EQ(std::get<effect::SaveConversationState>(out[0]).state.draft, std::optional<std::string>("draft"));
  const OpenConversation& open = *w.state.open;
  EXPECT_EQ(open.compose_mode.editing, std::optional<std::uint64_t>(300));
  EXPECT_EQ(open.input.text, "hello @Bob");
  EXPECT_EQ(open.input.cursor, open.input.text.size());
  // The name is written out in the input, so the mention is kept beside it to tie "@Bob" to its
  // account.
  EXPECT_EQ(open.input_mentions, (std::vector<InputMention>{{w.bob, "Bob"}}));
  EXPECT_FALSE(open.staged_attachment);
  EXPECT_FALSE(open.reply_to);
  // The earlier mark is gone; the message's own "@Bob" at the cursor opens no list.
  EXPECT_EQ(open.mention_anchor, std::optional<std::size_t>(6));

  // Someone else's message, or no editing capability: nothing.
  World v;
  // The message is loaded in this world too, so the edit is refused for its author and not because
  // the message can't be found.
  v.open(v.with_anna, {text_msg});
  Effects none;
  message_edit_begin(v.state, key_of(text_msg), v.now, none);
  EXPECT_FALSE(v.state.open->compose_mode.is_editing());
}

TEST_F(Actions, Jumps) {
  unread_jump(w.state, w.now, out);
  EXPECT_EQ(w.footer(), "No unread marker in this conversation");
  // A marker on a loaded message is reached at once: it is selected and takes the focus, with
  // nothing to load.
  w.state.open->first_unseen = key_of(voice_msg);
  unread_jump(w.state, w.now, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(w.state.open->selection->message, key_of(voice_msg));
  EXPECT_EQ(w.state.focus, Pane::Messages);
  // Time 50 is older than the oldest loaded message, 100, so the messages around it have to be
  // asked for.
  w.state.open->first_unseen = MessageKey{50, w.anna};
  unread_jump(w.state, w.now, out);
  EXPECT_EQ(out, (Effects{effect::LoadMessagesAround{w.with_anna, MessageKey{50, w.anna}}}));

  out.clear();
  message_jump(w.state, w.with_anna, MessageKey{51, w.anna}, w.now, out);
  EXPECT_EQ(out, (Effects{effect::LoadMessagesAround{w.with_anna, MessageKey{51, w.anna}}}));
  out.clear();
  // The target is in another conversation, which is opened first. The load around the target
  // stands in for the plain LoadMessages that opening asks for otherwise.
  message_jump(w.state, w.with_bob, MessageKey{7, w.bob}, w.now, out);
  EXPECT_EQ(w.state.open->id, w.with_bob);
  EXPECT_EQ(out.back(), (Effect{effect::LoadMessagesAround{w.with_bob, MessageKey{7, w.bob}}}));
  EXPECT_EQ(std::count_if(out.begin(), out.end(),
                          [](const Effect& e) { return std::holds_alternative<effect::LoadMessages>(e); }),
            0);
}

TEST_F(Actions, Forwarding) {
  // Nothing to forward: the download hint.
  core::MessageRecord empty = w.message(w.anna, 500, "   ", w.with_anna);
  // A body of blanks counts as no text, and the file has no local path, so neither part can be
  // forwarded.
  empty.attachments = {World::file("image/png", "x.png", std::nullopt)};
  w.state.open->messages.push_back(empty);
  forward_begin(w.state, key_of(empty), w.now, out);
  EXPECT_EQ(w.footer(), "Press d to download the attachment before forwarding");
  EXPECT_FALSE(w.state.palette);

  forward_begin(w.state, key_of(voice_msg), w.now, out);
  ASSERT_TRUE(w.state.palette);
  EXPECT_EQ(w.state.palette->sections.back().kind, PaletteSection::Kind::ForwardTo);
  EXPECT_EQ(w.state.palette->sections.back().message, key_of(voice_msg));
  w.state.palette.reset();

  // A voice note forwards its transcript and its file to the target, which opens.
  w.state.last_local_ts = static_cast<std::uint64_t>(w.now.unix_ms);
  message_forward(w.state, key_of(voice_msg), w.with_bob, w.now, out);
  EXPECT_EQ(w.state.open->id, w.with_bob);
  EXPECT_EQ(w.footer(), "Forwarded to Bob");
  const std::uint64_t sent_at = static_cast<std::uint64_t>(w.now.unix_ms) + 1;
  EXPECT_EQ(w.state.last_local_ts, sent_at);
  // Its file is copied for the send: the copy is listed first, and the send waits for that.
  const auto listing =
      std::find_if(out.begin(), out.end(), [](const Effect& e) { return std::holds_alternative<effect::ListSend>(e); });
  // Stops the test before the iterator is read if no such effect was found.
  ASSERT_NE(listing, out.end());
  const auto& send = std::get<effect::ListSend>(*listing).send;
  EXPECT_EQ(send.conversation, w.with_bob);
  EXPECT_EQ(send.sent_at, sent_at);
  EXPECT_EQ(send.body, "spoken words");
  EXPECT_TRUE(send.mentions.empty());
  EXPECT_FALSE(send.quote);
  ASSERT_EQ(send.attachments.size(), 1u);
  EXPECT_EQ(send.attachments[0].path, "/att/note.aac");
  // Opening Bob's conversation comes first in the effects, ahead of the send.
  EXPECT_EQ(out.front(), (Effect{effect::LoadMessages{w.with_bob}}));

  // Forwarding within the open conversation adds the copy there and loads nothing.
  w.open(w.with_anna, {mine});
  // A scrolled-back view is set up to see that forwarding into the open conversation drops the
  // anchor.
  w.state.open->scroll_anchor = key_of(mine);
  out.clear();
  message_forward(w.state, key_of(mine), w.with_anna, w.now, out);
  EXPECT_FALSE(w.state.open->scroll_anchor);
  // Without files there is nothing to list, so the request goes out directly. The mention is sent
  // as the plain text "@Bob", with no mention attached.
  EXPECT_EQ(std::get<request::SendMessage>(std::get<BackendRequest>(out.back())).body, "hello @Bob");
  // The clock hasn't moved since the first forward, so the time again goes up by one.
  EXPECT_EQ(std::get<request::SendMessage>(std::get<BackendRequest>(out.back())).sent_at, sent_at + 1);
  EXPECT_EQ(std::count_if(out.begin(), out.end(),
                          [](const Effect& e) { return std::holds_alternative<effect::LoadMessages>(e); }),
            0);
  ASSERT_EQ(w.state.open->messages.size(), 2u);
  EXPECT_EQ(w.state.open->messages.back().status, core::MessageStatus::Sending);
  EXPECT_TRUE(w.state.open->messages.back().mentions.empty());
}

TEST_F(Actions, ConversationGoShowsTheRightList) {
  // Carl's conversation is archived, so going there has to switch the list to the view that holds
  // it.
  w.row_of(w.with_carl).state.archived = true;
  conversation_go(w.state, w.with_carl, w.now, out);
  EXPECT_EQ(w.state.list_view, ListView::Archive);
  EXPECT_EQ(w.state.open->id, w.with_carl);
  out.clear();
  // Going to the conversation already open asks for nothing, not even a reload.
  conversation_go(w.state, w.with_carl, w.now, out);
  EXPECT_TRUE(out.empty());
  // The list still shows the archive here. Bob's conversation is allowed under the allowlist, so
  // the view has to return to Chats.
  w.state.allowlist_mode = true;
  w.row_of(w.with_bob).state.allowed = true;
  conversation_go(w.state, w.with_bob, w.now, out);
  EXPECT_EQ(w.state.list_view, ListView::Chats);
}

}  // namespace
}  // namespace ovla::app
