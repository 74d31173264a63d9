// The database store and the in-memory store side by side: every request goes to both and their
// replies must agree, apart from the documented differences, which have explicit cases at the end.

#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

#include "core/tests/two_stores.hpp"
#include "platform/log/capture.hpp"

namespace ovla::core {
namespace {

TEST_F(TwoStores, AMessageIsStoredOnceAndCopiesOnlyRefreshItsAttachments) {
  auto first = message(with_alice, alice, 10);
  auto a = attachment("old");
  a.width = 100;
  first.attachments = {a, attachment("second")};
  ASSERT_TRUE(apply("first copy", as_event(first)));

  auto copy = first;
  copy.body = "changed";
  copy.attachments[0].backend_id = "fresh";
  copy.attachments[0].width = 640;
  copy.attachments[0].height = 480;
  copy.attachments[1].backend_id = "";  // an empty handle refreshes nothing
  copy.attachments.push_back(attachment("third"));
  ASSERT_TRUE(apply("second copy", as_event(copy)));

  auto stored = page(with_alice);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].body, "hello");
  ASSERT_EQ(stored[0].attachments.size(), 2u);
  EXPECT_EQ(stored[0].attachments[0].backend_id, "fresh");
  EXPECT_EQ(stored[0].attachments[0].width, 100u);
  EXPECT_EQ(stored[0].attachments[0].height, 480u);
  EXPECT_EQ(stored[0].attachments[1].backend_id, "second");
  EXPECT_EQ(row_of(conversations(), with_alice)->unread_count, 1u);

  // Deleted on arrival: stored, not unread. Outgoing: not unread, moves the activity forward only.
  auto deleted = message(with_alice, alice, 5);
  deleted.deleted = true;
  ASSERT_TRUE(apply("deleted", as_event(deleted)));
  ASSERT_TRUE(apply("outgoing older", as_event(message(with_alice, self, 7, "x", MessageStatus::Sent))));
  auto row = *row_of(conversations(), with_alice);
  EXPECT_EQ(row.unread_count, 1u);
  EXPECT_EQ(row.last_activity, 10u);
  ASSERT_TRUE(apply("outgoing newer", as_event(message(with_alice, self, 20, "x", MessageStatus::Sent))));
  EXPECT_EQ(row_of(conversations(), with_alice)->last_activity, 20u);
}

TEST_F(TwoStores, ReceiptsMerge) {
  const MessageStatus all[] = {MessageStatus::Sending, MessageStatus::Sent, MessageStatus::Delivered,
                               MessageStatus::Read, MessageStatus::Failed};
  auto expected = [](MessageStatus stored, MessageStatus reported) {
    auto progressed = [](MessageStatus s) { return s != MessageStatus::Sending && s != MessageStatus::Failed; };
    if (!progressed(stored)) return reported;
    if (!progressed(reported)) return stored;
    return std::max(stored, reported);
  };
  std::uint64_t sent_at = 100;
  for (auto stored : all) {
    for (auto reported : all) {
      ++sent_at;
      const MessageRef ref{sent_at, self};
      const std::string step =
          std::string(message_status_text(stored)) + " + " + std::string(message_status_text(reported));
      ASSERT_TRUE(apply(step, as_event(message(with_alice, self, sent_at, "x", stored))));
      ASSERT_TRUE(apply(step, BackendEvent{BackendEvent::Receipt{50, ref, alice, reported}}));
      auto msgs = both(step, [&](Store& s) { return s.messages_around(with_alice, 1, sent_at); });
      ASSERT_TRUE(msgs && !msgs->empty());
      EXPECT_EQ(msgs->front().status, expected(stored, reported)) << step;
      bool acknowledged = reported == MessageStatus::Delivered || reported == MessageStatus::Read;
      EXPECT_EQ(receipts(ref).size(), acknowledged ? 1u : 0u) << step;
    }
  }

  // Out of order per recipient: a read stays read and keeps its time.
  const MessageRef ref{1, self};
  ASSERT_TRUE(apply("group", BackendEvent{BackendEvent::Group{GroupRecord{group_id(7), "Team", {self, alice, bob}}}}));
  ASSERT_TRUE(apply("sent", as_event(message(team, self, 1, "x", MessageStatus::Sent))));
  ASSERT_TRUE(apply("read", BackendEvent{BackendEvent::Receipt{30, ref, alice, MessageStatus::Read}}));
  ASSERT_TRUE(apply("late delivery", BackendEvent{BackendEvent::Receipt{40, ref, alice, MessageStatus::Delivered}}));
  ASSERT_TRUE(apply("bob delivered", BackendEvent{BackendEvent::Receipt{20, ref, bob, MessageStatus::Delivered}}));
  ASSERT_TRUE(apply("bob read", BackendEvent{BackendEvent::Receipt{35, ref, bob, MessageStatus::Read}}));
  EXPECT_EQ(receipts(ref),
            (std::vector<ReceiptRecord>{{alice, MessageStatus::Read, 30}, {bob, MessageStatus::Read, 35}}));

  // Only those the message went to count: carol isn't in the group, and bob has no part in the
  // conversation with alice.
  ASSERT_TRUE(apply("carol read", BackendEvent{BackendEvent::Receipt{36, ref, carol, MessageStatus::Read}}));
  EXPECT_EQ(receipts(ref).size(), 2u);
  ASSERT_TRUE(apply("sent 4", as_event(message(with_alice, self, 4, "x", MessageStatus::Sent))));
  ASSERT_TRUE(apply("bob on alice's", BackendEvent{BackendEvent::Receipt{37, {4, self}, bob, MessageStatus::Read}}));
  EXPECT_TRUE(receipts({4, self}).empty());
  auto direct = both("direct", [&](Store& s) { return s.messages_around(with_alice, 1, 4); });
  ASSERT_TRUE(direct && !direct->empty());
  EXPECT_EQ(direct->front().status, MessageStatus::Sent);

  // Without a recipient or a time only the status moves; an incoming target is unknown.
  ASSERT_TRUE(apply("sent 2", as_event(message(with_alice, self, 2, "x", MessageStatus::Sent))));
  ASSERT_TRUE(
      apply("anonymous", BackendEvent{BackendEvent::Receipt{std::nullopt, {2, self}, alice, MessageStatus::Read}}));
  EXPECT_TRUE(receipts({2, self}).empty());
  ASSERT_TRUE(apply("incoming", as_event(message(with_alice, alice, 3))));
  ASSERT_TRUE(
      apply("receipt for incoming", BackendEvent{BackendEvent::Receipt{5, {3, alice}, bob, MessageStatus::Read}}));
  EXPECT_TRUE(receipts({3, alice}).empty());
}

TEST_F(TwoStores, EditsOnlyMoveForwardAndStayInTheirConversation) {
  auto m = message(with_alice, alice, 10, "v0");
  m.mentions = {{0, 2, bob}, {0, 3, carol}, {5, 1, carol}};
  ASSERT_TRUE(apply("message", as_event(m)));
  EXPECT_EQ(page(with_alice)[0].mentions, (std::vector<MentionRecord>{{0, 2, bob}, {5, 1, carol}}));

  struct Edit {
    std::string name;
    ConversationId conversation;
    std::uint64_t edited_at;
    std::string body;
    std::string expected_body;
  };
  const Edit edits[] = {
      {"newest first", with_alice, 30, "v30", "v30"}, {"older arrives late", with_alice, 20, "v20", "v30"},
      {"same time", with_alice, 30, "again", "v30"},  {"from another conversation", with_bob, 40, "hijack", "v30"},
      {"newer", with_alice, 31, "v31", "v31"},
  };
  for (const auto& e : edits) {
    ASSERT_TRUE(apply(
        e.name, BackendEvent{BackendEvent::Edit{e.conversation, {10, alice}, e.edited_at, e.body, {{1, 1, alice}}}}));
    auto stored = page(with_alice, e.name);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].body, e.expected_body) << e.name;
  }
  EXPECT_EQ(page(with_alice)[0].edited_at, 31u);
  EXPECT_EQ(page(with_alice)[0].mentions, (std::vector<MentionRecord>{{1, 1, alice}}));

  // Reactions are per sender, replaced in place, and only within the message's conversation.
  auto react = [&](const std::string& step, const ConversationId& c, const ServiceId& who,
                   std::optional<std::string> emoji) {
    ASSERT_TRUE(apply(step, BackendEvent{BackendEvent::Reaction{c, who, {10, alice}, std::move(emoji)}}));
  };
  react("bob", with_alice, bob, "👍");
  react("carol", with_alice, carol, "🎉");
  react("bob again", with_alice, bob, "❤");
  react("elsewhere", with_bob, carol, "💀");
  react("nobody's removal", with_alice, alice, std::nullopt);
  EXPECT_EQ(page(with_alice)[0].reactions, (std::vector<ReactionRecord>{{"❤", bob}, {"🎉", carol}}));
  react("carol removes", with_alice, carol, std::nullopt);
  react("carol again", with_alice, carol, "🎉");
  react("bob removes", with_alice, bob, std::nullopt);
  react("bob returns", with_alice, bob, "👍");
  EXPECT_EQ(page(with_alice)[0].reactions, (std::vector<ReactionRecord>{{"🎉", carol}, {"👍", bob}}));
}

TEST_F(TwoStores, DeletionLeavesATombstone) {
  auto m = message(team, self, 10, "secret", MessageStatus::Sent);
  m.quote = QuoteRecord{5, alice, "preview"};
  m.attachments = {attachment("a", "words")};
  m.mentions = {{0, 1, bob}};
  m.reactions = {{"👍", alice}};
  ASSERT_TRUE(apply("group", BackendEvent{BackendEvent::Group{GroupRecord{group_id(7), "Team", {self, alice}}}}));
  ASSERT_TRUE(apply("message", as_event(m)));
  ASSERT_TRUE(apply("receipt", BackendEvent{BackendEvent::Receipt{12, {10, self}, alice, MessageStatus::Read}}));
  ASSERT_TRUE(apply("delete elsewhere", BackendEvent{BackendEvent::RemoteDelete{with_alice, {10, self}}}));
  EXPECT_EQ(page(team)[0].body, "secret");

  ASSERT_TRUE(apply("delete", BackendEvent{BackendEvent::RemoteDelete{team, {10, self}}}));
  ASSERT_TRUE(apply("copy after delete", as_event(m)));
  ASSERT_TRUE(apply("delete twice", BackendEvent{BackendEvent::RemoteDelete{team, {10, self}}}));
  auto stored = page(team);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].deleted);
  EXPECT_EQ(stored[0].body, std::nullopt);
  EXPECT_EQ(stored[0].quote, (QuoteRecord{5, alice, std::nullopt}));
  EXPECT_TRUE(stored[0].attachments.empty());
  EXPECT_TRUE(stored[0].mentions.empty());
  EXPECT_TRUE(stored[0].reactions.empty());
  EXPECT_EQ(stored[0].status, MessageStatus::Read);  // the tombstone keeps its progress
  EXPECT_TRUE(receipts({10, self}).empty());
  EXPECT_TRUE(search(std::nullopt, "secret").empty());
  // An edit of a deleted message changes nothing.
  ASSERT_TRUE(apply("edit", BackendEvent{BackendEvent::Edit{team, {10, self}, 99, "back", {}}}));
  EXPECT_EQ(page(team)[0].body, std::nullopt);
}

TEST_F(TwoStores, ValuesBeyondTheDatabaseRangeChangeNothing) {
  ASSERT_TRUE(apply("kept", as_event(message(with_alice, alice, 10))));
  auto bad_quote = message(with_bob, bob, 1);
  bad_quote.quote = QuoteRecord{too_big, alice, std::nullopt};
  auto bad_edit_time = message(with_bob, bob, 2);
  bad_edit_time.edited_at = too_big;
  auto bad_size = message(with_bob, bob, 3);
  bad_size.attachments = {attachment("a")};
  bad_size.attachments[0].size = too_big;
  auto bad_mention = message(with_bob, bob, 4);
  bad_mention.mentions = {{too_big, 1, alice}};
  auto bad_path = message(with_bob, bob, 5);
  bad_path.attachments = {attachment("a")};
  bad_path.attachments[0].status = AttachmentStatus::downloaded("");

  const std::pair<BackendEvent, std::string> cases[] = {
      {as_event(message(with_bob, bob, too_big)), "value out of range: timestamp"},
      {as_event(bad_quote), "value out of range: timestamp"},
      {as_event(bad_edit_time), "value out of range: timestamp"},
      {as_event(bad_size), "value out of range: attachment size"},
      {as_event(bad_mention), "value out of range: mention"},
      {as_event(bad_path), "value out of range: attachment path"},
      {BackendEvent{BackendEvent::Edit{with_alice, {10, alice}, too_big, "x", {}}}, "value out of range: timestamp"},
      {BackendEvent{BackendEvent::Edit{with_alice, {10, alice}, 50, "x", {{too_big, 1, bob}}}},
       "value out of range: mention"},
      {BackendEvent{BackendEvent::Edit{with_alice, {too_big, alice}, 50, "x", {}}}, "value out of range: timestamp"},
      {BackendEvent{BackendEvent::RemoteDelete{with_alice, {too_big, alice}}}, "value out of range: timestamp"},
      {BackendEvent{BackendEvent::Reaction{with_alice, bob, {too_big, alice}, "x"}}, "value out of range: timestamp"},
      {BackendEvent{BackendEvent::Receipt{1, {too_big, self}, bob, MessageStatus::Read}},
       "value out of range: timestamp"},
      {BackendEvent{BackendEvent::ReadElsewhere{{{10, alice}, {too_big, alice}}}}, "value out of range: timestamp"},
  };
  for (const auto& [event, error] : cases) {
    auto r = apply(error, event);
    EXPECT_EQ(describe(r), error);
  }
  auto rows = conversations();
  ASSERT_EQ(rows.size(), 1u);  // nothing of bob's conversation was kept
  EXPECT_EQ(rows[0].unread_count, 1u);
  EXPECT_EQ(page(with_alice)[0].body, "hello");

  // A receipt time out of range keeps the status change before it.
  ASSERT_TRUE(apply("sending", as_event(message(with_alice, self, 11, "x", MessageStatus::Sending))));
  EXPECT_EQ(
      describe(apply("late", BackendEvent{BackendEvent::Receipt{too_big, {11, self}, alice, MessageStatus::Read}})),
      "value out of range: timestamp");
  EXPECT_EQ(page(with_alice).back().status, MessageStatus::Read);

  for (const auto& [name, result] : std::vector<std::pair<std::string, std::string>>{
           {"before", describe(both("before",
                                    [](Store& s) {
                                      return s.messages_before(with_alice, 5, MessageRef{too_big, alice});
                                    }))},
           {"around", describe(both("around", [](Store& s) { return s.messages_around(with_alice, 5, too_big); }))},
           {"receipts", describe(both("receipts",
                                      [](Store& s) {
                                        return s.load_receipts({too_big, self});
                                      }))},
           {"state", describe(both("state",
                                   [](Store& s) {
                                     ConversationState state;
                                     state.muted_until = too_big;
                                     return s.set_conversation_state(with_bob, state);
                                   }))},
       }) {
    EXPECT_EQ(result, "value out of range: timestamp") << name;
  }
  EXPECT_EQ(conversations().size(), 1u);
}

TEST_F(TwoStores, PagesAroundAndBeforeBreakTiesBySender) {
  // Two messages at every time, from alice (smaller text) and bob.
  for (std::uint64_t t = 1; t <= 6; ++t) {
    ASSERT_TRUE(apply("a", as_event(message(team, alice, t, "m"))));
    ASSERT_TRUE(apply("b", as_event(message(team, bob, t, "m"))));
  }
  ASSERT_TRUE(apply("elsewhere", as_event(message(with_alice, alice, 100))));
  auto refs = [](const StoreResult<std::vector<MessageRecord>>& r) {
    std::vector<MessageRef> out;
    for (const auto& m : r.value_or(std::vector<MessageRecord>{})) out.push_back({m.sent_at, m.sender});
    return out;
  };
  EXPECT_EQ(refs(both("newest", [](Store& s) { return s.messages_before(team, 3, std::nullopt); })),
            (std::vector<MessageRef>{{5, bob}, {6, alice}, {6, bob}}));
  EXPECT_EQ(refs(both("before cursor",
                      [](Store& s) {
                        return s.messages_before(team, 3, MessageRef{5, bob});
                      })),
            (std::vector<MessageRef>{{4, alice}, {4, bob}, {5, alice}}));
  EXPECT_EQ(refs(both("around", [](Store& s) { return s.messages_around(team, 2, 3); })),
            (std::vector<MessageRef>{{3, alice}, {3, bob}, {4, alice}, {4, bob}}));
  EXPECT_EQ(refs(both("around the end", [](Store& s) { return s.messages_around(team, 2, 6); })),
            (std::vector<MessageRef>{{6, alice}, {6, bob}}));
  EXPECT_TRUE(refs(both("limit 0", [](Store& s) { return s.messages_before(team, 0, std::nullopt); })).empty());
}

// A search's hits of one time come in their senders' order whichever way it reads them, also
// where its limit falls among them (they were stored in another order).
TEST_F(TwoStores, SearchHitsOfOneTimeComeBySenderWhereverTheLimitFalls) {
  for (const auto& sender : {carol, alice, bob}) ASSERT_TRUE(apply("team", as_event(message(team, sender, 5, "tie"))));
  ASSERT_TRUE(apply("newer", as_event(message(with_alice, alice, 6, "tie"))));
  ASSERT_TRUE(apply("older", as_event(message(with_bob, bob, 4, "tie"))));
  for (std::uint32_t limit = 1; limit <= 6; ++limit) {
    EXPECT_EQ(search(std::nullopt, "tie", limit).size(), std::min(limit, 5u));
    EXPECT_EQ(search(team, "tie", limit).size(), std::min(limit, 3u));
  }
}

TEST_F(TwoStores, Search) {
  auto both_places = message(with_alice, alice, 1, "the quick fox");
  both_places.attachments = {attachment("a", "nothing here"), attachment("b", "Lazy Dog")};
  ASSERT_TRUE(apply("1", as_event(both_places)));
  ASSERT_TRUE(apply("2", as_event(message(with_alice, bob, 2, "50%_off today"))));
  ASSERT_TRUE(apply("3", as_event(message(with_bob, bob, 3, "50xyoff"))));
  ASSERT_TRUE(apply("4", as_event(message(with_bob, bob, 4, "Über den Wolken ÉCOLE"))));
  ASSERT_TRUE(apply("5", as_event(message(team, carol, 4, "QUICK and back\\slash"))));

  auto found = [&](std::optional<ConversationId> c, const std::string& q) {
    std::vector<MessageRef> out;
    for (const auto& hit : search(c, q)) out.push_back({hit.message.sent_at, hit.message.sender});
    return out;
  };
  EXPECT_EQ(found(std::nullopt, "quick dog"), (std::vector<MessageRef>{{1, alice}}));
  EXPECT_EQ(search(std::nullopt, "quick dog")[0].transcript, "Lazy Dog");
  EXPECT_EQ(search(std::nullopt, "fox")[0].transcript, std::nullopt);
  EXPECT_EQ(found(std::nullopt, "50%_off"), (std::vector<MessageRef>{{2, bob}}));
  EXPECT_EQ(found(std::nullopt, "k\\s"), (std::vector<MessageRef>{{4, carol}}));
  // Newest first; equal times by sender text ascending.
  EXPECT_EQ(found(std::nullopt, "QUICK"), (std::vector<MessageRef>{{4, carol}, {1, alice}}));
  EXPECT_EQ(found(with_alice, "quick"), (std::vector<MessageRef>{{1, alice}}));
  for (std::string empty : {"", "  \t", "\u3000"}) EXPECT_TRUE(search(std::nullopt, empty).empty());
  EXPECT_TRUE(both("limit 0", [](Store& s) { return s.search_messages(std::nullopt, "quick", 0); })->empty());
}

// A query of many words: each word anywhere in the body or in one of the transcripts, words
// short enough that the index never holds them, words given twice; and two thousand different
// words, of which the last counts as much as the first.
TEST_F(TwoStores, SearchOfManyWords) {
  auto words = [](int from, int to, auto word) {
    std::string out;
    for (int i = from; i < to; ++i) out += word(i) + " ";
    return out;
  };
  auto long_word = [](int i) { return "word" + std::string(i < 10 ? "0" : "") + std::to_string(i); };
  auto short_word = [](int i) { return std::string("q") + static_cast<char>('a' + i); };
  // Four of the letters "a" to "p", the first changing fastest: "aaaa", "baaa", ...
  auto lettered = [](int i) {
    std::string word;
    for (int at = 0; at < 4; ++at, i /= 16) word += static_cast<char>('a' + i % 16);
    return word;
  };
  // "word00" to "word29" and "qa" to "qj" in the body; "word30" to "word39" and "qk" to "qt" in
  // the second transcript.
  const std::string body = words(0, 30, long_word) + words(0, 10, short_word);
  const std::string spoken = words(30, 40, long_word) + words(10, 20, short_word);
  auto all = message(with_alice, alice, 1, body);
  all.attachments = {attachment("a", "nothing"), attachment("b", spoken)};
  ASSERT_TRUE(apply("all", as_event(all)));
  ASSERT_TRUE(apply("body only", as_event(message(team, carol, 2, body))));
  ASSERT_TRUE(apply("lettered", as_event(message(with_bob, bob, 3, words(0, 2000, lettered)))));

  // Query: the sent times of the hits, each with the transcript it shows ("-": none).
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
      {words(0, 40, long_word), {"1 " + spoken}},
      {words(0, 20, short_word) + words(0, 20, short_word), {"1 " + spoken}},
      {words(0, 30, long_word) + words(0, 10, short_word), {"2 -", "1 -"}},
      {words(0, 39, long_word) + "word40", {}},
      {words(0, 20, short_word) + words(0, 19, short_word) + "qu", {}},
      {words(0, 2000, lettered), {"3 -"}},
      {words(0, 2000, lettered) + "ZZZZ", {}},
  };
  for (const auto& [query, expected] : cases) {
    std::vector<std::string> hits;
    for (const auto& hit : search(std::nullopt, query)) {
      hits.push_back(std::to_string(hit.message.sent_at) + " " + hit.transcript.value_or("-"));
    }
    EXPECT_EQ(hits, expected) << query.substr(0, 60);
  }
}

// Stored bodies and transcripts fold in ASCII only (A to Z become a to z, nothing else changes),
// the query's words by the full Unicode mapping: "é" and "É" find a stored "é" and never a stored
// "É", while "e" and "E" find "e" and "E" alike; the Kelvin sign and "İ" stay as they are. The
// transcript a hit shows is still chosen by the full mapping.
TEST_F(TwoStores, SearchFoldsCaseInAsciiOnly) {
  const std::vector<std::pair<std::uint64_t, std::string>> bodies{
      {1, "É"}, {2, "é"}, {3, "E"}, {4, "e"}, {5, "Über den Wolken"}, {6, "5 \u212A then STOP"}, {7, "\u0130STANBUL"},
  };
  for (const auto& [at, body] : bodies) ASSERT_TRUE(apply(body, as_event(message(with_alice, alice, at, body))));
  auto summer = message(with_bob, bob, 8, "l'été");
  summer.attachments = {attachment("a", "ÉTÉ 2024")};
  ASSERT_TRUE(apply("8", as_event(summer)));
  auto spoken = message(with_bob, bob, 9, "nada");
  spoken.attachments = {attachment("a", "ÉTÉ")};
  ASSERT_TRUE(apply("9", as_event(spoken)));

  // Query: the sent times of the hits, each with the transcript it shows ("-": none).
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
      {"é", {"8 ÉTÉ 2024", "2 -"}},
      {"É", {"8 ÉTÉ 2024", "2 -"}},
      {"e", {"6 -", "5 -", "4 -", "3 -"}},
      {"E", {"6 -", "5 -", "4 -", "3 -"}},
      {"été", {"8 ÉTÉ 2024"}},
      {"ÉTÉ", {"8 ÉTÉ 2024"}},
      {"über", {}},
      {"ÜBER", {}},
      {"ber WOLKEN", {"5 -"}},
      {"k then", {}},
      {"then 5 stop", {"6 -"}},
      {"istanbul", {}},
      {"i\u0307stanbul", {}},
      {"stanbul", {"7 -"}},
  };
  for (const auto& [query, expected] : cases) {
    std::vector<std::string> hits;
    for (const auto& hit : search(std::nullopt, query)) {
      hits.push_back(std::to_string(hit.message.sent_at) + " " + hit.transcript.value_or("-"));
    }
    EXPECT_EQ(hits, expected) << query;
  }
}

// The search index follows every write that changes what a message's texts hold: edits, deletions
// for everyone and transcripts arriving; words too short for it, and
// words holding the index's quote character, still find the same messages.
TEST_F(TwoStores, SearchFollowsEveryChange) {
  auto voice = message(with_alice, alice, 10, "first draft");
  voice.attachments = {attachment("a"), attachment("b", "Spoken Words")};
  ASSERT_TRUE(apply("voice", as_event(voice)));
  ASSERT_TRUE(apply("quote", as_event(message(with_bob, bob, 11, "she said \"hi there\" to me"))));
  ASSERT_TRUE(apply("team", as_event(message(team, carol, 12, "a draft of it"))));

  auto found = [&](const std::string& q) {
    std::vector<MessageRef> out;
    for (const auto& hit : search(std::nullopt, q)) out.push_back({hit.message.sent_at, hit.message.sender});
    return out;
  };
  EXPECT_EQ(found("draft"), (std::vector<MessageRef>{{12, carol}, {10, alice}}));
  EXPECT_EQ(found("spoken draft"), (std::vector<MessageRef>{{10, alice}}));
  EXPECT_EQ(found("\"hi the"), (std::vector<MessageRef>{{11, bob}}));
  EXPECT_EQ(found("hi\" a"), std::vector<MessageRef>{});
  EXPECT_EQ(found("of a"), (std::vector<MessageRef>{{12, carol}}));
  EXPECT_EQ(found("wo"), (std::vector<MessageRef>{{10, alice}}));
  // No match spans two texts of a message.
  EXPECT_EQ(found("draftspoken"), std::vector<MessageRef>{});

  ASSERT_TRUE(apply("edit", BackendEvent{BackendEvent::Edit{with_alice, {10, alice}, 20, "Final Version ÉTÉ", {}}}));
  EXPECT_EQ(found("draft"), (std::vector<MessageRef>{{12, carol}}));
  EXPECT_EQ(found("final words"), (std::vector<MessageRef>{{10, alice}}));
  // The edited text is folded as every stored text is: its "É" stays upper case.
  EXPECT_EQ(found("été"), std::vector<MessageRef>{});

  AttachmentRecord transcribed = attachment("a", "Second Transcript");
  ASSERT_TRUE(both("transcript", [&](Store& s) { return s.update_attachment({10, alice}, 0, transcribed); }));
  EXPECT_EQ(found("second spoken"), (std::vector<MessageRef>{{10, alice}}));
  EXPECT_EQ(search(std::nullopt, "second")[0].transcript, "Second Transcript");

  ASSERT_TRUE(apply("delete", BackendEvent{BackendEvent::RemoteDelete{with_bob, {11, bob}}}));
  EXPECT_EQ(found("there"), std::vector<MessageRef>{});
}

// After edits, deletions for everyone, new transcripts, and message rows deleted outright (as
// expired messages are), the index holds exactly what one built afresh from the texts holds: no
// gram keeps a message whose texts no longer hold it, or one that is gone, and every count is
// the number of messages that hold its gram. A deleted row leaves the index at the store's next
// pause, without a search.
TEST_F(TwoStores, SearchIndexHoldsWhatTheMessagesHoldNow) {
  const std::vector<std::string> texts{"the quick brown fox",    "a lazy dog", "Quick thinking", "ok", "x",
                                       "brown bread and butter", "naïve café", "fox trot"};
  std::vector<BackendEvent> burst;
  for (std::uint64_t i = 1; i <= 40; ++i) {
    auto m = message(i % 2 ? with_alice : with_bob, i % 2 ? alice : bob, i, texts[i % texts.size()]);
    if (i % 5 == 0) m.attachments = {attachment("a", texts[(i + 3) % texts.size()])};
    burst.push_back(as_event(m));
  }
  ASSERT_TRUE(run(db->apply_events(burst)).has_value());
  auto c = side();
  auto noted = [&] {
    return testing::query_text(c,
                               "SELECT (SELECT count(*) FROM message_search_pending)"
                               " + (SELECT count(*) FROM message_search_removed)");
  };
  // The store's upkeep takes them in between its requests.
  for (int request = 0; request < 200 && noted() != "0"; ++request) {
    ASSERT_TRUE(run(db->search_messages(std::nullopt, "fox", 50)).has_value());
  }
  ASSERT_EQ(noted(), "0");

  std::vector<BackendEvent> changes;
  for (std::uint64_t i = 1; i <= 40; i += 3) {
    for (std::uint64_t edit = 0; edit < 3; ++edit) {
      changes.push_back(BackendEvent{BackendEvent::Edit{i % 2 ? with_alice : with_bob,
                                                        {i, i % 2 ? alice : bob},
                                                        100 + 3 * i + edit,
                                                        texts[(i + edit + 1) % texts.size()],
                                                        {}}});
    }
  }
  changes.push_back(BackendEvent{BackendEvent::RemoteDelete{with_bob, {4, bob}}});
  changes.push_back(BackendEvent{BackendEvent::RemoteDelete{with_alice, {5, alice}}});  // with a transcript
  ASSERT_TRUE(run(db->apply_events(changes)).has_value());
  ASSERT_TRUE(run(db->update_attachment({10, bob}, 0, attachment("a", "Spoken anew"))).has_value());
  for (int request = 0; request < 200 && noted() != "0"; ++request) {
    ASSERT_TRUE(run(db->search_messages(std::nullopt, "fox", 50)).has_value());
  }

  // Rows deleted outright, with their attachments, after the index took them in; the store's
  // pauses between the next requests take them out.
  const std::string gone = testing::query_text(c, "SELECT id FROM messages WHERE sent_at = 15");
  const std::string gone_too = testing::query_text(c, "SELECT id FROM messages WHERE sent_at = 20");
  // Counted before the deletion commits: from then on the store's pauses may take them out.
  testing::exec(c, "BEGIN");
  testing::exec(c, "DELETE FROM messages WHERE id IN (" + gone + ", " + gone_too + ")");
  ASSERT_EQ(noted(), "2");
  testing::exec(c, "COMMIT");
  for (int request = 0; request < 200 && noted() != "0"; ++request) {
    ASSERT_TRUE(run(db->get_app_state("profile")).has_value());
  }
  EXPECT_EQ(noted(), "0");
  EXPECT_FALSE(index_holds(c, std::stoll(gone)));
  EXPECT_FALSE(index_holds(c, std::stoll(gone_too)));

  expect_index_as_built_afresh(c);
}

// Removed messages leave the span of noted messages that a search reads directly (spread through
// the history, they would make it all of it) until the store takes them out of the index. A
// removed message's id taken again by a new message (the largest id is) before that, an edited
// one's and one never taken in's too, leave every search and the index as the messages are.
TEST_F(TwoStores, RemovedMessagesLeaveTheNotedSpanAndTheirIdsCanBeTakenAgain) {
  std::vector<BackendEvent> burst;
  for (std::uint64_t i = 1; i <= 10; ++i)
    burst.push_back(as_event(message(with_alice, alice, i, "brown fox " + std::to_string(i))));
  ASSERT_TRUE(run(db->apply_events(burst)).has_value());
  auto c = side();
  // The store's upkeep takes them in between its requests.
  for (int request = 0; request < 200 && testing::query_text(c, "SELECT count(*) FROM message_search_pending") != "0";
       ++request) {
    ASSERT_TRUE(run(db->search_messages(std::nullopt, "fox", 50)).has_value());
  }
  ASSERT_TRUE(run(db->apply_event(BackendEvent{BackendEvent::Edit{with_alice, {2, alice}, 20, "red fox", {}}})));
  ASSERT_TRUE(run(db->apply_event(as_event(message(with_alice, alice, 11, "lazy dog")))));
  const auto id_of = [&](int sent_at) {
    return std::stoll(testing::query_text(c, "SELECT id FROM messages WHERE sent_at = " + std::to_string(sent_at)));
  };
  testing::exec(c, "DELETE FROM messages WHERE sent_at = 11");
  const std::int64_t largest = id_of(10);
  testing::exec(c, "DELETE FROM messages WHERE sent_at IN (2, 5, 10)");

  auto span = search_index_noted_candidates(c, 0);
  ASSERT_TRUE(span.has_value());
  EXPECT_EQ(span->count, 0u);
  ASSERT_TRUE(run(db->apply_event(as_event(message(with_alice, alice, 12, "brown dog")))));
  ASSERT_EQ(id_of(12), largest);
  const auto found = [&](const std::string& query) {
    auto hits = run(db->search_messages(std::nullopt, query, 50));
    std::vector<std::uint64_t> times;
    for (const auto& hit : hits.value()) times.push_back(hit.message.sent_at);
    return times;
  };
  EXPECT_EQ(found("brown"), (std::vector<std::uint64_t>{12, 9, 8, 7, 6, 4, 3, 1}));
  EXPECT_EQ(found("dog"), (std::vector<std::uint64_t>{12}));
  EXPECT_EQ(found("fox"), (std::vector<std::uint64_t>{9, 8, 7, 6, 4, 3, 1}));
  EXPECT_EQ(found("red"), std::vector<std::uint64_t>{});
  for (int request = 0; request < 200 && testing::query_text(c, "SELECT count(*) FROM message_search_removed") != "0";
       ++request) {
    ASSERT_TRUE(run(db->get_app_state("profile")).has_value());
  }
  EXPECT_EQ(testing::query_text(c, "SELECT count(*) FROM message_search_removed"), "0");
  EXPECT_EQ(found("lazy"), std::vector<std::uint64_t>{});

  expect_index_as_built_afresh(c);
}

// Many messages noted at once (a history written before the index, or a large catch-up) are
// taken in by the store between its requests, a slice at a time, while every search answers as
// the in-memory store does; a store closed half-way leaves the rest noted for the next one.
TEST_F(TwoStores, TheStoreBuildsTheSearchIndexBetweenItsRequests) {
  std::vector<BackendEvent> burst;
  const std::vector<std::string> words{"alpha", "bravo", "charlie", "delta", "echo", "ok", "a"};
  for (std::uint64_t i = 1; i <= 6000; ++i) {
    burst.push_back(as_event(message(i % 3 ? with_alice : team, i % 3 ? alice : carol, i,
                                     words[i % 7] + " " + words[(i / 7) % 7] + " " + words[(i / 49) % 7])));
  }
  // The in-memory store first: the database store's upkeep starts with its write.
  ASSERT_TRUE(run(mem->apply_events(burst)).has_value());
  ASSERT_TRUE(run(db->apply_events(burst)).has_value());
  auto c = side();
  auto noted = [&] { return std::stoll(testing::query_text(c, "SELECT count(*) FROM message_search_pending")); };

  bool reopened = false;
  bool partly = false;
  for (int request = 0; request < 5000 && noted() > 0; ++request) {
    const std::string query = words[request % 7] + " " + words[(request / 7) % 7].substr(0, 2);
    search(request % 2 ? std::nullopt : std::optional(with_alice), query, request % 3 ? 50 : 5);
    if (HasFailure()) return;
    const auto left = noted();
    partly = partly || (left > 0 && left < 6000);
    if (!reopened && left > 0 && left < 6000) {
      ASSERT_TRUE(run(db->close()).has_value());
      db.reset();
      EXPECT_LE(noted(), left);
      auto opened = run(store_open(dir / "ovla.db", StoreProfile::Signal));
      ASSERT_TRUE(opened.has_value()) << describe(opened);
      db.emplace(std::move(*opened));
      reopened = true;
    }
  }
  EXPECT_TRUE(partly);
  EXPECT_TRUE(reopened);
  EXPECT_EQ(noted(), 0);
  search(std::nullopt, "alpha bravo");
}

// A block of the index in a form this version never writes (a damaged file, or one a later
// version wrote) stands for every message of the block: the search still finds what they hold.
TEST_F(TwoStores, SearchIndexBlocksOfAnUnknownFormHoldEveryMessage) {
  ASSERT_TRUE(apply("1", as_event(message(with_alice, alice, 1, "the quick fox"))));
  ASSERT_TRUE(apply("2", as_event(message(with_bob, bob, 2, "a lazy dog"))));
  ASSERT_EQ(search(std::nullopt, "quick").size(), 1u);
  auto damaged = side();
  testing::exec(damaged, "UPDATE message_search SET ids = x'01'");
  auto found = [&](const std::string& q) {
    std::vector<MessageRef> out;
    for (const auto& hit : search(std::nullopt, q)) out.push_back({hit.message.sent_at, hit.message.sender});
    return out;
  };
  EXPECT_EQ(found("quick"), (std::vector<MessageRef>{{1, alice}}));
  EXPECT_EQ(found("dog"), (std::vector<MessageRef>{{2, bob}}));
  EXPECT_EQ(found("quick dog"), std::vector<MessageRef>{});
}

// A search writes nothing: it answers where its index can't be brought up to date (the file open
// read-only, the disk full) as anywhere, with the same hits as the in-memory store's and no WARN
// line, the changes the index has not taken in among them.
TEST_F(TwoStores, SearchAnswersWhereItsIndexCantBeWritten) {
  ASSERT_TRUE(apply("1", as_event(message(with_alice, alice, 1, "the quick fox"))));
  ASSERT_TRUE(apply("2", as_event(message(with_alice, alice, 2, "quick to delete"))));
  ASSERT_EQ(search(std::nullopt, "quick").size(), 2u);
  // Changes the index has yet to take in; the long body's thousands of trigrams need room the full
  // disk lacks.
  std::string numbers = "QUICK";
  for (int i = 0; i < 30'000; ++i) numbers += " " + std::to_string(i);
  ASSERT_TRUE(apply("long", as_event(message(team, carol, 3, numbers))));
  auto spoken = message(with_bob, bob, 4, "nada");
  spoken.attachments = {attachment("a", "a Quick word")};
  ASSERT_TRUE(apply("spoken", as_event(spoken)));
  ASSERT_TRUE(apply("edit", BackendEvent{BackendEvent::Edit{with_alice, {1, alice}, 20, "the slow fox", {}}}));
  ASSERT_TRUE(apply("delete", BackendEvent{BackendEvent::RemoteDelete{with_alice, {2, alice}}}));

  platform::sqlite::OpenOptions read_only;
  read_only.mode = platform::sqlite::OpenMode::ReadOnly;
  auto opened = platform::sqlite::Connection::open(dir / "ovla.db", read_only);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  platform::sqlite::Connection full = side();
  index_backlog_taken_in(full);
  // Whatever the store took in meanwhile noted again (the index holds it already, which taking it
  // in again leaves as it is).
  testing::exec(full, "INSERT OR IGNORE INTO message_search_pending (message_id) SELECT id FROM messages");
  testing::exec(full, "PRAGMA max_page_count = 1");  // no more pages than the file has

  const std::pair<const char*, platform::sqlite::Connection*> refusals[] = {{"read-only", &*opened}, {"full", &full}};
  // The newest messages read first, or every message read at once.
  for (const auto& [name, connection] : refusals) {
    SearchWays read_by_id;
    read_by_id.way = SearchWays::Way::Read;
    for (const SearchWays& ways : {SearchWays{}, read_by_id}) {
      const std::string way = std::string(name) + (ways.way == SearchWays::Way::Read ? ", read by id" : ", planned");
      platform::log::LogCapture logged;
      auto scanned = db_search_messages(*connection, std::nullopt, "quick", 50, ways);
      ASSERT_TRUE(scanned.has_value()) << way << ": " << scanned.error().text();
      std::vector<std::string> hits;
      for (const auto& hit : *scanned) {
        hits.push_back(std::to_string(hit.message.sent_at) + " " + hit.transcript.value_or("-"));
      }
      EXPECT_EQ(hits, (std::vector<std::string>{"4 a Quick word", "3 -"})) << way;
      auto in_memory = run(mem->search_messages(std::nullopt, "quick", 50));
      EXPECT_TRUE(in_memory && *in_memory == *scanned) << way;

      std::vector<std::string> warnings;
      for (const auto& event : logged.events()) {
        if (event.level >= platform::log::Level::Warn) warnings.push_back(event.target + ": " + event.message);
      }
      EXPECT_EQ(warnings, std::vector<std::string>{}) << way;
      EXPECT_NE(testing::query_text(*connection, "SELECT count(*) FROM message_search_pending"), "0") << way;
    }
  }
  // Once the index can be written again, it catches up and finds the same.
  EXPECT_EQ(search(std::nullopt, "quick").size(), 2u);
  EXPECT_EQ(testing::query_text(full, "SELECT count(*) FROM message_search_pending"), "0");
}

// Texts no one types: a NUL byte in a stored body hides nothing after it from the search, and a
// query holding one finds nothing (no one types it); a word of 60,000 bytes, longer than SQLite's
// LIKE patterns may be, is searched like any other, held or not, whole or in part.
TEST_F(TwoStores, SearchOfTextsNoOneTypes) {
  const std::string long_word = [] {
    std::string word;
    for (int i = 0; word.size() < 60'000; ++i) word += "w" + std::to_string(i % 977);
    return word;
  }();
  ASSERT_TRUE(apply("nul", as_event(message(with_alice, alice, 1, std::string("before\0after words", 19)))));
  ASSERT_TRUE(apply("long", as_event(message(with_bob, bob, 2, "see " + long_word + " there"))));
  ASSERT_TRUE(apply("plain", as_event(message(with_bob, bob, 3, "after the long one"))));
  const auto found = [&](const std::string& query) {
    std::vector<std::uint64_t> times;
    for (const auto& hit : search(std::nullopt, query)) times.push_back(hit.message.sent_at);
    return times;
  };
  const std::pair<std::string, std::vector<std::uint64_t>> cases[] = {
      {"after", {3, 1}},
      {"words", {1}},
      {"before", {1}},
      {std::string("before\0after", 12), {}},
      {std::string("after\0", 6), {}},
      {std::string("\0", 1), {}},
      {long_word, {2}},
      {long_word.substr(1000, 30'000), {2}},
      {long_word + "x", {}},
      {"x" + long_word.substr(0, 40'000), {}},
  };
  for (const auto& [query, times] : cases) EXPECT_EQ(found(query), times) << query.substr(0, 40);
}

// The list's order in every case the two reads of the database store divide between them: pinned
// places (equal ones by activity, none last, then id), then the others by activity (none last,
// equal ones by id), with and without a state row of their own.
TEST_F(TwoStores, ConversationListOrder) {
  const ServiceId dave = person(5), erin = person(6), frank = person(7), grace = person(8);
  for (const auto& [who, at] :
       std::vector<std::pair<ServiceId, std::uint64_t>>{{alice, 30}, {bob, 30}, {carol, 40}, {dave, 10}, {erin, 40}}) {
    ASSERT_TRUE(apply("message", as_event(message(ConversationId::direct(who), who, at))));
  }
  ConversationState first;
  first.pinned = 1;
  ConversationState draft;
  draft.draft = "later";
  for (const auto& [who, state] : std::vector<std::pair<ServiceId, ConversationState>>{
           {frank, first}, {erin, first}, {carol, first}, {bob, draft}, {grace, draft}, {dave, first}}) {
    ASSERT_TRUE(both("state", [&](Store& s) { return s.set_conversation_state(ConversationId::direct(who), state); }));
  }
  ConversationState second;
  second.pinned = 0;
  ASSERT_TRUE(
      both("pin dave first", [&](Store& s) { return s.set_conversation_state(ConversationId::direct(dave), second); }));

  std::vector<ServiceId> order;
  for (const auto& row : conversations()) order.push_back(*row.id.direct_peer());
  const ServiceId& earlier_of_carol_and_erin = service_id_display(carol) < service_id_display(erin) ? carol : erin;
  const ServiceId& later_of_carol_and_erin = earlier_of_carol_and_erin == carol ? erin : carol;
  const ServiceId& earlier_of_alice_and_bob = service_id_display(alice) < service_id_display(bob) ? alice : bob;
  const ServiceId& later_of_alice_and_bob = earlier_of_alice_and_bob == alice ? bob : alice;
  EXPECT_EQ(order, (std::vector<ServiceId>{dave, earlier_of_carol_and_erin, later_of_carol_and_erin, frank,
                                           earlier_of_alice_and_bob, later_of_alice_and_bob, grace}));
}

// Every change the list shows, made after the list was first read: a group's new title, a
// person's new names, unread counts raised and cleared, newer activity, pins set, moved and
// dropped, a draft.
TEST_F(TwoStores, ConversationListFollowsEveryChange) {
  ASSERT_TRUE(both("group", [](Store& s) { return s.upsert_groups({{group_id(7), "Team", {alice}}}); }));
  ASSERT_TRUE(apply("alice", as_event(message(with_alice, alice, 10))));
  ASSERT_TRUE(apply("bob", as_event(message(with_bob, bob, 20))));
  conversations("first");
  ConversationState pinned;
  pinned.pinned = 3;
  ConversationState drafted;
  drafted.draft = "soon";
  const std::vector<std::pair<std::string, std::function<Store::Reply<void>(Store&)>>> changes = {
      {"renamed group",
       [](Store& s) {
         return s.upsert_groups({{group_id(7), "Crew", {alice}}});
       }},
      {"named alice",
       [](Store& s) {
         return s.upsert_contacts({{alice, " Al ", "Alice", "+1"}});
       }},
      {"renamed alice",
       [](Store& s) {
         return s.upsert_contacts({{alice, std::nullopt, "Alice", std::nullopt}});
       }},
      {"newer in the group", [](Store& s) { return s.apply_event(as_event(message(team, bob, 30))); }},
      {"read the group", [](Store& s) { return s.mark_read(team, 0); }},
      {"pinned bob", [&](Store& s) { return s.set_conversation_state(with_bob, pinned); }},
      {"pinned the group first",
       [](Store& s) {
         ConversationState first;
         first.pinned = 1;
         return s.set_conversation_state(team, first);
       }},
      {"unpinned bob with a draft", [&](Store& s) { return s.set_conversation_state(with_bob, drafted); }},
      {"newer from alice", [](Store& s) { return s.apply_event(as_event(message(with_alice, alice, 40))); }},
  };
  for (const auto& [step, change] : changes) {
    ASSERT_TRUE(both(step, change)) << step;
    conversations(step);
  }
  auto rows = conversations("last");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, team);
  EXPECT_EQ(rows[0].name, "Crew");
  EXPECT_EQ(rows[0].unread_count, 0u);
  EXPECT_EQ(rows[1].id, with_alice);
  EXPECT_EQ(rows[1].name, "Alice");
  EXPECT_EQ(rows[1].phone, std::nullopt);
  EXPECT_EQ(rows[1].last_activity, 40u);
  EXPECT_EQ(rows[2].id, with_bob);
  EXPECT_EQ(rows[2].state, drafted);
}

TEST_F(TwoStores, ConversationListAndBookkeeping) {
  ASSERT_TRUE(both("contacts", [](Store& s) {
    return s.upsert_contacts(
        {{alice, "   ", " Ann ", "+1"}, {bob, std::nullopt, std::nullopt, "+2"}, {carol, "Carl", "C", {}}});
  }));
  ASSERT_TRUE(both("groups", [](Store& s) { return s.upsert_groups({{group_id(7), "Team", {alice, bob, bob}}}); }));
  ASSERT_TRUE(apply("m1", as_event(message(with_bob, bob, 50))));
  ASSERT_TRUE(apply("m2", as_event(message(team, alice, 60))));
  ConversationState pinned2;
  pinned2.pinned = 2;
  pinned2.notify = NotifyMode::Mentions;
  ConversationState pinned1;
  pinned1.pinned = 1;
  pinned1.draft = "draft";
  ASSERT_TRUE(
      both("pin carol", [&](Store& s) { return s.set_conversation_state(ConversationId::direct(carol), pinned2); }));
  ASSERT_TRUE(both("pin alice", [&](Store& s) { return s.set_conversation_state(with_alice, pinned1); }));

  auto rows = conversations();
  std::vector<ConversationId> order;
  for (const auto& r : rows) order.push_back(r.id);
  EXPECT_EQ(order, (std::vector<ConversationId>{with_alice, ConversationId::direct(carol), team, with_bob}));
  EXPECT_EQ(rows[0].name, "Ann");
  EXPECT_EQ(rows[0].phone, "+1");
  EXPECT_EQ(rows[0].state, pinned1);
  EXPECT_EQ(rows[1].name, "Carl");
  EXPECT_EQ(rows[2].name, "Team");
  EXPECT_EQ(rows[3].name, std::nullopt);
  EXPECT_EQ(rows[3].state, ConversationState{});

  // Read elsewhere: 5 unread, the third read elsewhere, one later deleted and one outgoing.
  for (std::uint64_t t = 51; t <= 54; ++t) ASSERT_TRUE(apply("unread", as_event(message(with_bob, bob, t))));
  auto deleted = message(with_bob, bob, 55);
  ASSERT_TRUE(apply("unread", as_event(deleted)));
  ASSERT_TRUE(apply("gone", BackendEvent{BackendEvent::RemoteDelete{with_bob, {55, bob}}}));
  ASSERT_TRUE(apply("mine", as_event(message(with_bob, self, 56, "x", MessageStatus::Sent))));
  auto reduced = both("read elsewhere", [](Store& s) {
    return s.read_elsewhere({{51, bob}, {52, bob}, {999, bob}, {60, alice}}, 0);
  });
  ASSERT_TRUE(reduced);
  // bob: 5 unread (50..54: 55 left the count as it was deleted), after 52 remain 53, 54: down by
  // 3. team: 1 -> 0.
  EXPECT_EQ(*reduced, (std::vector<UnreadDecrease>{{with_bob, 3}, {team, 1}}));
  EXPECT_TRUE(both("again", [](Store& s) { return s.read_elsewhere({{52, bob}}, 0); })->empty());
  // Where a read sync finds what it names: the deleted message too, not one the store doesn't have.
  EXPECT_EQ(both("places",
                 [](Store& s) {
                   return s.read_places({{55, bob}, {999, bob}, {60, alice}});
                 }),
            (std::vector<std::optional<ConversationId>>{with_bob, std::nullopt, team}));
  EXPECT_TRUE(both("empty", [](Store& s) { return s.read_elsewhere({}, 0); })->empty());
  ASSERT_TRUE(both("mark read", [](Store& s) { return s.mark_read(with_bob, 0); }));
  ASSERT_TRUE(both("mark unknown", [](Store& s) { return s.mark_read(ConversationId::direct(person(9)), 0); }));
  EXPECT_EQ(row_of(conversations(), with_bob)->unread_count, 0u);

  // Unsent messages fail at start; one deleted for everyone meanwhile is no send to try again.
  ASSERT_TRUE(apply("s1", as_event(message(team, self, 70, "x", MessageStatus::Sending))));
  ASSERT_TRUE(apply("s2", as_event(message(with_bob, self, 71, "x", MessageStatus::Sending))));
  ASSERT_TRUE(apply("s3", as_event(message(with_bob, self, 72, "x", MessageStatus::Sending))));
  ASSERT_TRUE(apply("s3 deleted", BackendEvent{BackendEvent::RemoteDelete{with_bob, {72, self}}}));
  EXPECT_EQ(both("fail unsent", [](Store& s) { return s.fail_unsent(); }), 3u);
  EXPECT_EQ(both("fail unsent again", [](Store& s) { return s.fail_unsent(); }), 0u);
  const auto unsent = page(with_bob);
  auto status_at = [&](std::uint64_t at) {
    auto found = std::ranges::find_if(unsent, [&](const MessageRecord& m) { return m.sent_at == at; });
    return found == unsent.end() ? std::nullopt : found->status;
  };
  EXPECT_EQ(status_at(71), MessageStatus::Failed);
  EXPECT_EQ(status_at(72), MessageStatus::Sent);
  // So do the account's changes left going out (the backend's catch-up then reports those it
  // keeps); a change already stopped, or taken, stays as it is.
  const std::vector<std::pair<std::uint64_t, std::optional<ChangeSending>>> changes{
      {75, ChangeSending::Sending}, {76, ChangeSending::Failed}, {77, std::nullopt}};
  for (const auto& [at, state] : changes) {
    ASSERT_TRUE(apply("changed", as_event(message(with_bob, self, at, "x", MessageStatus::Sent))));
    ASSERT_TRUE(apply("change state", BackendEvent{BackendEvent::ChangeState{with_bob, {at, self}, false, state, {}}}));
  }
  EXPECT_EQ(both("fail unsent with a change going out", [](Store& s) { return s.fail_unsent(); }), 0u);
  for (const MessageRecord& m : page(with_bob, "changes after a start")) {
    const auto expected = m.sent_at == 77 ? std::nullopt : std::optional{ChangeSending::Failed};
    if (m.sent_at < 75) continue;
    EXPECT_EQ(m.change_sending, expected) << m.sent_at;
  }

  // Facts and nicknames.
  ASSERT_TRUE(both("set", [](Store& s) { return s.set_app_state("ui.recent_reactions", "a"); }));
  ASSERT_TRUE(both("replace", [](Store& s) { return s.set_app_state("ui.recent_reactions", "b"); }));
  EXPECT_EQ(both("get", [](Store& s) { return s.get_app_state("ui.recent_reactions"); }), "b");
  ASSERT_TRUE(both("delete", [](Store& s) { return s.delete_app_state("ui.recent_reactions"); }));
  ASSERT_TRUE(both("delete missing", [](Store& s) { return s.delete_app_state("nothing"); }));
  EXPECT_EQ(both("gone", [](Store& s) { return s.get_app_state("ui.recent_reactions"); }), std::nullopt);
  ASSERT_TRUE(both("set two", [](Store& s) {
    return s.set_app_states({{"updates.checked_at", "7"}, {"updates.latest", "1.2.3 4"}});
  }));
  EXPECT_EQ(both("first of two", [](Store& s) { return s.get_app_state("updates.checked_at"); }), "7");
  EXPECT_EQ(both("second of two", [](Store& s) { return s.get_app_state("updates.latest"); }), "1.2.3 4");
  ASSERT_TRUE(both("nick", [](Store& s) { return s.set_nickname(person(9), "Nine"); }));
  ASSERT_TRUE(both("empty nick", [](Store& s) { return s.set_nickname(alice, ""); }));
  ASSERT_TRUE(both("no nick", [](Store& s) { return s.set_nickname(person(10), std::nullopt); }));
  EXPECT_EQ(both("nicknames", [](Store& s) { return s.load_nicknames(); }),
            (std::map<ServiceId, std::string>{{alice, ""}, {person(9), "Nine"}}));

  // The profile was claimed for a Signal run.
  EXPECT_EQ(describe(both("demo", [](Store& s) { return s.claim_profile(StoreProfile::Demo); })),
            "this database belongs to a Signal account; `ovla demo` never opens it");
  EXPECT_TRUE(both("signal", [](Store& s) { return s.claim_profile(StoreProfile::Signal); }));
}

TEST_F(TwoStores, AttachmentUpdates) {
  auto m = message(with_alice, alice, 10);
  auto voice = attachment("v");
  voice.voice_note = true;
  voice.width = 3;
  m.attachments = {voice};
  ASSERT_TRUE(apply("message", as_event(m)));

  AttachmentRecord update;
  update.backend_id = "ignored";
  update.content_type = "ignored";
  update.status = AttachmentStatus::downloaded("/data/x.ogg");
  update.size = 42;
  update.transcript = "hi there";
  update.transcript_source = TranscriptSource::Remote;
  ASSERT_TRUE(both("update", [&](Store& s) { return s.update_attachment({10, alice}, 0, update); }));
  ASSERT_TRUE(both("unknown index", [&](Store& s) { return s.update_attachment({10, alice}, 1, update); }));
  ASSERT_TRUE(both("unknown message", [&](Store& s) { return s.update_attachment({11, alice}, 0, update); }));
  AttachmentRecord failed;
  failed.status = AttachmentStatus::failed();
  ASSERT_TRUE(both("failed", [&](Store& s) { return s.update_attachment({10, alice}, 0, failed); }));

  auto a = page(with_alice)[0].attachments.at(0);
  EXPECT_EQ(a.backend_id, "v");
  EXPECT_EQ(a.content_type, "audio/ogg");
  EXPECT_EQ(a.status, AttachmentStatus::failed());
  EXPECT_TRUE(a.voice_note);
  EXPECT_EQ(a.width, 3u);
  EXPECT_EQ(a.size, 42u);
  EXPECT_EQ(a.transcript, "hi there");
  EXPECT_EQ(a.transcript_source, TranscriptSource::Remote);
  update.status = AttachmentStatus::downloaded("\xff");
  EXPECT_EQ(describe(both("bad path",
                          [&](Store& s) {
                            return s.update_attachment({10, alice}, 0, update);
                          })),
            "value out of range: attachment path");
  update.status = AttachmentStatus::remote();
  update.size = too_big;
  EXPECT_EQ(describe(both("bad size",
                          [&](Store& s) {
                            return s.update_attachment({10, alice}, 0, update);
                          })),
            "value out of range: attachment size");
}

// Random histories: duplicates, late edits and receipts, reactions, deletions and reads elsewhere
// in any order; after every step the two stores must answer every read alike.
TEST_F(TwoStores, RandomHistoriesConverge) {
  RandomChoices random(20241213);
  const std::vector<ServiceId> people{self, alice, bob, carol};
  const std::vector<ConversationId> places{with_alice, with_bob, team};
  const std::vector<std::string> words{"alpha", "Beta", "ÜBER", "über", "gamma delta", "50%", "ÉTÉ", "é"};
  auto ref = [&] { return MessageRef{random.number(1, 30), random.pick(people)}; };

  for (int step = 0; step < 300; ++step) {
    const std::string name = "step " + std::to_string(step);
    int kind = static_cast<int>(random.number(0, 11));
    if (kind <= 3) {
      auto m = random_message(random, places, people, words, 30, 80, 20);
      for (int i = static_cast<int>(random.number(0, 2)); i > 0; --i) {
        auto a = attachment(random.chance(80) ? random.pick(words) : "",
                            random.chance(40) ? std::optional(random.pick(words)) : std::nullopt);
        if (random.chance(30)) a.width = static_cast<std::uint32_t>(random.number(1, 5));
        a.voice_note = random.chance(30);
        m.attachments.push_back(a);
      }
      for (int i = static_cast<int>(random.number(0, 2)); i > 0; --i)
        m.mentions.push_back({random.number(0, 3), random.number(1, 3), random.pick(people)});
      for (int i = static_cast<int>(random.number(0, 2)); i > 0; --i)
        m.reactions.push_back({random.pick(words), random.pick(people)});
      ASSERT_TRUE(apply(name, as_event(m)));
    } else if (kind == 4) {
      std::optional<ServiceId> who;
      if (random.chance(80)) who = random.pick(people);
      std::optional<std::uint64_t> at;
      if (random.chance(80)) at = random.number(1, 50);
      ASSERT_TRUE(apply(
          name, BackendEvent{BackendEvent::Receipt{at, {random.number(1, 30), self}, who, random.pick(every_status)}}));
    } else if (kind == 5) {
      std::optional<std::string> emoji;
      if (random.chance(70)) emoji = random.pick(words);
      ASSERT_TRUE(
          apply(name, BackendEvent{BackendEvent::Reaction{random.pick(places), random.pick(people), ref(), emoji}}));
    } else if (kind == 6) {
      ASSERT_TRUE(apply(name, BackendEvent{BackendEvent::Edit{random.pick(places),
                                                              ref(),
                                                              random.number(1, 60),
                                                              random.pick(words),
                                                              {{random.number(0, 2), 1, random.pick(people)}}}}));
    } else if (kind == 7) {
      if (random.chance(50)) {
        ASSERT_TRUE(apply(name, BackendEvent{BackendEvent::RemoteDelete{random.pick(places), ref()}}));
      } else {
        ASSERT_TRUE(apply(name, BackendEvent{BackendEvent::LocalDelete{{ref(), ref()}}}));
        both(name + " pass", [](Store& s) { return s.expire_due(1, 100); });
      }
    } else if (kind == 8) {
      std::vector<MessageRef> read;
      for (int i = static_cast<int>(random.number(0, 3)); i > 0; --i) read.push_back(ref());
      both(name, [&](Store& s) { return s.read_elsewhere(read, 0); });
    } else if (kind == 9) {
      AttachmentRecord a;
      a.status = random.chance(50) ? AttachmentStatus::downloaded("/p") : AttachmentStatus::failed();
      if (random.chance(50)) a.transcript = random.pick(words), a.transcript_source = TranscriptSource::Local;
      a.voice_note = random.chance(20);
      auto target = ref();
      auto index = random.number(0, 2);
      both(name, [&](Store& s) { return s.update_attachment(target, index, a); });
    } else if (kind == 10) {
      ConversationState state;
      if (random.chance(50)) state.pinned = static_cast<std::uint32_t>(random.number(0, 2));
      state.hidden = random.chance(50);
      auto place = random.pick(places);
      both(name, [&](Store& s) { return s.set_conversation_state(place, state); });
    } else {
      auto place = random.pick(places);
      if (random.chance(50))
        both(name, [&](Store& s) { return s.mark_read(place, 0); });
      else
        both(name, [](Store& s) { return s.fail_unsent(); });
    }

    expect_unread_truth(name);
    for (const auto& c : places) {
      page(c, name);
      auto cursor = ref();
      both(name + " before", [&](Store& s) { return s.messages_before(c, 3, cursor); });
      auto anchor = random.number(0, 31);
      both(name + " around", [&](Store& s) { return s.messages_around(c, 2, anchor); });
    }
    auto query = random.pick(words);
    search(random.chance(50) ? std::nullopt : std::optional<ConversationId>(random.pick(places)), query, 5);
    const MessageRef receipt_of{random.number(1, 30), self};
    both(name + " receipts", [&](Store& s) { return s.load_receipts(receipt_of); });
    if (HasFailure()) return;
  }
}

// Random searches over a generated history: the database's search, however its plan finds the
// messages, answers every query as the in-memory store's, which reads every message. Words are
// common, middling and rare (some too short for the index, some not ASCII), in any case, in
// bodies and transcripts; queries take words, pieces of them and words held nowhere, in every
// conversation or one, at several limits. Between rounds of searches, messages are added, edited,
// deleted and transcribed, and their ids jump ahead now and then, so the index grows in steps over
// blocks of ids it holds both sparsely and densely, and keeps the trigrams of texts since changed.
TEST_F(TwoStores, SearchFindsWhatReadingEveryMessageFinds) {
  RandomChoices random(20261216);
  const std::vector<ServiceId> people{self, alice, bob, carol};
  const std::vector<ConversationId> places{with_alice, with_bob, team};
  const std::vector<std::string> common{"the", "and", "you", "ok", "a", "see", "to"};
  const std::vector<std::string> middling{
      "station", "tomorrow", "coffee",  "meeting", "école",  "ÉCOLE",
      "Über",    "naïve",    "50%_off", "k\\s",    "\"hi\"", "https://example.org/tomorrow/coffee?at=station"};
  std::vector<std::string> rare;
  for (int i = 0; i < 150; ++i) rare.push_back("word" + std::to_string(i));
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  auto any_case = [&](std::string word) {
    if (random.chance(10)) std::ranges::transform(word, word.begin(), upper);
    if (random.chance(10)) word[0] = upper(word[0]);
    return word;
  };
  auto some_word = [&] {
    const int kind = static_cast<int>(random.number(0, 99));
    return any_case(kind < 55 ? random.pick(common) : kind < 85 ? random.pick(middling) : random.pick(rare));
  };
  auto text = [&](std::uint64_t words) {
    std::string out;
    for (std::uint64_t i = 0; i < words; ++i) out += (i > 0 ? " " : "") + some_word();
    return out;
  };
  // A query word: a word, a piece of one, or a word held nowhere.
  auto query_word = [&] {
    std::string word = some_word();
    if (random.chance(30)) {
      const auto from = random.number(0, word.size() - 1);
      word = word.substr(from, random.number(1, word.size() - from));
    }
    if (random.chance(5)) word = random.pick(std::vector<std::string>{"zzz", "qx", "wordless", "tomorrowland"});
    return word;
  };

  auto filler = side();
  std::uint64_t sent = 0;
  for (int round = 0; round < 8; ++round) {
    const std::string name = "round " + std::to_string(round);
    std::vector<BackendEvent> burst;
    for (int i = 0; i < 150; ++i) {
      auto m = message(random.pick(places), random.pick(people), ++sent / 3, text(random.number(0, 12)));
      if (random.chance(15))
        m.attachments.push_back(
            attachment("a", random.chance(80) ? std::optional(text(random.number(1, 5))) : std::nullopt));
      burst.push_back(as_event(m));
    }
    for (int i = 0; i < 30; ++i) {
      const MessageRef target{random.number(1, sent / 3), random.pick(people)};
      const auto place = random.pick(places);
      if (random.chance(75)) {
        burst.push_back(
            BackendEvent{BackendEvent::Edit{place, target, random.number(1, 60), text(random.number(1, 6)), {}}});
      } else {
        burst.push_back(BackendEvent{BackendEvent::RemoteDelete{place, target}});
      }
    }
    ASSERT_TRUE(run(db->apply_events(burst)).has_value()) << name;
    ASSERT_TRUE(run(mem->apply_events(burst)).has_value()) << name;
    for (int i = 0; i < 5; ++i) {
      AttachmentRecord spoken = attachment("a", text(random.number(1, 4)));
      const MessageRef target{random.number(1, sent / 3), random.pick(people)};
      both(name + " transcript", [&](Store& s) { return s.update_attachment(target, 0, spoken); });
    }
    // The next message's id thousands ahead: a deleted message written behind the stores' back.
    if (round == 4 || round == 6) {
      const std::string id = testing::query_text(
          filler, "SELECT max(id) + " + std::to_string(random.number(4096, 8000)) + " FROM messages");
      testing::exec(filler,
                    "INSERT INTO messages (id, conversation_id, sender, sent_at, received_at, deleted, direction)"
                    " VALUES (" +
                        id + ", '" + conversation_id_display(with_alice) + "', 'filler', " + id +
                        ", 0, 1, 'incoming')");
    }

    // Half-way, the index as an earlier version left it: its words added again from the lowest id
    // up, by the slices below and the store's.
    if (round == 4) forget_search_words(filler);
    // The index partly built: some of the noted messages taken in, the rest read directly by the
    // first searches of the round (the others take them in first).
    ASSERT_TRUE(search_index_catch_up(filler, {.messages = random.number(0, 100)}).has_value()) << name;

    for (std::size_t q = 0; q < 250; ++q) {
      std::string query;
      for (auto words = random.number(1, 6); words > 0; --words) query += query_word() + " ";
      const std::optional<ConversationId> scope = random.chance(25) ? std::optional(random.pick(places)) : std::nullopt;
      const std::uint32_t limit = random.pick(std::vector<std::uint32_t>{1, 5, 50});
      // Beside the planned search, each way of finding the messages in turn.
      const auto& way = search_ways()[q < 2 * ways_reading_noted ? q % ways_reading_noted : q % search_ways().size()];
      auto found = search_way(scope, query, limit, way);
      auto answer = both("search " + query, [&](Store& s) { return s.search_messages(scope, query, limit); });
      expect_same_hits(found, answer, query, way.name);
      if (HasFailure()) return;
    }
  }
  // The index held ids of several blocks, in both of its forms.
  EXPECT_EQ(
      testing::query_text(filler,
                          "SELECT (count(DISTINCT block) > 2) || (max(length(ids)) = 512) || (min(length(ids)) < 512)"
                          " FROM message_search"),
      "111");
}

// Bursts written in one transaction: each event converges as it would alone, a failing event
// (a value beyond the database's range, half-way through its writes) leaves nothing of itself,
// and the events after it in the burst still apply.
TEST_F(TwoStores, BurstsConvergeAsEventsOneByOne) {
  RandomChoices random(20261214);
  const std::vector<ServiceId> people{self, alice, bob, carol};
  const std::vector<ConversationId> places{with_alice, with_bob, team};
  const std::vector<std::string> words{"alpha", "Beta", "ÜBER", "gamma delta"};
  auto ref = [&] { return MessageRef{random.number(1, 20), random.pick(people)}; };

  for (int round = 0; round < 20; ++round) {
    std::vector<BackendEvent> burst;
    for (int i = static_cast<int>(random.number(1, 40)); i > 0; --i) {
      switch (random.number(0, 6)) {
        case 0:
        case 1: {
          auto m = message(random.pick(places), random.pick(people), random.number(1, 20), random.pick(words));
          m.reactions.push_back({random.pick(words), random.pick(people)});
          burst.push_back(as_event(m));
          break;
        }
        case 2: {
          auto bad = message(random.pick(places), random.pick(people), random.number(1, 20), random.pick(words));
          bad.attachments = {attachment("a")};
          bad.attachments[0].size = too_big;  // fails after the message row is written
          burst.push_back(as_event(bad));
          break;
        }
        case 3:
          burst.push_back(BackendEvent{BackendEvent::Receipt{
              random.number(1, 50), {random.number(1, 20), self}, random.pick(people), MessageStatus::Delivered}});
          break;
        case 4:
          burst.push_back(BackendEvent{
              BackendEvent::Reaction{random.pick(places), random.pick(people), ref(), random.pick(words)}});
          break;
        case 5:
          burst.push_back(BackendEvent{BackendEvent::Edit{random.pick(places),
                                                          ref(),
                                                          random.number(1, 60),
                                                          random.pick(words),
                                                          {{random.number(0, 2), 1, random.pick(people)}}}});
          break;
        default: burst.push_back(BackendEvent{BackendEvent::RemoteDelete{random.pick(places), ref()}}); break;
      }
    }
    const std::string name = "burst " + std::to_string(round);
    auto from_db = run(db->apply_events(burst));
    auto from_mem = run(mem->apply_events(burst));
    ASSERT_TRUE(from_db.has_value()) << name;
    ASSERT_TRUE(from_mem.has_value()) << name;
    ASSERT_EQ(from_db->size(), burst.size());
    for (std::size_t i = 0; i < burst.size(); ++i) EXPECT_EQ(describe((*from_db)[i]), describe((*from_mem)[i])) << name;
    conversations(name);
    for (const auto& c : places) page(c, name);
    if (HasFailure()) return;
  }
}

// Every row of the history's tables as text, in row id order; the local receive times left out.
std::string table_rows(platform::sqlite::Connection& c) {
  const std::pair<const char*, const char*> tables[] = {
      {"recipients", "rowid, service_id, contact_name, profile_name, phone, nickname"},
      {"conversations", "rowid, id, kind, peer, title, last_activity, unread_count"},
      {"messages",
       "id, conversation_id, sender, sent_at, body, quote_sender, quote_sent_at, quote_preview, edited_at, "
       "deleted, direction, status"},
      {"reactions", "rowid, message_id, sender, emoji"},
      {"mentions", "rowid, message_id, start, length, service_id"},
      {"message_receipts", "rowid, sender, sent_at, recipient, status, updated_at"},
  };
  std::string text;
  for (const auto& [table, columns] : tables) {
    std::string row = "quote(" + std::string(columns) + ")";
    for (std::size_t at = 0; (at = row.find(", ", at)) != std::string::npos; at += 14)
      row.replace(at, 2, ") || ',' || quote(");
    text += std::string(table) + ":\n" +
            testing::query_text(c, "SELECT group_concat(r, char(10)) FROM (SELECT " + row + " AS r FROM " + table +
                                       " ORDER BY rowid)") +
            "\n";
  }
  return text;
}

// Bursts made mostly of messages without reactions, attachments or mentions, which are written in
// runs: copies of stored messages (also within one run), quotes, edits, deletions, outgoing
// statuses, first messages of new people and conversations, values beyond the database's range,
// and other events between and about them. Each event converges as it would alone: the replies
// agree with the memory store's, and the database holds the same rows as a second database that
// was given the events one at a time.
TEST_F(TwoStores, RunsOfPlainMessagesConvergeAsEventsOneByOne) {
  auto opened = run(store_open(dir / "alone.db", StoreProfile::Signal));
  ASSERT_TRUE(opened.has_value()) << describe(opened);
  Store alone = std::move(*opened);

  RandomChoices random(20261215);
  const ServiceId dave = person(5);
  const std::vector<ServiceId> people{self, alice, bob, carol, dave};
  const std::vector<ConversationId> places{with_alice,
                                           with_bob,
                                           team,
                                           ConversationId::direct(carol),
                                           ConversationId::direct(dave),
                                           ConversationId::group(group_id(8))};
  const std::vector<std::string> words{"alpha", "Beta", "ÜBER", "gamma delta"};
  auto ref = [&] { return MessageRef{random.number(1, 40), random.pick(people)}; };

  for (int round = 0; round < 25; ++round) {
    std::vector<BackendEvent> burst;
    for (int i = static_cast<int>(random.number(1, 80)); i > 0; --i) {
      const auto kind = random.number(0, 19);
      if (kind <= 13) {
        auto m = random_message(random, places, people, words, 40, 85, 15);
        if (random.chance(3)) m.sent_at = too_big;
        if (random.chance(3)) m.quote = QuoteRecord{too_big, random.pick(people), std::nullopt};
        if (random.chance(5)) m.reactions.push_back({random.pick(words), random.pick(people)});
        burst.push_back(as_event(m));
      } else if (kind == 14) {
        burst.push_back(
            BackendEvent{BackendEvent::Receipt{random.number(1, 50),
                                               {random.number(1, 40), self},
                                               random.pick(people),
                                               random.chance(50) ? MessageStatus::Delivered : MessageStatus::Read}});
      } else if (kind == 15) {
        burst.push_back(
            BackendEvent{BackendEvent::Reaction{random.pick(places), random.pick(people), ref(), random.pick(words)}});
      } else if (kind == 16) {
        burst.push_back(
            BackendEvent{BackendEvent::Edit{random.pick(places), ref(), random.number(1, 60), random.pick(words), {}}});
      } else if (kind == 17) {
        burst.push_back(BackendEvent{BackendEvent::RemoteDelete{random.pick(places), ref()}});
      } else {
        std::vector<MessageRef> read;
        for (int k = static_cast<int>(random.number(1, 3)); k > 0; --k) read.push_back(ref());
        burst.push_back(BackendEvent{BackendEvent::ReadElsewhere{read}});
      }
    }
    const std::string name = "burst " + std::to_string(round);
    auto from_db = run(db->apply_events(burst));
    auto from_mem = run(mem->apply_events(burst));
    ASSERT_TRUE(from_db.has_value()) << name;
    ASSERT_TRUE(from_mem.has_value()) << name;
    ASSERT_EQ(from_db->size(), burst.size());
    for (std::size_t i = 0; i < burst.size(); ++i) {
      EXPECT_EQ(describe((*from_db)[i]), describe((*from_mem)[i])) << name;
      EXPECT_EQ(describe((*from_db)[i]), describe(run(alone.apply_event(burst[i])))) << name;
    }
    conversations(name);
    for (const auto& c : places) page(c, name);
    auto burst_rows = side();
    auto alone_rows = testing::connect(dir / "alone.db", false);
    EXPECT_EQ(table_rows(burst_rows), table_rows(alone_rows)) << name;
    if (HasFailure()) break;
  }
  EXPECT_TRUE(run(alone.close()).has_value());
}

// A run of messages whose writing fails part-way is undone and written again one message at a
// time: the message that can't be written fails alone, leaving nothing, and the others stand with
// their conversations' counters.
TEST_F(TwoStores, ARunThatFailsIsWrittenAgainOneByOne) {
  ASSERT_TRUE(run(db->apply_event(as_event(message(with_alice, alice, 1)))));
  {
    auto c = side();  // one more unread message can't be counted
    testing::exec(c, "UPDATE conversations SET unread_count = 9223372036854775807");
  }
  const ConversationId with_carol = ConversationId::direct(carol);
  std::vector<BackendEvent> burst{as_event(message(with_bob, bob, 2)), as_event(message(with_carol, carol, 3)),
                                  as_event(message(with_alice, alice, 4)), as_event(message(with_bob, bob, 5)),
                                  as_event(message(with_bob, bob, 2))};
  auto written = run(db->apply_events(burst));
  ASSERT_TRUE(written.has_value()) << describe(written);
  std::vector<std::string> outcomes;
  for (const auto& r : *written) outcomes.push_back(r ? "ok" : "failed");
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "ok", "failed", "ok", "ok"}));

  auto c = side();
  EXPECT_EQ(testing::query_text(c, "SELECT group_concat(sent_at) FROM (SELECT sent_at FROM messages ORDER BY sent_at)"),
            "1,2,3,5");
  EXPECT_EQ(testing::query_text(c, "SELECT unread_count || ',' || last_activity FROM conversations WHERE id = '" +
                                       conversation_id_display(with_bob) + "'"),
            "2,5");
  EXPECT_EQ(testing::query_text(c, "SELECT unread_count || ',' || last_activity FROM conversations WHERE id = '" +
                                       conversation_id_display(with_carol) + "'"),
            "1,3");
  EXPECT_EQ(testing::query_text(
                c, "SELECT last_activity FROM conversations WHERE id = '" + conversation_id_display(with_alice) + "'"),
            "1");
}

// A burst whose writing the database itself fails (it is full by the long message: one more page is
// more than it may have), whether that message is written in a run of messages or alone, leaves
// nothing of the burst: written again once there is room, each of its events is there once.
TEST_F(TwoStores, ABurstTheDatabaseFailsLeavesNothingToBeWrittenAgainWhole) {
  ASSERT_TRUE(run(db->apply_event(as_event(message(with_alice, alice, 1)))));
  const auto reaction = [](const char* emoji) {
    return BackendEvent{BackendEvent::Reaction{with_alice, alice, {1, alice}, std::string(emoji)}};
  };
  const auto short_message = [](std::uint64_t sent_at) { return as_event(message(with_bob, bob, sent_at)); };
  const auto long_message = as_event(message(with_bob, bob, 3, std::string(200'000, 'z')));
  struct Case {
    const char* name;
    std::vector<BackendEvent> burst;
    std::string messages;  // once written
  };
  const Case cases[] = {
      {"in a run", {reaction("+"), short_message(2), long_message, short_message(4)}, "1,2,3,4"},
      {"alone", {short_message(2), reaction("+"), long_message, reaction("-")}, "1,2,3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto full = side();
    testing::exec(full, "DELETE FROM messages WHERE sent_at > 1; DELETE FROM reactions; VACUUM");
    testing::exec(full, "PRAGMA max_page_count = " + testing::query_text(full, "PRAGMA page_count"));
    auto refused = store_write_events(full, c.burst);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_storage_failure()) << refused.error().text();
    EXPECT_EQ(testing::query_text(full, "SELECT group_concat(sent_at) FROM messages"), "1");
    EXPECT_EQ(testing::query_text(full, "SELECT count(*) FROM reactions"), "0");

    testing::exec(full, "PRAGMA max_page_count = 1073741823");
    auto written = store_write_events(full, c.burst);
    ASSERT_TRUE(written) << written.error().text();
    for (const auto& result : *written) EXPECT_TRUE(result);
    EXPECT_EQ(
        testing::query_text(full, "SELECT group_concat(sent_at) FROM (SELECT sent_at FROM messages ORDER BY sent_at)"),
        c.messages);
    EXPECT_EQ(testing::query_text(full, "SELECT count(*) FROM reactions"), "1");
  }
}

// The documented differences between the two stores, each shown once.

TEST_F(TwoStores, DifferenceUnreadCountStopsAtTheTopInMemoryOnly) {
  // The database counts past the top and can then no longer list the conversation.
  ASSERT_TRUE(apply("first", as_event(message(with_alice, alice, 1))));
  {
    auto c = side();
    testing::exec(c, "UPDATE conversations SET unread_count = 4294967295");
  }
  ASSERT_TRUE(run(db->apply_event(as_event(message(with_alice, alice, 2)))));
  EXPECT_EQ(describe(run(db->load_conversations())), "corrupt value in the database: unread_count");

  // The memory store stays at the top.
  MemStore memory;
  ASSERT_TRUE(mem_store_apply(memory, as_event(message(with_alice, alice, 1))));
  memory.conversations.begin()->second.unread_count = 4294967295u;
  ASSERT_TRUE(mem_store_apply(memory, as_event(message(with_alice, alice, 2))));
  auto rows = mem_load_conversations(memory);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->at(0).unread_count, 4294967295u);
}

TEST_F(TwoStores, DifferenceAttachmentIndexBeyondTheDatabaseRange) {
  ASSERT_TRUE(apply("m", as_event(message(with_alice, alice, 1))));
  AttachmentRecord a;
  EXPECT_EQ(describe(run(db->update_attachment({1, alice}, too_big, a))), "value out of range: attachment");
  EXPECT_EQ(describe(run(mem->update_attachment({1, alice}, too_big, a))), "ok");
}

TEST_F(TwoStores, DifferenceDemoTranscriptsKeepTheirTextButNotTheirSourceInTheDatabase) {
  auto m = message(with_alice, alice, 1);
  m.attachments = {attachment("a", "demo words")};
  m.attachments[0].transcript_source = TranscriptSource::Demo;
  ASSERT_TRUE(apply("m", as_event(m)));
  AttachmentRecord update;
  update.transcript = "later words";
  update.transcript_source = TranscriptSource::Demo;
  ASSERT_TRUE(both("update", [&](Store& s) { return s.update_attachment({1, alice}, 0, update); }));
  auto from_db = run(db->messages_before(with_alice, 1, std::nullopt))->at(0).attachments.at(0);
  auto from_mem = run(mem->messages_before(with_alice, 1, std::nullopt))->at(0).attachments.at(0);
  EXPECT_EQ(from_db.transcript, "later words");
  EXPECT_EQ(from_mem.transcript, "later words");
  EXPECT_EQ(from_db.transcript_source, std::nullopt);
  EXPECT_EQ(from_mem.transcript_source, TranscriptSource::Demo);
}

TEST_F(TwoStores, DifferenceGroupMembersAreKeptInTheDatabaseOnly) {
  ASSERT_TRUE(both("group", [](Store& s) { return s.upsert_groups({{group_id(7), "Team", {alice, bob, alice}}}); }));
  ASSERT_TRUE(both("again", [](Store& s) { return s.upsert_groups({{group_id(7), "Team", {carol}}}); }));
  conversations();
  auto c = side();
  EXPECT_EQ(testing::query_text(c, "SELECT group_concat(service_id) FROM group_members"), service_id_display(carol));
}

// Every start hands the store all contacts and groups again: when nothing changed, nothing is
// written (another connection sees no new commit); a change is still written.
TEST_F(TwoStores, DifferenceUnchangedContactsAndGroupsWriteNothing) {
  const auto contacts = [](std::optional<std::string> name) {
    return [name](Store& s) { return s.upsert_contacts({{alice, name, "Alice", "+1"}, {bob, {}, {}, "+2"}}); };
  };
  const auto groups = [](std::vector<ServiceId> members) {
    return [members](Store& s) { return s.upsert_groups({{group_id(7), "Team", members}}); };
  };
  ASSERT_TRUE(both("contacts", contacts("Al")));
  ASSERT_TRUE(both("groups", groups({alice, bob})));
  auto c = side();
  const auto version = [&c] { return testing::query_text(c, "PRAGMA data_version"); };
  const std::string before = version();
  ASSERT_TRUE(both("the same contacts", contacts("Al")));
  ASSERT_TRUE(both("the same group, members in another order", groups({bob, alice, bob})));
  EXPECT_EQ(version(), before);
  ASSERT_TRUE(both("a renamed contact", contacts("Ally")));
  EXPECT_NE(version(), before);
  const std::string renamed = version();
  ASSERT_TRUE(both("a member fewer", groups({bob})));
  EXPECT_NE(version(), renamed);
  conversations();
  EXPECT_EQ(testing::query_text(c, "SELECT group_concat(service_id) FROM group_members"), service_id_display(bob));
}

TEST_F(TwoStores, DifferenceOnlyTheDatabaseCanHoldUnreadableValues) {
  ASSERT_TRUE(apply("m", as_event(message(with_alice, alice, 1))));
  {
    auto c = side();
    testing::exec(c, "UPDATE messages SET sender = 'not a service id'");
  }
  EXPECT_EQ(describe(run(db->messages_before(with_alice, 5, std::nullopt))), "corrupt value in the database: sender");
  EXPECT_EQ(describe(run(mem->messages_before(with_alice, 5, std::nullopt))), "ok");
}

TEST_F(TwoStores, DetailsOfInterleavedConversationsStayApart) {
  for (std::uint64_t t = 1; t <= 4; ++t) {
    auto mine = message(t % 2 ? with_alice : with_bob, t % 2 ? alice : bob, t);
    mine.attachments = {attachment("a" + std::to_string(t))};
    mine.mentions = {{0, 1, carol}};
    mine.reactions = {{"r" + std::to_string(t), carol}};
    ASSERT_TRUE(apply("m", as_event(mine)));
  }
  auto alice_page = page(with_alice);
  ASSERT_EQ(alice_page.size(), 2u);
  for (const auto& m : alice_page) {
    EXPECT_EQ(m.attachments.size(), 1u);
    EXPECT_EQ(m.attachments[0].backend_id, "a" + std::to_string(m.sent_at));
    EXPECT_EQ(m.reactions, (std::vector<ReactionRecord>{{"r" + std::to_string(m.sent_at), carol}}));
    EXPECT_EQ(m.mentions.size(), 1u);
  }
}

// Settings rows whose conversation is gone (possible only in the database, with its foreign keys
// off) are not listed, take no place among the pinned ones and are not read as a row; a listed
// conversation's unreadable settings still fail the list.
TEST_F(TwoStores, DifferenceOnlyTheDatabaseCanHoldSettingsWithoutAConversation) {
  ASSERT_TRUE(apply("alice", as_event(message(with_alice, alice, 10))));
  ASSERT_TRUE(apply("bob", as_event(message(with_bob, bob, 20))));
  ConversationState pinned;
  pinned.pinned = 1;
  ASSERT_TRUE(both("pin alice", [&](Store& s) { return s.set_conversation_state(with_alice, pinned); }));
  {
    auto c = side();
    testing::exec(c, "PRAGMA foreign_keys = OFF");
    testing::exec(c, "INSERT INTO conversation_state (conversation_id, pinned) VALUES ('direct:" +
                         service_id_display(carol) + "', 0), ('group:00', -1), ('nothing', 2)");
  }
  auto rows = conversations("with strays");
  std::vector<ConversationId> order;
  for (const auto& r : rows) order.push_back(r.id);
  EXPECT_EQ(order, (std::vector<ConversationId>{with_alice, with_bob}));

  {
    auto c = side();
    testing::exec(c, "UPDATE conversation_state SET pinned = -1 WHERE conversation_id = '" +
                         conversation_id_display(with_alice) + "'");
  }
  EXPECT_EQ(describe(run(db->load_conversations())), "corrupt value in the database: pinned");
}

}  // namespace
}  // namespace ovla::core
