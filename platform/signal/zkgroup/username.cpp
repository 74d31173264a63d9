/*
 * Turns username text into a checked nickname and discriminator, commits to them as one group
 * point, and proves or checks knowledge of what lies behind that point. Parsing yields the
 * lower-cased form; hashing and proving both pass it through scalars_of, whose three scalars
 * multiply three fixed base points. The verifier gets just the encoded point, so it must use the
 * same base points and statement as the prover.
 */
#include "platform/signal/zkgroup/username.hpp"

#include "platform/signal/hash.hpp"
#include "platform/signal/zkgroup/poksho.hpp"
#include "platform/signal/zkgroup/sho.hpp"

namespace platform::signal::zkgroup {

namespace {

constexpr std::string_view kPointsLabel = "Signal_Username_20230130_Constant_Points_Generate";

// Drawn one after another from a single hash state, so their order matters: swapping two would
// change the resulting hashes. Built on first use, then shared.
const std::array<Point, 3>& base_points() {
  static const std::array<Point, 3> points = [] {
    ShoHmacSha256 sho(as_bytes(kPointsLabel), {});
    std::array<Point, 3> out;
    for (auto& p : out) p = sho.get_point();
    return out;
  }();
  return points;
}

std::expected<Username, UsernameError> fail(const char* reason) { return std::unexpected(UsernameError{reason}); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Maps '_' to 1, letters to 2..27 and digits to 28..37. Expects a character that parse accepts;
// anything else falls into the digit arithmetic.
std::uint64_t char_value(char c) {
  if (c == '_') return 1;
  if (c >= 'a' && c <= 'z') return static_cast<std::uint64_t>(c - 'a') + 2;
  return static_cast<std::uint64_t>(c - '0') + 28;
}

struct Scalars {
  Scalar sha, nickname, discriminator;
};

Scalars scalars_of(const Username& u) {
  Bytes input(u.nickname.begin(), u.nickname.end());
  input.push_back(0x00);
  for (int i = 7; i >= 0; --i) input.push_back(static_cast<std::uint8_t>(u.discriminator >> (8 * i)));
  auto digest = sha512(input);
  Scalar s2;
  if (!u.nickname.empty()) {
    const std::size_t n = u.nickname.size();
    Scalar acc = Scalar::from_u64(char_value(u.nickname[n - 1]));
    if (n > 1) {
      // Works from the last character back. The test runs before the decrement, so k goes from n -
      // 2 down to 1 and leaves index 0 for the next step.
      for (std::size_t k = n - 1; k-- > 1;)
        acc = Scalar::from_u64(char_value(u.nickname[k])) + Scalar::from_u64(37) * acc;
      // A first character is no digit, so its values end at 27 and that is its base. For "abc": 3
      // + 37 * 4 = 151, then 2 + 27 * 151 = 4079.
      s2 = Scalar::from_u64(char_value(u.nickname[0])) + Scalar::from_u64(27) * acc;
    } else {
      s2 = acc;
    }
  }
  return {Scalar::from_wide(digest), s2, Scalar::from_u64(u.discriminator)};
}

const Statement& proof_statement() {
  static const Statement s = [] {
    Statement st;
    st.add("username_hash", {{"username_sha_scalar", "G1"}, {"nickname_scalar", "G2"}, {"discriminator_scalar", "G3"}});
    return st;
  }();
  return s;
}

}  // namespace

std::expected<Username, UsernameError> Username::parse(std::string_view text) {
  auto dot = text.rfind('.');
  if (dot == std::string_view::npos) return fail("Username must contain a '.'");
  std::string_view nick = text.substr(0, dot);
  std::string_view disc = text.substr(dot + 1);
  if (nick.empty()) return fail("Name cannot be empty");
  if (is_digit(nick[0])) return fail("Name cannot start with a digit");
  if (disc.empty()) return fail("Discriminator cannot be empty");
  std::uint64_t value = 0;
  for (char c : disc) {
    if (!is_digit(c)) return fail("Discriminator must only be made up of digits");
  }
  for (char c : disc) {
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying, so value cannot wrap: 1844674407370955161 may still take a 5 but
    // not a 6.
    if (value > (UINT64_MAX - digit) / 10) return fail("Value is too large to be a username discriminator");
    value = value * 10 + digit;
  }
  if (value == 0) return fail("Discriminator cannot be zero");
  if (disc.size() == 1) return fail("Discriminator cannot be a single digit");
  // Leaves one spelling per number: "05" gives 5, while "5", "005" and "012" are refused.
  if (disc.size() > 2 && disc[0] == '0') {
    return fail("Discriminator cannot have leading zeros unless it would otherwise be a single digit");
  }
  Username u;
  u.discriminator = value;
  for (char c : nick) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!(c == '_' || (c >= 'a' && c <= 'z') || is_digit(c))) return fail("Nickname contains disallowed character");
    u.nickname.push_back(c);
  }
  if (u.nickname.size() > kMaxNicknameLength) return fail("Nickname is too long");
  return u;
}

std::array<std::uint8_t, 32> Username::hash() const {
  auto s = scalars_of(*this);
  const auto& g = base_points();
  return (s.sha * g[0] + s.nickname * g[1] + s.discriminator * g[2]).bytes();
}

Bytes Username::proof(ByteView randomness) const {
  auto s = scalars_of(*this);
  const auto& g = base_points();
  Point h = s.sha * g[0] + s.nickname * g[1] + s.discriminator * g[2];
  // The encoded point is also the signed message; verification passes the received hash in that
  // place, so the two must match byte for byte.
  auto p = proof_statement().prove(
      {{"username_sha_scalar", s.sha}, {"nickname_scalar", s.nickname}, {"discriminator_scalar", s.discriminator}},
      {{"username_hash", h}, {"G1", g[0]}, {"G2", g[1]}, {"G3", g[2]}}, h.bytes(), randomness);
  return p ? *p : Bytes{};
}

bool verify_username_proof(ByteView proof, ByteView hash) {
  auto h = Point::decode(hash);
  if (!h) return false;
  const auto& g = base_points();
  return proof_statement().verify(proof, {{"username_hash", *h}, {"G1", g[0]}, {"G2", g[1]}, {"G3", g[2]}}, hash);
}

}  // namespace platform::signal::zkgroup
