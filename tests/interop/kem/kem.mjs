// Kyber-1024 (KEM key type 0x08) against the reference library. The reference exposes no direct
// encapsulate or decapsulate call, so beyond the key encodings the KEM is exercised through the
// reference's pre-key session set-up, whose session record it serialises:
// 1. key pairs of either side load in the other byte for byte;
// 2A. the reference encapsulates to a Kyber pre-key (ours, then one of its own) and decapsulates
//     with the matching secret key; our decapsulation of its ciphertext gives the secret its
//     session keys derive from, under the round-3 Kyber derivation and not the FIPS 203 one;
// 2B. our encapsulation is accepted: the initiator's fresh session is rewritten to carry our
//     ciphertext and the keys derived from our secret, and the reference responder decrypts the
//     first message sent with it (while the same rewrite with the FIPS 203 secret fails).
import { libsignal, runTool, hex, unhex, random, check, finish } from '../lib/harness.mjs';
import { hkdfSync } from 'node:crypto';

const S = await libsignal();
const tool = process.argv[2];
const KEM_TYPE = 8;

const withType = (raw) => { const out = new Uint8Array(raw.length + 1); out[0] = KEM_TYPE; out.set(raw, 1); return out; };
const equal = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)) === 0;
const concat = (...parts) => new Uint8Array(Buffer.concat(parts.map((p) => Buffer.from(p))));

// ---- a minimal protobuf reader, enough to find fields in the reference's serialisations ----
function readVarint(buf, pos) {
  let value = 0n, shift = 0n;
  for (;;) {
    if (pos >= buf.length) throw new Error('truncated varint');
    const b = buf[pos++];
    value |= BigInt(b & 0x7f) << shift;
    if ((b & 0x80) === 0) return [value, pos];
    shift += 7n;
  }
}
// Returns [{field, wire, value, start, end}] or throws when buf is not a message.
function parseMessage(buf) {
  const fields = [];
  let pos = 0;
  while (pos < buf.length) {
    const start = pos;
    let key;
    [key, pos] = readVarint(buf, pos);
    const field = Number(key >> 3n), wire = Number(key & 7n);
    if (field === 0) throw new Error('field 0');
    let value;
    if (wire === 0) [value, pos] = readVarint(buf, pos);
    else if (wire === 1) { value = buf.subarray(pos, pos + 8); pos += 8; }
    else if (wire === 5) { value = buf.subarray(pos, pos + 4); pos += 4; }
    else if (wire === 2) {
      let len;
      [len, pos] = readVarint(buf, pos);
      value = buf.subarray(pos, pos + Number(len));
      pos += Number(len);
    } else throw new Error(`wire type ${wire}`);
    if (pos > buf.length) throw new Error('truncated field');
    fields.push({ field, wire, value, start, end: pos });
  }
  return fields;
}

// ---- in-memory stores for the reference's session calls ----
class Sessions extends S.SessionStore {
  records = new Map();
  async saveSession(a, r) { this.records.set(a.toString(), r.serialize()); }
  async getSession(a) { const r = this.records.get(a.toString()); return r ? S.SessionRecord.deserialize(r) : null; }
  async getExistingSessions(as) { return Promise.all(as.map((a) => this.getSession(a))); }
}
class Identities extends S.IdentityKeyStore {
  constructor(priv, regId) { super(); this.priv = priv; this.regId = regId; this.known = new Map(); }
  async getIdentityKey() { return this.priv; }
  async getLocalRegistrationId() { return this.regId; }
  async saveIdentity(a, k) { this.known.set(a.toString(), k); return S.IdentityChange.NewOrUnchanged; }
  async isTrustedIdentity() { return true; }
  async getIdentity(a) { return this.known.get(a.toString()) ?? null; }
}
class PreKeys extends S.PreKeyStore {
  async savePreKey() {}
  async getPreKey() { throw new Error('no one-time pre-keys in this case'); }
  async removePreKey() {}
}
class SignedPreKeys extends S.SignedPreKeyStore {
  constructor(record) { super(); this.record = record; }
  async saveSignedPreKey() {}
  async getSignedPreKey() { return this.record; }
}
class KyberPreKeys extends S.KyberPreKeyStore {
  constructor(record) { super(); this.record = record; }
  async saveKyberPreKey() {}
  async getKyberPreKey() { return this.record; }
  async markKyberPreKeyUsed() {}
}

// ---- 1. key encodings ----
const [ourPk, ourSk] = runTool(tool, [`keygen ${hex(random(64))}`])[0].split(' ').map(unhex);
check(ourPk.length === 1568 && ourSk.length === 3168, 'our raw keys are 1568 and 3168 bytes');
check(equal(S.KEMPublicKey.deserialize(withType(ourPk)).serialize(), withType(ourPk)), 'our public key loads in the reference unchanged');
check(equal(S.KEMSecretKey.deserialize(withType(ourSk)).serialize(), withType(ourSk)), 'our secret key loads in the reference unchanged');

const refPair = S.KEMKeyPair.generate();
const refPk = refPair.getPublicKey().serialize(), refSk = refPair.getSecretKey().serialize();
check(refPk.length === 1569 && refPk[0] === KEM_TYPE && refSk.length === 3169 && refSk[0] === KEM_TYPE,
      'reference key pair: type 8, 1569-byte public and 3169-byte secret serialisations');
check(equal(refSk.subarray(1 + 1536, 1 + 1536 + 1568), refPk.subarray(1)), 'the reference secret key embeds its public key where ours does');
// Our encapsulation to the reference's public key decapsulates with its secret key, in our code.
{
  const [ct, ss] = runTool(tool, [`encapsulate ${hex(refPk.subarray(1))} ${hex(random(32))}`])[0].split(' ');
  const [back] = runTool(tool, [`decapsulate ${hex(refSk.subarray(1))} ${ct}`]);
  check(back === ss, 'a reference key pair works with our encapsulation and decapsulation');
}

// ---- 2. session set-up with a Kyber pre-key ----
// The reference is both the initiator (Alice, who encapsulates to Bob's Kyber pre-key) and the
// responder (Bob, who decapsulates). Bob's private keys are known to this script, so it can
// recompute the initiator's key agreement: the master secret is HKDF-SHA256 over 32 0xFF bytes,
// DH(IK_A, SPK_B), DH(EK_A, IK_B), DH(EK_A, SPK_B) and the KEM secret (no one-time pre-key here).
const INFO_PQXDH = 'WhisperText_X25519_SHA-256_CRYSTALS-KYBER-1024';
const hkdf = (ikm, salt, info, length) => new Uint8Array(hkdfSync('sha256', ikm, salt, Buffer.from(info), length));
const F = new Uint8Array(32).fill(0xff);

// Session record paths (field numbers from the outer record down) the case reads and rewrites.
const ROOT_KEY = [1, 4];
const SENDER_RATCHET_PRIVATE = [1, 6, 2];
const SENDER_CHAIN_KEY = [1, 6, 3, 2];
const RECEIVER_CHAIN_KEY = [1, 7, 3, 2];
const BASE_KEY = [1, 13];
const KYBER_CIPHERTEXT = [1, 14, 2];
const PQ_RATCHET_KEY = [1, 15, 1, 1];

function fieldAt(buf, path) {
  const [head, ...rest] = path;
  const f = parseMessage(buf).find((x) => x.field === head && x.wire === 2);
  if (!f) throw new Error(`no field at ${path}`);
  return rest.length === 0 ? f.value : fieldAt(f.value, rest);
}
// Re-encodes buf with the value at `path` replaced (the first such field at each level).
function rewrite(buf, path, value) {
  const [head, ...rest] = path;
  let done = false;
  const parts = [];
  for (const f of parseMessage(buf)) {
    if (!done && f.field === head && f.wire === 2) {
      const v = rest.length === 0 ? value : rewrite(f.value, rest, value);
      parts.push(encodeVarint((f.field << 3) | 2), encodeVarint(v.length), v);
      done = true;
    } else {
      parts.push(buf.subarray(f.start, f.end));
    }
  }
  if (!done) throw new Error(`no field at ${path}`);
  return concat(...parts);
}
function encodeVarint(n) {
  const out = [];
  let v = BigInt(n);
  do { let b = Number(v & 0x7fn); v >>= 7n; if (v) b |= 0x80; out.push(b); } while (v);
  return new Uint8Array(out);
}

// Alice processes Bob's bundle; Bob's Kyber pre-key record holds the given key pair (the
// reference's own record with its key fields replaced, so any key pair can be used).
async function setUp(kyberPk, kyberSk) {
  const aliceId = S.PrivateKey.generate(), bobId = S.PrivateKey.generate();
  const aliceAddr = S.ProtocolAddress.new('alice', 1), bobAddr = S.ProtocolAddress.new('bob', 1);
  const bobSpk = S.PrivateKey.generate();
  const spkSig = bobId.sign(bobSpk.getPublicKey().serialize());
  const kyberPublic = S.KEMPublicKey.deserialize(withType(kyberPk));
  const kyberSig = bobId.sign(kyberPublic.serialize());
  const bundle = S.PreKeyBundle.new(222, 1, null, null, 5, bobSpk.getPublicKey(), spkSig,
                                    bobId.getPublicKey(), 9, kyberPublic, kyberSig);
  const aliceSessions = new Sessions(), aliceIds = new Identities(aliceId, 111);
  await S.processPreKeyBundle(bundle, bobAddr, aliceAddr, aliceSessions, aliceIds);

  const template = S.KyberPreKeyRecord.new(9, Date.now(), S.KEMKeyPair.generate(), kyberSig).serialize();
  const bobKyber = S.KyberPreKeyRecord.deserialize(
    rewrite(rewrite(template, [2], withType(kyberPk)), [3], withType(kyberSk)));
  const bobSigned = S.SignedPreKeyRecord.new(5, Date.now(), bobSpk.getPublicKey(), bobSpk, spkSig);
  return { aliceId, bobId, bobSpk, aliceAddr, bobAddr, aliceSessions, aliceIds, bobKyber, bobSigned, kyberSk };
}

const sessionRecord = (s) => s.aliceSessions.records.get(s.bobAddr.toString());

async function aliceSends(s) {
  const plaintext = random(40);
  const message = await S.signalEncrypt(plaintext, s.bobAddr, s.aliceAddr, s.aliceSessions, s.aliceIds);
  return { plaintext, type: message.type(), serialized: message.serialize() };
}

async function bobReceives(s, serialized) {
  const bobSessions = new Sessions(), bobIds = new Identities(s.bobId, 222);
  try {
    return await S.signalDecryptPreKey(S.PreKeySignalMessage.deserialize(serialized), s.aliceAddr, s.bobAddr,
      bobSessions, bobIds, new PreKeys(), new SignedPreKeys(s.bobSigned), new KyberPreKeys(s.bobKyber));
  } catch (e) {
    return e;
  }
}

const describe = (got) => (got instanceof Error ? `${got.name}: ${got.message}` : 'decrypted');

// The PQXDH output for a KEM secret (hex): root key, chain key and the post-quantum ratchet's key.
function masterKeys(s, kemSecret) {
  const base = S.PublicKey.deserialize(fieldAt(sessionRecord(s), BASE_KEY));
  const dh = concat(s.bobSpk.agree(s.aliceId.getPublicKey()), s.bobId.agree(base), s.bobSpk.agree(base));
  const okm = hkdf(concat(F, dh, unhex(kemSecret)), new Uint8Array(32), INFO_PQXDH, 96);
  return { rootKey: okm.subarray(0, 32), chainKey: okm.subarray(32, 64), pqKey: okm.subarray(64, 96) };
}

// A. The reference encapsulates; the reference and we decapsulate, with our keys and with its keys.
for (const [who, pk, sk] of [['our', ourPk, ourSk], ['reference', refPk.subarray(1), refSk.subarray(1)]]) {
  const s = await setUp(pk, sk);
  const afterBundle = sessionRecord(s);
  const sent = await aliceSends(s);
  check(sent.type === S.CiphertextMessageType.PreKey, 'the first message is a pre-key message');
  const got = await bobReceives(s, sent.serialized);
  check(got instanceof Uint8Array && equal(got, sent.plaintext),
        `the reference decapsulates with ${who} secret key (${describe(got)})`);

  const typedCt = fieldAt(afterBundle, KYBER_CIPHERTEXT);
  const message = parseMessage(sent.serialized.subarray(1));  // a version byte, then protobuf
  check(message.some((f) => f.wire === 2 && equal(f.value, typedCt)), 'the message carries the stored ciphertext');
  check(typedCt.length === 1569 && typedCt[0] === KEM_TYPE, 'the ciphertext travels as type byte 8 and 1568 bytes');
  const ct = typedCt.subarray(1);

  const [round3, fips203] = runTool(tool, [`decapsulate ${hex(sk)} ${hex(ct)}`,
                                           `decapsulate-fips203 ${hex(sk)} ${hex(ct)}`]);
  const ours = masterKeys(s, round3);
  check(equal(fieldAt(afterBundle, RECEIVER_CHAIN_KEY), ours.chainKey) &&
        equal(fieldAt(afterBundle, PQ_RATCHET_KEY), ours.pqKey),
        `${who} keys: the initiator's session derives from our round-3 Kyber decapsulation`);
  const other = masterKeys(s, fips203);
  check(!equal(fieldAt(afterBundle, RECEIVER_CHAIN_KEY), other.chainKey),
        `${who} keys: the FIPS 203 ML-KEM secret of the same ciphertext does not match`);
  // The first ratchet step from the recomputed root key gives the stored root key, which pins the
  // derivation this case relies on for part B.
  const ratchet = hkdf(S.PrivateKey.deserialize(fieldAt(afterBundle, SENDER_RATCHET_PRIVATE))
                         .agree(s.bobSpk.getPublicKey()), ours.rootKey, 'WhisperRatchet', 64);
  check(equal(fieldAt(afterBundle, ROOT_KEY), ratchet.subarray(0, 32)) &&
        equal(fieldAt(afterBundle, SENDER_CHAIN_KEY), ratchet.subarray(32)),
        `${who} keys: the first ratchet step from the recomputed root key matches the stored one`);
}

// More ciphertexts of the reference to the same key of ours, decapsulated in one batch: each
// must give the secret its session's chain key derives from.
{
  const sessions = [];
  for (let i = 0; i < 24; ++i) sessions.push(await setUp(ourPk, ourSk));
  const answers = runTool(tool, sessions.map((s) => `decapsulate ${hex(ourSk)} ${hex(fieldAt(sessionRecord(s), KYBER_CIPHERTEXT).subarray(1))}`));
  const matching = sessions.filter((s, i) => equal(fieldAt(sessionRecord(s), RECEIVER_CHAIN_KEY), masterKeys(s, answers[i]).chainKey));
  check(matching.length === sessions.length, `batch: ${matching.length} of ${sessions.length} reference ciphertexts decapsulate to its secret`);
}

// B. We encapsulate; the reference decapsulates. The initiator's fresh session is rewritten to
// carry our ciphertext and the keys derived from our secret; the responder decrypts the message
// sent with it only when its decapsulation of our ciphertext gives our secret. As a control, the
// same rewrite with the FIPS 203 secret of that ciphertext must fail.
async function sendWithOurCiphertext(pk, sk, pickSecret) {
  const s = await setUp(pk, sk);
  const record = sessionRecord(s);
  const [ct, secret] = runTool(tool, [`encapsulate ${hex(pk)} ${hex(random(32))}`])[0].split(' ');
  const [fips203] = runTool(tool, [`decapsulate-fips203 ${hex(sk)} ${ct}`]);
  const keys = masterKeys(s, pickSecret === 'round3' ? secret : fips203);
  const ratchet = hkdf(S.PrivateKey.deserialize(fieldAt(record, SENDER_RATCHET_PRIVATE))
                         .agree(s.bobSpk.getPublicKey()), keys.rootKey, 'WhisperRatchet', 64);
  let forged = rewrite(record, KYBER_CIPHERTEXT, withType(unhex(ct)));
  forged = rewrite(forged, RECEIVER_CHAIN_KEY, keys.chainKey);
  forged = rewrite(forged, PQ_RATCHET_KEY, keys.pqKey);
  forged = rewrite(forged, ROOT_KEY, ratchet.subarray(0, 32));
  forged = rewrite(forged, SENDER_CHAIN_KEY, ratchet.subarray(32));
  s.aliceSessions.records.set(s.bobAddr.toString(), forged);
  const sent = await aliceSends(s);
  const got = await bobReceives(s, sent.serialized);
  return got instanceof Uint8Array && equal(got, sent.plaintext) ? true : got;
}
for (const [who, pk, sk] of [['our', ourPk, ourSk], ['reference', refPk.subarray(1), refSk.subarray(1)]]) {
  const accepted = await sendWithOurCiphertext(pk, sk, 'round3');
  check(accepted === true, `the reference decapsulates our encapsulation to ${who} key (${accepted === true ? 'ok' : describe(accepted)})`);
  const control = await sendWithOurCiphertext(pk, sk, 'fips203');
  check(control !== true, `control: keys from the FIPS 203 secret are refused (${control === true ? 'accepted' : describe(control)})`);
}

finish('kem');
