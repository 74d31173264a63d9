/*
 * Implements the lattice encryption under both KEMs, as templates over a parameter set. Nothing
 * here draws randomness: the seeds and coins passed in fix the output. encrypt_first_half expands
 * the key's matrix again from rho and leaves r-hat and e2 in an EncryptionState, which
 * encrypt_second_half combines with t-hat to hide the message. encrypt_message runs the two halves
 * in a row, so split and whole encryption agree. Products are taken in the NTT domain.
 */
#include "platform/signal/kem/pke.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "platform/signal/kem/sha3.hpp"

namespace platform::signal::kem::pke {
namespace {

template <int K>
using Vector = std::array<Poly, K>;
template <int K>
using Matrix = std::array<Vector<K>, K>;

// Wipes secret polynomials when they go out of scope.
template <typename T>
struct Wiped {
  T value{};
  ~Wiped() { OPENSSL_cleanse(&value, sizeof value); }
};

// A-hat[i][j] comes from the stream of rho || j || i; encryption uses the transpose.
template <int K>
Sha3Status expand_matrix(std::span<const std::uint8_t, 32> rho, bool transposed, Matrix<K>& a) {
  for (int i = 0; i < K; ++i) {
    for (int j = 0; j < K; ++j) {
      // Swapping the two index bytes is all the transpose takes: a[0][1] is drawn from rho || 1 ||
      // 0 for key generation and from rho || 0 || 1 for encryption.
      auto first = static_cast<std::uint8_t>(transposed ? i : j);
      auto second = static_cast<std::uint8_t>(transposed ? j : i);
      auto sampled = sample_ntt(rho, first, second);
      if (!sampled) return std::unexpected(sampled.error());
      a[i][j] = *sampled;
    }
  }
  return {};
}

// PRF(seed, nonce): SHAKE256(seed || nonce) of 64 * eta bytes, sampled as a noise polynomial.
Sha3Status sample_noise(std::span<const std::uint8_t, 32> seed, std::uint8_t nonce, Poly& out) {
  // A coefficient takes 2 * eta bits, so 256 of them need 64 * eta bytes: 128 for eta = 2.
  Wiped<std::array<std::uint8_t, 64 * eta>> bytes;
  const std::uint8_t n[1] = {nonce};
  if (auto hashed = shake256({seed, n}, bytes.value); !hashed) return hashed;
  out = sample_cbd(bytes.value, eta);
  return {};
}

// Both inputs must be in the NTT domain, and so is the sum; callers that need plain coefficients
// run inverse_ntt on it.
template <int K>
Poly dot_ntt(const Vector<K>& a, const Vector<K>& b) {
  Poly acc{};
  for (int j = 0; j < K; ++j) multiply_ntt_accumulate(acc, a[j], b[j]);
  return acc;
}

}  // namespace

template <typename P>
Sha3Status generate_keys(std::span<const std::uint8_t, 32> rho, std::span<const std::uint8_t, 32> sigma,
                         std::span<std::uint8_t, P::public_key_size> public_key,
                         std::span<std::uint8_t, P::secret_key_size> secret_key) {
  constexpr int k = P::rank;
  Matrix<k> a;
  if (auto expanded = expand_matrix<k>(rho, false, a); !expanded) return expanded;
  Wiped<Vector<k>> s, e;
  // The nonce runs on from s into e, 0 to 2 and then 3 to 5 at rank 3, so no two polynomials share
  // a noise stream. Another order would change the key a seed gives.
  std::uint8_t nonce = 0;
  for (auto& p : s.value) {
    if (auto sampled = sample_noise(sigma, nonce++, p); !sampled) return sampled;
  }
  for (auto& p : e.value) {
    if (auto sampled = sample_noise(sigma, nonce++, p); !sampled) return sampled;
  }
  for (auto& p : s.value) ntt(p);
  for (auto& p : e.value) ntt(p);
  // Everything that can fail is done by now, so an error return leaves both outputs untouched. 256
  // coefficients of 12 bits take 384 bytes, and s is stored already transformed, as
  // decrypt_message expects.
  for (int i = 0; i < k; ++i) {
    Poly t = poly_add(dot_ntt<k>(a[i], s.value), e.value[i]);
    byte_encode(t, 12, public_key.subspan(i * 384, 384));
    byte_encode(s.value[i], 12, secret_key.subspan(i * 384, 384));
  }
  std::copy(rho.begin(), rho.end(), public_key.begin() + P::t_size);
  return {};
}

template <typename P>
Sha3Status encrypt_first_half(std::span<const std::uint8_t, 32> rho, std::span<const std::uint8_t, 32> coins,
                              EncryptionState<P>& state, std::span<std::uint8_t, P::u_size> u_out) {
  constexpr int k = P::rank;
  Matrix<k> a_transposed;
  if (auto expanded = expand_matrix<k>(rho, true, a_transposed); !expanded) return expanded;
  Wiped<Vector<k>> e1;
  std::uint8_t nonce = 0;
  for (auto& p : state.r_hat) {
    if (auto sampled = sample_noise(coins, nonce++, p); !sampled) return sampled;
  }
  for (auto& p : e1.value) {
    if (auto sampled = sample_noise(coins, nonce++, p); !sampled) return sampled;
  }
  // Takes the last nonce, 6 at rank 3, from the same coins. e2 waits for the second half and stays
  // out of the NTT domain.
  if (auto sampled = sample_noise(coins, nonce, state.e2); !sampled) return sampled;
  for (auto& p : state.r_hat) ntt(p);
  for (int i = 0; i < k; ++i) {
    // e1 was never transformed, so it can be added only after the inverse NTT. At 10 bits a
    // coefficient a polynomial takes 320 bytes, and three make the 960 of ct1.
    Wiped<Poly> u;
    u.value = dot_ntt<k>(a_transposed[i], state.r_hat);
    inverse_ntt(u.value);
    u.value = poly_add(u.value, e1.value[i]);
    compress(u.value, P::u_bits);
    byte_encode(u.value, P::u_bits, u_out.subspan(i * 32 * P::u_bits, 32 * P::u_bits));
  }
  return {};
}

template <typename P>
void encrypt_second_half(std::span<const std::uint8_t, P::t_size> t_hat, const EncryptionState<P>& state,
                         std::span<const std::uint8_t, message_size> message,
                         std::span<std::uint8_t, P::v_size> v_out) {
  constexpr int k = P::rank;
  Vector<k> t;
  for (int i = 0; i < k; ++i) t[i] = byte_decode(t_hat.subspan(i * 384, 384), 12);
  Wiped<Poly> mu, v;
  // Each message bit becomes one coefficient: decompress leaves 0 as 0 and turns 1 into about q /
  // 2, far enough apart to survive the noise.
  mu.value = byte_decode(message, 1);
  decompress(mu.value, 1);
  v.value = dot_ntt<k>(t, state.r_hat);
  inverse_ntt(v.value);
  v.value = poly_add(poly_add(v.value, state.e2), mu.value);
  compress(v.value, P::v_bits);
  byte_encode(v.value, P::v_bits, v_out);
}

template <typename P>
Sha3Status encrypt_message(std::span<const std::uint8_t, P::public_key_size> public_key,
                           std::span<const std::uint8_t, message_size> message, std::span<const std::uint8_t, 32> coins,
                           std::span<std::uint8_t, P::ciphertext_size> ciphertext) {
  // The key is t-hat || rho and the ciphertext u || v. If the first half fails, nothing has been
  // written to the ciphertext yet.
  Wiped<EncryptionState<P>> state;
  auto first = encrypt_first_half<P>(public_key.template subspan<P::t_size, 32>(), coins, state.value,
                                     ciphertext.template first<P::u_size>());
  if (!first) return first;
  encrypt_second_half<P>(public_key.template first<P::t_size>(), state.value, message,
                         ciphertext.template subspan<P::u_size, P::v_size>());
  return {};
}

template <typename P>
void decrypt_message(std::span<const std::uint8_t, P::secret_key_size> secret_key,
                     std::span<const std::uint8_t, P::ciphertext_size> ciphertext,
                     std::span<std::uint8_t, message_size> message) {
  constexpr int k = P::rank;
  Vector<k> u;
  for (int i = 0; i < k; ++i) {
    // Compression dropped low bits, so u and v come back only approximately; the rounding to one
    // bit at the end is what absorbs the error.
    u[i] = byte_decode(ciphertext.subspan(i * 32 * P::u_bits, 32 * P::u_bits), P::u_bits);
    decompress(u[i], P::u_bits);
    ntt(u[i]);
  }
  Poly v = byte_decode(ciphertext.template subspan<P::u_size, P::v_size>(), P::v_bits);
  decompress(v, P::v_bits);

  Wiped<Vector<k>> s;
  for (int i = 0; i < k; ++i) s.value[i] = byte_decode(secret_key.subspan(i * 384, 384), 12);
  Wiped<Poly> w;
  w.value = dot_ntt<k>(s.value, u);
  inverse_ntt(w.value);
  // Subtracting s * u cancels t * r down to small noise and leaves about 0 or q / 2 in each
  // coefficient. Compressing to one bit picks the nearer, modulo q: 100 and 3300 give 0, 1700
  // gives 1.
  w.value = poly_sub(v, w.value);
  compress(w.value, 1);
  byte_encode(w.value, 1, message);
}

// The templates are defined in this source file, so other files can link only against the sets
// instantiated below; another parameter set needs its own line there.
#define OVLA_PKE_INSTANTIATE(P)                                                                                   \
  template Sha3Status generate_keys<P>(std::span<const std::uint8_t, 32>, std::span<const std::uint8_t, 32>,      \
                                       std::span<std::uint8_t, P::public_key_size>,                               \
                                       std::span<std::uint8_t, P::secret_key_size>);                              \
  template Sha3Status encrypt_message<P>(                                                                         \
      std::span<const std::uint8_t, P::public_key_size>, std::span<const std::uint8_t, message_size>,             \
      std::span<const std::uint8_t, 32>, std::span<std::uint8_t, P::ciphertext_size>);                            \
  template Sha3Status encrypt_first_half<P>(std::span<const std::uint8_t, 32>, std::span<const std::uint8_t, 32>, \
                                            EncryptionState<P>&, std::span<std::uint8_t, P::u_size>);             \
  template void encrypt_second_half<P>(std::span<const std::uint8_t, P::t_size>, const EncryptionState<P>&,       \
                                       std::span<const std::uint8_t, message_size>,                               \
                                       std::span<std::uint8_t, P::v_size>);                                       \
  template void decrypt_message<P>(std::span<const std::uint8_t, P::secret_key_size>,                             \
                                   std::span<const std::uint8_t, P::ciphertext_size>,                             \
                                   std::span<std::uint8_t, message_size>);

OVLA_PKE_INSTANTIATE(Kyber1024)
OVLA_PKE_INSTANTIATE(MlKem768)
#undef OVLA_PKE_INSTANTIATE

}  // namespace platform::signal::kem::pke
