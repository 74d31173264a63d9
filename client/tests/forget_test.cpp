// Forgetting messages that disappeared: the kept contents of them and of what names them go.

#include <gtest/gtest.h>

#include "client-store/tests/test_support.hpp"
#include "client/forget.hpp"
#include "client/tests/content_helpers.hpp"

namespace quarnet {
namespace {

using namespace quarnet::testing;
using namespace quarnet::content_testing;
namespace proto = brenik::proto;

proto::DataMessage reaction_to(const ServiceId& author, std::uint64_t ts) {
  proto::DataMessage message;
  message.reaction.emplace();
  message.reaction->emoji = "🔥";
  message.reaction->target_author_aci = author.text();
  message.reaction->target_sent_timestamp = ts;
  return message;
}

proto::DataMessage quoting(const ServiceId& author, std::uint64_t ts, std::string quoted) {
  proto::DataMessage message = text("a reply");
  message.quote.emplace();
  message.quote->id = ts;
  message.quote->author_aci_binary = platform::proto::Bytes(author.uuid.begin(), author.uuid.end());
  message.quote->text = std::move(quoted);
  return message;
}

class Forgetting : public StoreFixture {
 protected:
  const Thread thread = Thread::contact(alice);

  void keep(const ReceivedContent& content) {
    ASSERT_TRUE(run(ContentStore{*store}.save_thread_message(thread, content)));
  }
  std::optional<ReceivedContent> kept(const ServiceId& sender, std::int64_t ts) {
    auto read = run(ContentStore{*store}.thread_message(thread, ts, sender));
    EXPECT_TRUE(read);
    return read ? *read : std::nullopt;
  }
};

// Alice's message, and around it what names it (her reaction and edit, the account's reaction in a
// transcript, a reply quoting it) and what doesn't (older and newer texts, a quote of another).
TEST_F(Forgetting, TheMessageAndWhatNamesItGoWhatElseStays) {
  keep(content_of(alice, 99, text("before")));
  keep(content_of(alice, 100, text("secret")));
  keep(content_of(alice, 101, reaction_to(alice, 100)));
  proto::EditMessage edit;
  edit.target_sent_timestamp = 100;
  edit.data_message = text("secret, edited");
  keep(content_of(alice, 102, edit));
  keep(content_of(me, 103, quoting(alice, 100, "secret")));
  proto::SyncMessage_Sent sent;
  sent.destination_service_id = alice.text();
  sent.message = reaction_to(alice, 100);
  proto::SyncMessage sync;
  sync.content = proto::SyncMessage::Sent{sent};
  keep(content_of(me, 104, sync));
  keep(content_of(alice, 105, quoting(alice, 99, "before")));
  keep(content_of(alice, 106, text("after")));

  for (int pass = 0; pass < 2; ++pass) {  // the second pass finds nothing more to do
    auto forgot = run(manager_forget_messages(*store, {ForgottenMessage{alice, 100}}));
    ASSERT_TRUE(forgot) << forgot.error().text();
    EXPECT_FALSE(kept(alice, 100)) << pass;
    EXPECT_FALSE(kept(alice, 101)) << pass;
    EXPECT_FALSE(kept(alice, 102)) << pass;
    EXPECT_FALSE(kept(me, 104)) << pass;
    auto reply = kept(me, 103);
    ASSERT_TRUE(reply);
    const auto& quote = std::get<proto::DataMessage>(reply->body).quote;
    ASSERT_TRUE(quote);
    EXPECT_FALSE(quote->text) << pass;
    EXPECT_EQ(std::get<proto::DataMessage>(reply->body).body, "a reply");
    EXPECT_TRUE(kept(alice, 99));
    EXPECT_EQ(std::get<proto::DataMessage>(kept(alice, 105)->body).quote->text, "before");
    EXPECT_TRUE(kept(alice, 106));
  }

  // What a deletion for everyone left (the emptied row) goes the same way; one kept nowhere is
  // passed over.
  keep(content_of(alice, 107, proto::NullMessage{}));
  auto forgot = run(manager_forget_messages(*store, {ForgottenMessage{alice, 107}, ForgottenMessage{alice, 5000}}));
  ASSERT_TRUE(forgot);
  EXPECT_FALSE(kept(alice, 107));
  EXPECT_TRUE(kept(alice, 106));
}

// What names a message is found however it is dated: a reply the sender's clock dated before the
// message it quotes, and a message whose own time differs from its envelope's (forgotten by its own
// time, as the history names it), with what names it by that time.
TEST_F(Forgetting, WhatNamesAMessageIsFoundHoweverItIsDated) {
  keep(content_of(me, 40, quoting(alice, 100, "secret")));  // dated before the message
  keep(content_of(alice, 100, text("secret")));
  auto stamped = content_of(alice, 200, text("own time"));  // its envelope says 200, the message 250
  std::get<proto::DataMessage>(stamped.body).timestamp = 250;
  keep(stamped);
  keep(content_of(bob, 260, reaction_to(alice, 250)));

  auto forgot = run(manager_forget_messages(*store, {ForgottenMessage{alice, 100}, ForgottenMessage{alice, 250}}));
  ASSERT_TRUE(forgot) << forgot.error().text();
  auto reply = kept(me, 40);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(std::get<proto::DataMessage>(reply->body).quote->text);
  EXPECT_FALSE(kept(alice, 100));
  EXPECT_FALSE(kept(alice, 200));
  EXPECT_FALSE(kept(bob, 260));
}

// Contents kept before the store named what they name are named as it opens, and found so.
TEST_F(Forgetting, ContentsKeptBeforeTheirNamesWereAreFoundAfterAnUpgrade) {
  keep(content_of(me, 40, quoting(alice, 100, "secret")));
  keep(content_of(alice, 100, text("secret")));
  run(store->close());
  {
    auto connection = raw_connection(path);
    ASSERT_TRUE(
        connection.execute("DELETE FROM thread_message_names; "
                           "INSERT INTO kv (key, value) VALUES ('thread_message_names_unfilled', 1)"));
  }
  auto reopened = run(ClientStore::open(path));
  ASSERT_TRUE(reopened);
  store.emplace(std::move(*reopened));
  auto forgot = run(manager_forget_messages(*store, {ForgottenMessage{alice, 100}}));
  ASSERT_TRUE(forgot) << forgot.error().text();
  EXPECT_FALSE(kept(alice, 100));
  EXPECT_FALSE(std::get<proto::DataMessage>(kept(me, 40)->body).quote->text);
  auto connection = raw_connection(path);
  EXPECT_EQ(count_rows(connection, "SELECT count(*) FROM kv WHERE key = 'thread_message_names_unfilled'"), 0);
}

// The account's read syncs the history took: each goes; the account's other contents and another
// sender's of the same millisecond stay, and a time kept nowhere is passed over.
TEST_F(Forgetting, ReadSyncsGoAndNothingElse) {
  proto::SyncMessage read;
  read.read.emplace_back();
  read.read.back().sender_aci = alice.text();
  read.read.back().timestamp = 99;
  proto::SyncMessage_Sent sent;
  sent.destination_service_id = alice.text();
  sent.message = text("mine");
  proto::SyncMessage transcript;
  transcript.content = proto::SyncMessage::Sent{sent};
  keep(content_of(me, 200, read));
  keep(content_of(alice, 200, text("same millisecond")));
  keep(content_of(me, 201, read));
  keep(content_of(me, 202, transcript));

  auto forgot = run(manager_forget_read_syncs(*store, me, {200, 202, 5000, UINT64_MAX}));
  ASSERT_TRUE(forgot) << forgot.error().text();
  EXPECT_FALSE(kept(me, 200));
  EXPECT_TRUE(kept(alice, 200));
  EXPECT_TRUE(kept(me, 201));  // not named
  EXPECT_TRUE(kept(me, 202));  // no read sync
}

// A reading kept here goes once the history took it, also when a message the account sent in the
// same millisecond lies in another thread, found first; that message stays.
TEST_F(Forgetting, AKeptReadingGoesThoughASentMessageSharesItsTime) {
  keep(content_of(me, 300, text("sent as the conversation was read")));
  ASSERT_TRUE(run(manager_keep_reading(*store, me, 2, {ForgottenMessage{alice, 99}}, 300)));
  const auto in_own_thread = [&] {
    auto read = run(ContentStore{*store}.thread_message(Thread::contact(me), 300, me));
    EXPECT_TRUE(read);
    return read && *read;
  };
  ASSERT_TRUE(in_own_thread());

  auto forgot = run(manager_forget_read_syncs(*store, me, {300}));
  ASSERT_TRUE(forgot) << forgot.error().text();
  EXPECT_FALSE(in_own_thread());
  EXPECT_TRUE(kept(me, 300));
}

}  // namespace
}  // namespace quarnet
