#pragma once
// Signed group changes for tests: a group server of the test's own (its public parameters, whose
// notary key the test holds) and the timer changes it signs, as a group's message carries them.

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "platform/proto/message.hpp"
#include "platform/signal/random.hpp"
#include "platform/signal/zkgroup/auth_credential.hpp"
#include "platform/signal/zkgroup/poksho.hpp"
#include "service/groups/group_change.hpp"

namespace brenik::testing {

class TestGroupServer {
 public:
  // Servers of different seeds hold different notary keys.
  explicit TestGroupServer(std::uint8_t seed = 0x3c) {
    std::vector<std::uint8_t> wide(64, seed);
    key_ = platform::signal::zkgroup::Scalar::from_wide(wide);
    public_key_ = key_ * platform::signal::zkgroup::Point::base();
  }

  // Public parameters whose notary key is this server's (every other point the base point).
  platform::signal::zkgroup::ServerPublicParams params() const {
    using platform::signal::zkgroup::ServerPublicParams;
    std::vector<std::uint8_t> bytes(ServerPublicParams::kSize, 0);
    for (std::size_t at = 1; at + 32 <= bytes.size(); at += 32) {
      const auto& point = at == 129 ? public_key_.bytes() : platform::signal::zkgroup::Point::base().bytes();
      std::copy(point.begin(), point.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return *ServerPublicParams::deserialize(bytes);
  }

  // The encoded signed change by `source` that sets the group's timer to `seconds` at `revision`.
  std::vector<std::uint8_t> timer_change(const GroupSecretParams& group, const Uuid& source, std::uint32_t revision,
                                         std::uint32_t seconds) const {
    auto actions = group_timer_change(group, revision - 1, seconds);
    actions->source_user_id = group.encrypt_service_id(platform::signal::ServiceId::aci(source)).serialize();
    return sign(platform::proto::encode(*actions));
  }

  // `actions` (encoded) with this server's signature over them.
  std::vector<std::uint8_t> sign(const std::vector<std::uint8_t>& actions) const {
    std::array<std::uint8_t, 32> randomness{};
    platform::signal::random_fill(randomness);
    proto::GroupChange change;
    change.actions = platform::proto::Bytes(actions.begin(), actions.end());
    auto signature = platform::signal::zkgroup::poksho_sign(key_, public_key_, actions, randomness);
    change.server_signature = platform::proto::Bytes(signature.begin(), signature.end());
    auto encoded = platform::proto::encode(change);
    return std::vector<std::uint8_t>(encoded.begin(), encoded.end());
  }

 private:
  platform::signal::zkgroup::Scalar key_;
  platform::signal::zkgroup::Point public_key_;
};

}  // namespace brenik::testing
