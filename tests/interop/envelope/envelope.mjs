// Whole envelopes made by the reference library opened by our ServiceCipher, as the receive loop
// opens what the service pushes: Signal and pre-key messages, sealed sender v1 with each inner
// kind (pre-key, Signal, sender-key, plaintext), sealed sender v2, plaintext contents, a sender
// key distribution beside a content, a PNI signature; each decrypts to the same message with the
// right metadata. Refusals store nothing: a replayed message, an expired certificate judged at the
// service's receive time whatever the sender claims, a wrong destination.
import { randomUUID } from 'node:crypto';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { libsignal, check, finish, hex, unhex, random, referencePackage } from '../lib/harness.mjs';
import { LiveTool, OurParty, referenceParties, failed } from '../session/parties.mjs';

const S = await libsignal();
const MultiRecipient = (await import(pathToFileURL(path.join(process.env.OVLA_INTEROP_NODE_MODULES,
  ...referencePackage().split('/'), 'dist', 'SealedSenderMultiRecipientMessage.js')).href)).default;
const ReferenceParty = referenceParties(S);
const tool = new LiveTool(process.argv[2]);
const ask = (...words) => tool.ask(...words);
const text = (s) => new TextEncoder().encode(s);
const addr = (name, device = 1) => S.ProtocolAddress.new(name, device);

// ---- protobuf writing, enough for envelopes and contents
const varint = (n) => {
  let v = BigInt(n); const out = [];
  do { let b = Number(v & 0x7fn); v >>= 7n; if (v) b |= 0x80; out.push(b); } while (v);
  return out;
};
const field = (num, value) => {
  if (typeof value === 'number' || typeof value === 'bigint') return [...varint((num << 3) | 0), ...varint(value)];
  const bytes = typeof value === 'string' ? text(value) : value;
  return [...varint((num << 3) | 2), ...varint(bytes.length), ...bytes];
};
const message = (...fields) => Uint8Array.from(fields.flat());
const pad = (body) => {
  const out = new Uint8Array(160 * Math.ceil((body.length + 1) / 160));
  out.set(body); out[body.length] = 0x80; return out;
};
const dataMessage = (body, ts) => message(field(1, body), field(7, ts));
const contentOf = (data, extra = []) => message(field(1, data), ...extra);
const uuidBytes = (u) => Uint8Array.from(Buffer.from(u.replace(/-/g, ''), 'hex'));

function envelope({ type, source = null, device = 1, destination, ts, serverTs, content, guid = null }) {
  return message(field(1, type), field(5, ts), ...(source ? [field(11, source), field(7, device)] : []),
                 field(8, content), ...(guid ? [field(9, guid)] : []), field(10, serverTs), field(13, destination));
}

async function open(party, env, device = 1) {
  const a = await ask('open', party.name, device, hex(env));
  if (a.startsWith('error')) return { error: a.slice(6) };
  if (a === 'none') return null;
  const w = a.split(' ');
  return { sender: w[1], device: Number(w[2]), destination: w[3], ts: Number(w[4]), serverTs: Number(w[5]),
           needsReceipt: w[6] === '1', unidentified: w[7] === '1', plaintext: w[8] === '1', guid: w[9],
           pniVerified: w[10], kind: Number(w[11]), body: w[12] };
}
const KIND_DATA = 1, KIND_SYNC = 2, KIND_DECRYPTION_ERROR = 6;
// A Signal message that decryption-error messages name as the one that failed.
let original = null;

// Sealed sender: a trust root, a server certificate and one certificate per sender.
const roots = [S.PrivateKey.generate(), S.PrivateKey.generate()];
const serverKey = S.PrivateKey.generate();
const server = S.ServerCertificate.new(1, serverKey.getPublicKey(), roots[1]);
const expires = Date.now() + 86400000;
const certFor = (party, device = 1, until = expires) =>
  S.SenderCertificate.new(party.name, null, device, S.PublicKey.deserialize(party.identity), until, server, serverKey);
check(await ask('trust', ...roots.map((r) => hex(r.getPublicKey().serialize()))) === 'ok', 'trust roots set');

const ours = await new OurParty(tool, randomUUID(), 301).init();
const refB = new ReferenceParty(randomUUID(), 302);
const now = Date.now();
let ts = now - 5000;

// ---------------------------------------------------------------- pre-key and Signal messages
{
  await refB.processBundle(ours.name, await ours.bundle(true));
  const data = dataMessage('hello from the reference', ++ts);
  const m = await refB.encrypt(ours.name, pad(contentOf(data)));
  check(m.envelopeType === 3, 'the first message is a pre-key message');
  const guid = randomUUID();
  const env = envelope({ type: 3, source: refB.name, destination: ours.name, ts, serverTs: ts + 7, content: m.serialized, guid });

  // Addressed elsewhere: refused before anything is decrypted or stored.
  const wrong = envelope({ type: 3, source: refB.name, destination: randomUUID(), ts, serverTs: ts + 7, content: m.serialized });
  const w = await open(ours, wrong);
  check(failed(w) && w.error === 'Invalid frame: mismatch destination service id', `wrong destination refused: ${w?.error}`);
  check(await ask('session', ours.name, refB.name, 1) === '-', 'no session stored for a refused envelope');

  const got = await open(ours, env);
  check(!failed(got) && got.kind === KIND_DATA && got.body === hex(data), `pre-key envelope opens to the same data message: ${got?.error ?? ''}`);
  check(got.sender === refB.name && got.device === 1 && got.destination === ours.name && got.ts === ts &&
        got.serverTs === ts + 7 && got.guid === guid && !got.needsReceipt && !got.unidentified && !got.plaintext,
        `pre-key envelope metadata: ${JSON.stringify(got)}`);
  const session = await ask('session', ours.name, refB.name, 1);
  check(session !== '-', 'the pre-key message set up a session');
  const again = await open(ours, env);
  check(failed(again) && again.error.startsWith('Protocol error: '), `a replayed pre-key envelope is refused: ${again?.error}`);
  check(await ask('session', ours.name, refB.name, 1) === session, 'the refused replay leaves the session as it was');

  // Ours answers (outside the envelope path), so the reference's next message is a Signal message.
  const reply = await ours.encrypt(refB.name, pad(contentOf(dataMessage('reply', ts))));
  check(!failed(await refB.decrypt(ours.name, reply)), 'the reference reads our reply');
  const data2 = dataMessage('a Signal message', ++ts);
  const m2 = await refB.encrypt(ours.name, pad(contentOf(data2)));
  check(m2.envelopeType === 1, 'the next message is a Signal message');
  original = m2.serialized;
  const got2 = await open(ours, envelope({ type: 1, source: refB.name, destination: ours.name, ts, serverTs: ts + 3, content: m2.serialized }));
  check(!failed(got2) && got2.kind === KIND_DATA && got2.body === hex(data2) && got2.guid === '-',
        `Signal envelope opens to the same data message: ${got2?.error ?? ''}`);

  // Unpadded plaintext in a version-4 session: malformed padding.
  const m3 = await refB.encrypt(ours.name, contentOf(dataMessage('no padding', ++ts)));
  const before3 = await ask('session', ours.name, refB.name, 1);
  const got3 = await open(ours, envelope({ type: 1, source: refB.name, destination: ours.name, ts, serverTs: ts, content: m3.serialized }));
  check(failed(got3) && got3.error === 'Invalid padding: Padding error', `unpadded content refused: ${got3?.error}`);
  check(await ask('session', ours.name, refB.name, 1) === before3, 'the refused envelope leaves the session as it was');

  // A sync message from another account is dropped.
  const m4 = await refB.encrypt(ours.name, pad(message(field(2, message(field(9, message(field(1, 1))))))));
  const got4 = await open(ours, envelope({ type: 1, source: refB.name, destination: ours.name, ts, serverTs: ts, content: m4.serialized }));
  check(got4 === null, `a sync message from another account gives nothing: ${JSON.stringify(got4)}`);

  // A PNI signature: the reference's PNI identity signs its ACI identity.
  const pniKey = S.IdentityKeyPair.generate();
  const pni = randomUUID();
  check(await ask('set-identity', ours.name, `PNI:${pni}`, 1, hex(pniKey.publicKey.serialize())) === 'ok', 'PNI identity stored');
  const aciKey = S.PublicKey.deserialize(refB.identity);
  const signature = pniKey.signAlternateIdentity(aciKey);
  const pniBinary = Uint8Array.from([1, ...uuidBytes(pni)]);
  const data5 = dataMessage('signed by my PNI', ++ts);
  const m5 = await refB.encrypt(ours.name, pad(contentOf(data5, [field(10, message(field(1, pniBinary), field(2, signature)))])));
  const got5 = await open(ours, envelope({ type: 1, source: refB.name, destination: ours.name, ts, serverTs: ts, content: m5.serialized }));
  check(!failed(got5) && got5.pniVerified === pni && got5.body === hex(data5), `verified PNI signature: ${JSON.stringify(got5)}`);
  const bad = Uint8Array.from(signature); bad[3] ^= 1;
  const m6 = await refB.encrypt(ours.name, pad(contentOf(data5, [field(10, message(field(1, pniBinary), field(2, bad)))])));
  const got6 = await open(ours, envelope({ type: 1, source: refB.name, destination: ours.name, ts, serverTs: ts, content: m6.serialized }));
  check(!failed(got6) && got6.pniVerified === '-', `an invalid PNI signature is ignored: ${JSON.stringify(got6)}`);
}

// ---------------------------------------------------------------- sealed sender v1
const sealedEnvelope = (content, { until = ts, serverTs = ts + 1, source = null } = {}) =>
  envelope({ type: 6, source, destination: ours.name, ts: until, serverTs, content });
{
  const certB = certFor(refB);
  // Signal message inside.
  const data = dataMessage('sealed Signal message', ++ts);
  const sealed = await S.sealedSenderEncryptMessage(pad(contentOf(data)), addr(ours.name), certB, refB.sessions, refB.identities);
  const got = await open(ours, sealedEnvelope(sealed));
  check(!failed(got) && got.body === hex(data) && got.sender === refB.name && got.unidentified && got.needsReceipt,
        `sealed Signal message opens: ${JSON.stringify(got)}`);

  // Pre-key message inside, from a new reference party.
  const refC = new ReferenceParty(randomUUID(), 303);
  await refC.processBundle(ours.name, await ours.bundle(false));
  const dataC = dataMessage('sealed pre-key message', ++ts);
  const sealedC = await S.sealedSenderEncryptMessage(pad(contentOf(dataC)), addr(ours.name), certFor(refC, 1), refC.sessions, refC.identities);
  // Expired at the service's receive time: refused, whatever the sender's clock says, and nothing stored.
  const late = await open(ours, sealedEnvelope(sealedC, { until: expires - 1000, serverTs: expires + 1 }));
  check(failed(late) && late.error === 'Sealed sender decryption error: error: invalid sealed sender message: trust root validation failed, usmc: false',
        `certificate expired at the service's receive time refused: ${late?.error}`);
  check(await ask('session', ours.name, refC.name, 1) === '-', 'nothing stored for an expired certificate');
  const gotC = await open(ours, sealedEnvelope(sealedC, { source: refC.name }));
  check(!failed(gotC) && gotC.body === hex(dataC) && gotC.sender === refC.name && !gotC.needsReceipt,
        `sealed pre-key message opens (over an identified channel): ${JSON.stringify(gotC)}`);

  // Sender-key message inside, after a distribution message carried beside a content.
  class SenderKeys extends S.SenderKeyStore {
    m = new Map();
    async saveSenderKey(a, id, r) { this.m.set(`${a.name()}.${a.deviceId()}:${id}`, r.serialize()); }
    async getSenderKey(a, id) { const r = this.m.get(`${a.name()}.${a.deviceId()}:${id}`); return r ? S.SenderKeyRecord.deserialize(r) : null; }
  }
  const keys = new SenderKeys();
  const group = randomUUID();
  const skdm = await S.SenderKeyDistributionMessage.create(addr(refB.name), group, keys);
  const withSkdm = await S.sealedSenderEncryptMessage(pad(message(field(7, skdm.serialize()))), addr(ours.name), certB, refB.sessions, refB.identities);
  const gotSkdm = await open(ours, sealedEnvelope(withSkdm));
  check(gotSkdm === null, `a content with only a distribution message gives nothing: ${JSON.stringify(gotSkdm)}`);
  check(await ask('sender-key', ours.name, refB.name, 1, hex(uuidBytes(group))) === '1', 'the distribution message was applied');
  const dataG = dataMessage('group message', ++ts);
  const skm = await S.groupEncrypt(addr(refB.name), group, keys, pad(contentOf(dataG)));
  const usmc = S.UnidentifiedSenderMessageContent.new(skm, certB, 1, random(32));
  const sealedG = await S.sealedSenderEncrypt(usmc, addr(ours.name), refB.identities);
  const gotG = await open(ours, sealedEnvelope(sealedG));
  check(!failed(gotG) && gotG.body === hex(dataG), `sealed sender-key message opens: ${JSON.stringify(gotG)}`);

  // Plaintext content inside: a decryption-error message.
  const dem = S.DecryptionErrorMessage.forOriginal(original, 2, ts, 1);
  const plain = S.PlaintextContent.from(dem);
  const sealedP = await S.sealedSenderEncrypt(S.UnidentifiedSenderMessageContent.new(S.CiphertextMessage.from(plain), certB, 1, null),
                                              addr(ours.name), refB.identities);
  const gotP = await open(ours, sealedEnvelope(sealedP));
  check(!failed(gotP) && gotP.kind === KIND_DECRYPTION_ERROR && gotP.body === hex(dem.serialize()) && !gotP.plaintext,
        `sealed plaintext content opens: ${JSON.stringify(gotP)}`);

  // A certificate from this very device is refused; from another device of the account it opens.
  const selfCert = S.SenderCertificate.new(ours.name, null, 1, S.PublicKey.deserialize(refB.identity), expires, server, serverKey);
  const self = await S.sealedSenderEncryptMessage(pad(contentOf(data)), addr(ours.name), selfCert, refB.sessions, refB.identities);
  const gotSelf = await open(ours, sealedEnvelope(self));
  check(failed(gotSelf) && gotSelf.error.includes('self send') && gotSelf.error.endsWith('usmc: false'), `self-send refused: ${gotSelf?.error}`);

  // A sync message from another device of this account (a reference party with our UUID).
  const sibling = new ReferenceParty(ours.name, 304);
  await sibling.processBundle(ours.name, await ours.bundle(false));
  const sync = message(field(2, message(field(9, message(field(1, 1))))));
  const sealedS = await S.sealedSenderEncryptMessage(pad(sync), addr(ours.name), certFor(sibling, 2), sibling.sessions, sibling.identities);
  const gotS = await open(ours, sealedEnvelope(sealedS));
  check(!failed(gotS) && gotS !== null && gotS.kind === KIND_SYNC && gotS.sender === ours.name && gotS.device === 2,
        `a sync message from our other device opens: ${JSON.stringify(gotS)}`);
}

// ---------------------------------------------------------------- sealed sender v2
{
  class SenderKeys extends S.SenderKeyStore {
    m = new Map();
    async saveSenderKey(a, id, r) { this.m.set(`${a.name()}.${a.deviceId()}:${id}`, r.serialize()); }
    async getSenderKey(a, id) { const r = this.m.get(`${a.name()}.${a.deviceId()}:${id}`); return r ? S.SenderKeyRecord.deserialize(r) : null; }
  }
  const keys = new SenderKeys();
  const group = randomUUID();
  const skdm = await S.SenderKeyDistributionMessage.create(addr(refB.name), group, keys);
  const certB = certFor(refB);
  const dataD = dataMessage('distribution beside a message', ++ts);
  const withSkdm = await S.sealedSenderEncryptMessage(pad(contentOf(dataD, [field(7, skdm.serialize())])), addr(ours.name), certB, refB.sessions, refB.identities);
  const gotD = await open(ours, sealedEnvelope(withSkdm));
  check(!failed(gotD) && gotD.body === hex(dataD), `a data message with a distribution message beside it opens: ${JSON.stringify(gotD)}`);

  const dataG = dataMessage('group message sealed for many', ++ts);
  const skm = await S.groupEncrypt(addr(refB.name), group, keys, pad(contentOf(dataG)));
  const usmc = S.UnidentifiedSenderMessageContent.new(skm, certB, 1, random(32));
  const sent = await S.sealedSenderMultiRecipientEncrypt({ content: usmc, recipients: [addr(ours.name)],
    excludedRecipients: [], identityStore: refB.identities, sessionStore: refB.sessions });
  const parsed = new MultiRecipient(sent);
  const received = parsed.messageForRecipient(parsed.recipientsByServiceIdString()[ours.name]);
  const got = await open(ours, sealedEnvelope(received));
  check(!failed(got) && got.body === hex(dataG) && got.sender === refB.name && got.unidentified,
        `sealed v2 group message opens: ${JSON.stringify(got)}`);
}

// ---------------------------------------------------------------- plaintext content envelopes
{
  const dem = S.DecryptionErrorMessage.forOriginal(original, 2, ts, 1);
  const plain = S.PlaintextContent.from(dem);
  const got = await open(ours, envelope({ type: 8, source: refB.name, device: 3, destination: ours.name, ts, serverTs: ts, content: plain.serialize() }));
  check(!failed(got) && got.kind === KIND_DECRYPTION_ERROR && got.body === hex(dem.serialize()) && got.plaintext && got.device === 3,
        `plaintext envelope opens to the decryption-error message: ${JSON.stringify(got)}`);
  const bad = await open(ours, envelope({ type: 8, source: refB.name, device: 0, destination: ours.name, ts, serverTs: ts, content: plain.serialize() }));
  check(failed(bad) && bad.error === 'invalid device id: device ID is out of range', `device 0 refused: ${bad?.error}`);
}

tool.close();
finish('envelope');
