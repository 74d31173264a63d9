// Sessions kept in the client store: a session set up with the reference library, in either
// role, is stored through our protocol stores in quarnet.db, survives closing and opening the
// database between messages, and keeps exchanging messages both ways.
import { libsignal, check, finish } from '../lib/harness.mjs';
import { LiveTool, OurParty, referenceParties, failed } from '../session/parties.mjs';

const S = await libsignal();
const ReferenceParty = referenceParties(S);
const tool = new LiveTool(process.argv[2]);
const text = (s) => new TextEncoder().encode(s);
const same = (a, b) => a && !failed(a) && Buffer.compare(Buffer.from(a), Buffer.from(b)) === 0;
const reopen = async (party) => check((await tool.ask('reopen', party.name)) === 'ok', `${party.name}: reopened`);

// One conversation: `first` sends the first (pre-key) message to `second`, who set up nothing.
async function conversation(label, first, second, ours) {
  for (let round = 0; round < 6; round += 1) {
    for (const [from, to] of [[first, second], [second, first]]) {
      // A few messages in a row, so both ratchets step; the store is reopened in between.
      for (let i = 0; i < 2; i += 1) {
        const body = text(`${label} ${round}.${i} from ${from.name}`);
        const m = await from.encrypt(to.name, body);
        check(!failed(m), `${label}: ${from.name} encrypts in round ${round}: ${m.error ?? ''}`);
        if (failed(m)) return;
        if (round === 0 && from === first) check(m.type === 3, `${label}: the first messages are pre-key messages`);
        await reopen(ours);
        const p = await to.decrypt(from.name, m);
        check(same(p, body), `${label}: ${to.name} decrypts round ${round}.${i}: ${p.error ?? ''}`);
      }
    }
  }
}

// The reference sets up the session from our bundle (kept in our store) and writes first.
{
  const ours = await new OurParty(tool, 'ours-a', 4101).init();
  const ref = await new ReferenceParty('ref-a', 4201).init();
  const bundle = await ours.bundle(true);
  await reopen(ours);
  check((await ref.processBundle(ours.name, bundle)) === true, 'reference processes our stored bundle');
  await conversation('reference first', ref, ours, ours);
}

// We set up the session from the reference's bundle and write first.
{
  const ours = await new OurParty(tool, 'ours-b', 4102).init();
  const ref = await new ReferenceParty('ref-b', 4202).init();
  const bundle = await ref.bundle(false);
  check((await ours.processBundle(ref.name, bundle)) === true, 'we process the reference bundle');
  await reopen(ours);
  await conversation('ours first', ours, ref, ours);
}

tool.close();
finish('client-store persistence');
