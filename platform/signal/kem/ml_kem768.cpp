/*
 * Builds the ML-KEM-768 key encapsulation from the public-key encryption in pke and SHA-3.
 * Encapsulation hashes m with H(ek) into the shared secret K and coins r; r makes the encryption
 * repeatable, which lets decapsulate encrypt the recovered m again and compare. The split form
 * runs the same encryption in two steps, carrying its state from encapsulate_first_half to
 * encapsulate_second_half. The second step does not check t-hat, so t_hat_matches_header belongs
 * before it.
 */
#include "platform/signal/kem/ml_kem768.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>

#include "platform/signal/kem/pke.hpp"
#include "platform/signal/kem/sha3.hpp"

namespace platform::signal::kem::ml_kem768 {

using P = pke::MlKem768;
static_assert(P::public_key_size == encapsulation_key_size);
static_assert(P::ciphertext_size == ciphertext_size);
// The 64 bytes are H(ek) and z: 1152 + 1184 + 64 = 2400.
static_assert(P::secret_key_size + P::public_key_size + 64 == decapsulation_key_size);
static_assert(P::u_size == ct1_size && P::v_size == ct2_size && P::t_size == t_hat_size);

namespace {

constexpr std::size_t ek_offset = P::secret_key_size;
constexpr std::size_t ek_hash_offset = ek_offset + encapsulation_key_size;
constexpr std::size_t z_offset = ek_hash_offset + 32;

// The destructor wipes the buffer on error returns too. first32 and last32 are views into the
// object and must not outlive it.
template <std::size_t N>
struct SecretBytes {
  std::array<std::uint8_t, N> bytes{};
  ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  auto first32() { return std::span(bytes).template first<32>(); }
  auto last32() { return std::span(bytes).template last<32>(); }
};

struct WipedState {
  pke::EncryptionState<P> value;
  ~WipedState() { OPENSSL_cleanse(&value, sizeof value); }
};

// A failure of the hash backend as the KEM reports it.
std::unexpected<KemError> backend_failed() { return std::unexpected(KemError::backend_failure); }

bool fill_random(std::span<std::uint8_t> out) { return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1; }

// Gives 0xff for equal spans and 0x00 otherwise; b must be at least as long as a. The loop does
// not stop at the first difference, so its running time does not tell where the values part.
std::uint8_t equal_mask(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::uint32_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<std::uint32_t>(a[i] ^ b[i]);
  // difference is at most 255, so only zero sets the top bit here: 0 - 1 wraps to 0xffffffff and
  // gives 1, while 5 - 1 = 4 gives 0.
  std::uint32_t is_zero = (difference - 1) >> 31;
  return static_cast<std::uint8_t>(0u - is_zero);
}

// Coefficients in [0, q) as little-endian int16 in their centred form, and back.
void put_centred(const Poly& f, std::uint8_t* out) {
  for (int i = 0; i < poly_degree; ++i) {
    std::int32_t c = f[i];
    // c - q when c > (q - 1) / 2, without a branch on the (secret) value.
    std::int32_t over = static_cast<std::int32_t>((static_cast<std::uint32_t>(1664 - c)) >> 31);
    // With c = 3328, 1664 - c is -1664, its sign bit makes over 1, and c becomes -1, stored as ff
    // ff. With c = 1664, over is 0 and c stays.
    c -= over * static_cast<std::int32_t>(modulus);
    auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(c));
    out[2 * i] = static_cast<std::uint8_t>(v);
    out[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
}
Poly get_centred(const std::uint8_t* in) {
  Poly f;
  for (int i = 0; i < poly_degree; ++i) {
    auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(in[2 * i] | (in[2 * i + 1] << 8)));
    // The remainder keeps the sign of v, so adding q once is enough to reach [0, q): ff ff reads
    // as -1 and becomes 3328.
    std::int32_t c = v % static_cast<std::int32_t>(modulus);
    if (c < 0) c += static_cast<std::int32_t>(modulus);
    f[i] = static_cast<std::uint16_t>(c);
  }
  return f;
}

}  // namespace

DecapsulationKey::~DecapsulationKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
FirstHalf::~FirstHalf() { OPENSSL_cleanse(state.data(), state.size()); }

std::expected<KeyPair, KemError> key_pair_from_seed(std::span<const std::uint8_t, key_seed_size> seed) {
  // (rho, sigma) = G(d || k)
  SecretBytes<64> rho_sigma;
  const std::uint8_t k[1] = {static_cast<std::uint8_t>(P::rank)};
  if (!sha3_512({seed.first<32>(), k}, rho_sigma.bytes)) return backend_failed();
  KeyPair pair;
  auto dk = std::span(pair.decapsulation_key.bytes);
  // The copy and hash below read the finished encapsulation key, so this has to run first.
  if (!pke::generate_keys<P>(rho_sigma.first32(), rho_sigma.last32(), pair.encapsulation_key,
                             dk.first<P::secret_key_size>())) {
    return backend_failed();
  }
  std::copy(pair.encapsulation_key.begin(), pair.encapsulation_key.end(), dk.begin() + ek_offset);
  if (!sha3_256({pair.encapsulation_key}, dk.subspan<ek_hash_offset, 32>())) return backend_failed();
  auto z = seed.last<32>();
  std::copy(z.begin(), z.end(), dk.begin() + z_offset);
  return pair;
}

std::expected<KeyPair, KemError> generate_key_pair() {
  SecretBytes<key_seed_size> seed;
  if (!fill_random(seed.bytes)) return std::unexpected(KemError::randomness_unavailable);
  return key_pair_from_seed(seed.bytes);
}

// Three bytes hold two 12-bit values, low bits first, so 1152 bytes give 768 coefficients. 00 0d
// d0 decodes to 3328 twice and passes; 01 0d d0 makes the first one 3329, which is q, and fails.
bool t_hat_valid(std::span<const std::uint8_t, t_hat_size> t_hat) {
  for (std::size_t i = 0; i < t_hat_size; i += 3) {
    std::uint32_t d1 = t_hat[i] | (std::uint32_t{t_hat[i + 1]} & 0x0f) << 8;
    std::uint32_t d2 = t_hat[i + 1] >> 4 | std::uint32_t{t_hat[i + 2]} << 4;
    if (d1 >= modulus || d2 >= modulus) return false;
  }
  return true;
}

std::expected<Encapsulation, KemError> encapsulate_with_randomness(
    std::span<const std::uint8_t, encapsulation_key_size> ek, std::span<const std::uint8_t, randomness_size> m) {
  std::array<std::uint8_t, 32> ek_hash;
  if (!sha3_256({ek}, ek_hash)) return backend_failed();
  SecretBytes<64> key_coins;  // (K, r) = G(m || H(ek))
  if (!sha3_512({m, ek_hash}, key_coins.bytes)) return backend_failed();
  Encapsulation result;
  if (!pke::encrypt_message<P>(ek, m, key_coins.last32(), result.ciphertext)) return backend_failed();
  std::copy_n(key_coins.bytes.begin(), 32, result.shared_secret.begin());
  return result;
}

std::expected<Encapsulation, KemError> encapsulate(std::span<const std::uint8_t, encapsulation_key_size> ek) {
  SecretBytes<randomness_size> m;
  if (!fill_random(m.bytes)) return std::unexpected(KemError::randomness_unavailable);
  return encapsulate_with_randomness(ek, m.bytes);
}

std::expected<SharedSecret, KemError> decapsulate(const DecapsulationKey& key,
                                                  std::span<const std::uint8_t, ciphertext_size> ciphertext) {
  const auto dk = std::span<const std::uint8_t, decapsulation_key_size>(key.bytes);
  const auto ek = dk.subspan<ek_offset, encapsulation_key_size>();
  const auto ek_hash = dk.subspan<ek_hash_offset, 32>();
  const auto z = dk.subspan<z_offset, 32>();

  SecretBytes<32> m;
  // Decryption has no failure result: a ciphertext made for another key just gives some other m,
  // which the re-encryption below is there to expose.
  pke::decrypt_message<P>(dk.first<P::secret_key_size>(), ciphertext, m.bytes);
  SecretBytes<64> key_coins;
  // Uses the stored H(ek). If it did not match the embedded ek, the coins would differ from the
  // sender's and honest ciphertexts would end in the rejection secret.
  if (!sha3_512({m.bytes, ek_hash}, key_coins.bytes)) return backend_failed();
  SecretBytes<32> rejection;
  // Computed before the comparison, so accepted and rejected ciphertexts go through the same
  // steps.
  if (!shake256({z, ciphertext}, rejection.bytes)) return backend_failed();
  Ciphertext reencrypted;
  if (!pke::encrypt_message<P>(ek, m.bytes, key_coins.last32(), reencrypted)) return backend_failed();

  const std::uint8_t keep = equal_mask(ciphertext, reencrypted);
  SharedSecret secret;
  // Picks K or the rejection secret without a branch: keep = 0xff passes the K byte and masks the
  // rejection byte to 0, and keep = 0x00 does the reverse.
  for (std::size_t i = 0; i < 32; ++i) {
    secret[i] = static_cast<std::uint8_t>((key_coins.bytes[i] & keep) |
                                          (rejection.bytes[i] & static_cast<std::uint8_t>(~keep)));
  }
  return secret;
}

std::expected<Header, KemError> header_of(std::span<const std::uint8_t, encapsulation_key_size> ek) {
  Header header;
  std::copy_n(ek.begin() + t_hat_size, 32, header.begin());
  if (!sha3_256({ek}, std::span(header).last<32>())) return backend_failed();
  return header;
}

std::expected<bool, KemError> t_hat_matches_header(std::span<const std::uint8_t, t_hat_size> t_hat,
                                                   std::span<const std::uint8_t, header_size> header) {
  std::array<std::uint8_t, 32> hash;
  // t-hat || rho is ek itself, so this hash equals H(ek) when the parts belong together. A
  // mismatch is a false result; an error means only that hashing failed.
  if (!sha3_256({t_hat, header.first<32>()}, hash)) return backend_failed();
  const bool same = equal_mask(hash, header.last<32>()) != 0;
  return same && t_hat_valid(t_hat);
}

std::expected<FirstHalf, KemError> encapsulate_first_half(std::span<const std::uint8_t, header_size> header,
                                                          std::span<const std::uint8_t, randomness_size> m) {
  SecretBytes<64> key_coins;  // (K, r) = G(m || H(ek)); H(ek) is the header's second half
  if (!sha3_512({m, header.last<32>()}, key_coins.bytes)) return backend_failed();
  FirstHalf out;
  WipedState state;
  // u depends on rho and the coins but not on t-hat, which is why the header is enough here.
  if (!pke::encrypt_first_half<P>(header.first<32>(), key_coins.last32(), state.value, out.ct1)) {
    return backend_failed();
  }
  std::copy_n(key_coins.bytes.begin(), 32, out.shared_secret.begin());
  // The state holds r-hat at 0, 512 and 1024, e2 at 1536 and m at 2048; encapsulate_second_half
  // and big_endian_state rely on these offsets.
  for (int i = 0; i < P::rank; ++i) put_centred(state.value.r_hat[i], out.state.data() + 512 * i);
  put_centred(state.value.e2, out.state.data() + 512 * P::rank);
  std::copy(m.begin(), m.end(), out.state.begin() + 512 * (P::rank + 1));
  return out;
}

std::expected<FirstHalf, KemError> encapsulate_first_half(std::span<const std::uint8_t, header_size> header) {
  SecretBytes<randomness_size> m;
  if (!fill_random(m.bytes)) return std::unexpected(KemError::randomness_unavailable);
  return encapsulate_first_half(header, m.bytes);
}

namespace {
// Whether the 16-bit values were written big-endian: the first e2 value other than 0 and -1 (which
// read the same either way) reads as 256, 512 or -257 instead of 1, 2 or -2.
bool big_endian_state(std::span<const std::uint8_t, encapsulation_state_size> state) {
  // Only e2 can settle the byte order, since r-hat values spread over the whole centred range. The
  // first telling value decides: bytes 01 00 read as 1, little-endian; 00 01 read as 256,
  // big-endian. If all are 0 or -1, the state counts as little-endian.
  for (std::size_t i = 512 * P::rank; i < 512 * (P::rank + 1); i += 2) {
    const auto v = static_cast<std::uint16_t>(state[i] | state[i + 1] << 8);
    if (v == 0x0000 || v == 0xffff) continue;
    return v == 0x0100 || v == 0x0200 || v == 0xfeff;
  }
  return false;
}
}  // namespace

std::array<std::uint8_t, ct2_size> encapsulate_second_half(
    std::span<const std::uint8_t, encapsulation_state_size> state, std::span<const std::uint8_t, t_hat_size> t_hat) {
  SecretBytes<512 * (P::rank + 1)> values;
  std::copy_n(state.begin(), values.bytes.size(), values.bytes.begin());
  if (big_endian_state(state)) {
    // Swaps in the copy, as state is read-only, and leaves out m, which is a byte string with no
    // byte order.
    for (std::size_t i = 0; i < values.bytes.size(); i += 2) std::swap(values.bytes[i], values.bytes[i + 1]);
  }
  WipedState s;
  for (int i = 0; i < P::rank; ++i) s.value.r_hat[i] = get_centred(values.bytes.data() + 512 * i);
  s.value.e2 = get_centred(values.bytes.data() + 512 * P::rank);
  std::array<std::uint8_t, ct2_size> ct2;
  pke::encrypt_second_half<P>(t_hat, s.value, state.subspan<512 * (P::rank + 1), 32>(), ct2);
  return ct2;
}

}  // namespace platform::signal::kem::ml_kem768
