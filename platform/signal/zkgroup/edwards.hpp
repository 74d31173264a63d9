#pragma once
// Arithmetic on the Edwards curve beneath Ristretto255 (the points and formulas of
// edwards25519.hpp), for the group operations that dominate the credentials' cost: multi-scalar
// sums that share their doublings (Straus), and tables for fixed base points that need no
// doubling per digit.
// Results leave through the canonical Ristretto255 encoding, so they do not depend on which
// representative of a point the arithmetic happened to use.

#include <array>
#include <vector>

#include "platform/signal/edwards25519.hpp"
#include "platform/signal/field25519.hpp"
#include "platform/signal/zkgroup/ristretto.hpp"

namespace platform::signal::zkgroup::edwards {

using ::platform::signal::edwards25519::add;
using ::platform::signal::edwards25519::Cached;
using ::platform::signal::edwards25519::double_times;
using ::platform::signal::edwards25519::Extended;
using ::platform::signal::edwards25519::sub;

// The affine coordinates (x, y) the decoding formulas give for a valid point's encoding, with
// Z = 1 and T = xy; the identity comes out as the formulas make it.
Extended coordinates(const Point& p);
// The coordinates of a valid point's encoding (the identity as (0 : 1 : 1 : 0)).
Extended decode(const Point& p);
Point encode(const Extended& p);

// The sum of the Elligator maps of two 32-byte halves, as Point::from_uniform makes it, without
// encoding it.
Extended from_uniform(ByteView bytes64);

// Whether two points are the same Ristretto255 element (whatever representatives they are).
bool same_element(const Extended& p, const Extended& q);

// k P in time that does not depend on k.
Extended mul(const Scalar& k, const Extended& p);

// Sums of scalars[i] * points[i]: in time that depends on the scalars (public scalars only),
// or not (secret scalars).
Extended multiscalar_mul_vartime(const std::vector<Scalar>& scalars, const std::vector<Extended>& points);
Extended multiscalar_mul(const std::vector<Scalar>& scalars, const std::vector<Extended>& points);

// Multiples of one point known in advance: j * 256^i * P for j from 1 to 8 and i from 0 to 31,
// so that k P costs 64 additions and four doublings. About 40 KiB.
class FixedBase {
 public:
  explicit FixedBase(const Point& base);
  // k P in time that does not depend on k.
  Extended mul(const Scalar& k) const;

 private:
  std::vector<std::array<Cached, 8>> rows_;
};

}  // namespace platform::signal::zkgroup::edwards
