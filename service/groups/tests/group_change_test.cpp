#include "service/groups/group_change.hpp"

#include <gtest/gtest.h>

#include "platform/proto/message.hpp"

namespace brenik {
namespace {

const std::array<std::uint8_t, 32> kChangeKey = [] {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x51 + i);
  return k;
}();

// The change's timer reads back, through the group state's own decryption, as the duration set
// (off included), and the change names the next revision.
TEST(GroupChange, TimerChangeReadsBackAsTheGroupStatesTimer) {
  const auto params = GroupSecretParams::derive_from_master_key(kChangeKey);
  for (std::uint32_t seconds : {0u, 30u, 604800u}) {
    auto actions = group_timer_change(params, 6, seconds);
    ASSERT_TRUE(actions) << actions.error().text();
    EXPECT_EQ(actions->version, 7u);
    ASSERT_TRUE(actions->modify_disappearing_message_timer);
    proto::Group group;
    group.disappearing_messages_timer = actions->modify_disappearing_message_timer->timer;
    auto decrypted = group_decrypt(kChangeKey, group);
    ASSERT_TRUE(decrypted) << decrypted.error().text();
    EXPECT_EQ(decrypted->disappearing_messages_timer, std::optional<std::uint32_t>(seconds)) << seconds;

    // The wire form the group server reads: field 2 the version, field 12 the action.
    auto bytes = platform::proto::encode(*actions);
    ASSERT_GE(bytes.size(), 4u);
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

  response.body = "\x0a\x05";  // a length past the end
  auto broken = group_change_decode(response);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ServiceErrorKind::ProtobufDecodeError);
}

}  // namespace
}  // namespace brenik
