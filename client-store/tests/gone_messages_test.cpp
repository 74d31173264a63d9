// The records of messages that are gone: found by sender and time, those deleted here by thread,
// kept for their time of the account's time online and no longer.

#include "client-store/gone_messages.hpp"
#include "client-store/received_envelopes.hpp"
#include "client-store/tests/test_support.hpp"

namespace quarnet {
namespace {

using namespace quarnet::testing;
using std::chrono::milliseconds;

ServiceId person(std::uint8_t fill) {
  Uuid u{};
  u.fill(fill);
  return ServiceId::aci(u);
}

class Gone : public StoreFixture {
 protected:
  // Keeps the account's time online as the receive loop does when it settles.
  void online(milliseconds at) {
    Settlement settlement;
    settlement.online = at;
    ASSERT_TRUE(run(ReceivedEnvelopes{*store}.settle(std::move(settlement), GiveUpRule{5, milliseconds(1)})));
  }
  std::set<MessageKey> among(std::vector<MessageKey> keys) {
    auto found = run(GoneMessages{*store}.among(std::move(keys)));
    EXPECT_TRUE(found);
    return found ? *found : std::set<MessageKey>{};
  }

  const ServiceId alice = person(0xa1);
  const ServiceId bob = person(0xb0);
  const Thread with_alice = Thread::contact(alice);
};

TEST_F(Gone, RecordsAreFoundBySenderAndTimeAndThoseDeletedHereByThread) {
  GoneMessages gone{*store};
  ASSERT_TRUE(
      run(gone.record({GoneMessage{{alice, 10}, with_alice, false}, GoneMessage{{alice, 11}, std::nullopt, true},
                       GoneMessage{{bob, 12}, with_alice, true}})));
  EXPECT_EQ(among({{alice, 10}, {alice, 12}, {bob, 10}, {bob, 12}}), (std::set<MessageKey>{{alice, 10}, {bob, 12}}));
  // Recorded again, deleted here with its thread now known: it keeps both marks.
  ASSERT_TRUE(run(gone.record({GoneMessage{{alice, 11}, with_alice, true}, GoneMessage{{alice, 10}, with_alice, true},
                               GoneMessage{{bob, 12}, std::nullopt, false}})));
  EXPECT_EQ(*run(gone.deleted_here(with_alice)), (std::vector<MessageKey>{{alice, 10}, {alice, 11}, {bob, 12}}));
  EXPECT_TRUE(run(gone.deleted_here(Thread::contact(bob)))->empty());
}

TEST_F(Gone, ARecordStaysForItsTimeOfTheAccountsTimeOnline) {
  const milliseconds kept_for = gone_kept_for;
  GoneMessages gone{*store};
  online(milliseconds(1'000));
  ASSERT_TRUE(
      run(gone.record({GoneMessage{{alice, 10}, with_alice, false}, GoneMessage{{bob, 10}, with_alice, false}})));
  // Recorded again later: its time starts again.
  online(milliseconds(1'500));
  ASSERT_TRUE(run(gone.record({GoneMessage{{alice, 10}, std::nullopt, true}})));
  online(milliseconds(1'000) + kept_for);
  EXPECT_EQ(among({{alice, 10}, {bob, 10}}), (std::set<MessageKey>{{alice, 10}, {bob, 10}}));
  online(milliseconds(1'001) + kept_for);
  EXPECT_EQ(among({{alice, 10}, {bob, 10}}), (std::set<MessageKey>{{alice, 10}}));
  online(milliseconds(1'500) + kept_for);
  EXPECT_EQ(among({{alice, 10}}).size(), 1u);
  online(milliseconds(1'501) + kept_for);
  EXPECT_TRUE(among({{alice, 10}}).empty());
  EXPECT_TRUE(run(gone.deleted_here(with_alice))->empty());
}

}  // namespace
}  // namespace quarnet
