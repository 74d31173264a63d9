// Conversations between the reference library and ours, in both roles, with the post-quantum
// ratchet (SPQR) running beside the Double Ratchet on both sides: sessions from bundles with and
// without a one-time pre-key, the first pre-key messages, replies both ways, exchanges long
// enough for several post-quantum epochs in both directions, messages out of order and lost
// across ratchet steps and epoch changes, duplicates, tampered messages (the post-quantum
// ratchet's bytes included, and chunks a peer forged with a correct MAC) refused with nothing
// stored, an untrusted identity, and a new session replacing an old one while messages of the old
// one are still in flight. Then session records handed between the two libraries mid-conversation
// (each continues the other's), and what our records say about themselves, read by both.
import { libsignal, check, finish, random, referencePackage } from '../lib/harness.mjs';
import { LiveTool, OurParty, referenceParties, failed } from './parties.mjs';

const S = await libsignal();
const ReferenceParty = referenceParties(S);
const tool = new LiveTool(process.argv[2]);

const equal = (a, b) => a && b && !failed(a) && Buffer.compare(Buffer.from(a), Buffer.from(b)) === 0;
const show = (x) => (failed(x) ? `error: ${x.error}` : 'ok');

// Protobuf fields, enough to find things in messages and records: [{ field, wire, value, start, end }].
function fields(buf) {
  const out = [];
  let pos = 0;
  const varint = () => { let v = 0, s = 0, b; do { b = buf[pos++]; v += (b & 0x7f) * 2 ** s; s += 7; } while (b & 0x80); return v; };
  while (pos < buf.length) {
    const key = varint(), field = Math.floor(key / 8), wire = key & 7;
    if (wire === 0) { out.push({ field, wire, value: varint() }); continue; }
    if (wire !== 2) throw new Error(`unexpected wire type ${wire}`);
    const len = varint();
    out.push({ field, wire, value: buf.subarray(pos, pos + len), start: pos, end: pos + len });
    pos += len;
  }
  return out;
}
const field = (buf, n) => fields(buf).find((f) => f.field === n);
// The Signal message inside a message (a pre-key message's field 4), and where it starts.
function signalPart(m) {
  if (m.type !== 3) return { bytes: m.serialized, offset: 0 };
  const f = field(m.serialized.subarray(1), 4);
  return { bytes: f.value, offset: 1 + f.start };
}
const pqOf = (m) => S.SignalMessage.deserialize(signalPart(m).bytes).pqRatchet();
// Where the post-quantum ratchet's bytes lie in the serialised message.
function pqRange(m) {
  const { bytes, offset } = signalPart(m);
  const f = field(bytes.subarray(1, bytes.length - 8), 5);
  return [offset + 1 + f.start, offset + 1 + f.end];
}
// The post-quantum ratchet's state in a session record (ours and the reference's share the
// layout): its epoch and state number, and the key chain's epoch.
function pqState(record) {
  const session = field(record, 1).value;
  const pq = field(session, 15)?.value;
  if (!pq) return null;
  const v1 = field(pq, 3).value;
  const inner = fields(v1)[0];
  const epoch = field(field(inner.value, 1).value, 1)?.value ?? 0;
  const chain = field(pq, 2);
  return { epoch, state: inner.field, chainEpoch: chain ? (field(chain.value, 2)?.value ?? 0) : null, negotiating: !!field(pq, 1) };
}

// The reference's post-quantum ratchet state, decoded and encoded again by us, must come back
// byte for byte: our records keep that state exactly as the reference does.
// Whenever the reference has just encapsulated (state Ct1Sampled), its saved header, randomness
// m, ct1 and encapsulation state are also known answers for our ML-KEM-768: the first half of our
// encapsulation with that header and m must give the same ct1 and the same saved r-hat and e2.
const pqStates = { checked: 0, kinds: new Set(), encapsulations: new Set() };
async function checkEncoding(party, peer, what) {
  if (party instanceof OurParty) return;
  const record = await party.session(peer);
  const pq = field(field(record, 1).value, 15).value;
  const pqHex = Buffer.from(pq).toString('hex');
  const again = await tool.ask('pq-reencode', pqHex);
  pqStates.checked += 1;
  pqStates.kinds.add(pqState(record).state);
  check(again === pqHex, `${what}: the reference's post-quantum ratchet state re-encodes byte for byte`);
  const inner = fields(field(pq, 3).value)[0];
  if (inner.field !== 8) return;
  const uc = field(inner.value, 1).value;
  const [hdr, es, ct1] = [3, 4, 5].map((n) => Buffer.from(field(uc, n).value).toString('hex'));
  if (pqStates.encapsulations.has(ct1)) return;
  pqStates.encapsulations.add(ct1);
  const [ourCt1, ourEs] = (await tool.ask('mlkem-first-half', hdr, es.slice(-64))).split(' ');
  check(ourCt1 === ct1 && ourEs === es, `${what}: the reference's ML-KEM-768 encapsulation (ct1 and saved state) is ours for the same header and randomness`);
}

async function make(kind, name, regId, identityPrivate = null) {
  return kind === 'ours' ? new OurParty(tool, name, regId, identityPrivate).init() : new ReferenceParty(name, regId, identityPrivate).init();
}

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
// A message the receiver must refuse without storing anything.
async function refused(to, from, m, what) {
  const before = await to.session(from.name);
  const got = await to.decrypt(from.name, m);
  check(failed(got), `${what}: refused (${show(got)})`);
  check(equal(await to.session(from.name), before), `${what}: nothing stored`);
}

// Strict alternation: each message answers the other side's, so every one is a ratchet step.
async function alternate(a, b, rounds, what) {
  for (let i = 0; i < rounds; ++i) {
    await deliver(a, b, `${what} ${i}: ${a.name}`);
    await checkEncoding(b, a.name, `${what} ${i}`);
    await deliver(b, a, `${what} ${i}: ${b.name}`);
    await checkEncoding(a, b.name, `${what} ${i}`);
  }
}
// Bursts both ways; in each the first message arrives last and about one in five is lost.
async function bursts(a, b, rounds, what) {
  let late = 0, lost = 0;
  for (let i = 0; i < rounds; ++i) {
    for (const [from, to] of [[a, b], [b, a]]) {
      const burst = [];
      const count = 1 + (i * 7 + (from === a ? 0 : 3)) % 4;
      for (let k = 0; k < count; ++k) burst.push(await send(from, to, `${what} ${i}: ${from.name} ${k}`));
      burst.push(burst.shift());
      for (let k = 0; k < burst.length; ++k) {
        if (burst.length > 1 && Math.random() < 0.2) { lost += 1; continue; }
        if (k === burst.length - 1 && burst.length > 1) late += 1;
        await receive(to, from, burst[k], `${what} ${i}: ${to.name} gets ${from.name}'s`);
      }
      await checkEncoding(to, from.name, `${what} ${i}`);
    }
  }
  return { late, lost };
}

async function conversation(aliceKind, bobKind, withOneTime) {
  const label = `${aliceKind} Alice -> ${bobKind} Bob, ${withOneTime ? 'with' : 'without'} one-time pre-key`;
  const alice = await make(aliceKind, 'alice', 1111), bob = await make(bobKind, 'bob', 2222);

  // Set-up and the first pre-key messages, decrypted out of order. Ours also forges the second
  // with a damaged header chunk: the header it completes fails its MAC.
  const bundle = await bob.bundle(withOneTime);
  check((await alice.processBundle('bob', bundle)) === true, `${label}: bundle processed`);
  const first = [await send(alice, bob, `${label}: pre-key message 0`)];
  const forged = aliceKind === 'ours' ? await alice.forge('bob', random(30), 'flip:36') : null;
  for (let i = 1; i < 3; ++i) first.push(await send(alice, bob, `${label}: pre-key message ${i}`));
  check(first.every((m) => m.type === 3 && m.envelopeType === 3), `${label}: unanswered messages are pre-key messages (envelope type 3)`);
  const pq = first.map((m) => pqOf(m));
  check(pq[0].length === 37 && pq[0][0] === 1 && pq[0][3] === 1, `${label}: the first message carries the first header chunk (${pq[0].length} bytes)`);
  check(pq.every((p) => p.length === 37 && p[3] === 1), `${label}: Alice's first messages carry header chunks`);
  await receive(bob, alice, first[0], `${label}: first pre-key message`);
  const used = await bob.hasPreKey(bundle.kyberId);
  check(!used.kyber, `${label}: the one-time post-quantum pre-key is used up`);
  if (withOneTime) check(!(await bob.hasPreKey(bundle.preKeyId)).oneTime, `${label}: the one-time pre-key is removed`);
  await receive(bob, alice, first[2], `${label}: third pre-key message before the second`);
  if (forged) await refused(bob, alice, forged, `${label}: a forged header chunk completing the header`);
  await receive(bob, alice, first[1], `${label}: second pre-key message last`);
  const again = await bob.decrypt('alice', first[1]);
  check(failed(again) && /old counter/.test(again.error), `${label}: a duplicate is refused (${show(again)})`);
  check(pqState(await bob.session('alice')).state === 7, `${label}: Bob has Alice's header (state HeaderReceived)`);

  // The first reply acknowledges the session.
  const reply = await send(bob, alice, `${label}: first reply`);
  check(reply.type === 2 && reply.envelopeType === 1, `${label}: a reply is a Signal message (envelope type 1)`);
  check(pqOf(reply).length > 0, `${label}: Bob's reply carries the post-quantum ratchet`);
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

  // Long enough for several post-quantum epochs, each side sending keys and ciphertexts in turn.
  await alternate(alice, bob, 100, `${label}: epochs`);
  const mid = [pqState(await alice.session('bob')), pqState(await bob.session('alice'))];
  check(mid[0].epoch >= 3 && mid[1].epoch >= 3, `${label}: several epochs done (Alice ${mid[0].epoch}, Bob ${mid[1].epoch})`);
  check(!mid[0].negotiating && !mid[1].negotiating, `${label}: version negotiation is over on both sides`);
  // Loss and reordering across ratchet steps and epoch changes.
  const { late, lost } = await bursts(alice, bob, 60, `${label}: bursts`);
  const end = [pqState(await alice.session('bob')), pqState(await bob.session('alice'))];
  console.log(`${label}: post-quantum epochs ${mid[0].epoch}/${mid[1].epoch} after alternation, ${end[0].epoch}/${end[1].epoch} after bursts (${late} late, ${lost} lost)`);
  check(end[0].epoch > mid[0].epoch && end[1].epoch > mid[1].epoch,
        `${label}: epochs go on with loss and reordering (Alice ${mid[0].epoch} -> ${end[0].epoch}, Bob ${mid[1].epoch} -> ${end[1].epoch}; ${late} late, ${lost} lost)`);

  // Tampered messages fail and leave the session as it was.
  const t = await send(alice, bob, `${label}: to tamper with`);
  const [pqStart, pqEnd] = pqRange(t);
  const tampered = [
    ['MAC', (b) => { b[b.length - 1] ^= 1; }],
    ['ciphertext', (b) => { b[b.length - 12] ^= 0x40; }],
    ['ratchet key', (b) => { b[5] ^= 1; }],
    ['version', (b) => { b[0] = 0x54; }],
    ['post-quantum ratchet chunk', (b) => { b[pqEnd - 1] ^= 1; }],
    ['post-quantum ratchet epoch', (b) => { b[pqStart + 1] ^= 1; }],
  ];
  for (const [what, damage] of tampered) {
    const bytes = Uint8Array.from(t.serialized);
    damage(bytes);
    await refused(bob, alice, { type: t.type, serialized: bytes }, `${label}: tampered ${what}`);
  }
  // Messages a peer built with a correct MAC around wrong post-quantum ratchet bytes: none at all
  // (the classic keys), another version, another epoch. (A damaged chunk that completes nothing
  // is taken like any other until its payload completes and fails its check; see the start.)
  if (aliceKind === 'ours') {
    for (const mode of ['empty', 'version:2', 'flip:1']) {
      await refused(bob, alice, await alice.forge('bob', random(20), mode), `${label}: forged post-quantum ratchet bytes (${mode})`);
    }
  }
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
  const inFlight = await send(alice, bob, `${label}: old session, in flight`);
  const newBundle = await bob.bundle(withOneTime);
  check((await alice.processBundle('bob', newBundle)) === true, `${label}: new bundle processed`);
  const fresh = await send(alice, bob, `${label}: new session`);
  check(fresh.type === 3, `${label}: the new session starts with a pre-key message`);
  await receive(bob, alice, fresh, `${label}: new session's first message`);
  await receive(bob, alice, inFlight, `${label}: the old session's message, from the archived state`);
  await alternate(bob, alice, 3, `${label}: after replacement`);
}

for (const [a, b] of [['reference', 'ours'], ['ours', 'reference'], ['ours', 'ours']]) {
  for (const withOneTime of [true, false]) await conversation(a, b, withOneTime);
}

// Records handed over mid-conversation: each library continues the other's session records, in
// whatever state of the post-quantum ratchet they were left.
{
  const keys = { alice: S.PrivateKey.generate().serialize(), bob: S.PrivateKey.generate().serialize() };
  const regs = { alice: 1111, bob: 2222 };
  const parties = { alice: await make('ours', 'alice', 1111, keys.alice), bob: await make('reference', 'bob', 2222, keys.bob) };
  check((await parties.alice.processBundle('bob', await parties.bob.bundle(true))) === true, 'records: bundle processed');
  await deliver(parties.alice, parties.bob, 'records: first message');
  const seen = new Set();
  const steps = [['alice', 'reference'], ['bob', 'ours'], ['alice', 'ours'], ['bob', 'reference'], ['alice', 'reference'], ['bob', 'ours']];
  for (const [who, kind] of steps) {
    await bursts(parties.alice, parties.bob, 12 + Math.floor(Math.random() * 20), `records: before ${who} moves to ${kind}`);
    const peer = who === 'alice' ? 'bob' : 'alice';
    const record = await parties[who].session(peer);
    const state = pqState(record);
    seen.add(state.state);
    const next = await make(kind, who, regs[who], keys[who]);
    await next.setSession(peer, record);
    await next.setIdentity(peer, parties[peer].identity);
    parties[who] = next;
    await alternate(parties.alice, parties.bob, 3, `records: ${who} continues as ${kind} from state ${state.state} of epoch ${state.epoch}`);
  }
  await alternate(parties.alice, parties.bob, 60, 'records: after the hand-overs');
  const a = pqState(await parties.alice.session('bob')), b = pqState(await parties.bob.session('alice'));
  console.log(`records: handed over in post-quantum ratchet states ${[...seen].sort((x, y) => x - y).join(', ')}; epochs now ${a.epoch} and ${b.epoch}`);
  check(a.epoch >= 4 && b.epoch >= 4, `records: epochs went on across the hand-overs (${a.epoch}, ${b.epoch}; states handed over: ${[...seen].join(',')})`);
}

// Our session records, read by us and by the reference: version, registration ids, and the
// 30-day limit on an unacknowledged session (its pre-key messages dated in whole seconds), which
// the reference applies the same way to its own records and to ours.
{
  const alice = await make('ours', 'alice', 1111), bob = await make('reference', 'bob', 2222);
  const theirAlice = new ReferenceParty('alice', 1111);
  const created = 1700000000000;
  check((await alice.processBundle('bob', await bob.bundle(true), created + 999)) === true, 'records: bundle processed');
  check((await theirAlice.processBundle('bob', await bob.bundle(true), created + 999)) === true, 'records: reference processes a bundle');
  const limit = created + 30 * 86400000;
  const theirs = S.SessionRecord.deserialize(await theirAlice.session('bob'));
  const ourBytes = await alice.session('bob');
  const ourRecord = S.SessionRecord.deserialize(ourBytes);
  for (const [when, usable] of [[created, true], [limit, true], [limit + 1, false]]) {
    const ours = await alice.state('bob', when);
    check(ours.usable === usable && theirs.hasCurrentState(new Date(when)) === usable &&
          ourRecord.hasCurrentState(new Date(when)) === usable,
          `records: usable at ${when - created} ms: ours ${ours.usable}, the reference's own ${theirs.hasCurrentState(new Date(when))}, ours read by the reference ${ourRecord.hasCurrentState(new Date(when))}`);
  }
  const ours = await alice.state('bob', created);
  check(ours.version === 4 && ours.remoteRegistrationId === 2222 && ourRecord.remoteRegistrationId() === 2222 &&
        ourRecord.localRegistrationId() === 1111, 'records: version 4 and the registration ids, read by both');
  const pqOurs = pqState(ourBytes), pqTheirs = pqState(await theirAlice.session('bob'));
  check(pqOurs.epoch === 1 && pqOurs.state === 1 && pqOurs.negotiating && pqOurs.chainEpoch === null &&
        JSON.stringify(pqOurs) === JSON.stringify(pqTheirs),
        `records: a new initiator's post-quantum ratchet state as the reference stores it (${JSON.stringify(pqOurs)})`);
  const stale = await alice.encrypt('bob', random(8), limit + 1);
  check(failed(stale) && stale.error === 'session with bob.1 not found', `records: a stale session is not found (${show(stale)})`);
}

// Facts the reference's documentation leaves open, settled by experiment: the same forged
// messages go to the reference and to ours, which must answer alike. What the reference did is
// printed (its log names the ratchet's error behind a refusal).
{
  const logs = [];
  S.initLogger(3, (level, target, file, line, message) => logs.push(message));
  const lastPqError = () => logs.map((l) => l.match(/post-quantum ratchet error: [^'\n]*/)?.[0]).filter((x) => x).pop() ?? '';
  // `differs`: our answer where we deliberately differ from the reference (see the calls).
  async function probe(what, run, differs = null) {
    const outcomes = {};
    for (const kind of ['reference', 'ours']) {
      const alice = await make('ours', 'alice', 1111), bob = await make(kind, 'bob', 2222);
      check((await alice.processBundle('bob', await bob.bundle(true))) === true, `${what}: bundle processed`);
      logs.length = 0;
      outcomes[kind] = await run(alice, bob);
      if (kind === 'reference') outcomes[kind].log = lastPqError();
    }
    console.log(`experiment: ${what}: the reference ${JSON.stringify(outcomes.reference)}, ours ${JSON.stringify(outcomes.ours)}`);
    if (differs) check(outcomes.ours.result === differs, `${what}: ours answers "${differs}"`);
    else check(outcomes.reference.result === outcomes.ours.result, `${what}: ours answers as the reference does`);
  }
  const outcome = (got) => ({ result: failed(got) ? 'refused' : 'accepted', ...(failed(got) ? { error: got.error } : {}) });
  const first = (changes) => async (alice, bob) => outcome(await bob.decrypt('alice', await alice.forge('bob', random(10), changes)));
  // An unknown ratchet version while the session is new: 0.100.0 ignores the ratchet's bytes and
  // takes classic keys, 0.103.0 takes the ratchet's keys. Neither release ever sends a version
  // other than 1, and we never accept a message without the ratchet: we refuse both.
  await probe('a first message with ratchet version 2 and classic keys', first('version:2,classic'), 'refused');
  await probe('a first message with ratchet version 2 and ratchet keys', first('version:2'), 'refused');
  await probe('a first message without ratchet bytes', first('empty'));
  await probe('a first message with ratchet version 0 and classic keys', first('version:0,classic'));
  // Two different chunks claiming one index: which does the decoder keep?
  await probe('a header chunk claiming an index received before', async (alice, bob) => {
    const m0 = await send(alice, bob, 'chunk index: 0');
    const forged = await alice.forge('bob', random(10), 'chunk-index:0,commit');
    const m2 = await send(alice, bob, 'chunk index: 2'), m3 = await send(alice, bob, 'chunk index: 3');
    await receive(bob, alice, m0, 'chunk index: first message');
    const f = outcome(await bob.decrypt('alice', forged));
    await receive(bob, alice, m2, 'chunk index: third message');
    const last = outcome(await bob.decrypt('alice', { ...m3 }));
    const state = pqState(await bob.session('alice')).state;
    return { result: `${f.result}, then the completing chunk ${last.result} (state ${state})`, ...(last.error ? { error: last.error } : {}) };
  });
}

console.log(`the reference's post-quantum ratchet state re-encoded byte for byte ${pqStates.checked} times, in states ${[...pqStates.kinds].sort((x, y) => x - y).join(', ')}`);
check(pqStates.kinds.size >= 10, 'the re-encoding covered at least ten of the eleven ratchet states');
console.log(`the reference's ML-KEM-768 encapsulations reproduced by ours: ${pqStates.encapsulations.size}`);
check(pqStates.encapsulations.size >= 5, "several of the reference's encapsulations were reproduced");

tool.close();
finish(`session_conversation (${referencePackage()})`);
