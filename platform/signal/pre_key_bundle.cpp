/*
 * Verifies a bundle's two pre-key signatures; the Kyber one is looked at only when the first
 * holds.
 */
#include "platform/signal/pre_key_bundle.hpp"

namespace platform::signal {

bool PreKeyBundle::signatures_valid() const {
  const auto& key = identity_key.public_key();
  return key.verify_signature(signed_pre_key.serialize(), signed_pre_key_signature) &&
         key.verify_signature(kyber_pre_key.serialize(), kyber_pre_key_signature);
}

}  // namespace platform::signal
