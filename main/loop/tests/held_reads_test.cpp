// Reads of the history store while the effects worker holds writes a full disk kept it from taking.

#include "main/loop/held_reads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <span>

#include "core/store/open.hpp"
#include "main/loop/effects_worker.hpp"
#include "main/loop/tests/loop_fixtures.hpp"
#include "platform/sqlite/tests/full_disk.hpp"
#include "platform/test_support/run.hpp"
#include "platform/test_support/temp_dir.hpp"

namespace ovla::loop::held_reads_test {
namespace {

using namespace ovla::loop::testing;
using E = core::BackendEvent;

const core::ServiceId own = person(1);
const core::ServiceId alice = person(4);
const core::ConversationId with_alice = core::ConversationId::direct(alice);

template <class Kind>
app::Effect held_event(Kind kind) {
  return app::effect::StoreBackendEvent{E{std::move(kind)}};
}

core::AttachmentRecord picture(core::AttachmentStatus status) {
  core::AttachmentRecord attachment;
  attachment.backend_id = "picture";
  attachment.content_type = "image/png";
  attachment.status = std::move(status);
  return attachment;
}

// A message of alice's whose one-second timer started at 1 ms: long due.
E due_message(std::uint64_t sent_at, std::string body) {
  E event = message_event(4, sent_at, std::move(body));
  std::get<E::Message>(event.kind).message.expire_timer = 1;
  std::get<E::Message>(event.kind).message.expire_started_at = 1;
  return event;
}

// A full page of the conversation with alice: her messages sent at 1000 to 1199, the one at 1000
// with a picture not yet downloaded, and the account's own at 1150.
std::vector<E> conversation_with_alice() {
  std::vector<E> events;
  for (std::uint64_t sent_at = 1000; sent_at < 1200; ++sent_at) {
    E event = message_event(4, sent_at, "text " + std::to_string(sent_at));
    core::MessageRecord& message = std::get<E::Message>(event.kind).message;
    if (sent_at == 1000) message.attachments.push_back(picture(core::AttachmentStatus::remote()));
    if (sent_at == 1150) {
      message.sender = own;
      message.status = core::MessageStatus::Sent;
    }
    events.push_back(std::move(event));
  }
  return events;
}

// The reads a user meets: the newest page, one before a cursor, one around a message, and the
// account's own message's receipts.
const app::Effect reads[] = {
    app::effect::LoadMessages{with_alice},
    app::effect::LoadOlderMessages{with_alice, {1100, alice}},
    app::effect::LoadMessagesAround{with_alice, {1150, own}},
    app::effect::LoadMessageDetail{with_alice, {1150, own}},
};

// The effects worker over the history store on a disk the test fills, on a manual clock.
struct HeldHistory {
  HeldHistory() {
    platform::sqlite::testing::full_disk_install();
    auto opened = platform::test_support::run(io, core::store_open(path, core::StoreProfile::Signal));
    EXPECT_TRUE(opened) << opened.error().text();
    store.emplace(std::move(*opened));
    auto written = platform::test_support::run(io, store->apply_events(conversation_with_alice()));
    EXPECT_TRUE(written) << written.error().text();
    auto [sender, receiver] = rt::unbounded_channel<app::AppEvent>(io.get_executor());
    posted.emplace(std::move(receiver));
    channel.emplace(effects_channel_new(io.get_executor(), *store, std::move(sender), clock));
  }
  ~HeldHistory() {
    platform::sqlite::testing::full_disk_set(path, false);
    { auto closing = std::move(channel->sender); }
    settle_until(io, [&] { return channel->worker.is_finished(); });
    (void)platform::test_support::run(io, store->close());
  }
  // Sends the effect and waits for the first answer of the kind.
  template <class Answer>
  Answer answer_to(app::Effect effect) {
    (void)channel->sender.send(std::move(effect));
    std::optional<Answer> found;
    settle_until(io, [&] {
      while (!found) {
        auto next = posted->try_recv();
        if (!next) break;
        if (auto* answer = std::get_if<Answer>(&*next)) found = std::move(*answer);
      }
      return found.has_value();
    });
    EXPECT_TRUE(found);
    return found.value_or(Answer{});
  }
  // The answers to the reads, in their order.
  std::vector<app::AppEvent> answers(std::span<const app::Effect> to = reads) {
    std::vector<app::AppEvent> answers;
    for (std::size_t i = 0; i < to.size(); ++i) {
      (void)channel->sender.send(to[i]);
      settle_until(io, [&] {
        while (auto next = posted->try_recv()) {
          if (!std::holds_alternative<app::event::StorageFailed>(*next)) answers.push_back(std::move(*next));
        }
        return answers.size() > i;
      });
    }
    return answers;
  }

  boost::asio::io_context io;
  platform::test_support::TempDir dir;
  std::filesystem::path path = dir.path() / "ovla.db";
  std::optional<core::Store> store;
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::optional<rt::Receiver<app::AppEvent>> posted;
  std::optional<EffectsChannel> channel;
};

const core::MessageRecord* find(const std::vector<core::MessageRecord>& page, std::uint64_t sent_at) {
  for (const core::MessageRecord& message : page) {
    if (message.sent_at == sent_at) return &message;
  }
  return nullptr;
}

// While the full history store holds what arrived, a page read answers what the store answers
// once it has taken it: a new message on the newest page only (the page kept to its size), one
// sent long ago on the older page it falls in, none of another conversation's, a copy of a
// stored one changing nothing, and a copy of one that disappeared staying out; the held edit,
// reaction, deletion and delivery, and a download's saved file, on the messages they name; the
// delivery among the message's receipts, which a deletion sent in another conversation than the
// message's leaves (the store removes nothing for it).
TEST(HeldReads, APageReadWhileWritesAreHeldShowsThemAsTheStoreWillOnceItTakesThem) {
  HeldHistory h;
  // A message of hers that disappeared: the store keeps its mark until the backend forgets it.
  const E vanished = due_message(4000, "vanished");
  ASSERT_TRUE(platform::test_support::run(h.io, h.store->apply_event(vanished)));
  auto expired = platform::test_support::run(h.io, h.store->expire_due(10'000, 10));
  ASSERT_TRUE(expired && expired->size() == 1u);
  platform::sqlite::testing::full_disk_set(h.path, true);
  const std::vector<app::Effect> held{
      app::effect::StoreBackendEvent{message_event(4, 5000, "new")},
      app::effect::StoreBackendEvent{message_event(4, 500, "late")},
      app::effect::StoreBackendEvent{message_event(5, 6000, "elsewhere")},
      app::effect::StoreBackendEvent{message_event(4, 1180, "a copy")},
      app::effect::StoreBackendEvent{vanished},
      held_event(E::Edit{with_alice, {1199, alice}, 5001, "edited", {}}),
      held_event(E::Reaction{.conversation = with_alice, .sender = own, .target = {5000, alice}, .emoji = "👍"}),
      held_event(E::RemoteDelete{.conversation = with_alice, .target = {1198, alice}}),
      held_event(E::Receipt{.at = 5002, .message = {1150, own}, .recipient = alice}),
      held_event(E::RemoteDelete{.conversation = core::ConversationId::direct(person(9)), .target = {1150, own}}),
      app::effect::SaveAttachment{{{1000, alice}, 0}, picture(core::AttachmentStatus::downloaded("p"))},
  };
  for (const app::Effect& effect : held) (void)h.channel->sender.send(effect);
  const std::vector<app::AppEvent> while_held = h.answers();
  ASSERT_EQ(while_held.size(), std::size(reads));

  const auto& newest = std::get<app::event::MessagesLoaded>(while_held[0]).messages;
  ASSERT_EQ(newest.size(), app::messages_page_limit);
  EXPECT_EQ(newest.front().sent_at, 1001u);
  EXPECT_EQ(newest.back().body, "new");
  EXPECT_EQ(newest.back().reactions, (std::vector<core::ReactionRecord>{{"👍", own}}));
  EXPECT_EQ(find(newest, 1199)->body, "edited");
  EXPECT_TRUE(find(newest, 1198)->deleted);
  EXPECT_EQ(find(newest, 1180)->body, "text 1180");
  EXPECT_EQ(find(newest, 1150)->status, core::MessageStatus::Delivered);
  EXPECT_FALSE(find(newest, 6000));
  EXPECT_FALSE(find(newest, 4000));
  const auto& older = std::get<app::event::OlderMessagesLoaded>(while_held[1]).messages;
  ASSERT_EQ(older.size(), 101u);
  EXPECT_EQ(older.front().body, "late");
  EXPECT_EQ(older[1].attachments.at(0).status, core::AttachmentStatus::downloaded("p"));
  const auto& around = std::get<app::event::MessagesAroundLoaded>(while_held[2]).messages;
  ASSERT_EQ(around.size(), app::messages_around_limit + 50);
  EXPECT_EQ(around.back().body, "new");
  EXPECT_EQ(std::get<app::event::MessageDetailLoaded>(while_held[3]).receipts,
            (std::vector<core::ReceiptRecord>{{alice, core::MessageStatus::Delivered, 5002}}));

  // Room again: once the store has taken what was held, it answers the same.
  platform::sqlite::testing::full_disk_set(h.path, false);
  h.clock->advance(store_retry_first);
  (void)h.answer_to<app::event::FilesToRemove>(app::effect::ListFilesToRemove{});
  EXPECT_EQ(h.answers(), while_held);
}

// While the full history store holds the phone's deletion of one of alice's messages for the
// account alone and her deletion of another for everyone, a page read shows neither as it was,
// and a search finds neither; a pass waiting behind them tells at once what it would remove (a
// message whose time ran out), read from the store as it is, and a page or a search shows that
// one only with its time run out (the screen leaves such out). Once there is room, the pass removes
// both, and the same reads answer what was shown.
TEST(HeldReads, WhatWasDeletedOrFellDueStaysOffWhatIsReadWhileWritesAreHeld) {
  HeldHistory h;
  ASSERT_TRUE(platform::test_support::run(h.io, h.store->apply_event(due_message(2000, "timed"))));
  const auto found = [&](const std::string& query) {
    auto results = h.answer_to<app::event::SearchResults>(app::effect::SearchMessages{std::nullopt, query});
    std::vector<std::uint64_t> times;
    for (const core::SearchHit& hit : results.hits) times.push_back(hit.message.sent_at);
    return times;
  };
  ASSERT_EQ(found("text 1199"), std::vector<std::uint64_t>{1199});
  ASSERT_EQ(found("text 1198"), std::vector<std::uint64_t>{1198});

  platform::sqlite::testing::full_disk_set(h.path, true);
  (void)h.channel->sender.send(held_event(E::LocalDelete{{{1199, alice}}}));
  (void)h.channel->sender.send(held_event(E::RemoteDelete{.conversation = with_alice, .target = {1198, alice}}));
  // alice's deletion sent in another conversation than her message's, which the store won't write.
  (void)h.channel->sender.send(
      held_event(E::RemoteDelete{.conversation = core::ConversationId::direct(person(9)), .target = {1197, alice}}));
  const auto due = h.answer_to<app::event::MessagesDue>(app::effect::ExpireMessages{5000});
  // Unread, as the store counts it (the pass written later says so too).
  EXPECT_EQ(due.due, (std::vector<core::ExpiredMessage>{{with_alice, {2000, alice}, {}, true}}));
  const auto page = h.answer_to<app::event::MessagesLoaded>(app::effect::LoadMessages{with_alice}).messages;
  EXPECT_FALSE(find(page, 1199));
  ASSERT_TRUE(find(page, 1198));
  EXPECT_TRUE(find(page, 1198)->deleted);
  EXPECT_TRUE(found("text 1199").empty());
  EXPECT_TRUE(found("text 1198").empty());
  EXPECT_EQ(found("text 1197"), std::vector<std::uint64_t>{1197});
  const auto ran_out = [](const core::MessageRecord& m) {
    const auto at = core::message_expires_at(m);
    return at && *at <= 5000u;
  };
  ASSERT_TRUE(find(page, 2000));
  EXPECT_TRUE(ran_out(*find(page, 2000)));
  const auto timed = h.answer_to<app::event::SearchResults>(app::effect::SearchMessages{std::nullopt, "timed"}).hits;
  ASSERT_EQ(timed.size(), 1u);
  EXPECT_TRUE(ran_out(timed[0].message));

  platform::sqlite::testing::full_disk_set(h.path, false);
  h.clock->advance(store_retry_first);
  const auto expired = h.answer_to<app::event::MessagesExpired>(app::effect::ListFilesToRemove{});
  EXPECT_FALSE(expired.error);
  std::vector<std::uint64_t> removed;
  for (const core::ExpiredMessage& message : expired.expired) {
    removed.push_back(message.message.sent_at);
    if (message.message.sent_at == 2000) {
      EXPECT_TRUE(message.unread);
    }
  }
  std::ranges::sort(removed);
  EXPECT_EQ(removed, (std::vector<std::uint64_t>{1199, 2000}));
  // (The page read while held was one short: the store now fills it with an older message.)
  std::vector<core::MessageRecord> shown = page;
  std::erase_if(shown, ran_out);
  auto after = h.answer_to<app::event::MessagesLoaded>(app::effect::LoadMessages{with_alice}).messages;
  std::erase_if(after, [&](const core::MessageRecord& m) { return m.sent_at < shown.front().sent_at; });
  EXPECT_EQ(after, shown);
  EXPECT_TRUE(found("text 1199").empty());
  EXPECT_TRUE(found("text 1198").empty());
  EXPECT_EQ(found("text 1197"), std::vector<std::uint64_t>{1197});
  EXPECT_TRUE(found("timed").empty());
}

// While the full history store holds new messages and edits, a search finds what it will find
// once the store has taken them: the held messages holding the words, in its scope (one a held edit
// gives them included), and the stored ones a held edit gives them, newest first; a hit's text as
// edited, and no hit an edit took the words from; a held copy of a stored message changing
// nothing. Once there is room, the same searches answer the same.
TEST(HeldReads, ASearchWhileWritesAreHeldFindsWhatTheyHold) {
  HeldHistory h;
  platform::sqlite::testing::full_disk_set(h.path, true);
  const std::vector<app::Effect> held{
      app::effect::StoreBackendEvent{message_event(4, 5000, "fresh news")},
      app::effect::StoreBackendEvent{message_event(5, 6000, "fresh from bob")},
      app::effect::StoreBackendEvent{message_event(4, 7000, "plain")},
      app::effect::StoreBackendEvent{message_event(4, 1180, "fresh copy")},
      held_event(E::Edit{with_alice, {7000, alice}, 7001, "fresh after all", {}}),
      held_event(E::Edit{with_alice, {1199, alice}, 7002, "text 1199 fixed", {}}),
      held_event(E::Edit{with_alice, {1197, alice}, 7003, "other words", {}}),
      held_event(E::Edit{with_alice, {1190, alice}, 7004, "fresh start", {}}),
  };
  for (const app::Effect& effect : held) (void)h.channel->sender.send(effect);
  const app::Effect searches[] = {
      app::effect::SearchMessages{std::nullopt, "fresh"},
      app::effect::SearchMessages{with_alice, "fresh"},
      app::effect::SearchMessages{std::nullopt, "text 1199"},
      app::effect::SearchMessages{std::nullopt, "text 1197"},
  };
  const std::vector<app::AppEvent> while_held = h.answers(searches);
  ASSERT_EQ(while_held.size(), std::size(searches));
  const auto hits = [&](std::size_t i) {
    std::vector<std::pair<std::uint64_t, std::string>> found;
    for (const core::SearchHit& hit : std::get<app::event::SearchResults>(while_held[i]).hits)
      found.emplace_back(hit.message.sent_at, hit.message.body.value_or(""));
    return found;
  };
  using Hits = std::vector<std::pair<std::uint64_t, std::string>>;
  EXPECT_EQ(hits(0),
            (Hits{{7000, "fresh after all"}, {6000, "fresh from bob"}, {5000, "fresh news"}, {1190, "fresh start"}}));
  EXPECT_EQ(hits(1), (Hits{{7000, "fresh after all"}, {5000, "fresh news"}, {1190, "fresh start"}}));
  EXPECT_EQ(hits(2), (Hits{{1199, "text 1199 fixed"}}));
  EXPECT_EQ(hits(3), Hits{});

  platform::sqlite::testing::full_disk_set(h.path, false);
  h.clock->advance(store_retry_first);
  (void)h.answer_to<app::event::FilesToRemove>(app::effect::ListFilesToRemove{});
  EXPECT_EQ(h.answers(searches), while_held);
}

// Twelve members of a group write in the same millisecond, and each edit of theirs is held while
// the history store is full: a search finds every one of them by the words its edit gave it,
// however many messages share its time, before the store takes the edits and after.
TEST(HeldReads, ASearchFindsEveryStoredMessageAHeldEditGivesItsWordsWhateverSharesItsTime) {
  HeldHistory h;
  core::GroupId id{};
  id[0] = 7;
  const core::ConversationId team = core::ConversationId::group(id);
  constexpr std::uint64_t at = 3000;
  std::vector<E> members;
  std::vector<app::Effect> edits;
  for (std::uint8_t peer = 10; peer < 22; ++peer) {
    E message = message_event(peer, at, "draft");
    std::get<E::Message>(message.kind).message.conversation = team;
    members.push_back(std::move(message));
    edits.push_back(held_event(E::Edit{team, {at, person(peer)}, at + peer, "final " + std::to_string(peer), {}}));
  }
  auto written = platform::test_support::run(h.io, h.store->apply_events(members));
  ASSERT_TRUE(written) << written.error().text();
  platform::sqlite::testing::full_disk_set(h.path, true);
  for (const app::Effect& edit : edits) (void)h.channel->sender.send(edit);

  const app::Effect searches[] = {app::effect::SearchMessages{team, "final"}};
  const std::vector<app::AppEvent> while_held = h.answers(searches);
  ASSERT_EQ(while_held.size(), 1u);
  std::set<std::string> found;
  for (const core::SearchHit& hit : std::get<app::event::SearchResults>(while_held[0]).hits)
    found.insert(hit.message.body.value_or(""));
  std::set<std::string> edited;
  for (std::uint8_t peer = 10; peer < 22; ++peer) edited.insert("final " + std::to_string(peer));
  EXPECT_EQ(found, edited);

  platform::sqlite::testing::full_disk_set(h.path, false);
  h.clock->advance(store_retry_first);
  (void)h.answer_to<app::event::FilesToRemove>(app::effect::ListFilesToRemove{});
  EXPECT_EQ(h.answers(searches), while_held);
}

// A message of alice's (or another peer's) with a five-second timer that starts when it is read.
E timed_message(std::uint64_t sent_at, std::string body, std::uint8_t peer = 4) {
  E event = message_event(peer, sent_at, std::move(body));
  std::get<E::Message>(event.kind).message.expire_timer = 5;
  return event;
}

// A reading the full store holds starts, in what is read meanwhile, the timers of the messages it
// reaches (the stored one and one held before it, not one that came after it), at the reading's
// time, so that they leave the screen at their time; once there is room, the store starts them
// at the same time and the pass removes them.
TEST(HeldReads, AHeldReadingStartsTheTimersOfWhatIsReadWhileItWaits) {
  HeldHistory h;
  ASSERT_TRUE(platform::test_support::run(h.io, h.store->apply_event(timed_message(2000, "timed stored"))));
  platform::sqlite::testing::full_disk_set(h.path, true);
  (void)h.channel->sender.send(app::effect::StoreBackendEvent{timed_message(3000, "timed held")});
  (void)h.channel->sender.send(app::effect::MarkConversationRead{with_alice, 10'000});
  (void)h.channel->sender.send(app::effect::StoreBackendEvent{timed_message(4000, "timed later")});

  const auto page = h.answer_to<app::event::MessagesLoaded>(app::effect::LoadMessages{with_alice}).messages;
  ASSERT_TRUE(find(page, 2000) && find(page, 3000) && find(page, 4000));
  EXPECT_EQ(find(page, 2000)->expire_started_at, 10'000u);
  EXPECT_EQ(find(page, 3000)->expire_started_at, 10'000u);
  EXPECT_EQ(find(page, 4000)->expire_started_at, std::nullopt);
  const auto hits =
      h.answer_to<app::event::SearchResults>(app::effect::SearchMessages{std::nullopt, "timed stored"}).hits;
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].message.expire_started_at, 10'000u);

  platform::sqlite::testing::full_disk_set(h.path, false);
  h.clock->advance(store_retry_first);
  EXPECT_EQ(h.answer_to<app::event::NextExpiry>(app::effect::ListFilesToRemove{}).at, 15'000u);
  const auto expired = h.answer_to<app::event::MessagesExpired>(app::effect::ExpireMessages{15'000});
  std::vector<std::uint64_t> removed;
  for (const core::ExpiredMessage& message : expired.expired) removed.push_back(message.message.sent_at);
  std::ranges::sort(removed);
  EXPECT_EQ(removed, (std::vector<std::uint64_t>{2000, 3000}));
}

// The timers the messages of a page or of search hits started at, by sending time.
std::map<std::uint64_t, std::optional<std::uint64_t>> started(const app::AppEvent& answer) {
  std::map<std::uint64_t, std::optional<std::uint64_t>> started;
  const auto note = [&](const core::MessageRecord& m) {
    if (m.expire_timer) started[m.sent_at] = m.expire_started_at;
  };
  if (const auto* page = std::get_if<app::event::MessagesLoaded>(&answer)) std::ranges::for_each(page->messages, note);
  if (const auto* page = std::get_if<app::event::OlderMessagesLoaded>(&answer))
    std::ranges::for_each(page->messages, note);
  if (const auto* found = std::get_if<app::event::SearchResults>(&answer)) {
    for (const core::SearchHit& hit : found->hits) note(hit.message);
  }
  return started;
}

// A read sync from the phone, or a kept one that a held catch-up applies again, that the full store
// holds starts the timers of what it reads in every page and search hit read meanwhile, as the
// store will once it takes it: in each conversation where it names a message (stored, or held
// before it), those received up to the newest it names there and held before it, a page that holds
// none of the messages it names included; not one held after it, nor one the backend placed after
// a kept sync it applies again; a reading made here and kept reads what it names alone. Once there
// is room, the same reads answer the same.
TEST(HeldReads, AHeldReadSyncStartsTheTimersOfEveryPageAndHitItReaches) {
  HeldHistory h;
  const core::ServiceId bob = person(5);
  const core::ConversationId with_bob = core::ConversationId::direct(bob);
  for (E stored : {timed_message(500, "timed 500"), timed_message(600, "timed 600"), timed_message(630, "timed 630", 5),
                   message_event(5, 640, "plain 640"), timed_message(650, "timed 650", 5)}) {
    ASSERT_TRUE(platform::test_support::run(h.io, h.store->apply_event(std::move(stored))));
  }
  const auto placed = [](E event, std::uint64_t arrival) {
    std::get<E::Message>(event.kind).arrival = arrival;
    return app::Effect(app::effect::StoreBackendEvent{std::move(event)});
  };
  platform::sqlite::testing::full_disk_set(h.path, true);
  const std::vector<app::Effect> held{
      app::effect::StoreBackendEvent{timed_message(700, "held 700")},
      app::effect::MarkMessagesRead{{{1199, alice}, {640, bob}}, 10'000, true},
      app::effect::StoreBackendEvent{timed_message(800, "held 800")},
      app::effect::StoreBackendEvent{message_event(4, 5000, "new")},
      app::effect::MarkMessagesRead{{{5000, alice}}, 20'000, true},
      placed(timed_message(645, "held 645", 5), 20),
      placed(timed_message(660, "held 660", 5), 5),
      held_event(E::ReadElsewhere{.messages = {{660, bob}}, .at = 30'000, .arrival = 10}),
      placed(timed_message(655, "held 655", 5), 40),
      held_event(E::ReadElsewhere{.messages = {{655, bob}}, .at = 40'000, .arrival = 41, .named_alone = true}),
  };
  for (const app::Effect& effect : held) (void)h.channel->sender.send(effect);
  const app::Effect sync_reads[] = {
      app::effect::LoadOlderMessages{with_alice, {1000, alice}},
      app::effect::LoadMessages{with_bob},
      app::effect::SearchMessages{std::nullopt, "timed"},
  };
  const std::vector<app::AppEvent> while_held = h.answers(sync_reads);
  ASSERT_EQ(while_held.size(), std::size(sync_reads));
  using Started = std::map<std::uint64_t, std::optional<std::uint64_t>>;
  EXPECT_EQ(started(while_held[0]), (Started{{500, 10'000}, {600, 10'000}, {700, 10'000}, {800, 20'000}}));
  EXPECT_EQ(started(while_held[1]),
            (Started{{630, 10'000}, {645, std::nullopt}, {650, 30'000}, {655, 40'000}, {660, 30'000}}));
  EXPECT_EQ(started(while_held[2]), (Started{{500, 10'000}, {600, 10'000}, {630, 10'000}, {650, 30'000}}));

  platform::sqlite::testing::full_disk_set(h.path, false);
  h.clock->advance(store_retry_first);
  (void)h.answer_to<app::event::FilesToRemove>(app::effect::ListFilesToRemove{});
  EXPECT_EQ(h.answers(sync_reads), while_held);
}

// A deletion for everyone of an unread message lowers its conversation's count in the answer to
// its write, whether it is written at once or held until there is room; one of a read message, or
// of the account's own, lowers nothing. Whether it counts reads at once, held writes or not.
TEST(EffectsWorker, ADeletionForEveryoneOfAnUnreadMessageLowersTheCountItWasIn) {
  HeldHistory h;
  const auto deleted = [&](std::uint64_t sent_at, const core::ServiceId& sender) {
    return held_event(E::RemoteDelete{.conversation = with_alice, .target = {sent_at, sender}});
  };
  const auto one_fewer = [](std::uint64_t sent_at) {
    return std::vector<core::ExpiredMessage>{{with_alice, {sent_at, alice}, {}, true}};
  };
  EXPECT_EQ(h.answer_to<app::event::ReadMarked>(deleted(1199, alice)).removed, one_fewer(1199));

  platform::sqlite::testing::full_disk_set(h.path, true);
  (void)h.answer_to<app::event::StorageFailed>(deleted(1150, own));
  (void)h.channel->sender.send(deleted(1198, alice));
  // Asked while it is held, the history as it is answers at once that it counts as unread.
  EXPECT_EQ(h.answer_to<app::event::UnreadLeaving>(app::effect::FindUnreadLeaving{{{1198, alice}}}).messages,
            one_fewer(1198));
  platform::sqlite::testing::full_disk_set(h.path, false);
  h.clock->advance(store_retry_first);
  // The account's own is told too, counting nothing: the list forgets what it noted of it.
  EXPECT_EQ(h.answer_to<app::event::ReadMarked>(app::effect::ListFilesToRemove{}).removed,
            (std::vector<core::ExpiredMessage>{{with_alice, {1150, own}, {}, false}, one_fewer(1198)[0]}));

  // Asked for a deletion alice sent in another conversation than her message's, which removes
  // nothing: none counts (the next question's is the first answer).
  const core::ConversationId elsewhere = core::ConversationId::direct(person(9));
  (void)h.channel->sender.send(app::effect::FindUnreadLeaving{{{1197, alice}}, elsewhere});
  EXPECT_EQ(
      h.answer_to<app::event::UnreadLeaving>(app::effect::FindUnreadLeaving{{{1196, alice}}, with_alice}).messages,
      one_fewer(1196));
}

// The history store's handle, closing the store as soon as it has written a burst: whatever is
// read after the write fails for real (the store is closed), as a read can fail after a write.
struct ClosesAfterWriting : core::Store {
  explicit ClosesAfterWriting(const core::Store& store) : core::Store(store) {}
  static rt::Task<core::StoreResult<std::vector<core::StoreResult<core::EventWritten>>>> written_then_closed(
      core::Store store, std::vector<core::BackendEvent> events) {
    auto writing = store.apply_events(std::move(events));
    auto written = co_await std::move(writing);
    auto closing = store.close();
    (void)co_await std::move(closing);
    co_return written;
  }
  rt::Task<core::StoreResult<std::vector<core::StoreResult<core::EventWritten>>>> apply_events(
      std::vector<core::BackendEvent> events) {
    return written_then_closed(*this, std::move(events));
  }
};

// A burst written when the next expiry can't be read after it (the store closed) is told all the
// same: the unread message a deletion took away (the list's count lowers by it), the one a deletion
// of a read message took (the list forgets it), and the kept read sync written (the backend forgets
// it); the failure stands in for the next expiry. Nothing of it is held to be written again.
TEST(EffectsWorker, ABurstWrittenIsToldThoughTheNextExpiryCantBeReadAfterIt) {
  HeldHistory h;
  ASSERT_TRUE(platform::test_support::run(h.io, h.store->read_elsewhere({{1100, alice}}, 9'000)));
  HeldWrites held;
  held.effects = {
      held_event(E::RemoteDelete{.conversation = with_alice, .target = {1199, alice}}),
      held_event(E::RemoteDelete{.conversation = with_alice, .target = {1050, alice}}),
      held_event(E::ReadElsewhere{.messages = {{1100, alice}}, .at = 10'000}),
  };
  ClosesAfterWriting store(*h.store);
  std::vector<app::AppEvent> posted;
  const auto post = [&](app::AppEvent event) { posted.push_back(std::move(event)); };
  platform::test_support::run(h.io, held_write(store, held, *h.clock, post, ReadingKeeper{}));
  EXPECT_TRUE(held.effects.empty());
  ASSERT_EQ(posted.size(), 1u);
  const auto* marked = std::get_if<app::event::ReadMarked>(&posted[0]);
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->removed, (std::vector<core::ExpiredMessage>{{with_alice, {1199, alice}, {}, true},
                                                                {with_alice, {1050, alice}, {}, false}}));
  EXPECT_EQ(marked->kept_syncs, std::vector<std::uint64_t>{10'000});
  EXPECT_TRUE(marked->next_failed);
}

// A deleted message the store as it is counts as unread counts no more once a read sync held before
// the deletion reaches it: the sync's written lowering takes it, and the list's count mustn't lose it
// twice. One the sync doesn't reach still counts.
TEST(EffectsWorker, AnUnreadMessageLeavingIsReadByTheReadSyncsHeldBeforeIt) {
  const struct {
    const char* name;
    std::uint64_t read_up_to;
    bool unread;
  } cases[] = {
      {"read by the held sync", 1199, false},
      {"older than it", 1100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldHistory h;
    platform::sqlite::testing::full_disk_set(h.path, true);
    (void)h.answer_to<app::event::StorageFailed>(
        app::effect::MarkMessagesRead{{{c.read_up_to, alice}}, 10'000, true, 1});
    EXPECT_EQ(h.answer_to<app::event::UnreadLeaving>(app::effect::FindUnreadLeaving{{{1198, alice}}}).messages,
              (std::vector<core::ExpiredMessage>{{with_alice, {1198, alice}, {}, c.unread}}));
  }

  // So is what a pass held behind the sync would remove, told at once.
  HeldHistory h;
  ASSERT_TRUE(platform::test_support::run(h.io, h.store->apply_event(due_message(2000, "timed"))));
  platform::sqlite::testing::full_disk_set(h.path, true);
  (void)h.answer_to<app::event::StorageFailed>(app::effect::MarkMessagesRead{{{2000, alice}}, 10'000, true, 1});
  EXPECT_EQ(h.answer_to<app::event::MessagesDue>(app::effect::ExpireMessages{5000}).due,
            (std::vector<core::ExpiredMessage>{{with_alice, {2000, alice}, {}, false}}));
}

// Where a read sync reaches the open conversation beyond what is loaded is told at once, held writes
// or not: the messages it names that the store holds there, or will once it takes the held ones.
TEST(EffectsWorker, WhereAReadSyncReachesIsToldAtOnceWhileWritesAreHeld) {
  HeldHistory h;
  platform::sqlite::testing::full_disk_set(h.path, true);
  (void)h.answer_to<app::event::StorageFailed>(app::effect::StoreBackendEvent{message_event(5, 6000, "bob's")});
  (void)h.channel->sender.send(app::effect::StoreBackendEvent{message_event(4, 8000, "alice's, held")});
  const app::event::ReadReached reached = h.answer_to<app::event::ReadReached>(
      app::effect::FindReadReach{with_alice, {{1199, alice}, {6000, person(5)}, {8000, alice}, {9000, alice}}, 10'000});
  EXPECT_EQ(reached, (app::event::ReadReached{with_alice, {{1199, alice}, {8000, alice}}, 10'000}));
}

// Asked which leaving messages count as unread, the history as it is answers for what it holds, and
// a held message received counts as it will once written (the list notes only the newest arrivals,
// nor those of a held catch-up): unread, but when a reading held after it reaches it; none held in
// another conversation than the one asked about.
TEST(EffectsWorker, AHeldMessageLeavingCountsAsUnreadAsItWillOnceWritten) {
  HeldHistory h;
  platform::sqlite::testing::full_disk_set(h.path, true);
  (void)h.answer_to<app::event::StorageFailed>(app::effect::StoreBackendEvent{message_event(4, 5000, "read")});
  (void)h.channel->sender.send(app::effect::MarkConversationRead{with_alice, 10'000});
  (void)h.channel->sender.send(app::effect::StoreBackendEvent{message_event(4, 5002, "unread")});
  const core::ConversationId elsewhere = core::ConversationId::direct(person(9));
  (void)h.channel->sender.send(app::effect::FindUnreadLeaving{{{5002, alice}}, elsewhere});
  EXPECT_EQ(
      h.answer_to<app::event::UnreadLeaving>(app::effect::FindUnreadLeaving{{{5000, alice}, {5002, alice}}, with_alice})
          .messages,
      (std::vector<core::ExpiredMessage>{{with_alice, {5000, alice}, {}, false},
                                         {with_alice, {5002, alice}, {}, true}}));
}

}  // namespace
}  // namespace ovla::loop::held_reads_test
