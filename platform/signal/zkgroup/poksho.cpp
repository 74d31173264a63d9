/*
 * Proves and checks knowledge of scalars that satisfy equations between points. add() turns names
 * into indexes, and those indexes, the equations and the point values are hashed into one state
 * that prover and verifier both start from. prove() commits to random nonces, hashes the
 * commitments and the message into a challenge, and answers with one response per scalar.
 * verify_values() rebuilds the commitments from the responses and accepts when hashing them gives
 * the same challenge. All equations must be added, in the same order on both sides, before either
 * is called.
 */
#include "platform/signal/zkgroup/poksho.hpp"

#include <algorithm>

#include "platform/signal/random.hpp"
#include "platform/signal/zkgroup/sho.hpp"

namespace platform::signal::zkgroup {

namespace {
constexpr std::string_view kLabel = "POKSHO_Ristretto_SHOHMACSHA256";
}

// "G" takes index 0, which point_values() relies on when it puts the base point first and starts
// its lookup at 1.
Statement::Statement() { points_.push_back("G"); }

// Numbers names in order of first use. The numbers go into the hashed description, so reordering
// add() calls or terms changes the challenge and earlier proofs no longer verify.
std::size_t Statement::point_index(const std::string& name) {
  auto it = std::find(points_.begin(), points_.end(), name);
  if (it != points_.end()) return static_cast<std::size_t>(it - points_.begin());
  points_.push_back(name);
  return points_.size() - 1;
}

std::size_t Statement::scalar_index(const std::string& name) {
  auto it = std::find(scalars_.begin(), scalars_.end(), name);
  if (it != scalars_.end()) return static_cast<std::size_t>(it - scalars_.begin());
  scalars_.push_back(name);
  return scalars_.size() - 1;
}

// The left side is numbered before the points of its terms. For public_key = private_key * G,
// public_key becomes point 1, G stays 0 and private_key is scalar 0.
void Statement::add(const std::string& lhs, const std::vector<Term>& terms) {
  Equation e;
  e.lhs = point_index(lhs);
  for (const auto& [scalar, point] : terms) {
    std::size_t s = scalar_index(scalar);
    std::size_t p = point_index(point);
    e.terms.emplace_back(s, p);
  }
  equations_.push_back(std::move(e));
}

// Counts and indexes are written as single bytes, so a statement has to keep each of them below
// 256. The signature statement gives 1, 1, 1, 0, 0: one equation, left side 1, one term, scalar 0,
// point 0.
Bytes Statement::description() const {
  Bytes d{static_cast<std::uint8_t>(equations_.size())};
  for (const auto& e : equations_) {
    d.push_back(static_cast<std::uint8_t>(e.lhs));
    d.push_back(static_cast<std::uint8_t>(e.terms.size()));
    for (auto [s, p] : e.terms) {
      d.push_back(static_cast<std::uint8_t>(s));
      d.push_back(static_cast<std::uint8_t>(p));
    }
  }
  return d;
}

// Returns the values in index order, so that an index stored in an equation also selects the
// value. A "G" in the map is ignored in favour of the base point, extra names are ignored too, and
// a missing name gives nullopt.
std::optional<std::vector<Point>> Statement::point_values(const std::map<std::string, Point>& points) const {
  std::vector<Point> values{Point::base()};
  for (std::size_t i = 1; i < points_.size(); ++i) {
    auto it = points.find(points_[i]);
    if (it == points.end()) return std::nullopt;
    values.push_back(it->second);
  }
  return values;
}

namespace {
// Binds the statement's shape and its point values, so a proof for one set of points does not
// carry over to another.
ShoHmacSha256 statement_sho(const Bytes& description, const std::vector<Point>& points) {
  ShoHmacSha256 sho(as_bytes(kLabel));
  sho.absorb(description);
  for (const auto& p : points) sho.absorb(p.bytes());
  sho.ratchet();
  return sho;
}

// Takes the hash state by value, so the caller's copy is left unchanged. Commitments go in before
// the message, and both sides share this order by calling this function.
Scalar challenge(ShoHmacSha256 sho, const std::vector<Point>& commitments, ByteView message) {
  for (const auto& r : commitments) sho.absorb(r.bytes());
  sho.absorb_and_ratchet(message);
  return sho.get_scalar();
}
}  // namespace

// For witness a and nonce k, the commitment is k * P, the challenge is h and the response is k + h
// * a. The proof is h followed by the responses in scalar index order, 32 bytes each.
Result<Bytes> Statement::prove(const std::map<std::string, Scalar>& scalars, const std::map<std::string, Point>& points,
                               ByteView message, ByteView randomness) const {
  auto values = point_values(points);
  if (!values) return std::unexpected(SignalError::invalid_argument("proof is missing a point"));
  std::vector<Scalar> witness;
  for (const auto& name : scalars_) {
    auto it = scalars.find(name);
    if (it == scalars.end()) return std::unexpected(SignalError::invalid_argument("proof is missing a scalar"));
    witness.push_back(it->second);
  }
  ShoHmacSha256 sho = statement_sho(description(), *values);
  // The nonces are drawn from a fork of the statement state that also takes in the randomness, the
  // witness and the message. Repeated randomness with a different message therefore still gives
  // different nonces; one nonce answered under two challenges would reveal the witness as (r1 -
  // r2) / (h1 - h2).
  ShoHmacSha256 nonce_sho = sho;
  nonce_sho.absorb(randomness);
  for (const auto& a : witness) nonce_sho.absorb(a.bytes());
  nonce_sho.ratchet();
  nonce_sho.absorb_and_ratchet(message);
  // 64 bytes per nonce, reduced modulo a group order of about 2^252, leave no noticeable bias.
  Bytes wide = nonce_sho.squeeze_and_ratchet(64 * witness.size());
  std::vector<Scalar> nonces;
  for (std::size_t j = 0; j < witness.size(); ++j)
    nonces.push_back(Scalar::from_wide(ByteView(wide).subspan(64 * j, 64)));
  secure_wipe(wide);
  // Every point's coordinates once, for the commitments here and the check below.
  std::vector<edwards::Extended> decoded;
  decoded.reserve(values->size());
  for (const Point& p : *values) decoded.push_back(edwards::decode(p));
  std::vector<edwards::Extended> commitment_points;
  std::vector<Point> commitments;
  for (const auto& e : equations_) {
    std::vector<Scalar> ks;
    std::vector<edwards::Extended> ps;
    for (auto [s, p] : e.terms) {
      ks.push_back(nonces[s]);
      ps.push_back(decoded[p]);
    }
    // The nonces are secret, so this uses multiscalar_mul and not the vartime variant that the
    // checks use.
    commitment_points.push_back(edwards::multiscalar_mul(ks, ps));
    commitments.push_back(edwards::encode(commitment_points.back()));
    // These are copies of the nonces, which the wipe further down does not reach.
    for (Scalar& k : ks) k.wipe();
  }
  Scalar h = challenge(sho, commitments, message);
  Bytes proof(h.bytes().begin(), h.bytes().end());
  std::vector<Scalar> responses;
  for (std::size_t j = 0; j < witness.size(); ++j) {
    responses.push_back(nonces[j] + h * witness[j]);
    proof.insert(proof.end(), responses.back().bytes().begin(), responses.back().bytes().end());
    nonces[j].wipe();
    witness[j].wipe();
  }
  // Scalars that do not satisfy the equations also end here, as when public_key is not private_key
  // * G, so the caller gets an error and no proof.
  if (!responses_hold(h, responses, decoded, commitment_points)) {
    return std::unexpected(SignalError::internal("proof does not verify"));
  }
  return proof;
}

// A proof is checked before it leaves, against faults: every equation's responses must give back
// its commitment, sum of response * point - h * lhs = commitment. The equations are checked
// together, weighted by random scalars, so that they share one run of doublings; an equation that
// fails leaves the weighted sum at the identity only by a chance of one in the group order.
bool Statement::responses_hold(const Scalar& h, const std::vector<Scalar>& responses,
                               const std::vector<edwards::Extended>& points,
                               const std::vector<edwards::Extended>& commitments) const {
  // One coefficient per point, not per term: a point used in several equations is multiplied only
  // once in the final sum.
  std::vector<Scalar> coefficients(points.size());
  std::vector<Scalar> ks;
  std::vector<edwards::Extended> ps;
  Bytes wide(64);
  for (std::size_t i = 0; i < equations_.size(); ++i) {
    random_fill(wide);
    const Scalar weight = Scalar::from_wide(wide);
    for (auto [s, p] : equations_[i].terms) coefficients[p] = coefficients[p] + weight * responses[s];
    coefficients[equations_[i].lhs] = coefficients[equations_[i].lhs] - weight * h;
    ks.push_back(-weight);
    ps.push_back(commitments[i]);
  }
  for (std::size_t p = 0; p < points.size(); ++p) {
    ks.push_back(coefficients[p]);
    ps.push_back(points[p]);
  }
  return edwards::encode(edwards::multiscalar_mul_vartime(ks, ps)).is_identity();
}

// A proof holds the challenge and one response per scalar, so a signature, with its single scalar,
// is exactly 64 bytes.
bool Statement::verify(ByteView proof, const std::map<std::string, Point>& points, ByteView message) const {
  if (proof.size() % 32 != 0 || proof.size() / 32 != scalars_.size() + 1) return false;
  auto values = point_values(points);
  if (!values) return false;
  std::vector<edwards::Extended> decoded;
  decoded.reserve(values->size());
  for (const Point& p : *values) decoded.push_back(edwards::decode(p));
  return verify_values(proof, *values, decoded, message);
}

bool Statement::verify_values(ByteView proof, const std::vector<Point>& values,
                              const std::vector<edwards::Extended>& decoded, ByteView message) const {
  if (proof.size() % 32 != 0 || proof.size() / 32 != scalars_.size() + 1) return false;
  // Only reduced scalars are accepted. Otherwise adding the group order to a response would give a
  // second valid encoding of the same proof.
  auto h = Scalar::from_canonical(proof.first(32));
  if (!h) return false;
  std::vector<Scalar> responses;
  for (std::size_t j = 0; j < scalars_.size(); ++j) {
    auto s = Scalar::from_canonical(proof.subspan(32 * (j + 1), 32));
    if (!s) return false;
    responses.push_back(*s);
  }
  const Scalar minus_h = -*h;
  std::vector<Point> commitments;
  for (const auto& e : equations_) {
    // Every scalar here is public, so the sum may take time that depends on them.
    std::vector<Scalar> ks;
    std::vector<edwards::Extended> ps;
    for (auto [s, p] : e.terms) {
      ks.push_back(responses[s]);
      ps.push_back(decoded[p]);
    }
    // The left side joins the sum with factor -h. As (k + h * a) * P - h * (a * P) = k * P, an
    // honest proof gives back the prover's commitment.
    ks.push_back(minus_h);
    ps.push_back(decoded[e.lhs]);
    commitments.push_back(edwards::encode(edwards::multiscalar_mul_vartime(ks, ps)));
  }
  Scalar expected = challenge(statement_sho(description(), values), commitments, message);
  return constant_time_equal(expected.bytes(), h->bytes());
}

namespace {
// Built once and then shared by signing and verifying, so both hash the same description.
const Statement& signature_statement() {
  static const Statement s = [] {
    Statement st;
    st.add("public_key", {{"private_key", "G"}});
    return st;
  }();
  return s;
}
}  // namespace

Bytes poksho_sign(const Scalar& private_key, const Point& public_key, ByteView message, ByteView randomness) {
  auto proof =
      signature_statement().prove({{"private_key", private_key}}, {{"public_key", public_key}}, message, randomness);
  // A failed proof becomes an empty signature, which verify() rejects by its length.
  return proof ? *proof : Bytes{};
}

bool poksho_verify_signature(const Point& public_key, ByteView message, ByteView signature) {
  return signature_statement().verify(signature, {{"public_key", public_key}}, message);
}

}  // namespace platform::signal::zkgroup
