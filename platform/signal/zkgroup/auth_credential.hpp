#pragma once
// The service's public parameters and the group auth credential with PNI: the day credential
// the service issues, received (its issuance proof verified) into a credential, and the
// presentation bound to one group's secret parameters that authorises a group request.

#include <array>
#include <cstdint>

#include "platform/signal/bytes.hpp"
#include "platform/signal/error.hpp"
#include "platform/signal/zkgroup/group_params.hpp"

namespace platform::signal::zkgroup {

class ServerPublicParams {
 public:
  static constexpr std::size_t kSize = 673;
  static Result<ServerPublicParams> deserialize(ByteView bytes);
  Bytes serialize() const { return bytes_; }

  // Checks a 64-byte notary signature the service made over the message.
  bool verify_signature(ByteView message, ByteView signature) const;

  const Point& generic_c_w() const { return generic_c_w_; }
  // I_n of the generic credential key, for a credential of n slots (2..7).
  const Point& generic_i(std::size_t slots) const { return generic_i_[slots - 2]; }

 private:
  Bytes bytes_;
  Point signature_public_;
  Point generic_c_w_;
  std::array<Point, 6> generic_i_;
};

class AuthCredentialWithPniResponse {
 public:
  static constexpr std::size_t kSize = 425;
  static Result<AuthCredentialWithPniResponse> deserialize(ByteView bytes);

  Scalar t;
  Point u, v;
  Bytes proof;
};

class AuthCredentialWithPni {
 public:
  static constexpr std::size_t kSize = 265;
  static constexpr std::uint64_t kSecondsPerDay = 86400;

  // Verifies the issuance proof for this ACI, PNI and day (seconds, a multiple of a day).
  static Result<AuthCredentialWithPni> receive(const ServerPublicParams& server, const Uuid& aci, const Uuid& pni,
                                               std::uint64_t redemption_time,
                                               const AuthCredentialWithPniResponse& response);
  static Result<AuthCredentialWithPni> deserialize(ByteView bytes);
  Bytes serialize() const;
  ~AuthCredentialWithPni();
  AuthCredentialWithPni(const AuthCredentialWithPni&) = default;
  AuthCredentialWithPni& operator=(const AuthCredentialWithPni&) = default;

  // The presentation (633 bytes) for a group, with 32 random bytes.
  Result<Bytes> present(const ServerPublicParams& server, const GroupSecretParams& group, ByteView randomness) const;

  std::uint64_t redemption_time() const { return redemption_time_; }

 private:
  AuthCredentialWithPni() = default;
  Scalar t_;
  Point u_, v_;
  UidStruct aci_, pni_;
  std::uint64_t redemption_time_ = 0;
};

// The names the groups manager knows them by: the service's group parameters, a day's
// credential response and the received day credential.
using GroupServerParams = ServerPublicParams;
using DayCredentialResponse = AuthCredentialWithPniResponse;
using DayCredential = AuthCredentialWithPni;

// The credential system points: G_w, G_wprime, G_x0, G_x1, G_V, G_z, G_y0 .. G_y6.
const std::array<Point, 13>& credential_system_points();

}  // namespace platform::signal::zkgroup
