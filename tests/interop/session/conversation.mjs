// Conversations between the reference library and ours, in both roles: sessions from bundles
// with and without a one-time pre-key, the first pre-key messages, replies both ways, messages
// out of order, skipped across ratchet steps and lost, duplicates, tampered messages (refused,
// nothing stored), an untrusted identity, and a new session replacing an old one while messages
// of the old one are still in flight. Then what our records say about themselves, read by both
// libraries, and what the reference does with a peer without the post-quantum ratchet (SPQR).
//
// This library has no SPQR, and the reference requires it: it sends SPQR-keyed messages from the
// first one on, and as a responder refuses a session set-up without SPQR ("post-quantum ratchet
// error: Minimum version"; checked at the end). The conversations therefore run the reference
// as a peer without SPQR: its session store drops the SPQR state from every record it saves,
// after which it sends classic Double Ratchet messages with an empty pq_ratchet field. As a
// responder the reference cannot set up such a session itself; there our own library takes the
// first pre-key message and hands the resulting record to the reference, which carries on.
import { libsignal, check, finish, random } from '../lib/harness.mjs';
import { LiveTool, OurParty, referenceParties, failed } from './parties.mjs';

const S = await libsignal();
const ReferenceParty = referenceParties(S, { withoutPq: true });
const tool = new LiveTool(process.argv[2]);

const equal = (a, b) => a && b && !failed(a) && Buffer.compare(Buffer.from(a), Buffer.from(b)) === 0;
const show = (x) => (failed(x) ? `error: ${x.error}` : 'ok');
const pqLength = (m) => S.SignalMessage.deserialize(m.type === 3 ? innerMessage(m.serialized) : m.serialized).pqRatchet().length;
function innerMessage(preKeyMessage) {
  // Field 4 of the pre-key message (after the version byte) is the Signal message.
  let pos = 1;
  const varint = () => { let v = 0, s = 0, b; do { b = preKeyMessage[pos++]; v += (b & 0x7f) * 2 ** s; s += 7; } while (b & 0x80); return v; };
  while (pos < preKeyMessage.length) {
    const key = varint(), field = key >> 3, wire = key & 7;
    if (wire === 0) { varint(); continue; }
    const len = varint();
    if (field === 4) return preKeyMessage.subarray(pos, pos + len);
    pos += len;
  }
  throw new Error('no inner message');
}

async function make(kind, name, regId) {
  return kind === 'ours' ? new OurParty(tool, name, regId).init() : new ReferenceParty(name, regId).init();
}

// Sends one message and has it decrypted; returns the decryption result.
async function deliver(from, to, what) {
  const plaintext = random(1 + Math.floor(Math.random() * 200));
  const m = await from.encrypt(to.name, plaintext);
  if (failed(m)) { check(false, `${what}: encrypt (${show(m)})`); return m; }
  const got = await to.decrypt(from.name, m);
  check(equal(got, plaintext), `${what}: decrypts (${show(got)})`);
  return m;
}
async function send(from, to, what) {
  const plaintext = random(50);
  const m = await from.encrypt(to.name, plaintext);
  check(!failed(m), `${what}: encrypt (${show(m)})`);
  return { ...m, plaintext };
}
async function receive(to, from, m, what) {
  const got = await to.decrypt(from.name, m);
  check(equal(got, m.plaintext), `${what}: decrypts (${show(got)})`);
}

async function conversation(aliceKind, bobKind, withOneTime) {
  const label = `${aliceKind} Alice -> ${bobKind} Bob, ${withOneTime ? 'with' : 'without'} one-time pre-key`;
  const alice = await make(aliceKind, 'alice', 1111), bob = await make(bobKind, 'bob', 2222);
  // The reference as responder gets its session from ours (see the top of this file).
  const handOver = aliceKind === 'ours' && bobKind === 'reference';
  const responder = handOver ? await new OurParty(tool, 'bob', 2222, bob.identityPrivate).init() : bob;

  // Set-up and the first pre-key messages, decrypted out of order.
  const bundle = await responder.bundle(withOneTime);
  check((await alice.processBundle('bob', bundle)) === true, `${label}: bundle processed`);
  const first = [];
  for (let i = 0; i < 3; ++i) first.push(await send(alice, bob, `${label}: pre-key message ${i}`));
  check(first.every((m) => m.type === 3 && m.envelopeType === 3), `${label}: unanswered messages are pre-key messages (envelope type 3)`);
  check(first.every((m) => pqLength(m) === 0), `${label}: Alice's messages carry no post-quantum ratchet`);
  await receive(responder, alice, first[0], `${label}: first pre-key message`);
  const used = await responder.hasPreKey(bundle.kyberId);
  check(!used.kyber, `${label}: the one-time post-quantum pre-key is used up`);
  if (withOneTime) check(!(await responder.hasPreKey(bundle.preKeyId)).oneTime, `${label}: the one-time pre-key is removed`);
  if (handOver) {
    await bob.setSession('alice', await responder.session('alice'));
    await bob.setIdentity('alice', alice.identity);
  }
  await receive(bob, alice, first[2], `${label}: third pre-key message before the second`);
  await receive(bob, alice, first[1], `${label}: second pre-key message last`);
  const again = await bob.decrypt('alice', first[1]);
  check(failed(again) && /old counter/.test(again.error), `${label}: a duplicate is refused (${show(again)})`);

  // The first reply acknowledges the session.
  const reply = await send(bob, alice, `${label}: first reply`);
  check(reply.type === 2 && reply.envelopeType === 1, `${label}: a reply is a Signal message (envelope type 1)`);
  check(pqLength(reply) === 0, `${label}: Bob's reply carries no post-quantum ratchet`);
  await receive(alice, bob, reply, `${label}: first reply`);
  const after = await send(alice, bob, `${label}: after the reply`);
  check(after.type === 2, `${label}: after a reply Alice sends Signal messages`);
  await receive(bob, alice, after, `${label}: after the reply`);

  // Rounds with ratchet steps, a lost message each way and a message skipped across a step.
  for (let round = 0; round < 4; ++round) {
    await send(alice, bob, `${label}: round ${round}: lost`);
    await deliver(alice, bob, `${label}: round ${round}: Alice`);
    await deliver(bob, alice, `${label}: round ${round}: Bob`);
    await send(bob, alice, `${label}: round ${round}: lost reply`);
    await deliver(bob, alice, `${label}: round ${round}: Bob again`);
  }
  const x1 = await send(alice, bob, `${label}: skipped`), x2 = await send(alice, bob, `${label}: next`);
  await receive(bob, alice, x2, `${label}: message after a skipped one`);
  await deliver(bob, alice, `${label}: reply between`);
  const x3 = await send(alice, bob, `${label}: new chain`);
  await receive(bob, alice, x3, `${label}: message of Alice's next chain`);
  await receive(bob, alice, x1, `${label}: skipped message of the previous chain`);

  // Tampered messages fail and leave the session as it was.
  const t = await send(alice, bob, `${label}: to tamper with`);
  const before = await bob.session('alice');
  const tampered = [
    ['MAC', (b) => { b[b.length - 1] ^= 1; }],
    ['ciphertext', (b) => { b[b.length - 12] ^= 0x40; }],
    ['ratchet key', (b) => { b[5] ^= 1; }],
    ['version', (b) => { b[0] = 0x54; }],
  ];
  for (const [what, damage] of tampered) {
    const bytes = Uint8Array.from(t.serialized);
    damage(bytes);
    const got = await bob.decrypt('alice', { type: t.type, serialized: bytes });
    check(failed(got), `${label}: tampered ${what} is refused (${show(got)})`);
  }
  check(equal(await bob.session('alice'), before), `${label}: tampered messages store nothing`);
  await receive(bob, alice, t, `${label}: the untampered message`);

  // An identity that is no longer trusted refuses the message and stores nothing.
  const u = await send(alice, bob, `${label}: from an untrusted identity`);
  const beforeUntrusted = await bob.session('alice');
  await bob.setIdentity('alice', (await make('reference', 'other', 1)).identity);
  const untrusted = await bob.decrypt('alice', u);
  check(failed(untrusted) && untrusted.error.startsWith('untrusted identity for address alice.1'),
        `${label}: untrusted identity refused (${show(untrusted)})`);
  check(equal(await bob.session('alice'), beforeUntrusted), `${label}: untrusted message stores nothing`);
  await bob.setIdentity('alice', alice.identity);
  await receive(bob, alice, u, `${label}: once trusted again`);

  // A new session replaces the old one while a message of the old one is in flight.
  if (handOver) return;
  const inFlight = await send(alice, bob, `${label}: old session, in flight`);
  const newBundle = await bob.bundle(withOneTime);
  check((await alice.processBundle('bob', newBundle)) === true, `${label}: new bundle processed`);
  const fresh = await send(alice, bob, `${label}: new session`);
  check(fresh.type === 3, `${label}: the new session starts with a pre-key message`);
  await receive(bob, alice, fresh, `${label}: new session's first message`);
  await receive(bob, alice, inFlight, `${label}: the old session's message, from the archived state`);
  for (let round = 0; round < 2; ++round) {
    await deliver(bob, alice, `${label}: after replacement ${round}: Bob`);
    await deliver(alice, bob, `${label}: after replacement ${round}: Alice`);
  }
  return { alice, bob };
}

for (const [a, b] of [['reference', 'ours'], ['ours', 'reference'], ['ours', 'ours']]) {
  for (const withOneTime of [true, false]) await conversation(a, b, withOneTime);
}

// Our session records, read by us and by the reference: version, registration ids, and the
// 30-day limit on an unacknowledged session (its pre-key messages dated in whole seconds), which
// the reference applies the same way to its own records. The reference reads our record but
// never counts it usable for sending: it requires the post-quantum ratchet's state there too.
{
  const alice = await make('ours', 'alice', 1111), bob = await make('reference', 'bob', 2222);
  const theirAlice = new (referenceParties(S))('alice', 1111);
  const created = 1700000000000;
  check((await alice.processBundle('bob', await bob.bundle(true), created + 999)) === true, 'records: bundle processed');
  check((await theirAlice.processBundle('bob', await bob.bundle(true), created + 999)) === true, 'records: reference processes a bundle');
  const limit = created + 30 * 86400000;
  const theirs = S.SessionRecord.deserialize(await theirAlice.session('bob'));
  const ourRecord = S.SessionRecord.deserialize(await alice.session('bob'));
  for (const [when, usable] of [[created, true], [limit, true], [limit + 1, false]]) {
    const ours = await alice.state('bob', when);
    check(ours.usable === usable && theirs.hasCurrentState(new Date(when)) === usable,
          `records: usable at ${when - created} ms: ours ${ours.usable}, the reference's own ${theirs.hasCurrentState(new Date(when))}`);
    check(!ourRecord.hasCurrentState(new Date(when)), `records: the reference never sends with our record (at ${when - created} ms)`);
  }
  const ours = await alice.state('bob', created);
  check(ours.version === 4 && ours.remoteRegistrationId === 2222 && ourRecord.remoteRegistrationId() === 2222 &&
        ourRecord.localRegistrationId() === 1111, 'records: version 4 and the registration ids, read by both');
  const stale = await alice.encrypt('bob', random(8), limit + 1);
  check(failed(stale) && stale.error === 'session with bob.1 not found', `records: a stale session is not found (${show(stale)})`);
}

// The reference with its post-quantum ratchet, against ours.
{
  const logs = [];
  S.initLogger(3, (level, target, file, line, message) => logs.push(message));
  const FullReference = referenceParties(S);
  // It sends SPQR-keyed messages, which we cannot decrypt.
  {
    const alice = new FullReference('alice', 1111), bob = await make('ours', 'bob', 2222);
    check((await alice.processBundle('bob', await bob.bundle(true))) === true, 'SPQR: reference processes our bundle');
    const m = await alice.encrypt('bob', random(20));
    check(pqLength(m) > 0, `SPQR: the reference's first message carries a post-quantum ratchet message (${pqLength(m)} bytes)`);
    console.log(`SPQR: the reference's first message carries ${pqLength(m)} bytes of post-quantum ratchet`);
    const got = await bob.decrypt('alice', m);
    check(failed(got), `SPQR: its message keys are not the classic ones: we cannot decrypt it (${show(got)})`);
  }
  // As a responder it refuses a session without SPQR.
  {
    const alice = await make('ours', 'alice', 1111), bob = new FullReference('bob', 2222);
    check((await alice.processBundle('bob', await bob.bundle(true))) === true, 'SPQR: we process the reference bundle');
    const m = await alice.encrypt('bob', random(20));
    const got = await bob.decrypt('alice', m);
    check(failed(got) && logs.some((l) => l.includes('post-quantum ratchet error: Minimum version')),
          `SPQR: the reference refuses our first message for want of the post-quantum ratchet (${show(got)})`);
    check((await bob.session('alice')) === null, 'SPQR: and stores no session');
    const why = logs.map((l) => l.match(/invalid PreKey message: post-quantum ratchet error: [^'\n]*/)).find((m) => m);
    console.log(`SPQR: the reference logged "${why?.[0]}"`);
  }
}

tool.close();
finish('session_conversation');
