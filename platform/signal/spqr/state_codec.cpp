// The stored form of the ratchet's state, protobuf PqRatchetState as the reference library
// writes it:
//   PqRatchetState { 1 version_negotiation, 2 chain, 3 v1 (V1State) }
//   VersionNegotiation { 1 auth_key, 2 direction, 3 min_version, 4 chain_params }
//   ChainParams { 1 max_jump, 2 max_ooo_keys }  (defaults stored as 0)
//   Chain { 1 direction, 2 current_epoch, 3 links (Epoch, oldest first), 4 next_root, 5 send_epoch, 6 params }
//   Epoch { 1 send, 2 recv }; EpochDirection { 1 ctr, 2 next, 3 prev (BE32 index || key, per skipped key) }
//   Authenticator { 1 root_key, 2 mac_key }
//   PolynomialEncoder { 1 idx, 2 pts (16 lists) | 3 polys (16 lists) }
//   PolynomialDecoder { 1 pts_needed, 2 polys, 3 pts (16 lists of BE16 x || BE16 y), 4 is_complete }
//   V1State { oneof: field = the state's number, holding { 1 uc, 2 and 3 its encoder/decoder } }
// where uc holds 1 epoch, 2 auth and the state's byte strings (see kLayouts).
#include <algorithm>

#include "platform/signal/spqr/ratchet.hpp"
#include "platform/signal/wire.hpp"

namespace platform::signal::spqr {

namespace {

using wire::Field;

Error corrupt() { return Error{"state decode failed", true}; }

// The byte strings of a state's core, by field number 3, 4, 5; and where its encoder and
// decoder go in the wrapper (0: none).
struct Layout {
  Bytes V1State::* fields[3];
  int encoder_field;
  int decoder_field;
};
constexpr Layout kLayouts[12] = {
    {{nullptr, nullptr, nullptr}, 0, 0},                              // unused
    {{nullptr, nullptr, nullptr}, 0, 0},                              // KeysUnsampled
    {{&V1State::ek, &V1State::dk, nullptr}, 2, 0},                    // KeysSampled
    {{&V1State::dk, nullptr, nullptr}, 2, 3},                         // HeaderSent
    {{&V1State::dk, &V1State::ct1, nullptr}, 2, 0},                   // Ct1Received
    {{&V1State::dk, &V1State::ct1, nullptr}, 0, 3},                   // EkSentCt1Received
    {{nullptr, nullptr, nullptr}, 0, 2},                              // NoHeaderReceived
    {{&V1State::hdr, nullptr, nullptr}, 0, 2},                        // HeaderReceived
    {{&V1State::hdr, &V1State::es, &V1State::ct1}, 2, 3},             // Ct1Sampled
    {{&V1State::es, &V1State::ek, &V1State::ct1}, 2, 0},              // EkReceivedCt1Sampled
    {{&V1State::hdr, &V1State::es, &V1State::ct1}, 0, 2},             // Ct1Acknowledged
    {{nullptr, nullptr, nullptr}, 2, 0},                              // Ct2Sampled
};

Bytes encode_params(const ChainParams& p) {
  wire::Writer w;
  w.varint_field(1, p.max_jump == ChainParams::kDefaultMaxJump ? 0 : p.max_jump);
  w.varint_field(2, p.max_ooo == ChainParams::kDefaultMaxOoo ? 0 : p.max_ooo);
  return w.take();
}

Bytes encode_half(const HalfChain& h) {
  wire::Writer w;
  w.varint_field(1, h.ctr);
  w.bytes_field(2, h.next);
  Bytes prev;
  prev.reserve(h.skipped.size() * 36);
  for (const auto& [index, key] : h.skipped) {
    for (int s = 24; s >= 0; s -= 8) prev.push_back(static_cast<std::uint8_t>(index >> s));
    prev.insert(prev.end(), key.begin(), key.end());
  }
  w.bytes_field(3, prev);
  secure_wipe(prev);
  return w.take();
}

Bytes encode_chain(const Chain& c) {
  wire::Writer w;
  w.varint_field(1, static_cast<std::uint64_t>(c.direction));
  w.varint_field(2, c.current_epoch);
  for (const auto& link : c.links) {
    wire::Writer l;
    Bytes send = encode_half(link.send), recv = encode_half(link.recv);
    l.message_field(1, send);
    l.message_field(2, recv);
    secure_wipe(send);
    secure_wipe(recv);
    w.message_field(3, l.bytes());
    secure_wipe(l.bytes());
  }
  w.bytes_field(4, c.next_root);
  w.varint_field(5, c.send_epoch);
  w.message_field(6, encode_params(c.params));
  return w.take();
}

Bytes encode_auth(const Authenticator& a) {
  wire::Writer w;
  w.bytes_field(1, a.root);
  w.bytes_field(2, a.mac);
  return w.take();
}

Bytes encode_encoder(const Encoder& e) {
  wire::Writer w;
  w.varint_field(1, e.next_index());
  const bool polys = e.has_coefficients();
  for (const auto& list : polys ? e.coefficient_lists() : e.value_lists()) w.message_field(polys ? 3 : 2, list);
  return w.take();
}

Bytes encode_decoder(const Decoder& d) {
  wire::Writer w;
  w.varint_field(1, d.payload_size() / 2);
  w.varint_field(2, kPolynomials);
  for (const auto& list : d.point_lists()) w.message_field(3, list);
  return w.take();
}

Bytes encode_v1(const V1State& s) {
  const Layout& layout = kLayouts[static_cast<int>(s.kind)];
  wire::Writer uc;
  uc.varint_field(1, s.epoch);
  uc.message_field(2, encode_auth(s.auth));
  for (int i = 0; i < 3; ++i) {
    if (layout.fields[i]) uc.bytes_field(static_cast<std::uint32_t>(3 + i), s.*layout.fields[i]);
  }
  wire::Writer inner;
  inner.message_field(1, uc.bytes());
  secure_wipe(uc.bytes());
  if (layout.encoder_field && s.encoder) inner.message_field(static_cast<std::uint32_t>(layout.encoder_field), encode_encoder(*s.encoder));
  if (layout.decoder_field && s.decoder) inner.message_field(static_cast<std::uint32_t>(layout.decoder_field), encode_decoder(*s.decoder));
  wire::Writer w;
  w.message_field(static_cast<std::uint32_t>(s.kind), inner.bytes());
  secure_wipe(inner.bytes());
  return w.take();
}

// Decoding helpers: each returns false on malformed input.
bool read_params(ByteView bytes, ChainParams& p) {
  wire::Reader r(bytes);
  while (auto f = r.next()) {
    if (f->type != wire::Varint) continue;
    if (f->number == 1) p.max_jump = f->value == 0 ? ChainParams::kDefaultMaxJump : static_cast<std::uint32_t>(f->value);
    if (f->number == 2) p.max_ooo = f->value == 0 ? ChainParams::kDefaultMaxOoo : static_cast<std::uint32_t>(f->value);
  }
  return !r.failed();
}

bool read_half(ByteView bytes, HalfChain& h) {
  wire::Reader r(bytes);
  while (auto f = r.next()) {
    if (f->number == 1 && f->type == wire::Varint) h.ctr = static_cast<std::uint32_t>(f->value);
    else if (f->number == 2 && f->type == wire::Length) h.next.assign(f->bytes.begin(), f->bytes.end());
    else if (f->number == 3 && f->type == wire::Length) {
      if (f->bytes.size() % 36 != 0) return false;
      for (std::size_t i = 0; i < f->bytes.size(); i += 36) {
        const std::uint8_t* p = f->bytes.data() + i;
        const std::uint32_t index = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
        Key key;
        std::copy_n(p + 4, 32, key.begin());
        h.skipped.emplace_back(index, key);
      }
    } else if (f->number >= 1 && f->number <= 3) return false;
  }
  return !r.failed() && (h.next.empty() || h.next.size() == 32);
}

bool read_chain(ByteView bytes, Chain& c) {
  wire::Reader r(bytes);
  while (auto f = r.next()) {
    const bool len = f->type == wire::Length, var = f->type == wire::Varint;
    switch (f->number) {
      case 1: if (!var || f->value > 1) return false; c.direction = static_cast<Direction>(f->value); break;
      case 2: if (!var) return false; c.current_epoch = f->value; break;
      case 3: {
        if (!len) return false;
        Link link;
        wire::Reader lr(f->bytes);
        while (auto g = lr.next()) {
          if (g->type != wire::Length) continue;
          if (g->number == 1 && !read_half(g->bytes, link.send)) return false;
          if (g->number == 2 && !read_half(g->bytes, link.recv)) return false;
        }
        if (lr.failed()) return false;
        c.links.push_back(std::move(link));
        break;
      }
      case 4: if (!len) return false; c.next_root.assign(f->bytes.begin(), f->bytes.end()); break;
      case 5: if (!var) return false; c.send_epoch = f->value; break;
      case 6: if (!len || !read_params(f->bytes, c.params)) return false; break;
      default: break;
    }
  }
  return !r.failed() && !c.links.empty() && c.links.size() <= c.current_epoch + 1 && c.next_root.size() == 32;
}

bool read_auth(ByteView bytes, Authenticator& a) {
  bool root = false, mac = false;
  wire::Reader r(bytes);
  while (auto f = r.next()) {
    if (f->type != wire::Length || f->bytes.size() != 32) continue;
    if (f->number == 1) {
      std::copy_n(f->bytes.begin(), 32, a.root.begin());
      root = true;
    } else if (f->number == 2) {
      std::copy_n(f->bytes.begin(), 32, a.mac.begin());
      mac = true;
    }
  }
  return !r.failed() && root && mac;
}

std::optional<Encoder> read_encoder(ByteView bytes) {
  std::uint32_t idx = 0;
  std::vector<Bytes> pts, polys;
  wire::Reader r(bytes);
  while (auto f = r.next()) {
    if (f->number == 1 && f->type == wire::Varint) idx = static_cast<std::uint32_t>(f->value);
    else if (f->number == 2 && f->type == wire::Length) pts.emplace_back(f->bytes.begin(), f->bytes.end());
    else if (f->number == 3 && f->type == wire::Length) polys.emplace_back(f->bytes.begin(), f->bytes.end());
  }
  if (r.failed() || (!pts.empty() && !polys.empty())) return std::nullopt;
  return polys.empty() ? Encoder::from_lists(idx, pts, false) : Encoder::from_lists(idx, polys, true);
}

std::optional<Decoder> read_decoder(ByteView bytes) {
  std::uint64_t needed = 0, polys = 0;
  std::vector<Bytes> pts;
  wire::Reader r(bytes);
  while (auto f = r.next()) {
    if (f->number == 1 && f->type == wire::Varint) needed = f->value;
    else if (f->number == 2 && f->type == wire::Varint) polys = f->value;
    else if (f->number == 3 && f->type == wire::Length) pts.emplace_back(f->bytes.begin(), f->bytes.end());
  }
  if (r.failed() || polys != kPolynomials) return std::nullopt;
  bool empty = std::all_of(pts.begin(), pts.end(), [](const Bytes& b) { return b.empty(); });
  if (empty) pts.clear();
  return Decoder::from_lists(static_cast<std::size_t>(needed), pts);
}

bool read_v1(ByteView bytes, V1State& s) {
  wire::Reader r(bytes);
  bool found = false;
  while (auto f = r.next()) {
    if (f->number < 1 || f->number > 11 || f->type != wire::Length) continue;
    found = true;
    s = V1State{};
    s.kind = static_cast<StateKind>(f->number);
    const Layout& layout = kLayouts[f->number];
    bool have_uc = false;
    wire::Reader inner(f->bytes);
    while (auto g = inner.next()) {
      if (g->type != wire::Length) continue;
      if (g->number == 1) {
        have_uc = true;
        bool have_auth = false;
        wire::Reader uc(g->bytes);
        while (auto h = uc.next()) {
          if (h->number == 1 && h->type == wire::Varint) s.epoch = h->value;
          else if (h->number == 2 && h->type == wire::Length) {
            if (!read_auth(h->bytes, s.auth)) return false;
            have_auth = true;
          } else if (h->number >= 3 && h->number <= 5 && h->type == wire::Length && layout.fields[h->number - 3]) {
            (s.*layout.fields[h->number - 3]).assign(h->bytes.begin(), h->bytes.end());
          }
        }
        if (uc.failed() || !have_auth) return false;
      } else if (static_cast<int>(g->number) == layout.encoder_field) {
        s.encoder = read_encoder(g->bytes);
        if (!s.encoder) return false;
      } else if (static_cast<int>(g->number) == layout.decoder_field) {
        s.decoder = read_decoder(g->bytes);
        if (!s.decoder) return false;
      }
    }
    if (inner.failed() || !have_uc || s.epoch == 0) return false;
  }
  return !r.failed() && found;
}

}  // namespace

Bytes State::encode() const {
  wire::Writer w;
  if (negotiation) {
    wire::Writer n;
    n.bytes_field(1, negotiation->auth_key);
    n.varint_field(2, static_cast<std::uint64_t>(negotiation->direction));
    n.varint_field(3, negotiation->min_version);
    n.message_field(4, encode_params(negotiation->params));
    w.message_field(1, n.bytes());
    secure_wipe(n.bytes());
  }
  if (chain) {
    Bytes c = encode_chain(*chain);
    w.message_field(2, c);
    secure_wipe(c);
  }
  if (v1) {
    Bytes v = encode_v1(*v1);
    w.message_field(3, v);
    secure_wipe(v);
  }
  return w.take();
}

Expected<State> State::decode(ByteView bytes) {
  State s;
  wire::Reader r(bytes);
  while (auto f = r.next()) {
    if (f->type != wire::Length) {
      if (f->number >= 1 && f->number <= 3) return std::unexpected(corrupt());
      continue;
    }
    if (f->number == 1) {
      VersionNegotiation n;
      n.min_version = 0;  // proto3: an absent enum is its zero value
      wire::Reader nr(f->bytes);
      while (auto g = nr.next()) {
        if (g->number == 1 && g->type == wire::Length) n.auth_key.assign(g->bytes.begin(), g->bytes.end());
        else if (g->number == 2 && g->type == wire::Varint && g->value <= 1) n.direction = static_cast<Direction>(g->value);
        else if (g->number == 3 && g->type == wire::Varint) n.min_version = static_cast<std::uint32_t>(g->value);
        else if (g->number == 4 && g->type == wire::Length && !read_params(g->bytes, n.params)) return std::unexpected(corrupt());
      }
      if (nr.failed() || n.auth_key.size() != 32) return std::unexpected(corrupt());
      s.negotiation = std::move(n);
    } else if (f->number == 2) {
      Chain c;
      if (!read_chain(f->bytes, c)) return std::unexpected(corrupt());
      s.chain = std::move(c);
    } else if (f->number == 3) {
      V1State v;
      if (!read_v1(f->bytes, v)) return std::unexpected(corrupt());
      s.v1 = std::move(v);
    }
  }
  if (r.failed()) return std::unexpected(corrupt());
  return s;
}

}  // namespace platform::signal::spqr
