// Sender keys and sealed sender between the reference library and ours, on random keys:
// certificates made by each side validated by the other (tampered and expired ones refused by
// both); group conversations with members of both kinds, messages out of order, skipped and
// duplicated, a new distribution message replacing a chain, late joiners, tampered messages refused with
// nothing stored, and the receivers' records compared byte for byte; sealed v1 messages with
// pre-key and Signal messages inside in both directions, with the certificate and self-send
// checks; v2 messages for several recipients made by the reference opened by ours (with a group
// message inside), and ours opened by the reference.
import path from 'node:path';
import { randomUUID } from 'node:crypto';
import { pathToFileURL } from 'node:url';
import { libsignal, check, finish, hex, unhex, arg, random, referencePackage } from '../lib/harness.mjs';
import { LiveTool, OurParty, referenceParties, failed } from '../session/parties.mjs';

const S = await libsignal();
const MultiRecipient = (await import(pathToFileURL(path.join(process.env.OVLA_INTEROP_NODE_MODULES,
  ...referencePackage().split('/'), 'dist', 'SealedSenderMultiRecipientMessage.js')).href)).default;
const ReferenceParty = referenceParties(S);
const tool = new LiveTool(process.argv[2]);
const ask = (...words) => tool.ask(...words);
const eq = (a, b) => a != null && b != null && Buffer.compare(Buffer.from(a), Buffer.from(b)) === 0;
const errorOf = (answer) => (answer.startsWith('error') ? answer.slice(6) : null);
const attempt = async (f) => { try { return await f(); } catch (e) { return { error: e.message }; } };
const flip = (bytes, at) => { const b = Uint8Array.from(bytes); b[(at + b.length) % b.length] ^= 0x01; return b; };
const pub = (k) => hex(k.getPublicKey().serialize());
const text = (s) => new TextEncoder().encode(s);

// ---------------------------------------------------------------- certificates
{
  const rootA = S.PrivateKey.generate(), rootB = S.PrivateKey.generate(), serverKey = S.PrivateKey.generate();
  const identity = S.PrivateKey.generate().getPublicKey();
  const uuid = randomUUID();
  const expires = 1700000000000 + Math.floor(Math.random() * 1e9);
  const oursValidate = (cert, time, roots) => ask('cert-validate', hex(cert), time, ...roots.map(pub));
  const refValidate = (cert, time, roots) => {
    try { return S.SenderCertificate.deserialize(cert).validateWithTrustRoots(roots.map((r) => r.getPublicKey()), time); }
    catch { return false; }
  };

  // Made by the reference, checked by ours.
  const refServer = S.ServerCertificate.new(7, serverKey.getPublicKey(), rootB);
  const refCert = S.SenderCertificate.new(uuid, '+14155550123', 3, identity, expires, refServer, serverKey).serialize();
  check(await oursValidate(refCert, expires, [rootA, rootB]) === '1', 'reference certificate valid in ours (second root)');
  check(await oursValidate(refCert, expires + 1, [rootA, rootB]) === '0', 'reference certificate expired in ours');
  check(await oursValidate(refCert, 0, [rootA]) === '0', 'reference certificate under another root refused by ours');
  check(await ask('cert-read', hex(refCert)) === `${uuid} +14155550123 3 ${hex(identity.serialize())} ${expires}`,
        'reference certificate read by ours');

  // Made by ours, checked by the reference.
  const ourServer = unhex(await ask('server-cert', 9, pub(serverKey), hex(rootA.serialize())));
  const ourCert = unhex(await ask('sender-cert', uuid, '-', 2, hex(identity.serialize()), expires, hex(ourServer),
                                  hex(serverKey.serialize())));
  const parsed = S.SenderCertificate.deserialize(ourCert);
  check(parsed.validateWithTrustRoots([rootB.getPublicKey(), rootA.getPublicKey()], expires), 'our certificate valid in the reference');
  check(!parsed.validateWithTrustRoots([rootB.getPublicKey(), rootA.getPublicKey()], expires + 1), 'our certificate expired in the reference');
  check(!parsed.validate(rootB.getPublicKey(), 0), 'our certificate under another root refused by the reference');
  check(parsed.senderUuid() === uuid && parsed.senderE164() === null && parsed.senderDeviceId() === 2 &&
        eq(parsed.key().serialize(), identity.serialize()) && parsed.expiration() === expires &&
        parsed.serverCertificate().keyId() === 9, 'our certificate read by the reference');
  const same = S.SenderCertificate.new(uuid, null, 2, identity, expires, S.ServerCertificate.deserialize(ourServer), serverKey);
  check(eq(same.certificate(), parsed.certificate()), 'our certificate bytes are the reference\'s');

  // Tampered anywhere: refused by both.
  for (const [name, cert] of [['reference', refCert], ['ours', ourCert]]) {
    for (const at of [-1, -40, 6, 20, 60, 120, 150]) {
      const bad = flip(cert, at);
      const ours = await oursValidate(bad, 0, [rootA, rootB]);
      check(ours !== '1', `tampered ${name} certificate (byte ${at}) refused by ours: ${ours}`);
      check(!refValidate(bad, 0, [rootA, rootB]), `tampered ${name} certificate (byte ${at}) refused by the reference`);
    }
  }
}

// ---------------------------------------------------------------- sender keys
class RefSenderKeys extends S.SenderKeyStore {
  m = new Map();
  static key(a, id) { return `${a.name()}.${a.deviceId()}:${id}`; }
  async saveSenderKey(a, id, r) { this.m.set(RefSenderKeys.key(a, id), r.serialize()); }
  async getSenderKey(a, id) { const r = this.m.get(RefSenderKeys.key(a, id)); return r ? S.SenderKeyRecord.deserialize(r) : null; }
}
const addr = (name) => S.ProtocolAddress.new(name, 1);
const idHex = (id) => id.replace(/-/g, '');
let registration = 100;

class OurMember {
  constructor(name) { this.name = name; this.kind = 'ours'; }
  async init() { this.identity = unhex(await ask('party', this.name, registration++)); return this; }
  async skdm(id) { return unhex(await ask('skdm-create', this.name, this.name, 1, idHex(id))); }
  async process(from, m) { const a = await ask('skdm-process', this.name, from, 1, hex(m)); return a === 'ok' ? true : { error: errorOf(a) }; }
  async encrypt(id, p) { return unhex(await ask('group-encrypt', this.name, this.name, 1, idHex(id), arg(p))); }
  async decrypt(from, m) { const a = await ask('group-decrypt', this.name, from, 1, hex(m)); return a.startsWith('ok') ? unhex(a.split(' ')[1] ?? '-') : { error: errorOf(a) }; }
  async record(from, id) { const a = await ask('sender-key', this.name, from, 1, idHex(id)); return a === '-' ? null : unhex(a); }
  async reset(id) { await ask('set-sender-key', this.name, this.name, 1, idHex(id), '-'); }
}
class RefMember {
  constructor(name) { this.name = name; this.kind = 'reference'; this.store = new RefSenderKeys(); }
  async init() { return this; }
  async skdm(id) { return (await S.SenderKeyDistributionMessage.create(addr(this.name), id, this.store)).serialize(); }
  async process(from, m) { return attempt(async () => { await S.processSenderKeyDistributionMessage(addr(from), S.SenderKeyDistributionMessage.deserialize(m), this.store); return true; }); }
  async encrypt(id, p) { return (await S.groupEncrypt(addr(this.name), id, this.store, p)).serialize(); }
  async decrypt(from, m) { return attempt(() => S.groupDecrypt(addr(from), this.store, m)); }
  async record(from, id) { return this.store.m.get(RefSenderKeys.key(addr(from), id)) ?? null; }
  async reset(id) { this.store.m.delete(RefSenderKeys.key(addr(this.name), id)); }
}

{
  const members = [await new OurMember(randomUUID()).init(), await new RefMember(randomUUID()).init(),
                   await new OurMember(randomUUID()).init(), await new RefMember(randomUUID()).init()];
  const group = randomUUID();
  const share = async (sender) => {
    const m = await sender.skdm(group);
    for (const r of members) if (r !== sender) check((await r.process(sender.name, m)) === true, `${r.kind} processes ${sender.kind}'s distribution message`);
  };
  for (const sender of members) await share(sender);

  const errorTexts = new Map();
  for (const sender of members) {
    const sent = [];
    for (let i = 0; i < 8; i += 1) { const p = text(`${sender.kind} message ${i} ${hex(random(4))}`); sent.push({ p, m: await sender.encrypt(group, p) }); }
    const receivers = members.filter((r) => r !== sender);
    // Out of order, with 4 and 5 held back, then a duplicate.
    for (const i of [3, 0, 7, 1, 2, 6, 5]) {
      for (const r of receivers) {
        const got = await r.decrypt(sender.name, sent[i].m);
        check(eq(got, sent[i].p), `${r.kind} decrypts ${sender.kind}'s message ${i}: ${got?.error ?? ''}`);
      }
    }
    // Tampered messages (signature, ciphertext, framing) and a duplicate: refused, nothing stored.
    const cases = [['signature', flip(sent[4].m, -1)], ['ciphertext', flip(sent[4].m, -70)], ['version', Uint8Array.from([0x23, ...sent[4].m.slice(1)])],
                   ['short', sent[4].m.slice(0, 64)], ['duplicate', sent[3].m]];
    for (const [what, m] of cases) {
      const texts = [];
      for (const r of receivers) {
        const before = await r.record(sender.name, group);
        const got = await r.decrypt(sender.name, m);
        check(failed(got), `${r.kind} refuses ${sender.kind}'s ${what} message`);
        check(eq(await r.record(sender.name, group), before), `${r.kind} stores nothing for ${sender.kind}'s ${what} message`);
        texts.push(`${r.kind}: ${got?.error}`);
      }
      errorTexts.set(what, texts);
    }
    for (const r of receivers) check(eq(await r.decrypt(sender.name, sent[4].m), sent[4].p), `${r.kind} decrypts ${sender.kind}'s held-back message`);
    // Receivers of both kinds that saw the same messages hold the same record bytes.
    const records = await Promise.all(receivers.map((r) => r.record(sender.name, group)));
    for (let i = 1; i < records.length; i += 1) check(eq(records[i], records[0]), `${receivers[i].kind} and ${receivers[0].kind} hold the same record of ${sender.kind}'s chain`);

    // A new chain replaces the old: a message of the old one still in flight opens too.
    const inFlight = text('still in flight'); const old = await sender.encrypt(group, inFlight);
    await sender.reset(group);
    await share(sender);
    const fresh = text(`new chain of ${sender.kind}`); const m = await sender.encrypt(group, fresh);
    for (const r of receivers) {
      check(eq(await r.decrypt(sender.name, m), fresh), `${r.kind} decrypts ${sender.kind}'s new chain`);
      check(eq(await r.decrypt(sender.name, old), inFlight), `${r.kind} decrypts ${sender.kind}'s old chain in flight`);
    }
  }
  // Late joiners get the chain where it stands: the next message opens, earlier ones do not.
  const late = [await new OurMember(randomUUID()).init(), await new RefMember(randomUUID()).init()];
  for (const sender of members.slice(0, 2)) {
    const earlier = await sender.encrypt(group, text('before joining'));
    const m = await sender.skdm(group);
    check(S.SenderKeyDistributionMessage.deserialize(m).iteration() > 0, `${sender.kind}'s later distribution message carries its current iteration`);
    const next = text('after joining'); const after = await sender.encrypt(group, next);
    for (const r of late) {
      check((await r.process(sender.name, m)) === true, `late ${r.kind} processes ${sender.kind}'s distribution message`);
      check(eq(await r.decrypt(sender.name, after), next), `late ${r.kind} decrypts ${sender.kind}'s next message`);
      check(failed(await r.decrypt(sender.name, earlier)), `late ${r.kind} cannot decrypt ${sender.kind}'s earlier message`);
    }
  }
  // A jump of 2100 iterations, within the bound.
  const [ours, ref] = [members[0], members[1]];
  for (const [sender, receiver] of [[ours, ref], [ref, ours]]) {
    const lone = randomUUID();
    await receiver.process(sender.name, await sender.skdm(lone));
    let m;
    for (let i = 0; i <= 2100; i += 1) m = await sender.encrypt(lone, text(`n${i}`));
    check(eq(await receiver.decrypt(sender.name, m), text('n2100')), `${receiver.kind} decrypts ${sender.kind}'s message 2100 ahead`);
  }
  for (const [what, texts] of errorTexts) {
    check(texts.every((t) => t !== 'undefined'), `error texts for ${what}`);
    check(new Set(texts.map((t) => t.replace(/^[a-z]+: /, ''))).size === 1, `same error texts for ${what}: ${texts.join(' | ')}`);
  }
}

// ---------------------------------------------------------------- sealed sender v1
const root = S.PrivateKey.generate(), serverKey = S.PrivateKey.generate();
const server = S.ServerCertificate.new(1, serverKey.getPublicKey(), root);
const expires = Date.now() + 86400000;
const certFor = (uuid, identity, device = 1) =>
  S.SenderCertificate.new(uuid, null, device, S.PublicKey.deserialize(identity), expires, server, serverKey);
const ourOpen = async (party, sealed, time = expires, local = party.name, device = 1) => {
  const a = await ask('sealed-decrypt', party.name, local, device, time, '-', hex(sealed), pub(S.PrivateKey.generate()), pub(root));
  if (a.startsWith('error')) return { error: a.slice(6) };
  const [, uuid, e164, dev, p] = a.split(' ');
  return { uuid, e164, device: Number(dev), plaintext: unhex(p ?? '-') };
};
const refOpen = (party, sealed, time = expires, local = party.name) => attempt(async () => {
  const r = await S.sealedSenderDecryptMessage(sealed, root.getPublicKey(), time, null, local, 1, party.sessions, party.identities,
                                               party.preKeys, party.signedPreKeys, party.kyberPreKeys);
  return { uuid: r.senderUuid(), device: r.deviceId(), plaintext: r.message() };
});

const ourA = await new OurParty(tool, randomUUID(), 201).init();
const refB = new ReferenceParty(randomUUID(), 202);
const refC = new ReferenceParty(randomUUID(), 203);
const certA = certFor(ourA.name, ourA.identity), certB = certFor(refB.name, refB.identity);
{
  // Reference to ours, a pre-key message inside; first refused forms, with nothing stored.
  await refB.processBundle(ourA.name, await ourA.bundle(true));
  const p1 = text('sealed pre-key message from the reference');
  const sealed = await S.sealedSenderEncryptMessage(p1, addr(ourA.name), certB, refB.sessions, refB.identities);
  for (const [what, m, time, mustSay] of [['tampered', flip(sealed, -1), expires, 'failed to decrypt sealed sender v1 message contents'],
                                          ['tampered key', flip(sealed, 40), expires, 'failed to decrypt sealed sender v1 message key'],
                                          ['expired', sealed, expires + 1, 'trust root validation failed']]) {
    const got = await ourOpen(ourA, m, time);
    check(failed(got) && got.error.includes(mustSay) && got.error.endsWith('usmc: false'), `ours refuses a ${what} sealed message: ${got.error}`);
    check(await ourA.session(refB.name) === null, `ours stores no session for a ${what} sealed message`);
  }
  // The same refusals by the reference, of a message ours sealed for it; the texts agree.
  const plain = 'c0420910fbd095ffbc31180180';
  const forB = unhex(await ask('seal-v1', ourA.name, hex(refB.identity), await ask('usmc', 8, hex(certA.serialize()), plain, 0, '-')));
  for (const [what, m, time, mustSay] of [['tampered', flip(forB, -1), expires, 'failed to decrypt sealed sender v1 message contents'],
                                          ['tampered key', flip(forB, 40), expires, 'failed to decrypt sealed sender v1 message key'],
                                          ['expired', forB, expires + 1, 'trust root validation failed']]) {
    const ref = await refOpen(refB, m, time);
    check(failed(ref) && ref.error === `invalid sealed sender message: ${mustSay}`, `the reference refuses a ${what} sealed message: ${ref.error}`);
  }
  const got = await ourOpen(ourA, sealed);
  check(!failed(got) && eq(got.plaintext, p1) && got.uuid === refB.name && got.device === 1, `ours opens the reference's sealed pre-key message: ${got.error ?? ''}`);
  check(failed(await ourOpen(ourA, sealed)), 'ours refuses the same sealed pre-key message again');

  // Ours to the reference, a Signal message inside.
  const p2 = text('sealed reply from ours');
  const [type2, sealed2] = (await ask('seal-session', ourA.name, refB.name, hex(p2), hex(certA.serialize()), Date.now())).split(' ');
  check(type2 === '2', `our sealed reply holds a Signal message (${type2})`);
  const r2 = await refOpen(refB, unhex(sealed2));
  check(!failed(r2) && eq(r2.plaintext, p2) && r2.uuid === ourA.name && r2.device === 1, `the reference opens our sealed Signal message: ${r2.error ?? ''}`);
  // Self-send: the reference refuses our message when it is the sender's own device; so do we.
  const [, sealed3] = (await ask('seal-session', ourA.name, refB.name, hex(p2), hex(certA.serialize()), Date.now())).split(' ');
  const self = await refOpen(refB, unhex(sealed3), expires, ourA.name);
  check(failed(self) && self.error.includes('self send'), `the reference refuses a self-send: ${self.error}`);
  const selfOurs = await ourOpen(ourA, await S.sealedSenderEncryptMessage(text('x'), addr(ourA.name), certB, refB.sessions, refB.identities), expires, refB.name);
  check(failed(selfOurs) && selfOurs.error === 'error: self send of a sealed sender message, usmc: false', `ours refuses a self-send: ${selfOurs.error}`);

  // Reference to ours, a Signal message inside.
  const p4 = text('sealed Signal message from the reference');
  const sealed4 = await S.sealedSenderEncryptMessage(p4, addr(ourA.name), certB, refB.sessions, refB.identities);
  const got4 = await ourOpen(ourA, sealed4);
  check(!failed(got4) && eq(got4.plaintext, p4), `ours opens the reference's sealed Signal message: ${got4.error ?? ''}`);

  // Ours to a new reference party, a pre-key message inside.
  check(await ourA.processBundle(refC.name, await refC.bundle(true)) === true, 'ours processes the reference bundle');
  const p5 = text('sealed pre-key message from ours');
  const [type5, sealed5] = (await ask('seal-session', ourA.name, refC.name, hex(p5), hex(certA.serialize()), Date.now())).split(' ');
  check(type5 === '3', `our sealed first message holds a pre-key message (${type5})`);
  const r5 = await refOpen(refC, unhex(sealed5));
  check(!failed(r5) && eq(r5.plaintext, p5), `the reference opens our sealed pre-key message: ${r5.error ?? ''}`);

  // The unsealed content with hint and group id, both ways.
  const groupId = random(32);
  const inner = S.CiphertextMessage.from(S.PlaintextContent.deserialize(Uint8Array.from([0xc0, 0x42, 0x09, 0x10, 0xfb, 0xd0, 0x95, 0xff, 0xbc, 0x31, 0x18, 0x01, 0x80])));
  const content = S.UnidentifiedSenderMessageContent.new(inner, certB, 2, groupId);
  const sealed6 = await S.sealedSenderEncrypt(content, addr(ourA.name), refB.identities);
  const u = (await ask('unseal', ourA.name, hex(sealed6))).split(' ');
  check(u[0] === 'ok' && u[1] === '8' && u[2] === '2' && u[3] === hex(groupId) && u[4] === hex(certB.serialize()) &&
        u[5] === hex(inner.serialize()), `ours unseals the reference's content: ${u.join(' ').slice(0, 80)}`);
  const ourContent = await ask('usmc', 8, hex(certA.serialize()), hex(inner.serialize()), 1, hex(groupId));
  check(eq(unhex(ourContent), S.UnidentifiedSenderMessageContent.new(inner, certA, 1, groupId).serialize()), 'our content bytes are the reference\'s');
  const sealed7 = unhex(await ask('seal-v1', ourA.name, hex(refB.identity), ourContent));
  const back = await attempt(() => S.sealedSenderDecryptToUsmc(sealed7, refB.identities));
  check(!failed(back) && back.msgType() === 8 && back.contentHint() === 1 && eq(back.groupId(), groupId) &&
        eq(back.contents(), inner.serialize()), `the reference unseals our content: ${back.error ?? ''}`);
}

// ---------------------------------------------------------------- sealed sender v2
{
  // The reference sends a group message to two of our parties (and excludes a third).
  const ourD = await new OurParty(tool, randomUUID(), 204).init();
  await refB.processBundle(ourD.name, await ourD.bundle(false));
  const group = randomUUID();
  const refMember = new RefMember(refB.name);
  const skdm = await refMember.skdm(group);
  for (const p of [ourA, ourD]) check(await ask('skdm-process', p.name, refB.name, 1, hex(skdm)) === 'ok', 'ours processes the reference SKDM');
  const p1 = text('group message sealed for many');
  const skm = await S.groupEncrypt(addr(refB.name), group, refMember.store, p1);
  const content = S.UnidentifiedSenderMessageContent.new(skm, certB, 1, random(32));
  const excluded = randomUUID();
  const sent = await S.sealedSenderMultiRecipientEncrypt({ content, recipients: [addr(ourA.name), addr(ourD.name)],
    excludedRecipients: [S.Aci.fromUuid(excluded)], identityStore: refB.identities, sessionStore: refB.sessions });
  const parsed = new MultiRecipient(sent);
  const recipients = parsed.recipientsByServiceIdString();
  for (const p of [ourA, ourD]) {
    const received = parsed.messageForRecipient(recipients[p.name]);
    const got = await ourOpen(p, received);
    check(!failed(got) && eq(got.plaintext, p1) && got.uuid === refB.name, `ours opens the reference's v2 message: ${got.error ?? ''}`);
    const u = (await ask('unseal', p.name, hex(received))).split(' ');
    check(u[0] === 'ok' && u[1] === '7' && u[5] === hex(skm.serialize()), 'ours unseals the reference\'s v2 content');
    const bad = await ourOpen(p, flip(received, 40));
    check(failed(bad) && bad.error.includes('authentication tag'), `ours refuses a v2 message with a changed tag: ${bad.error}`);
  }
  check(failed(await ourOpen(ourA, parsed.messageForRecipient(recipients[ourD.name]))), 'ours refuses a v2 message meant for another');

  // Ours sends to two reference parties (and excludes one); the reference splits and opens it.
  const ourContent = await ask('usmc', 8, hex(certA.serialize()), 'c0420910fbd095ffbc31180180', 0, '-');
  const ourSent = unhex(await ask('seal-v2', ourA.name, ourContent, `${refB.name}.1`, `${refC.name}.1`, `-${excluded}`));
  check(!errorOf(hex(ourSent)), 'ours makes a v2 message');
  const ourParsed = new MultiRecipient(ourSent);
  const theirs = ourParsed.recipientsByServiceIdString();
  check(eq(ourParsed.excludedRecipientServiceIdStrings(), [excluded]) || ourParsed.excludedRecipientServiceIdStrings()[0] === excluded,
        'the reference reads our excluded recipient');
  for (const p of [refB, refC]) {
    check(theirs[p.name]?.registrationIds?.[0] === p.registrationId, `the reference reads ${p.name}'s registration id from our v2 message`);
    const back = await attempt(() => S.sealedSenderDecryptToUsmc(ourParsed.messageForRecipient(theirs[p.name]), p.identities));
    check(!failed(back) && eq(back.serialize(), unhex(ourContent)), `the reference opens our v2 message: ${back.error ?? ''}`);
  }
}

tool.close();
finish('sealed_sender');
