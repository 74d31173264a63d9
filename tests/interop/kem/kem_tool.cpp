// The C++ side of the KEM interop case: key generation, encapsulation and decapsulation of
// platform/signal/kem on request (see tests/interop/tool/line_tool.hpp for the line protocol).
//
//   keygen <seed: 64 bytes>            -> <public key> <secret key>
//   encapsulate <public key> <32 bytes> -> <ciphertext> <shared secret>
//   decapsulate <secret key> <ciphertext> -> <shared secret>
//   decapsulate-fips203 <secret key> <ciphertext> -> <shared secret>
//
// The last one derives the secret the way FIPS 203 ML-KEM does (no hashing of the ciphertext
// into the key, J(z || c) on rejection) from the same lattice core; the case uses it only to show
// which of the two constructions the reference library's key type 0x08 is.

#include <openssl/crypto.h>

#include "platform/signal/kem/kem.hpp"
#include "platform/signal/kem/pke.hpp"
#include "platform/signal/kem/sha3.hpp"
#include "tests/interop/tool/line_tool.hpp"

namespace kem = platform::signal::kem;
using interop::Args;
using interop::Bytes;
using interop::hex;
using interop::unhex;

namespace {

std::string error(kem::KemError e) { return "error " + std::string(kem::error_text(e)); }

std::string keygen(const Args& args) {
  Bytes seed = args.size() == 1 ? unhex(args[0]) : Bytes{};
  if (seed.size() != kem::key_seed_size) return "error bad-seed";
  auto pair = kem::key_pair_from_seed(std::span(seed).first<kem::key_seed_size>());
  if (!pair) return error(pair.error());
  return hex(pair->public_key.bytes()) + " " + hex(pair->secret_key.bytes());
}

std::string encapsulate(const Args& args) {
  if (args.size() != 2) return "error bad-arguments";
  Bytes randomness = unhex(args[1]);
  auto key = kem::PublicKey::from_bytes(unhex(args[0]));
  if (!key) return error(key.error());
  if (randomness.size() != kem::encapsulation_randomness_size) return "error bad-randomness";
  auto sent = kem::encapsulate_with_randomness(*key, std::span(randomness).first<32>());
  if (!sent) return error(sent.error());
  return hex(sent->ciphertext) + " " + hex(sent->shared_secret);
}

std::string decapsulate(const Args& args) {
  if (args.size() != 2) return "error bad-arguments";
  auto key = kem::SecretKey::from_bytes(unhex(args[0]));
  if (!key) return error(key.error());
  auto secret = kem::decapsulate(*key, unhex(args[1]));
  if (!secret) return error(secret.error());
  return hex(*secret);
}

std::string decapsulate_fips203(const Args& args) {
  if (args.size() != 2) return "error bad-arguments";
  Bytes sk = unhex(args[0]), c = unhex(args[1]);
  if (sk.size() != kem::secret_key_size || c.size() != kem::ciphertext_size) return "error bad-length";
  auto key = std::span<const std::uint8_t>(sk);
  auto ciphertext = std::span<const std::uint8_t>(c).first<kem::ciphertext_size>();
  std::array<std::uint8_t, 32> message;
  kem::pke::decrypt(key.first<kem::pke::secret_key_size>(), ciphertext, message);
  std::array<std::uint8_t, 64> key_coins;
  if (!kem::sha3_512({message, key.subspan(3104, 32)}, key_coins)) return "error hash";
  std::array<std::uint8_t, kem::ciphertext_size> again;
  if (!kem::pke::encrypt(key.subspan(1536, 1568).first<kem::public_key_size>(), message,
                         std::span(key_coins).last<32>(), again)) {
    return "error hash";
  }
  std::array<std::uint8_t, 32> secret;
  if (CRYPTO_memcmp(again.data(), c.data(), c.size()) == 0) {
    std::copy_n(key_coins.begin(), 32, secret.begin());
  } else {
    if (!kem::shake256({key.subspan(3136, 32), c}, secret)) return "error hash";
  }
  return hex(secret);
}

}  // namespace

int main() {
  return interop::run_line_tool({{"keygen", keygen},
                                 {"encapsulate", encapsulate},
                                 {"decapsulate", decapsulate},
                                 {"decapsulate-fips203", decapsulate_fips203}});
}
