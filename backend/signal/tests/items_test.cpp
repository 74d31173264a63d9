// What the backend task does with each received item, over a real client store in a temporary
// directory: the one contact request per run, first-seen senders announced before their content's
// events, the contact list after a sync, and the end when the app goes away.

#include "backend/signal/task.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "client-store/contents.hpp"
#include "client-store/tests/test_support.hpp"
#include "platform/test_support/run.hpp"

namespace ovla::backend {
namespace {

namespace rt = platform::runtime;
namespace pb = brenik::proto;
using core::BackendEvent;

// Ids made here differ in their first byte alone, so 0x50 and 0x10 give two distinct people and
// the same argument gives equal ids.
core::Uuid uuid(std::uint8_t first) {
  core::Uuid u{};
  u.fill(0x22);
  u[0] = first;
  return u;
}

// Serves both as `ItemContext::own` and as the destination in typing_from; passing it there as the
// sender too makes a content of the account itself.
const core::ServiceId kOwn = core::ServiceId::aci(uuid(0x50));
const core::ServiceId kAnn = core::ServiceId::aci(uuid(0x10));

quarnet::ReceiveItem typing_from(const core::ServiceId& sender) {
  auto content = std::make_unique<quarnet::ReceivedContent>();
  content->metadata.sender = quarnet::ServiceId::aci(sender.uuid);
  content->metadata.destination = quarnet::ServiceId::aci(kOwn.uuid);
  content->metadata.timestamp = quarnet::Timestamp(std::chrono::milliseconds(1000));
  pb::TypingMessage typing;
  typing.timestamp = 1000;
  typing.action = 0;
  content->body = typing;
  return quarnet::receive_item::Content{std::move(content)};
}

// Runs ReceivedItems with callbacks that record their calls in the fixture. The sending half of
// the channel goes into the context and the receiving half stays in `events`, so resetting
// `events` plays the app going away.
class ReceivedItemsTest : public quarnet::testing::StoreFixture {
 protected:
  // The base SetUp comes first because the context below dereferences `store`, which belongs to
  // the base.
  void SetUp() override {
    quarnet::testing::StoreFixture::SetUp();
    // Tests receive after `handle` has returned, so the channel needs room for everything sent in
    // between.
    auto [tx, rx] = rt::bounded_channel<BackendEvent>(io.get_executor(), 1024);
    events.emplace(std::move(rx));
    // The callbacks capture `this`, so a test can fill `listed` after SetUp and the handler still
    // gets it. `group_server` and `outbox_flush` keep their defaults, null and empty, and the
    // handler has to cope with both.
    ItemContext context{
        *store,
        groups,
        kOwn,
        std::move(tx),
        [this] { ++contact_requests; },
        [this]() -> boost::asio::awaitable<core::BackendResult<std::vector<core::ContactRecord>>> { co_return listed; },
        [this](core::ServiceId id) {
          refreshed.push_back(id);
          // The person's ContactUpdated is already on the channel when the refresh starts.
          refreshed_after_events = drained_count + pending();
        }};
    items.emplace(std::move(context));
  }

  // Moves what is queued to `held` without waiting and returns how many this call moved; events
  // already in `held` aren't counted. The refresh callback can thus count in the middle of a
  // handling without losing events for drain().
  std::size_t pending() {
    std::size_t n = 0;
    while (auto event = events->try_recv()) {
      held.push_back(std::move(*event));
      ++n;
    }
    return n;
  }

  bool handle(quarnet::ReceiveItem item) { return platform::test_support::run(io, items->handle(std::move(item))); }

  std::vector<BackendEvent> drain() {
    pending();
    std::vector<BackendEvent> out = std::move(held);
    // A moved-from vector has no guaranteed contents, so it is emptied explicitly before the next
    // use.
    held.clear();
    drained_count += out.size();
    return out;
  }

  // Declared ahead of `events` and `items` so that it outlives them: their channel was made with
  // its executor.
  boost::asio::io_context io;
  std::shared_ptr<GroupMap> groups = std::make_shared<GroupMap>();
  std::optional<rt::Receiver<BackendEvent>> events;
  std::optional<ReceivedItems> items;
  std::vector<BackendEvent> held;
  std::size_t drained_count = 0;
  int contact_requests = 0;
  std::vector<core::ContactRecord> listed;
  std::vector<core::ServiceId> refreshed;
  std::size_t refreshed_after_events = 0;
};

TEST_F(ReceivedItemsTest, ThePhoneIsAskedForItsContactsOnceARun) {
  EXPECT_TRUE(handle(quarnet::receive_item::CaughtUp{}));
  // A second CaughtUp stands for a later connection of the same run; the handler's flag persists,
  // so the count stays at 1.
  EXPECT_TRUE(handle(quarnet::receive_item::CaughtUp{}));
  EXPECT_EQ(contact_requests, 1);
  EXPECT_TRUE(items->contacts_requested());
  EXPECT_TRUE(drain().empty());
}

TEST_F(ReceivedItemsTest, AFirstSeenSenderIsAnnouncedBeforeTheContentAndRefreshedOnce) {
  ASSERT_TRUE(handle(typing_from(kAnn)));
  auto first = drain();
  ASSERT_EQ(first.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<BackendEvent::Contact>(first[0].kind));
  core::ContactRecord first_sight;
  first_sight.service_id = kAnn;
  EXPECT_EQ(std::get<BackendEvent::Contact>(first[0].kind).contact, first_sight);
  ASSERT_TRUE(std::holds_alternative<BackendEvent::Typing>(first[1].kind));
  EXPECT_EQ(refreshed, std::vector<core::ServiceId>{kAnn});
  // Exactly 1 pins the order: Contact was already sent when the refresh started, and Typing wasn't
  // yet.
  EXPECT_EQ(refreshed_after_events, 1u);

  ASSERT_TRUE(handle(typing_from(kAnn)));
  auto second = drain();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<BackendEvent::Typing>(second[0].kind));
  EXPECT_EQ(refreshed.size(), 1u);
}

TEST_F(ReceivedItemsTest, TheAccountsOwnContentsAreNeverFirstSeen) {
  ASSERT_TRUE(handle(typing_from(kOwn)));
  // Other events are allowed here; the loop rules out just the announcement of a contact.
  for (const auto& event : drain()) EXPECT_FALSE(std::holds_alternative<BackendEvent::Contact>(event.kind));
  EXPECT_TRUE(refreshed.empty());
  EXPECT_TRUE(items->seen_senders().empty());
}

TEST_F(ReceivedItemsTest, AContactSyncReportsEveryListedPersonAndMarksThemSeen) {
  listed = {core::ContactRecord{kAnn, std::string("Ann"), std::nullopt, std::nullopt}};
  // The reported record comes from the `contacts` callback, not from the item.
  ASSERT_TRUE(handle(quarnet::receive_item::ContactsSynced{1}));
  EXPECT_EQ(drain(), std::vector<BackendEvent>{BackendEvent{BackendEvent::Contact{listed[0]}}});
  ASSERT_TRUE(handle(typing_from(kAnn)));
  EXPECT_EQ(drain().size(), 1u);
  EXPECT_TRUE(refreshed.empty());
}

TEST_F(ReceivedItemsTest, UndecryptableItemsSendNothingAndAGoneAppEndsTheHandling) {
  EXPECT_TRUE(handle(quarnet::receive_item::Undecryptable{quarnet::ServiceId::aci(kAnn.uuid)}));
  EXPECT_TRUE(drain().empty());
  // Destroying the receiver makes the next send fail, which `handle` passes on as false.
  events.reset();
  EXPECT_FALSE(handle(typing_from(kAnn)));
}

}  // namespace
}  // namespace ovla::backend
