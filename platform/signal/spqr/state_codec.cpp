// The stored form of the ratchet's state, protobuf PqRatchetState as the reference library
// writes it (proto/spqr.proto), where a state of version 1 is the member of its kind's number, holding
// { 1 uc, 2 and 3 its encoder/decoder } and uc its epoch, authenticator and the kind's byte
// strings (see kLayouts).
#include <algorithm>
#include <utility>
#include <variant>

#include "platform/signal/proto/spqr.pb.hpp"
#include "platform/signal/proto_codec.hpp"
#include "platform/signal/spqr/ratchet.hpp"

namespace platform::signal::spqr {

namespace {

using P = proto::PqRatchetState;

Error corrupt() { return Error{"state decode failed", true}; }

// The byte strings of a state's core, by field number 3, 4, 5; and where its encoder and
// decoder go in the wrapper (0: none).
struct Layout {
  // Pointers to V1State members, so v1_to and core_from share one table and cannot disagree on
  // which field holds what. A null entry means that the kind does not use that field.
  Bytes V1State::*fields[3];
  int encoder_field;
  int decoder_field;
};
// Indexed by the StateKind value, so rows must stay in enum order; row 0 only fills the gap below
// KeysUnsampled = 1. The same member may sit in different fields: ct1 is field 4 in Ct1Received
// but field 5 in Ct1Sampled. A decoder takes number 2 when the kind has no encoder and 3 when it
// has one.
constexpr Layout kLayouts[12] = {
    {{nullptr, nullptr, nullptr}, 0, 0},                   // unused
    {{nullptr, nullptr, nullptr}, 0, 0},                   // KeysUnsampled
    {{&V1State::ek, &V1State::dk, nullptr}, 2, 0},         // KeysSampled
    {{&V1State::dk, nullptr, nullptr}, 2, 3},              // HeaderSent
    {{&V1State::dk, &V1State::ct1, nullptr}, 2, 0},        // Ct1Received
    {{&V1State::dk, &V1State::ct1, nullptr}, 0, 3},        // EkSentCt1Received
    {{nullptr, nullptr, nullptr}, 0, 2},                   // NoHeaderReceived
    {{&V1State::hdr, nullptr, nullptr}, 0, 2},             // HeaderReceived
    {{&V1State::hdr, &V1State::es, &V1State::ct1}, 2, 3},  // Ct1Sampled
    {{&V1State::es, &V1State::ek, &V1State::ct1}, 2, 0},   // EkReceivedCt1Sampled
    {{&V1State::hdr, &V1State::es, &V1State::ct1}, 0, 2},  // Ct1Acknowledged
    {{nullptr, nullptr, nullptr}, 2, 0},                   // Ct2Sampled
};

// Stores a default as 0, and params_from turns 0 back into the default. Zero is therefore reserved
// and cannot stand for a limit of its own.
std::uint32_t stored_param(std::uint32_t value, std::uint32_t default_value) {
  return value == default_value ? 0 : value;
}

P::ChainParams params_to(const ChainParams& p) {
  return P::ChainParams{stored_param(p.max_jump, ChainParams::kDefaultMaxJump),
                        stored_param(p.max_ooo, ChainParams::kDefaultMaxOoo)};
}

void params_from(const P::ChainParams& p, ChainParams& out) {
  out.max_jump = p.max_jump == 0 ? ChainParams::kDefaultMaxJump : p.max_jump;
  out.max_ooo = p.max_ooo_keys == 0 ? ChainParams::kDefaultMaxOoo : p.max_ooo_keys;
}

// Packs the skipped keys into one byte string of 36-byte records, a big-endian 4-byte index and
// then the 32-byte key. Index 258 starts its record with 00 00 01 02, and two skipped keys take 72
// bytes.
P::EpochDirection half_to(const HalfChain& h) {
  P::EpochDirection p;
  p.ctr = h.ctr;
  p.next = h.next;
  p.prev.reserve(h.skipped.size() * 36);
  for (const auto& [index, key] : h.skipped) {
    for (int s = 24; s >= 0; s -= 8) p.prev.push_back(static_cast<std::uint8_t>(index >> s));
    p.prev.insert(p.prev.end(), key.begin(), key.end());
  }
  return p;
}

P::Chain chain_to(const Chain& c) {
  P::Chain p;
  p.direction = static_cast<std::uint64_t>(c.direction);
  p.current_epoch = c.current_epoch;
  for (const auto& link : c.links) p.links.push_back(P::Epoch{half_to(link.send), half_to(link.recv)});
  p.next_root = c.next_root;
  p.send_epoch = c.send_epoch;
  p.params = params_to(c.params);
  return p;
}

P::PolynomialEncoder encoder_to(const Encoder& e) {
  P::PolynomialEncoder p;
  p.idx = e.next_index();
  // Fills exactly one of the two lists. encoder_from tells the forms apart by which one is
  // non-empty.
  if (e.has_coefficients()) {
    p.polys = e.coefficient_lists();
  } else {
    p.pts = e.value_lists();
  }
  return p;
}

P::PolynomialDecoder decoder_to(const Decoder& d) {
  // The stored count is half the payload size: a decoder for the 960-byte ct1 is written as 480.
  // decoder_from hands that count back to from_lists as it stands.
  return P::PolynomialDecoder{d.payload_size() / 2, kPolynomials, d.point_lists()};
}

// Makes `member` the oneof's member at `index` (0 for the member numbered 1).
template <class Variant, class Value, std::size_t... I>
void set_member(std::optional<Variant>& oneof, std::size_t index, Value&& value, std::index_sequence<I...>) {
  auto set = [&]<std::size_t K>() {
    using Member = std::variant_alternative_t<K, Variant>;
    // The lambda is compiled for each alternative, but a value fits only those with the same
    // wrapper type. For the others the body is empty, so a wrapper of the wrong type would leave
    // the oneof unset.
    if constexpr (std::is_same_v<decltype(Member::value), std::decay_t<Value>>) {
      oneof.emplace(std::in_place_index<K>, Member{std::forward<Value>(value)});
    }
  };
  ((index == I ? set.template operator()<I>() : void()), ...);
}

// Picks the row for the kind, copies its byte strings into the core, and wraps the core with the
// coders the row names.
P::V1State v1_to(const V1State& s) {
  const Layout& layout = kLayouts[static_cast<int>(s.kind)];
  P::Core uc;
  uc.epoch = s.epoch;
  uc.auth =
      P::Authenticator{Bytes(s.auth.root.begin(), s.auth.root.end()), Bytes(s.auth.mac.begin(), s.auth.mac.end())};
  Bytes* data[3] = {&uc.data3, &uc.data4, &uc.data5};
  for (int i = 0; i < 3; ++i) {
    if (layout.fields[i]) *data[i] = s.*layout.fields[i];
  }
  P::V1State p;
  using Oneof = std::remove_reference_t<decltype(*p.inner_state)>;
  constexpr auto members = std::make_index_sequence<std::variant_size_v<Oneof>>();
  // Members are numbered from 1 and variant indices from 0, so HeaderSent, kind 3, goes to index
  // 2.
  const auto index = static_cast<std::size_t>(s.kind) - 1;
  // A decoder in field 2 means the DecoderFirst wrapper. All other kinds take EncoderFirst,
  // including KeysUnsampled, which has no coder and stores just its core.
  if (layout.decoder_field == 2) {
    P::DecoderFirst inner;
    inner.uc = std::move(uc);
    if (s.decoder) inner.decoder = decoder_to(*s.decoder);
    set_member(p.inner_state, index, std::move(inner), members);
  } else {
    P::EncoderFirst inner;
    inner.uc = std::move(uc);
    if (layout.encoder_field && s.encoder) inner.encoder = encoder_to(*s.encoder);
    if (layout.decoder_field && s.decoder) inner.decoder = decoder_to(*s.decoder);
    set_member(p.inner_state, index, std::move(inner), members);
  }
  return p;
}

// Decoding helpers: each returns false for a state the ratchet cannot have written.
bool half_from(P::EpochDirection& p, HalfChain& h) {
  h.ctr = p.ctr;
  // A length that is not a multiple of 36 means a cut-off record. The check also keeps the loop's
  // reads inside the buffer.
  if (p.prev.size() % 36 != 0) return false;
  for (std::size_t i = 0; i < p.prev.size(); i += 36) {
    const std::uint8_t* b = p.prev.data() + i;
    const std::uint32_t index = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
    Key key;
    std::copy_n(b + 4, 32, key.begin());
    h.skipped.emplace_back(index, key);
  }
  h.next = std::move(p.next);
  // A half may have no next key, so empty is accepted beside the full 32 bytes; other lengths are
  // corrupt.
  return h.next.empty() || h.next.size() == 32;
}

bool chain_from(P::Chain& p, Chain& c) {
  // Checked before the cast, so the enum never takes a value other than 0 or 1.
  if (p.direction > 1) return false;
  c.direction = static_cast<Direction>(p.direction);
  c.current_epoch = p.current_epoch;
  for (auto& epoch : p.links) {
    Link link;
    // An absent half is not an error; the link keeps its default one.
    if (epoch.send && !half_from(*epoch.send, link.send)) return false;
    if (epoch.recv && !half_from(*epoch.recv, link.recv)) return false;
    c.links.push_back(std::move(link));
  }
  c.next_root = std::move(p.next_root);
  c.send_epoch = p.send_epoch;
  if (p.params) params_from(*p.params, c.params);
  // Chain epochs count from 0, so current epoch 2 allows at most three links, for 0, 1 and 2.
  // There may be fewer, but never none.
  return !c.links.empty() && c.links.size() <= c.current_epoch + 1 && c.next_root.size() == 32;
}

bool auth_from(const P::Authenticator& p, Authenticator& a) {
  // Stored strings can have any length, so both are checked before 32 bytes are copied out.
  if (p.root_key.size() != 32 || p.mac_key.size() != 32) return false;
  std::copy_n(p.root_key.begin(), 32, a.root.begin());
  std::copy_n(p.mac_key.begin(), 32, a.mac.begin());
  return true;
}

std::optional<Encoder> encoder_from(const P::PolynomialEncoder& p) {
  // With both lists filled, the form would be ambiguous. With both empty, the value form is passed
  // on and from_lists decides.
  if (!p.pts.empty() && !p.polys.empty()) return std::nullopt;
  return p.polys.empty() ? Encoder::from_lists(p.idx, p.pts, false) : Encoder::from_lists(p.idx, p.polys, true);
}

std::optional<Decoder> decoder_from(P::PolynomialDecoder& p) {
  if (p.polys != kPolynomials) return std::nullopt;
  // A list made up only of empty entries holds no points, so it is reduced to the form with no
  // lists before from_lists sees it.
  if (std::all_of(p.pts.begin(), p.pts.end(), [](const Bytes& b) { return b.empty(); })) p.pts.clear();
  return Decoder::from_lists(static_cast<std::size_t>(p.pts_needed), p.pts);
}

// Fills the members the layout names and ignores data in the other fields. Lengths are not checked
// here: a dk of the wrong size still decodes, and sizes_ok rejects it at the next send or receive.
bool core_from(P::Core& uc, const Layout& layout, V1State& s) {
  s.epoch = uc.epoch;
  if (!uc.auth || !auth_from(*uc.auth, s.auth)) return false;
  Bytes* data[3] = {&uc.data3, &uc.data4, &uc.data5};
  for (int i = 0; i < 3; ++i) {
    if (layout.fields[i]) s.*layout.fields[i] = std::move(*data[i]);
  }
  return true;
}

bool v1_from(P::V1State& p, V1State& s) {
  if (!p.inner_state) return false;
  s = V1State{};
  // The reverse of the index in v1_to: variant index 2 is number 3, HeaderSent. kLayouts needs a
  // row for each member of the oneof.
  const std::size_t number = p.inner_state->index() + 1;
  s.kind = static_cast<StateKind>(number);
  const Layout& layout = kLayouts[number];
  // Instantiated for each alternative by std::visit; the wrapper type decides which coder fields
  // exist to be read.
  auto read = [&](auto& member) {
    auto& inner = member.value;
    if (!inner.uc || !core_from(*inner.uc, layout, s)) return false;
    if constexpr (std::is_same_v<std::decay_t<decltype(inner)>, P::EncoderFirst>) {
      // A missing encoder passes here and is caught by sizes_ok when the state is used. One that
      // is present but malformed fails at once.
      if (layout.encoder_field == 2 && inner.encoder) {
        s.encoder = encoder_from(*inner.encoder);
        if (!s.encoder) return false;
      }
      if (layout.decoder_field == 3 && inner.decoder) {
        s.decoder = decoder_from(*inner.decoder);
        if (!s.decoder) return false;
      }
    } else {
      if (layout.decoder_field == 2 && inner.decoder) {
        s.decoder = decoder_from(*inner.decoder);
        if (!s.decoder) return false;
      }
    }
    // Epoch 0 is refused because send asks the chain for epoch - 1.
    return s.epoch != 0;
  };
  return std::visit(read, *p.inner_state);
}

}  // namespace

// Writes only the parts that are present, so an absent negotiation, chain or v1 stays absent when
// read back.
Bytes State::encode() const {
  Scrubbed<P> p;
  if (negotiation) {
    p.m.version_negotiation =
        P::VersionNegotiation{negotiation->auth_key, static_cast<std::uint64_t>(negotiation->direction),
                              negotiation->min_version, params_to(negotiation->params)};
  }
  if (chain) p.m.chain = chain_to(*chain);
  if (v1) p.m.v1 = v1_to(*v1);
  return platform::proto::encode(p.m);
}

// Each part is built in a local and moved into the state once it has passed its checks, and one
// bad part rejects the whole record. A record without v1 decodes, but send and receive then refuse
// the state.
Expected<State> State::decode(ByteView bytes) {
  Scrubbed<P> p;
  if (!decode_into(p, bytes)) return std::unexpected(corrupt());
  State s;
  if (p.m.version_negotiation) {
    auto& q = *p.m.version_negotiation;
    VersionNegotiation n;
    n.auth_key = std::move(q.auth_key);
    // A value above 1 leaves the default, A2B, whereas chain_from rejects such a value.
    if (q.direction <= 1) n.direction = static_cast<Direction>(q.direction);
    n.min_version = q.min_version;  // proto3: an absent enum is its zero value
    if (q.chain_params) params_from(*q.chain_params, n.params);
    // The chain may still have to be started from this key, so a wrong length is refused on
    // loading.
    if (n.auth_key.size() != 32) return std::unexpected(corrupt());
    s.negotiation = std::move(n);
  }
  if (p.m.chain) {
    Chain c;
    if (!chain_from(*p.m.chain, c)) return std::unexpected(corrupt());
    s.chain = std::move(c);
  }
  if (p.m.v1) {
    V1State v;
    if (!v1_from(*p.m.v1, v)) return std::unexpected(corrupt());
    s.v1 = std::move(v);
  }
  return s;
}

}  // namespace platform::signal::spqr
