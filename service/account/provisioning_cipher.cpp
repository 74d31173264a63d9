/*
 * Decrypts the provisioning envelope and builds the URL that starts linking. The URL carries an
 * address and a public key; decryption combines the matching private key with the sender's public
 * key from the envelope to derive the keys for that message. The body is one version byte, a
 * 16-byte IV, the ciphertext and a 32-byte MAC, and it is authenticated before it is decrypted.
 */
#include "service/account/provisioning_cipher.hpp"

#include "platform/proto/message.hpp"
#include "platform/signal/aes.hpp"
#include "platform/signal/hash.hpp"
#include "service/config/configuration.hpp"

namespace brenik {

namespace signal = platform::signal;

namespace {

// Feeds the key derivation, so both sides must use the same bytes; any change here gives different
// keys and makes every MAC check fail.
constexpr std::string_view provisioning_info = "TextSecure Provisioning Message";
constexpr std::size_t version_size = 1;
constexpr std::size_t iv_size = 16;
constexpr std::size_t mac_size = 32;

// Wipes a secret buffer when it goes out of scope, on every path.
template <class Buffer>
struct Wipe {
  // Holds a reference, so declare the guard after its buffer: locals are destroyed in reverse
  // order, and the wipe then runs while the buffer still exists.
  Buffer& buffer;
  ~Wipe() { signal::secure_wipe(std::span<std::uint8_t>(buffer.data(), buffer.size())); }
};

}  // namespace

ProvisioningCipher ProvisioningCipher::generate() { return from_key_pair(signal::KeyPair::generate()); }

ProvisioningCipher ProvisioningCipher::from_key_pair(const signal::KeyPair& key_pair) {
  return ProvisioningCipher(key_pair.public_key, key_pair.private_key);
}

// Leaves the private key empty, which makes decrypt refuse with EncryptOnlyProvisioningCipher
// before it looks at the envelope.
ProvisioningCipher ProvisioningCipher::encrypt_only(const signal::PublicKey& public_key) {
  return ProvisioningCipher(public_key, std::nullopt);
}

std::expected<proto::ProvisionMessage, ProvisioningError> ProvisioningCipher::decrypt(
    const proto::ProvisionEnvelope& envelope) const {
  using K = ProvisioningErrorKind;
  if (!private_key_) return std::unexpected(ProvisioningError(K::EncryptOnlyProvisioningCipher));
  if (!envelope.public_key) return std::unexpected(ProvisioningError(K::MissingPublicKey));
  auto their_key = signal::PublicKey::deserialize(*envelope.public_key);
  if (!their_key) return std::unexpected(ProvisioningError::with_detail(K::InvalidPublicKey, their_key.error().text()));
  if (!envelope.body) return std::unexpected(ProvisioningError(K::MissingMessage));
  const signal::Bytes& body = *envelope.body;
  if (body.empty() || body[0] != 1) return std::unexpected(ProvisioningError(K::BadVersionNumber));
  // Too short to hold the IV and the MAC: nothing there can be authenticated.
  if (body.size() < version_size + iv_size + mac_size) return std::unexpected(ProvisioningError(K::MismatchedMac));

  // The size check above keeps these subtractions from wrapping. For a 65-byte body the MAC starts
  // at 33 and the ciphertext is 33 - 1 - 16 = 16 bytes long.
  const std::size_t mac_at = body.size() - mac_size;
  signal::ByteView iv(body.data() + version_size, iv_size);
  signal::ByteView ciphertext(body.data() + version_size + iv_size, mac_at - version_size - iv_size);
  signal::ByteView mac(body.data() + mac_at, mac_size);

  auto shared = private_key_->calculate_agreement(*their_key);
  if (!shared) return std::unexpected(ProvisioningError::with_detail(K::InvalidPrivateKey, shared.error().text()));
  Wipe<signal::KeyBytes> wipe_shared{*shared};
  // One derivation yields 64 bytes: the first 32 are the AES key and the last 32 the MAC key.
  auto keys = signal::hkdf_sha256(*shared, {}, signal::as_bytes(provisioning_info), 64);
  if (!keys) return std::unexpected(ProvisioningError::protocol(keys.error()));
  Wipe<signal::Bytes> wipe_keys{*keys};
  signal::ByteView aes_key(keys->data(), 32);
  signal::ByteView mac_key(keys->data() + 32, 32);

  // The MAC covers the version byte, the IV and the ciphertext. Checking it before decrypting
  // means a padding error can arise only for a body that was authenticated.
  auto expected_mac = signal::hmac_sha256(mac_key, signal::ByteView(body.data(), mac_at));
  if (!signal::constant_time_equal(expected_mac, mac)) return std::unexpected(ProvisioningError(K::MismatchedMac));

  auto plaintext = signal::aes256_cbc_decrypt(aes_key, iv, ciphertext);
  if (!plaintext) return std::unexpected(ProvisioningError::with_detail(K::AesPaddingError, "Padding error"));
  Wipe<signal::Bytes> wipe_plaintext{*plaintext};
  auto message = platform::proto::decode<proto::ProvisionMessage>(*plaintext);
  if (!message) return std::unexpected(ProvisioningError::with_detail(K::DecodeError, message.error().text()));
  return std::move(*message);
}

std::string form_urlencode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes are read as unsigned so that values from 128 up give valid indexes into `hex`. A
  // slash, 0x2F, becomes "%2F", and a multi-byte character is escaped byte by byte.
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
                 c == '.' || c == '_';
    if (plain) {
      out.push_back(char(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string provisioning_url(std::string_view address, signal::ByteView public_key) {
  std::string url = "sgnl://linkdevice?";
  url += form_urlencode("uuid");
  url += '=';
  url += form_urlencode(address);
  url += '&';
  url += form_urlencode("pub_key");
  url += '=';
  // Base64 text can contain "+", "/" and "=", so it has to be escaped: a form decoder would read a
  // bare "+" as a space and corrupt the key.
  url += form_urlencode(base64_encode(public_key.data(), public_key.size()));
  return url;
}

}  // namespace brenik
