// Sending a message and finishing an edit: the local copy first, then the request, with the
// composer emptied, mentions resolved and strictly increasing timestamps.

#include "app/update/tests/harness.hpp"

#include "app/update/sending.hpp"

namespace ovla::app::testing {
namespace {

// Reads the last effect, because the request comes after the local writes. Both std::get calls
// throw if that effect is not a SendMessage request, and back() needs a non-empty list. The result
// refers into the effects passed in, so a caller with a temporary has to copy what it needs within
// the same expression.
const request::SendMessage& send_request(const Effects& effects) {
  const auto& request = std::get<BackendRequest>(effects.back());
  return std::get<request::SendMessage>(request);
}

// Passes Enter through the whole update at h.now. The clock is not moved on, so two calls in a row
// happen at the same millisecond.
Effects enter(Harness& h) { return app_update(h.state, event::Terminal{KeyEvent{Key::named(KeyKind::Enter)}}, h.now); }

TEST(Sending, DraftIsRemovedFirstThenTheLocalCopyThenTheRequest) {
  Harness h;
  // G's activity, 1000, is older than A's 3000, so G can come first at the end only if the send
  // moves it up.
  ConversationRow g = h.row(h.G, 1000);
  g.state.draft = "hi @Blue Sky!";
  h.load({h.row(h.A, 3000), g});
  h.open_with(h.G, {});
  h.state.focus = Pane::Input;
  // Both names fit the text at "@Blue". Alice's shorter one is listed first, so a plain first
  // match would mention the wrong person.
  h.state.open->input_mentions = {{h.alice, "Blue"}, {h.bob, "Blue Sky"}};
  // The reply, the scroll anchor and the count of new messages below are filled in so that the
  // checks after the send can show that it clears them.
  h.state.open->reply_to = ReplyTo{"quoted", {900, h.alice}};
  h.state.open->scroll_anchor = MessageKey{900, h.alice};
  h.state.open->new_below = 4;

  const Effects effects = enter(h);
  const auto printed = effects_print(effects);
  // An ASSERT, since the lines below index into the list. The order matters too: the conversation
  // is saved with draft=none before the message is stored, and both come before the request.
  ASSERT_EQ(printed.size(), 3u);
  EXPECT_EQ(
      printed[0],
      h.expand(
          R"(SaveConversationState conversation={G} state={hidden=false archived=false pinned=none muted_until=none draft=none allowed=false mentions_only=false remote_transcription=false})"));
  EXPECT_EQ(printed[1], h.expand("StoreBackendEvent event=Message {G} 1700000000000/{me} sending"));
  const request::SendMessage& send = send_request(effects);
  EXPECT_EQ(send.conversation, h.G);
  EXPECT_EQ(send.sent_at, 1700000000000u);
  EXPECT_EQ(send.body, "hi \uFFFC!");
  // Start and length count UTF-8 bytes in the resolved body: "hi " takes 3 bytes, and U+FFFC,
  // which replaces the nine bytes of "@Blue Sky", takes 3.
  EXPECT_EQ(send.mentions, (std::vector<core::MentionRecord>{{3, 3, h.bob}}));
  ASSERT_TRUE(send.quote);
  EXPECT_EQ(send.quote->message, (MessageKey{900, h.alice}));
  EXPECT_EQ(send.quote->preview, "quoted");

  const OpenConversation& open = *h.state.open;
  EXPECT_EQ(open.input, InputLine{});
  EXPECT_TRUE(open.input_mentions.empty());
  EXPECT_FALSE(open.reply_to);
  EXPECT_FALSE(open.scroll_anchor);
  EXPECT_EQ(open.new_below, 0u);
  ASSERT_EQ(open.messages.size(), 1u);
  EXPECT_EQ(open.messages.back().status, core::MessageStatus::Sending);
  EXPECT_EQ(open.messages.back().body, "hi \uFFFC!");
  EXPECT_EQ(h.state.conversations.front().id, h.G);  // newest activity now
  EXPECT_FALSE(h.state.conversations.front().state.draft);
}

TEST(Sending, TimestampsStrictlyIncreaseEvenWhenTheClockStandsStillOrGoesBack) {
  Harness h;
  h.load();
  h.open_with(h.A, {});
  h.state.focus = Pane::Input;
  std::vector<std::uint64_t> sent;
  // The clock stands still for both sends, so the second must take the first one's timestamp plus
  // one: 1700000000000, then 1700000000001.
  for (int i = 0; i < 2; ++i) {
    h.typed("a");
    sent.push_back(send_request(enter(h)).sent_at);
  }
  // One hour back. The next timestamp still follows the last one used, giving 1700000000002. A
  // message is identified by its timestamp and author, so a repeated value would make two of our
  // own messages share a key.
  h.now.unix_ms -= 3'600'000;
  h.typed("b");
  sent.push_back(send_request(enter(h)).sent_at);
  EXPECT_EQ(sent, (std::vector<std::uint64_t>{1700000000000, 1700000000001, 1700000000002}));
}

TEST(Sending, StagedImageWithoutTextAndBlankInput) {
  Harness h;
  h.load();
  h.state.attachments_dir = "/data/attachments";
  h.open_with(h.A, {});
  h.state.focus = Pane::Input;
  // Spaces alone are nothing to send: Enter gives no effects and leaves the input as it was.
  h.typed("   ");
  EXPECT_TRUE(enter(h).empty());
  EXPECT_EQ(h.state.open->input.text, "   ");

  // The three spaces are still in the input. With an image staged the same Enter now sends, and
  // the blank text becomes an empty body.
  h.state.open->staged_attachment = StagedAttachment{"/tmp/cat.png", "image/png", "cat.png", 1234, 10, 20};
  const Effects effects = enter(h);
  // The copy the send makes into the attachments folder is listed first, before the message that
  // names it is written; the send waits for that.
  ASSERT_FALSE(effects.empty());
  const auto* listing = std::get_if<effect::ListSend>(&effects.front());
  ASSERT_TRUE(listing);
  // No request may go out yet. It travels inside ListSend and is released when SendListed brings
  // it back, which the next lines do by hand.
  EXPECT_TRUE(std::none_of(effects.begin(), effects.end(),
                           [](const Effect& e) { return std::holds_alternative<BackendRequest>(e); }));
  const request::SendMessage& send = listing->send;
  EXPECT_EQ(send_request(app_update(h.state, event::SendListed{send}, h.now)), send);
  EXPECT_EQ(send.body, "");
  ASSERT_EQ(send.attachments.size(), 1u);
  EXPECT_EQ(send.attachments[0].path, "/tmp/cat.png");
  const core::MessageRecord& copy = h.state.open->messages.back();
  // The stored copy has no body at all, while the request carries an empty string.
  EXPECT_FALSE(copy.body);
  ASSERT_EQ(copy.attachments.size(), 1u);
  // The two sides name different files: the request keeps the picked path, /tmp/cat.png, and the
  // local copy points to the duplicate in the attachments folder, whose name begins with the
  // send's timestamp. The listing must name that same path.
  const auto& path = std::get<core::AttachmentStatus::Downloaded>(copy.attachments[0].status.kind).path;
  EXPECT_TRUE(path.starts_with("/data/attachments/1700000000000-11000000-0-")) << path;
  EXPECT_EQ(listing->copies, std::vector<std::string>{path});
  EXPECT_EQ(copy.attachments[0].size, 1234u);
  EXPECT_FALSE(h.state.open->staged_attachment);
}

TEST(Sending, FinishingAnEditSendsTheLocalEditThenTheRequestAndRestoresTheDraft) {
  Harness h;
  ConversationRow a = h.row(h.A, 3000);
  a.state.draft = "kept draft";
  h.load({a});
  h.open_with(h.A, {h.message(h.A, h.me, 2900, "old text")});
  h.state.focus = Pane::Input;
  // Editing is set up directly, without the key that starts it, so the draft that returns later
  // can only come from the conversation's row.
  h.state.open->compose_mode.editing = 2900;
  h.state.open->input = InputLine{"", 0};
  EXPECT_TRUE(enter(h).empty());  // an emptied edit is ignored
  EXPECT_TRUE(h.state.open->compose_mode.is_editing());

  // The cursor stands at the end, byte 13. The blank first line and the trailing white space are
  // dropped, but the space that indents "new text" stays.
  h.state.open->input = InputLine{" \n new text \n", 13};
  // The stored text changes first, then the edit is marked as sending, then the request goes out.
  // sent_at=2900 names the message being edited, and edited_at is the present time.
  EXPECT_EQ(
      effects_print(enter(h)),
      h.lines(
          {R"(StoreBackendEvent event=Edit {A} 2900/{me} body=" new text")",
           "StoreBackendEvent event=ChangeState {A} 2900/{me} edit sending",
           R"(BackendRequest EditMessage conversation={A} sent_at=2900 own_id={me} body=" new text" mentions=[] edited_at=1700000000000)"}));
  EXPECT_EQ(h.state.open->messages.back().body, " new text");
  EXPECT_EQ(h.state.open->messages.back().edited_at, 1700000000000u);
  EXPECT_FALSE(h.state.open->compose_mode.is_editing());
  EXPECT_EQ(h.state.open->input.text, "kept draft");
  EXPECT_EQ(h.state.conversations.front().state.draft, "kept draft");
}

// What the user pastes is what goes out: tabs, line breaks, emoji, combining marks and
// right-to-left text as they are; an "@name" or ":word" at its end opens no list that would take
// the Enter meant to send it.
TEST(Sending, APasteGoesOutAsPasted) {
  // Pairs of pasted text and expected body. A lone \r and a \r\n both become one \n.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"name\tqty\napples\t3", "name\tqty\napples\t3"},
      {"first\rsecond\r\nthird", "first\nsecond\nthird"},
      {"cafe\u0301 \U0001F44D\U0001F3FD \u05E9\u05DC\u05D5\u05DD abc",
       "cafe\u0301 \U0001F44D\U0001F3FD \u05E9\u05DC\u05D5\u05DD abc"},
      {"ask @Ali", "ask @Ali"},
      {"see :smil", "see :smil"},
      {"@Bo", "@Bo"},
      // Blank lines and trailing white space are left out; the first line's indentation is kept.
      {"\n\n    if (x) {\n        y();\n    }\n", "    if (x) {\n        y();\n    }"},
      {" \t\n\tlast\t \n ", "\tlast"},
  };
  for (const auto& [pasted, sent] : cases) {
    SCOPED_TRACE(pasted);
    Harness h;
    h.load();
    h.open_with(h.G, {});
    h.state.focus = Pane::Input;
    // The text arrives as one Paste event, unlike typed keys, which may open a completion list.
    h.run(event::Terminal{terminal::Paste{std::string(pasted)}});
    const Effects effects = enter(h);
    ASSERT_FALSE(effects.empty());
    // Had a list taken the Enter, the last effect would not be a request. Stopping here gives a
    // clear failure instead of an exception from send_request.
    ASSERT_TRUE(std::holds_alternative<BackendRequest>(effects.back()));
    EXPECT_EQ(send_request(effects).body, sent);
    // Text that looks like "@name" stays plain text: no mention was picked from a list, so there
    // is none to resolve.
    EXPECT_TRUE(send_request(effects).mentions.empty());
  }
}

// A draft brought back and a message taken up for editing are the user's text too: Enter sends
// or saves them as they are, not a completion of their last word.
TEST(Sending, ADraftOrAnEditedMessageEndingInAnAtOrColonWordIsSentAsItIs) {
  Harness h;
  ConversationRow g = h.row(h.G, 1000);
  g.state.draft = "ask @Ali";
  h.load({h.row(h.A, 3000), g});
  h.open_with(h.G, {h.message(h.G, h.me, 900, "see :smil")});
  h.state.focus = Pane::Input;
  ASSERT_EQ(h.state.open->input.text, "ask @Ali");
  Effects effects = enter(h);
  ASSERT_FALSE(effects.empty());
  ASSERT_TRUE(std::holds_alternative<BackendRequest>(effects.back()));
  EXPECT_EQ(send_request(effects).body, "ask @Ali");

  h.state.focus = Pane::Messages;
  // Selects our own message by timestamp and author, so that "e" in the messages pane takes it up
  // for editing.
  h.state.open->selection = Selection{MessageKey{900, h.me}, true};
  h.chr(U'e');
  ASSERT_TRUE(h.state.open->compose_mode.is_editing());
  ASSERT_EQ(h.state.open->input.text, "see :smil");
  // The clock has not moved since the draft was sent at 1700000000000, so edited_at is one higher:
  // edits and sends share the same increasing timestamps.
  EXPECT_EQ(
      effects_print(enter(h)).back(),
      h.expand(R"(BackendRequest EditMessage conversation={G} sent_at=900 own_id={me} body="see :smil" mentions=[] )"
               R"(edited_at=1700000000001)"));
}

// A message longer than the input holds is not taken up for editing: saved from a text cut
// short, the edit would cut the message for everyone.
TEST(Sending, AMessageTooLongForTheInputIsNotTakenUpForEditing) {
  Harness h;
  h.load();
  // One byte over the limit, the shortest text that has to be refused.
  h.open_with(h.G, {h.message(h.G, h.me, 900, std::string(input_line_max_bytes + 1, 'x'))});
  h.state.focus = Pane::Input;
  // Something must already be in the input to show that the refusal leaves it alone.
  h.typed("draft");
  h.state.focus = Pane::Messages;
  h.state.open->selection = Selection{MessageKey{900, h.me}, true};
  h.chr(U'e');
  EXPECT_FALSE(h.state.open->compose_mode.is_editing());
  EXPECT_EQ(h.state.open->input.text, "draft");
  EXPECT_EQ(h.footer(), "This message is too long to edit here (the input holds at most 64 KiB)");
}

TEST(Sending, MentionsResolveLongestNameFirstAtWordStarts) {
  const ServiceId blue = person_id(1);
  const ServiceId sky = person_id(2);
  // The shorter name is listed first on purpose, so the order of the list cannot be what decides.
  const std::vector<InputMention> both = {{blue, "Blue"}, {sky, "Blue Sky"}};
  const std::vector<InputMention> one = {{blue, "Blue"}};
  struct Case {
    std::string body;
    std::vector<InputMention> mentions;
    std::string resolved;
    std::vector<core::MentionRecord> ranges;
  };
  // Ranges refer to the resolved body: in the second case the first mark fills bytes 0 to 2 and "
  // and " five more, so the next starts at 8. An "@" inside a word is left alone, as is a name
  // followed by another letter, é included. A mention with an empty name matches nothing.
  const std::vector<Case> cases = {
      {"hi @Blue Sky!", both, "hi \uFFFC!", {{3, 3, sky}}},
      {"@Blue and @Blue Sky", both, "\uFFFC and \uFFFC", {{0, 3, blue}, {8, 3, sky}}},
      {"mail@Blue", one, "mail@Blue", {}},
      {"@Bluebell", one, "@Bluebell", {}},
      {"@Blue", one, "\uFFFC", {{0, 3, blue}}},
      {"@Blue\u00e9", one, "@Blue\u00e9", {}},
      {"no mentions here", {}, "no mentions here", {}},
      {"@Blue", {{blue, ""}}, "@Blue", {}},
  };
  for (const Case& c : cases) {
    const ResolvedMentions r = mentions_resolve(c.body, c.mentions);
    EXPECT_EQ(r.body, c.resolved) << c.body;
    EXPECT_EQ(r.mentions, c.ranges) << c.body;
  }
}

}  // namespace
}  // namespace ovla::app::testing
