#pragma once
// The provisioning cipher of a device being linked: a Curve25519 key pair made for one linking,
// whose public key travels in the provisioning URL, and the decryption of the envelope the
// primary device sends back (X25519, HKDF-SHA256, HMAC-SHA256 checked before AES-256-CBC).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/signal/curve.hpp"
#include "service/account/error.hpp"
#include "service/proto/provisioning.pb.hpp"

namespace brenik {

class ProvisioningCipher {
 public:
  // A fresh key pair from the system's secure generator.
  static ProvisioningCipher generate();
  static ProvisioningCipher from_key_pair(const platform::signal::KeyPair& key_pair);
  // Holds a public key only; such a cipher refuses to decrypt.
  static ProvisioningCipher encrypt_only(const platform::signal::PublicKey& public_key);

  // The serialized public key: 0x05 and the 32 key bytes.
  platform::signal::Bytes public_key() const { return public_key_.serialize(); }

  std::expected<proto::ProvisionMessage, ProvisioningError> decrypt(const proto::ProvisionEnvelope& envelope) const;

 private:
  ProvisioningCipher(platform::signal::PublicKey public_key, std::optional<platform::signal::PrivateKey> private_key)
      : public_key_(public_key), private_key_(std::move(private_key)) {}
  platform::signal::PublicKey public_key_;
  std::optional<platform::signal::PrivateKey> private_key_;
};

// application/x-www-form-urlencoded: A-Z a-z 0-9 * - . _ as they are, space as "+", every other
// byte as "%" and two upper-case hexadecimal digits.
std::string form_urlencode(std::string_view text);

// "sgnl://linkdevice?uuid=<address>&pub_key=<padded standard Base64 of the public key>", both
// values form-encoded.
std::string provisioning_url(std::string_view address, platform::signal::ByteView public_key);

}  // namespace brenik
