#include "platform/signal/polyval.hpp"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace platform::signal::polyval {

namespace {

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
void store64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

#if defined(__x86_64__)
// Karatsuba-free schoolbook product with PCLMULQDQ, then two folding steps by the Montgomery
// constant of POLYVAL's modulus (x^128 + x^127 + x^126 + x^121 + 1, reflected: 0xc2 << 56 | 1).
__attribute__((target("pclmul,sse2"))) Element dot_clmul(Element a, Element b) {
  const __m128i A = _mm_set_epi64x(static_cast<long long>(a.hi), static_cast<long long>(a.lo));
  const __m128i B = _mm_set_epi64x(static_cast<long long>(b.hi), static_cast<long long>(b.lo));
  const __m128i poly = _mm_set_epi64x(static_cast<long long>(0xc200000000000000ULL), 1);
  __m128i lo = _mm_clmulepi64_si128(A, B, 0x00);
  __m128i hi = _mm_clmulepi64_si128(A, B, 0x11);
  __m128i mid = _mm_xor_si128(_mm_clmulepi64_si128(A, B, 0x10), _mm_clmulepi64_si128(A, B, 0x01));
  lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
  hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
  for (int i = 0; i < 2; ++i) {
    __m128i folded = _mm_clmulepi64_si128(lo, poly, 0x10);
    lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 78), folded);
  }
  __m128i r = _mm_xor_si128(hi, lo);
  alignas(16) std::uint64_t out[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(out), r);
  return {out[0], out[1]};
}

bool have_clmul() {
  static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
  return yes;
}
#endif

}  // namespace

// For each bit of a, add b when the bit is set, then divide by x; masks instead of branches.
Element dot_portable(Element a, Element b) {
  Element acc;
  for (int i = 0; i < 128; ++i) {
    std::uint64_t bit = (i < 64 ? a.lo >> i : a.hi >> (i - 64)) & 1;
    std::uint64_t take = 0 - bit;
    acc.lo ^= b.lo & take;
    acc.hi ^= b.hi & take;
    // Divide by x: when the constant term is set, add the modulus first (clearing bit 0 and
    // bringing in x^128), then shift right.
    std::uint64_t odd = 0 - (acc.lo & 1);
    acc.lo ^= odd & 1;
    acc.hi ^= odd & ((std::uint64_t{1} << 63) | (std::uint64_t{1} << 62) | (std::uint64_t{1} << 57));
    acc.lo = (acc.lo >> 1) | (acc.hi << 63);
    acc.hi = (acc.hi >> 1) | (odd & (std::uint64_t{1} << 63));
  }
  return acc;
}

Element dot(Element a, Element b) {
#if defined(__x86_64__)
  if (have_clmul()) return dot_clmul(a, b);
#endif
  return dot_portable(a, b);
}

Polyval::Polyval(const std::uint8_t* key) : h_{load64(key), load64(key + 8)} {}

void Polyval::block(const std::uint8_t* p) {
  s_.lo ^= load64(p);
  s_.hi ^= load64(p + 8);
  s_ = dot(s_, h_);
}

void Polyval::padded(ByteView data) {
  std::size_t full = data.size() / 16 * 16;
  for (std::size_t i = 0; i < full; i += 16) block(data.data() + i);
  if (full < data.size()) {
    std::uint8_t last[16] = {};
    std::memcpy(last, data.data() + full, data.size() - full);
    block(last);
  }
}

void Polyval::result(std::uint8_t* out) const {
  store64(out, s_.lo);
  store64(out + 8, s_.hi);
}

}  // namespace platform::signal::polyval
