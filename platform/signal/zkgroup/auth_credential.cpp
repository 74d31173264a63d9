/*
 * Turns a server's response into an auth credential, stores and reloads it, and builds
 * presentations that encrypt the account's two ids under a group's key and prove that this was
 * done correctly. Two proof statements name their points and scalars by string, and receive() and
 * present() fill maps under exactly those names, so both sides must change together. The
 * attributes keep one slot order throughout: redemption time, two points for the ACI, two points
 * for the PNI.
 */
#include "platform/signal/zkgroup/auth_credential.hpp"

#include <cstring>
#include <optional>
#include <string>

#include "platform/signal/zkgroup/edwards.hpp"
#include "platform/signal/zkgroup/poksho.hpp"
#include "platform/signal/zkgroup/sho.hpp"

namespace platform::signal::zkgroup {

namespace {

// Each label seeds its own hash, so changing one character changes every point or scalar drawn
// from it and breaks agreement with the other side.
constexpr std::string_view kSystemLabel = "Signal_ZKCredential_ConstantSystemParams_generate_20230410";
constexpr std::string_view kPresentationLabel = "Signal_ZKCredential_Presentation_20230410";
constexpr std::string_view kCredentialLabel = "20240222_Signal_AuthCredentialZkc";
constexpr std::uint8_t kVersion = 0x03;
// One slot for the redemption time and two for each of the two ids: 1 + 2 + 2 = 5.
constexpr std::size_t kSlots = 5;
constexpr std::size_t kIssuanceProofSize = 320;
constexpr std::size_t kPresentationProofSize = 224;

// Indexes into credential_system_points(), in the order the points are derived. kGy0 comes last
// because slot k uses kGy0 + k, that is indexes 6 to 10.
enum { kGw, kGwprime, kGx0, kGx1, kGV, kGz, kGy0 };

SignalError bad(std::string_view what) { return SignalError::invalid_argument(std::string(what)); }

void put(Bytes& out, ByteView v) { out.insert(out.end(), v.begin(), v.end()); }
void put_le64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Needs at least 8 bytes; callers check the total length before they take the subspan.
std::uint64_t le64(ByteView v) {
  std::uint64_t r = 0;
  for (int i = 7; i >= 0; --i) r = (r << 8) | v[i];
  return r;
}

// The caller must make sure that 32 bytes are present at the offset, since subspan does not check;
// only the decoding itself reports an error.
Result<Point> point_at(ByteView bytes, std::size_t offset) { return Point::decode(bytes.subspan(offset, 32)); }

// Hashes the time to a curve point, so anyone who knows the time can compute it. The time is
// hashed big-endian here, although the serialized forms store it little-endian.
Point public_attribute_point(std::uint64_t redemption_time) {
  ShoHmacSha256 sho(as_bytes(kCredentialLabel));
  std::array<std::uint8_t, 8> be{};
  for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(redemption_time >> (56 - 8 * i));
  sho.absorb_and_ratchet(be);
  return sho.get_point();
}

std::string name(const char* base, std::size_t k) { return base + std::to_string(k); }

const Statement& issuance_statement() {
  static const Statement s = [] {
    Statement st;
    st.add("C_W", {{"w", "G_w"}, {"wprime", "G_wprime"}});
    std::vector<Statement::Term> second{{"x0", "G_x0"}, {"x1", "G_x1"}};
    for (std::size_t k = 0; k < kSlots; ++k) second.emplace_back(name("y", k), name("G_y", k));
    st.add("G_V-I", second);
    std::vector<Statement::Term> third{{"w", "G_w"}, {"x0", "U"}, {"x1", "tU"}};
    for (std::size_t k = 0; k < kSlots; ++k) third.emplace_back(name("y", k), name("M", k));
    st.add("V", third);
    return st;
  }();
  return s;
}

// Proves knowledge of the blinding scalar z, the credential's t and the group's a1 and a2, without
// revealing them.
const Statement& presentation_statement() {
  static const Statement s = [] {
    Statement st;
    st.add("Z", {{"z", "I"}});
    // C_x0 is z*G_x0 + U, so t*C_x0 brings in an extra t*z*G_x0. The term with z0 = -(z*t) cancels
    // it, leaving tU + z*G_x1.
    st.add("C_x1", {{"t", "C_x0"}, {"z0", "G_x0"}, {"z", "G_x1"}});
    // As Z is z*I, this sum is zero only when z1 is -(z*a1), which ties z1 to the other two
    // scalars.
    st.add("0", {{"z1", "I"}, {"a1", "Z"}});
    st.add("sum(A)", {{"a1", "G_a1"}, {"a2", "G_a2"}});
    // 1 and 3 are the first slots of the ACI and PNI pairs; f + 1 is the second slot of each.
    for (std::size_t f : {1u, 3u}) {
      // Expands to a1*(z*G_y + M) - z*a1*G_y = a1*M, so the ciphertext must encrypt the same
      // attribute that the credential carries.
      st.add(name("E_A", f), {{"a1", name("C_y", f)}, {"z1", name("G_y", f)}});
      // With C_y = z*G_y + M and E_A2 = a2*E_A1 + M, the subtraction removes the hidden M and
      // leaves z*G_y - a2*E_A1.
      st.add(name("C_y", f + 1) + "-" + name("E_A", f + 1), {{"z", name("G_y", f + 1)}, {"a2", name("-E_A", f)}});
    }
    // Slot 0 is the public redemption time, whose point is left out of C_y0, so only the blinding
    // remains.
    st.add("C_y0", {{"z", "G_y0"}});
    return st;
  }();
  return s;
}

}  // namespace

// The points come from one hash stream, so a point's index depends on how many were drawn before
// it. The static is initialised once, even with concurrent callers.
const std::array<Point, 13>& credential_system_points() {
  static const std::array<Point, 13> points = [] {
    ShoSha256 sho(as_bytes(kSystemLabel));
    std::array<Point, 13> out;
    for (auto& p : out) p = sho.get_point();
    return out;
  }();
  return points;
}

namespace {
// Tables of the system points a presentation multiplies, made on the first presentation
// (about 40 KiB each; the points it does not multiply have none).
const std::array<std::optional<edwards::FixedBase>, 13>& system_point_tables() {
  // Eight of the 13 entries are filled: G_x0, G_x1, G_V and the five G_y. The others stay empty
  // and must not be dereferenced, so a new multiplication in present() needs its table added here.
  static const std::array<std::optional<edwards::FixedBase>, 13> tables = [] {
    const auto& g = credential_system_points();
    std::array<std::optional<edwards::FixedBase>, 13> out;
    for (std::size_t k : {std::size_t{kGx0}, std::size_t{kGx1}, std::size_t{kGV}}) out[k].emplace(g[k]);
    for (std::size_t k = kGy0; k < kGy0 + kSlots; ++k) out[k].emplace(g[k]);
    return out;
  }();
  return tables;
}
}  // namespace

Result<ServerPublicParams> ServerPublicParams::deserialize(ByteView bytes) {
  if (bytes.size() != kSize) return std::unexpected(bad("ServerPublicParams has the wrong length"));
  if (bytes[0] != 0) return std::unexpected(bad("ServerPublicParams has an unknown version"));
  ServerPublicParams p;
  // After the version byte come 32-byte points, at offsets 1, 33, 65 and so on. Each one must
  // decode, including those that are not kept.
  for (std::size_t off = 1; off + 32 <= kSize; off += 32) {
    auto pt = point_at(bytes, off);
    if (!pt) return std::unexpected(bad("ServerPublicParams holds a point that does not decode"));
    if (off == 129) p.signature_public_ = *pt;
    if (off == 417) p.generic_c_w_ = *pt;
    // Offsets 449 to 609 fill indexes 0 to 5; for example, (609 - 449) / 32 = 5.
    if (off > 417 && off < 641) p.generic_i_[(off - 449) / 32] = *pt;
  }
  p.bytes_.assign(bytes.begin(), bytes.end());
  return p;
}

bool ServerPublicParams::verify_signature(ByteView message, ByteView signature) const {
  if (signature.size() != 64) return false;
  return poksho_verify_signature(signature_public_, message, signature);
}

// Checks only the form of the response: version, t, U, V, an 8-byte proof length at 97 and the
// proof from 105. The proof itself is verified in receive().
Result<AuthCredentialWithPniResponse> AuthCredentialWithPniResponse::deserialize(ByteView bytes) {
  if (bytes.size() != kSize) return std::unexpected(bad("AuthCredentialWithPniResponse has the wrong length"));
  if (bytes[0] != kVersion) return std::unexpected(bad("AuthCredentialWithPniResponse has an unknown version"));
  auto t = Scalar::from_canonical(bytes.subspan(1, 32));
  auto u = point_at(bytes, 33);
  auto v = point_at(bytes, 65);
  if (!t || !u || !v)
    return std::unexpected(bad("AuthCredentialWithPniResponse holds a point or scalar that does not decode"));
  if (le64(bytes.subspan(97, 8)) != kIssuanceProofSize) {
    return std::unexpected(bad("AuthCredentialWithPniResponse has a proof of the wrong length"));
  }
  AuthCredentialWithPniResponse r;
  r.t = *t;
  r.u = *u;
  r.v = *v;
  r.proof.assign(bytes.begin() + 105, bytes.end());
  return r;
}

// Rebuilds the attribute points from the caller's own ids and time instead of taking them from the
// response. A response issued for another account or day therefore fails the proof, and no
// credential is returned.
Result<AuthCredentialWithPni> AuthCredentialWithPni::receive(const ServerPublicParams& server, const Uuid& aci,
                                                             const Uuid& pni, std::uint64_t redemption_time,
                                                             const AuthCredentialWithPniResponse& response) {
  if (redemption_time % kSecondsPerDay != 0) return std::unexpected(bad("redemption time is not a whole day"));
  AuthCredentialWithPni c;
  c.t_ = response.t;
  c.u_ = response.u;
  c.v_ = response.v;
  c.aci_ = UidStruct::of(ServiceId::aci(aci));
  c.pni_ = UidStruct::of(ServiceId::pni(pni));
  c.redemption_time_ = redemption_time;

  const auto& g = credential_system_points();
  std::map<std::string, Point> points{{"C_W", server.generic_c_w()},
                                      {"G_w", g[kGw]},
                                      {"G_wprime", g[kGwprime]},
                                      {"G_V-I", g[kGV] - server.generic_i(kSlots)},
                                      {"G_x0", g[kGx0]},
                                      {"G_x1", g[kGx1]},
                                      {"V", c.v_},
                                      {"U", c.u_},
                                      {"tU", c.t_ * c.u_}};
  // Must follow the same slot order as the y scalars, or a correct proof would not verify.
  const Point m[kSlots] = {public_attribute_point(redemption_time), c.aci_.m1, c.aci_.m2, c.pni_.m1, c.pni_.m2};
  for (std::size_t k = 0; k < kSlots; ++k) {
    points[name("G_y", k)] = g[kGy0 + k];
    points[name("M", k)] = m[k];
  }
  if (!issuance_statement().verify(response.proof, points, {})) {
    return std::unexpected(SignalError::invalid_argument("auth credential response does not verify"));
  }
  return c;
}

// t is the credential's secret scalar, so it is cleared when the object goes away.
AuthCredentialWithPni::~AuthCredentialWithPni() { t_.wipe(); }

// Writes the version, t, U and V (97 bytes), an 80-byte block for each id and an 8-byte time, 265
// bytes in all. The kind of an id is not written; its position tells it.
Bytes AuthCredentialWithPni::serialize() const {
  Bytes out{kVersion};
  put(out, t_.bytes());
  put(out, u_.bytes());
  put(out, v_.bytes());
  for (const UidStruct* s : {&aci_, &pni_}) {
    put(out, s->service_id.uuid);
    put(out, s->m1.bytes());
    put(out, s->m2.bytes());
  }
  put_le64(out, redemption_time_);
  return out;
}

Result<AuthCredentialWithPni> AuthCredentialWithPni::deserialize(ByteView bytes) {
  if (bytes.size() != kSize) return std::unexpected(bad("AuthCredentialWithPni has the wrong length"));
  if (bytes[0] != kVersion) return std::unexpected(bad("AuthCredentialWithPni has an unknown version"));
  auto fail = [] { return std::unexpected(bad("AuthCredentialWithPni holds a point or scalar that does not decode")); };
  AuthCredentialWithPni c;
  auto t = Scalar::from_canonical(bytes.subspan(1, 32));
  auto u = point_at(bytes, 33);
  auto v = point_at(bytes, 65);
  if (!t || !u || !v) return fail();
  c.t_ = *t;
  c.u_ = *u;
  c.v_ = *v;
  std::size_t off = 97;
  // The ACI block starts at 97 and the PNI block at 177, each a 16-byte uuid followed by two
  // points. This must mirror serialize(), and it ends at 257, where the time is read.
  for (auto [s, kind] : {std::pair{&c.aci_, ServiceIdKind::Aci}, std::pair{&c.pni_, ServiceIdKind::Pni}}) {
    s->service_id.kind = kind;
    std::memcpy(s->service_id.uuid.data(), bytes.data() + off, 16);
    auto m1 = point_at(bytes, off + 16);
    auto m2 = point_at(bytes, off + 48);
    if (!m1 || !m2) return fail();
    s->m1 = *m1;
    s->m2 = *m2;
    off += 80;
  }
  c.redemption_time_ = le64(bytes.subspan(257, 8));
  return c;
}

// Blinds the credential with a fresh z, encrypts both ids for the group and proves the link
// between the two. z and the proof's randomness both derive from the randomness argument, so each
// call needs new random bytes; repeating them would repeat z and make presentations linkable.
Result<Bytes> AuthCredentialWithPni::present(const ServerPublicParams& server, const GroupSecretParams& group,
                                             ByteView randomness) const {
  const auto& g = credential_system_points();
  ShoHmacSha256 sho(as_bytes(kPresentationLabel));
  sho.absorb_and_ratchet(randomness);
  const Scalar z = sho.get_scalar();

  // The products with z of the fixed system points come from their tables; the sums stay in
  // coordinates and are encoded once each.
  using edwards::Cached;
  const auto& tables = system_point_tables();
  // Slot 0 holds the identity point, which makes C_y0 plain z*G_y0 as the statement requires. The
  // time itself goes out in clear at the end.
  const Point m[kSlots] = {Point{}, aci_.m1, aci_.m2, pni_.m1, pni_.m2};
  edwards::Extended m_ext[kSlots];
  for (std::size_t k = 0; k < kSlots; ++k) m_ext[k] = edwards::decode(m[k]);
  edwards::Extended c_y_ext[kSlots];
  Point c_y[kSlots];
  for (std::size_t k = 0; k < kSlots; ++k) {
    c_y_ext[k] = edwards::add(tables[kGy0 + k]->mul(z), Cached::of(m_ext[k]));
    c_y[k] = edwards::encode(c_y_ext[k]);
  }
  const edwards::Extended u = edwards::decode(u_);
  const Point c_x0 = edwards::encode(edwards::add(tables[kGx0]->mul(z), Cached::of(u)));
  const Point c_x1 = edwards::encode(edwards::add(tables[kGx1]->mul(z), Cached::of(edwards::mul(t_, u))));
  const Point c_v = edwards::encode(edwards::add(tables[kGV]->mul(z), Cached::of(edwards::decode(v_))));
  // z0 and z1 are the negated products that make the C_x1 and "0" equations balance.
  const Scalar z0 = -(z * t_);
  const Point& i = server.generic_i(kSlots);
  const Scalar& a1 = group.uid_a1();
  const Scalar& a2 = group.uid_a2();
  const Scalar z1 = -(z * a1);

  std::map<std::string, Point> points{{"Z", edwards::encode(edwards::mul(z, edwards::decode(i)))},
                                      {"I", i},
                                      {"C_x1", c_x1},
                                      {"C_x0", c_x0},
                                      {"G_x0", g[kGx0]},
                                      {"G_x1", g[kGx1]},
                                      {"0", Point{}},
                                      {"sum(A)", group.public_params().uid_public},
                                      {"G_a1", uid_g_a1()},
                                      {"G_a2", uid_g_a2()}};
  for (std::size_t k = 0; k < kSlots; ++k) {
    points[name("C_y", k)] = c_y[k];
    points[name("G_y", k)] = g[kGy0 + k];
  }
  Bytes ciphertexts;
  for (std::size_t f : {1u, 3u}) {
    // The first ciphertext point is a1*M1 and the second is a2*E1 + M2, so the second depends on
    // the first and they must be computed in this order.
    const edwards::Extended e1 = edwards::mul(a1, m_ext[f]);
    const edwards::Extended e2 = edwards::add(edwards::mul(a2, e1), Cached::of(m_ext[f + 1]));
    const Point e1_point = edwards::encode(e1);
    const Point e2_point = edwards::encode(e2);
    points[name("E_A", f)] = e1_point;
    // Negating a point in extended coordinates flips X and T, which avoids another scalar
    // multiplication.
    points[name("-E_A", f)] = edwards::encode({-e1.X, e1.Y, e1.Z, -e1.T});
    points[name("C_y", f + 1) + "-" + name("E_A", f + 1)] =
        edwards::encode(edwards::sub(c_y_ext[f + 1], Cached::of(e2)));
    put(ciphertexts, e1_point.bytes());
    put(ciphertexts, e2_point.bytes());
  }
  std::map<std::string, Scalar> scalars{{"z", z}, {"t", t_}, {"z0", z0}, {"z1", z1}, {"a1", a1}, {"a2", a2}};
  // Drawn after z from the same hash state, so the two values differ although they share one seed.
  Bytes proof_randomness = sho.squeeze_and_ratchet(32);
  auto proof = presentation_statement().prove(scalars, points, {}, proof_randomness);
  secure_wipe(proof_randomness);
  // Wiping comes before the error check so that these copies are cleared when proving fails too.
  for (auto& [_, s] : scalars) s.wipe();
  if (!proof) return std::unexpected(proof.error());

  // Layout: version, C_x0, C_x1, C_V, the slot count, five C_y points, the proof length, the
  // proof, four ciphertext points (ACI pair, then PNI pair) and the time. Both counts and the time
  // take 8 bytes, little-endian.
  Bytes out{kVersion};
  put(out, c_x0.bytes());
  put(out, c_x1.bytes());
  put(out, c_v.bytes());
  put_le64(out, kSlots);
  for (const auto& c : c_y) put(out, c.bytes());
  put_le64(out, proof->size());
  put(out, *proof);
  put(out, ciphertexts);
  put_le64(out, redemption_time_);
  return out;
}

}  // namespace platform::signal::zkgroup
