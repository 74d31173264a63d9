#pragma once
// Schnorr proofs of knowledge of scalars satisfying linear relations between points, made
// non-interactive with the stateful hash object, and the signatures built on them.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/signal/bytes.hpp"
#include "platform/signal/error.hpp"
#include "platform/signal/zkgroup/edwards.hpp"
#include "platform/signal/zkgroup/ristretto.hpp"

namespace platform::signal::zkgroup {

class Statement {
 public:
  using Term = std::pair<std::string, std::string>;  // scalar name, point name
  Statement();
  // lhs = sum of scalar * point over the terms. The point named "G" is the base point.
  void add(const std::string& lhs, const std::vector<Term>& terms);
  // The hashed description: equation count, then per equation its left side, term count and
  // (scalar index, point index) pairs.
  Bytes description() const;

  // Every scalar and every point other than "G" must be given.
  Result<Bytes> prove(const std::map<std::string, Scalar>& scalars, const std::map<std::string, Point>& points,
                      ByteView message, ByteView randomness) const;
  bool verify(ByteView proof, const std::map<std::string, Point>& points, ByteView message) const;

 private:
  struct Equation {
    std::size_t lhs;
    std::vector<std::pair<std::size_t, std::size_t>> terms;
  };
  std::size_t point_index(const std::string& name);
  std::size_t scalar_index(const std::string& name);
  std::optional<std::vector<Point>> point_values(const std::map<std::string, Point>& points) const;
  // verify() over point values already looked up, with their coordinates.
  bool verify_values(ByteView proof, const std::vector<Point>& values, const std::vector<edwards::Extended>& decoded,
                     ByteView message) const;
  // Whether a proof just made holds, given its challenge, responses and commitments.
  bool responses_hold(const Scalar& h, const std::vector<Scalar>& responses,
                      const std::vector<edwards::Extended>& points,
                      const std::vector<edwards::Extended>& commitments) const;
  std::vector<Equation> equations_;
  std::vector<std::string> points_;
  std::vector<std::string> scalars_;
};

// A signature: a proof of knowledge of the private key of public_key = private_key * G.
Bytes poksho_sign(const Scalar& private_key, const Point& public_key, ByteView message, ByteView randomness);
bool poksho_verify_signature(const Point& public_key, ByteView message, ByteView signature);

}  // namespace platform::signal::zkgroup
