/*
 * Tests group changes in both directions: a timer change is built and read back through
 * `group_decrypt`, a signed change is decoded from a reply, and a timer is taken from a signed
 * change only when signature and contents hold. Most refused changes are made by decoding a good
 * one, altering one part and encoding it again, so that one part explains the refusal.
 */
#include "service/groups/group_change.hpp"

#include <gtest/gtest.h>

#include "platform/proto/message.hpp"
#include "service/groups/tests/signed_changes.hpp"

namespace brenik {
namespace {

// Counts up from 0x51 to 0x70, the same on each run.
const std::array<std::uint8_t, 32> kChangeKey = [] {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x51 + i);
  return k;
}();

// The change's timer reads back, through the group state's own decryption, as the duration set
// (off included), and the change names the next revision.
TEST(GroupChange, TimerChangeReadsBackAsTheGroupStatesTimer) {
  const auto params = GroupSecretParams::derive_from_master_key(kChangeKey);
  // 0 is in the list because "off" must come back as a present 0 and not as an absent timer.
  for (std::uint32_t seconds : {0u, 30u, 604800u}) {
    auto actions = group_timer_change(params, 6, seconds);
    ASSERT_TRUE(actions) << actions.error().text();
    EXPECT_EQ(actions->version, 7u);
    ASSERT_TRUE(actions->modify_disappearing_message_timer);
    // The rest of the group stays at its defaults, which `group_decrypt` accepts, so the timer
    // blob alone decides the outcome.
    proto::Group group;
    group.disappearing_messages_timer = actions->modify_disappearing_message_timer->timer;
    auto decrypted = group_decrypt(kChangeKey, group);
    ASSERT_TRUE(decrypted) << decrypted.error().text();
    EXPECT_EQ(decrypted->disappearing_messages_timer, std::optional<std::uint32_t>(seconds)) << seconds;

    // The wire form the group server reads: field 2 the version, field 12 the action.
    auto bytes = platform::proto::encode(*actions);
    ASSERT_GE(bytes.size(), 4u);
    // A protobuf tag is the field number times eight plus the wire type: 2 * 8 + 0 = 0x10 for the
    // varint version, 12 * 8 + 2 = 0x62 for the length-delimited action. The version 7 fits in one
    // byte, which puts the second tag at index 2.
    EXPECT_EQ(bytes[0], 0x10);
    EXPECT_EQ(bytes[1], 7);
    EXPECT_EQ(bytes[2], 0x62);
  }
  // Fresh randomness each time: the same duration never gives the same ciphertext.
  auto first = group_timer_change(params, 1, 30);
  auto second = group_timer_change(params, 1, 30);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->modify_disappearing_message_timer->timer, second->modify_disappearing_message_timer->timer);
}

TEST(GroupChange, SignedChangeDecoding) {
  proto::GroupChange change;
  change.actions = platform::proto::Bytes{1, 2, 3};
  // Filler is enough here: decoding only parses the change and does not check the signature.
  change.server_signature = platform::proto::Bytes(64, 9);
  change.change_epoch = 2;
  auto encoded = platform::proto::encode(change);
  HttpResponse response;
  response.status = 200;
  response.body.assign(encoded.begin(), encoded.end());
  auto decoded = group_change_decode(response);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->actions, change.actions);
  EXPECT_EQ(decoded->change_epoch, 2u);

  // 0x0a opens field 1 as length-delimited and 0x05 promises five bytes, but none follow.
  response.body = "\x0a\x05";  // a length past the end
  auto broken = group_change_decode(response);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ServiceErrorKind::ProtobufDecodeError);
}

// A signed change that a group's message carries tells the timer it set and who set it only when
// the group server's signature holds and everything in it opens with the group's keys.
TEST(GroupChange, SignedTimerChangeIsTakenOnlyAsTheServerSignedIt) {
  const testing::TestGroupServer server;
  const auto params = GroupSecretParams::derive_from_master_key(kChangeKey);
  const auto other_group = GroupSecretParams::derive_from_master_key(std::array<std::uint8_t, 32>{});
  const Uuid alice{0xa1, 0x1c, 0xe0};
  const auto change = [&](const GroupSecretParams& group, std::uint32_t seconds) {
    return server.timer_change(group, alice, 8, seconds);
  };
  const auto actions_of = [](const std::vector<std::uint8_t>& signed_change) {
    auto decoded = platform::proto::decode<proto::GroupChange>(signed_change);
    return std::vector<std::uint8_t>(decoded->actions.begin(), decoded->actions.end());
  };
  auto tampered = platform::proto::decode<proto::GroupChange>(change(params, 60));
  // One flipped bit leaves the old signature standing over bytes it no longer matches.
  tampered->actions.back() ^= 1;
  // Version and source are good and the server signs the result below, so only the absent timer
  // can turn it away.
  proto::GroupChangeActions no_timer;
  no_timer.version = 8;
  no_timer.source_user_id = params.encrypt_service_id(platform::signal::ServiceId::aci(alice)).serialize();
  auto no_source = platform::proto::decode<proto::GroupChangeActions>(actions_of(change(params, 60)));
  // Signed afresh after the source is cleared, so a stale signature is not what gets it refused.
  no_source->source_user_id.clear();
  // The reverse of `tampered`: the actions stay as they were and the signature is replaced.
  const auto signed_elsewhere = [&] {
    auto other = change(params, 60);
    auto decoded = platform::proto::decode<proto::GroupChange>(other);
    decoded->server_signature.assign(64, 7);
    return platform::proto::encode(*decoded);
  }();

  struct Case {
    const char* name;
    std::vector<std::uint8_t> signed_change;
    std::optional<SignedTimerChange> taken;
  };
  // Only the first two are taken, and "off" counts as a change to 0 seconds. The other group's
  // change comes from the same server, so it is refused because its contents do not open with this
  // group's keys.
  const std::vector<Case> cases{
      {"an hour", change(params, 3600), SignedTimerChange{alice, 8, 3600}},
      {"off", change(params, 0), SignedTimerChange{alice, 8, 0}},
      {"actions changed after signing", platform::proto::encode(*tampered), std::nullopt},
      {"a signature not the server's", signed_elsewhere, std::nullopt},
      {"another group's change", change(other_group, 60), std::nullopt},
      {"no timer in it", server.sign(platform::proto::encode(no_timer)), std::nullopt},
      {"no source", server.sign(platform::proto::encode(*no_source)), std::nullopt},
      {"not a change", {0x0a, 0x05}, std::nullopt},
  };
  const auto public_params = server.params();
  for (const Case& c : cases) EXPECT_EQ(signed_timer_change(params, public_params, c.signed_change), c.taken) << c.name;
}

}  // namespace
}  // namespace brenik
