#include "platform/signal/kem/pke.hpp"

#include <openssl/crypto.h>

#include "platform/signal/kem/polynomial.hpp"
#include "platform/signal/kem/sha3.hpp"

namespace platform::signal::kem::pke {
namespace {

using Vector = std::array<Poly, rank>;
using Matrix = std::array<Vector, rank>;

// Wipes secret polynomials when they go out of scope.
template <typename T>
struct Wiped {
  T value{};
  ~Wiped() { OPENSSL_cleanse(&value, sizeof value); }
};

// A-hat[i][j] comes from the stream of rho || j || i; encryption uses the transpose.
Matrix expand_matrix(std::span<const std::uint8_t, 32> rho, bool transposed) {
  Matrix a;
  for (int i = 0; i < rank; ++i) {
    for (int j = 0; j < rank; ++j) {
      auto first = static_cast<std::uint8_t>(transposed ? i : j);
      auto second = static_cast<std::uint8_t>(transposed ? j : i);
      a[i][j] = sample_ntt(rho, first, second);
    }
  }
  return a;
}

// PRF(seed, nonce): SHAKE256(seed || nonce) of 64 * eta bytes, sampled as a noise polynomial.
Poly sample_noise(std::span<const std::uint8_t, 32> seed, std::uint8_t nonce) {
  Wiped<std::array<std::uint8_t, 64 * eta>> bytes;
  const std::uint8_t n[1] = {nonce};
  shake256({seed, n}, bytes.value);
  return sample_cbd(bytes.value, eta);
}

Poly dot_ntt(const Vector& a, const Vector& b) {
  Poly acc{};
  for (int j = 0; j < rank; ++j) multiply_ntt_accumulate(acc, a[j], b[j]);
  return acc;
}

}  // namespace

void generate(std::span<const std::uint8_t, 32> rho, std::span<const std::uint8_t, 32> sigma,
              std::span<std::uint8_t, public_key_size> public_key,
              std::span<std::uint8_t, secret_key_size> secret_key) {
  const Matrix a = expand_matrix(rho, false);
  Wiped<Vector> s, e;
  std::uint8_t nonce = 0;
  for (auto& p : s.value) p = sample_noise(sigma, nonce++);
  for (auto& p : e.value) p = sample_noise(sigma, nonce++);
  for (auto& p : s.value) ntt(p);
  for (auto& p : e.value) ntt(p);
  for (int i = 0; i < rank; ++i) {
    Poly t = poly_add(dot_ntt(a[i], s.value), e.value[i]);
    byte_encode(t, 12, public_key.subspan(i * 384, 384));
    byte_encode(s.value[i], 12, secret_key.subspan(i * 384, 384));
  }
  std::copy(rho.begin(), rho.end(), public_key.begin() + rank * 384);
}

void encrypt(std::span<const std::uint8_t, public_key_size> public_key,
             std::span<const std::uint8_t, message_size> message, std::span<const std::uint8_t, 32> coins,
             std::span<std::uint8_t, ciphertext_size> ciphertext) {
  Vector t;
  for (int i = 0; i < rank; ++i) t[i] = byte_decode(public_key.subspan(i * 384, 384), 12);
  const auto rho = public_key.subspan<rank * 384, 32>();
  const Matrix a_transposed = expand_matrix(rho, true);

  Wiped<Vector> y, e1;
  Wiped<Poly> e2, mu;
  std::uint8_t nonce = 0;
  for (auto& p : y.value) p = sample_noise(coins, nonce++);
  for (auto& p : e1.value) p = sample_noise(coins, nonce++);
  e2.value = sample_noise(coins, nonce);
  for (auto& p : y.value) ntt(p);

  for (int i = 0; i < rank; ++i) {
    Wiped<Poly> u;
    u.value = dot_ntt(a_transposed[i], y.value);
    inverse_ntt(u.value);
    u.value = poly_add(u.value, e1.value[i]);
    compress(u.value, u_bits);
    byte_encode(u.value, u_bits, ciphertext.subspan(i * 352, 352));
  }

  mu.value = byte_decode(message, 1);
  decompress(mu.value, 1);
  Wiped<Poly> v;
  v.value = dot_ntt(t, y.value);
  inverse_ntt(v.value);
  v.value = poly_add(poly_add(v.value, e2.value), mu.value);
  compress(v.value, v_bits);
  byte_encode(v.value, v_bits, ciphertext.subspan<rank * 352, 160>());
}

void decrypt(std::span<const std::uint8_t, secret_key_size> secret_key,
             std::span<const std::uint8_t, ciphertext_size> ciphertext,
             std::span<std::uint8_t, message_size> message) {
  Vector u;
  for (int i = 0; i < rank; ++i) {
    u[i] = byte_decode(ciphertext.subspan(i * 352, 352), u_bits);
    decompress(u[i], u_bits);
    ntt(u[i]);
  }
  Poly v = byte_decode(ciphertext.subspan<rank * 352, 160>(), v_bits);
  decompress(v, v_bits);

  Wiped<Vector> s;
  for (int i = 0; i < rank; ++i) s.value[i] = byte_decode(secret_key.subspan(i * 384, 384), 12);
  Wiped<Poly> w;
  w.value = dot_ntt(s.value, u);
  inverse_ntt(w.value);
  w.value = poly_sub(v, w.value);
  compress(w.value, 1);
  byte_encode(w.value, 1, message);
}

}  // namespace platform::signal::kem::pke
