// Parties of the session interop case: ours, driven line by line through the session tool, and
// the reference library's, with in-memory stores. Both offer the same calls, so a conversation
// can be written once and run in either direction.
import { spawn } from 'node:child_process';
import readline from 'node:readline';
import { hex, unhex, arg, random } from '../lib/harness.mjs';

// Our tool as a long-running process: one request line in, one answer line out.
export class LiveTool {
  constructor(path) {
    this.proc = spawn(path, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.waiting = [];
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => this.waiting.shift()(line));
  }
  ask(...words) {
    return new Promise((resolve) => {
      this.waiting.push(resolve);
      this.proc.stdin.write(words.join(' ') + '\n');
    });
  }
  close() { this.proc.stdin.end(); }
}

// A failure of either side, as a value: { error: message }.
const failure = (message) => ({ error: message });
export const failed = (x) => x !== null && typeof x === 'object' && 'error' in x;

export class OurParty {
  constructor(tool, name, registrationId, identityPrivate = null) {
    this.tool = tool; this.name = name; this.registrationId = registrationId; this.identityPrivate = identityPrivate;
  }
  async init() {
    const words = ['party', this.name, this.registrationId, ...(this.identityPrivate ? [hex(this.identityPrivate)] : [])];
    this.identity = unhex(await this.tool.ask(...words));
    return this;
  }
  async bundle(withOneTime) {
    const w = (await this.tool.ask('bundle', this.name, withOneTime ? 1 : 0)).split(' ');
    return { registrationId: Number(w[0]), preKeyId: w[1] === '-' ? null : Number(w[1]), preKey: w[1] === '-' ? null : unhex(w[2]),
             signedId: Number(w[3]), signedKey: unhex(w[4]), signedSig: unhex(w[5]), identity: unhex(w[6]),
             kyberId: Number(w[7]), kyberKey: unhex(w[8]), kyberSig: unhex(w[9]) };
  }
  async processBundle(peer, b, now = Date.now()) {
    const answer = await this.tool.ask('process-bundle', this.name, peer, b.registrationId, b.preKeyId ?? '-', b.preKey ? hex(b.preKey) : '-',
      b.signedId, hex(b.signedKey), hex(b.signedSig), hex(b.identity), b.kyberId, hex(b.kyberKey), hex(b.kyberSig), now);
    return answer === 'ok' ? true : failure(answer.slice(6));
  }
  async encrypt(peer, plaintext, now = Date.now()) {
    const answer = await this.tool.ask('encrypt', this.name, peer, arg(plaintext), now);
    if (answer.startsWith('error')) return failure(answer.slice(6));
    const [type, envelopeType, serialized] = answer.split(' ');
    return { type: Number(type), envelopeType: Number(envelopeType), serialized: unhex(serialized) };
  }
  async decrypt(peer, message) {
    const answer = await this.tool.ask('decrypt', this.name, peer, message.type, hex(message.serialized));
    return answer.startsWith('ok') ? unhex(answer.split(' ')[1]) : failure(answer.slice(6));
  }
  async session(peer) { const a = await this.tool.ask('session', this.name, peer); return a === '-' ? null : unhex(a); }
  async setSession(peer, record) { return this.tool.ask('set-session', this.name, peer, hex(record)); }
  async state(peer, now) { const [u, v, r] = (await this.tool.ask('state', this.name, peer, now)).split(' '); return { usable: u === '1', version: Number(v), remoteRegistrationId: Number(r) }; }
  async hasPreKey(id) { const [one, kyber] = (await this.tool.ask('has-pre-key', this.name, id)).split(' '); return { oneTime: one === '1', kyber: kyber === '1' }; }
  async setIdentity(peer, key) { return this.tool.ask('set-identity', this.name, peer, hex(key)); }
  // A message built as encrypt would, but with its post-quantum ratchet bytes changed and a
  // correct MAC; `changes` as the tool's forge request takes them (e.g. 'flip:36',
  // 'version:2,classic', 'chunk-index:0,commit'). Without `commit` the session is left as it was.
  async forge(peer, plaintext, changes, now = Date.now()) {
    const answer = await this.tool.ask('forge', this.name, peer, arg(plaintext), now, changes);
    if (answer.startsWith('error')) return failure(answer.slice(6));
    const [type, envelopeType, serialized] = answer.split(' ');
    return { type: Number(type), envelopeType: Number(envelopeType), serialized: unhex(serialized), plaintext };
  }
}

// The reference library's parties, with in-memory stores keeping records as it serialises them.
export function referenceParties(S) {
  class Sessions extends S.SessionStore {
    records = new Map();
    async saveSession(a, r) { this.records.set(a.name(), r.serialize()); }
    async getSession(a) { const r = this.records.get(a.name()); return r ? S.SessionRecord.deserialize(r) : null; }
    async getExistingSessions(as) { return Promise.all(as.map((a) => this.getSession(a))); }
  }
  class Identities extends S.IdentityKeyStore {
    constructor(key, regId) { super(); this.key = key; this.regId = regId; this.known = new Map(); }
    async getIdentityKey() { return this.key; }
    async getLocalRegistrationId() { return this.regId; }
    async saveIdentity(a, k) { const had = this.known.has(a.name()); this.known.set(a.name(), k); return had ? S.IdentityChange.ReplacedExisting : S.IdentityChange.NewOrUnchanged; }
    async isTrustedIdentity(a, k) { const known = this.known.get(a.name()); return !known || known.equals(k); }
    async getIdentity(a) { return this.known.get(a.name()) ?? null; }
  }
  class PreKeys extends S.PreKeyStore {
    m = new Map();
    async savePreKey(id, r) { this.m.set(id, r); }
    async getPreKey(id) { const r = this.m.get(id); if (!r) throw new Error(`no pre-key ${id}`); return r; }
    async removePreKey(id) { this.m.delete(id); }
  }
  class SignedPreKeys extends S.SignedPreKeyStore {
    m = new Map();
    async saveSignedPreKey(id, r) { this.m.set(id, r); }
    async getSignedPreKey(id) { return this.m.get(id); }
  }
  class KyberPreKeys extends S.KyberPreKeyStore {
    m = new Map();
    async saveKyberPreKey(id, r) { this.m.set(id, r); }
    async getKyberPreKey(id) { const r = this.m.get(id); if (!r) throw new Error(`no kyber pre-key ${id}`); return r; }
    async markKyberPreKeyUsed(id) { this.m.delete(id); }
  }
  const addr = (name) => S.ProtocolAddress.new(name, 1);
  const wrap = async (f) => { try { return await f(); } catch (e) { return failure(e.message); } };

  return class ReferenceParty {
    constructor(name, registrationId, identityPrivate = null) {
      this.name = name; this.registrationId = registrationId; this.nextId = 1;
      this.key = identityPrivate ? S.PrivateKey.deserialize(identityPrivate) : S.PrivateKey.generate();
      this.identityPrivate = this.key.serialize();
      this.identity = this.key.getPublicKey().serialize();
      this.sessions = new Sessions(); this.identities = new Identities(this.key, registrationId);
      this.preKeys = new PreKeys(); this.signedPreKeys = new SignedPreKeys(); this.kyberPreKeys = new KyberPreKeys();
    }
    async init() { return this; }
    async bundle(withOneTime) {
      const b = { registrationId: this.registrationId, preKeyId: null, preKey: null, identity: this.identity };
      if (withOneTime) {
        const k = S.PrivateKey.generate(); b.preKeyId = this.nextId++; b.preKey = k.getPublicKey().serialize();
        await this.preKeys.savePreKey(b.preKeyId, S.PreKeyRecord.new(b.preKeyId, k.getPublicKey(), k));
      }
      const s = S.PrivateKey.generate(); b.signedId = this.nextId++; b.signedKey = s.getPublicKey().serialize();
      b.signedSig = this.key.sign(b.signedKey);
      await this.signedPreKeys.saveSignedPreKey(b.signedId, S.SignedPreKeyRecord.new(b.signedId, Date.now(), s.getPublicKey(), s, b.signedSig));
      const k = S.KEMKeyPair.generate(); b.kyberId = this.nextId++; b.kyberKey = k.getPublicKey().serialize();
      b.kyberSig = this.key.sign(b.kyberKey);
      await this.kyberPreKeys.saveKyberPreKey(b.kyberId, S.KyberPreKeyRecord.new(b.kyberId, Date.now(), k, b.kyberSig));
      return b;
    }
    async processBundle(peer, b, now = Date.now()) {
      const bundle = S.PreKeyBundle.new(b.registrationId, 1, b.preKeyId, b.preKey ? S.PublicKey.deserialize(b.preKey) : null,
        b.signedId, S.PublicKey.deserialize(b.signedKey), b.signedSig, S.PublicKey.deserialize(b.identity),
        b.kyberId, S.KEMPublicKey.deserialize(b.kyberKey), b.kyberSig);
      return wrap(async () => { await S.processPreKeyBundle(bundle, addr(peer), addr(this.name), this.sessions, this.identities, new Date(now)); return true; });
    }
    async encrypt(peer, plaintext, now = Date.now()) {
      return wrap(async () => {
        const m = await S.signalEncrypt(plaintext, addr(peer), addr(this.name), this.sessions, this.identities, new Date(now));
        return { type: m.type(), envelopeType: m.type() === 2 ? 1 : m.type(), serialized: m.serialize() };
      });
    }
    async decrypt(peer, message) {
      return wrap(() => (message.type === 3
        ? S.signalDecryptPreKey(S.PreKeySignalMessage.deserialize(message.serialized), addr(peer), addr(this.name), this.sessions,
                                this.identities, this.preKeys, this.signedPreKeys, this.kyberPreKeys)
        : S.signalDecrypt(S.SignalMessage.deserialize(message.serialized), addr(peer), addr(this.name), this.sessions, this.identities)));
    }
    async session(peer) { return this.sessions.records.get(peer) ?? null; }
    async setSession(peer, record) { this.sessions.records.set(peer, record); }
    async hasPreKey(id) { return { oneTime: this.preKeys.m.has(id), kyber: this.kyberPreKeys.m.has(id) }; }
    async setIdentity(peer, key) { this.identities.known.set(peer, S.PublicKey.deserialize(key)); }
  };
}

export { random };
