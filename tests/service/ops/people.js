// Operations on the people around the test account: simulated contacts (each a primary device of
// an account of its own), what they send to the account and what they receive from it, and groups.
//
// A contact is named by the test ("alice"); the account under test is "account" (the mock's primary
// device of the fixture and any devices linked to it). Contacts named in OVLA_MOCK_CONTACTS
// (comma-separated) exist before the account does and are in its contact list (contacts sync).
//
// Results are plain JSON: byte strings as base64, 64-bit numbers as numbers (timestamps fit).
'use strict';

function mockApi(ctx) {
  return require(ctx.mockRoot);
}

// Protobuf objects, Buffers and bigints to plain JSON.
function plain(value) {
  if (value === null || value === undefined) return null;
  if (typeof value === 'bigint') return Number(value);
  if (value instanceof Uint8Array) return Buffer.from(value).toString('base64');
  if (Array.isArray(value)) return value.map(plain);
  if (typeof value === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(value)) {
      if (k === '$unknown' || v === null || v === undefined) continue;
      if (Array.isArray(v) && v.length === 0) continue;
      out[k] = plain(v);
    }
    return out;
  }
  return value;
}

function people(ctx) {
  if (!ctx.state.people) ctx.state.people = new Map();
  return ctx.state.people;
}

function person(ctx, name) {
  const p = people(ctx).get(name);
  if (!p) throw new Error(`no contact named ${name}`);
  return p;
}

function describe(name, primary) {
  const d = primary.device;
  return { name, aci: d.aci, pni: d.pni || null, number: d.number || null, deviceId: d.deviceId,
           profileName: primary.profileName };
}

// The devices of the account under test that can receive: those linked to it. (Its primary is
// simulated inside the mock and never connects, so what is sent to it would wait forever.)
function accountDevices(ctx) {
  return [...ctx.primary.secondaryDevices];
}

// How many times a message is handed to the mock before the fixture gives up on it, and the pause
// between two hand-overs (each waits for a socket of the device: failures come one per closed
// socket, and the pause lets the mock see a socket close before the message is handed it again).
const HAND_OVERS_MAX = 1000;
const HAND_OVER_PAUSE_MS = 10;

// Hands the envelope to the mock until the device acknowledges it (difference 7 in
// mock-service.js): the mock drops a message whose socket closed before the device acknowledged
// it, once it has been queued for one reconnection, where production keeps it until it is.
async function deliverUntilAcknowledged(ctx, device, envelope) {
  for (let handOvers = 1; ; handOvers += 1) {
    try {
      return await ctx.server.send(device, envelope);
    } catch (e) {
      ctx.state.sendFailures.push(String(e && e.stack || e));
      if (handOvers >= HAND_OVERS_MAX) throw e;
    }
    await new Promise((resolve) => setTimeout(resolve, HAND_OVER_PAUSE_MS));
  }
}

// The mock's send resolves only once the target device has acknowledged the message, so a message
// to a device that isn't connected yet waits. An operation returns once its message is encrypted
// (`encrypting` gives the envelope) and written to the device's socket, or queued for the device
// when it has none: a test that goes on finds it on its way, however slowly the mock runs. With
// args.wait it waits for the acknowledgement too. Failures to deliver are kept for `send_failures`.
async function handOver(ctx, args, device, encrypting) {
  if (!ctx.state.sendFailures) ctx.state.sendFailures = [];
  const envelope = await encrypting;
  // The server writes to a connected device's socket before its first wait.
  const delivered = deliverUntilAcknowledged(ctx, device, envelope);
  if (args.wait) return delivered;
  delivered.catch(() => {});
}

// The devices a contact's message goes to: the account's linked devices. (Contacts can't write to
// each other: the mock delivers only to devices with a socket, and simulated phones have none.)
function targets(ctx) {
  return accountDevices(ctx);
}

function group(ctx, id) {
  const g = ctx.state.groups && ctx.state.groups.get(id);
  if (!g) throw new Error(`no group ${id}`);
  return g;
}

// A contact that writes to a device for the first time starts a session from one of the device's
// uploaded pre-keys, as a phone does.
async function ensureSession(ctx, from, sender, device) {
  if (!ctx.state.sessions) ctx.state.sessions = new Set();
  const key = `${from}->${device.aci}.${device.deviceId}`;
  if (ctx.state.sessions.has(key)) return;
  await sender.addSingleUseKey(device, await device.popSingleUseKey());
  ctx.state.sessions.add(key);
}

async function sendContent(ctx, args, content, options = {}) {
  const sender = person(ctx, args.from);
  const devices = targets(ctx);
  if (devices.length === 0) throw new Error('no device to send to (is a device linked?)');
  for (const device of devices) {
    await ensureSession(ctx, args.from, sender, device);
    await handOver(ctx, args, device, sender.encryptContent(device, content, options));
  }
}

function dataMessage(ctx, fields) {
  const { EMPTY_DATA_MESSAGE } = mockApi(ctx);
  return { ...EMPTY_DATA_MESSAGE, ...fields };
}

function timestampOf(args) {
  return BigInt(args.timestamp || Date.now());
}

async function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
  });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

// How long the next_* operations wait by default: generous, as a sanitizer build of the client on
// two busy cores is slow, and free when all is well, as a wait ends when its entry comes.
const defaultWaitMs = 60000;

// The next entry of one of the mock's queues (`key` names it, `take()` waits on it), within `ms`.
// A wait that timed out stays in the mock's queue, and the entry that came next would go to it and
// be lost: the next wait on the same queue takes it over instead of starting another.
async function nextEntry(ctx, key, take, ms, what) {
  if (!ctx.state.waits) ctx.state.waits = new Map();
  const waits = ctx.state.waits;
  if (!waits.has(key)) {
    const waiting = take();
    waiting.catch(() => {
      if (waits.get(key) === waiting) waits.delete(key);
    });
    waits.set(key, waiting);
  }
  const entry = await withTimeout(waits.get(key), ms || defaultWaitMs, what);
  waits.delete(key);
  return entry;
}

module.exports = {
  plain,
  accountDevices,
  person,
  ensureSession,
  handOver,
  group,

  async install(ctx) {
    // Contacts made before the account (see OVLA_MOCK_CONTACTS) are registered here by the fixture.
    for (const [name, primary] of ctx.prebuiltContacts || []) people(ctx).set(name, primary);
  },

  ops: {
    // {name, profileName?} -> the contact's identifiers
    async contact_create(ctx, args) {
      if (!args.name) throw new Error('contact_create needs a name');
      if (people(ctx).has(args.name)) throw new Error(`contact ${args.name} exists`);
      const primary = await ctx.server.createPrimaryDevice({ profileName: args.profileName || args.name });
      people(ctx).set(args.name, primary);
      return describe(args.name, primary);
    },

    async contact_list(ctx) {
      return [...people(ctx)].map(([name, primary]) => describe(name, primary));
    },

    // The account's PNI ("PNI:<uuid>").
    async account_pni(ctx) {
      return ctx.primary.device.pni;
    },

    // {from, text, timestamp?, sealed?, group?, wait?} -> {timestamp}
    // (every send_* goes to the account's linked devices and takes `wait`)
    async send_text(ctx, args) {
      const sender = person(ctx, args.from);
      const timestamp = Number(timestampOf(args));
      const options = { timestamp, sealed: args.sealed !== false };
      if (args.group) options.group = group(ctx, args.group);
      const devices = targets(ctx);
      if (devices.length === 0) throw new Error('no device to send to (is a device linked?)');
      for (const device of devices) {
        await ensureSession(ctx, args.from, sender, device);
        await handOver(ctx, args, device, sender.encryptText(device, args.text, options));
      }
      return { timestamp };
    },

    // {from, emoji, targetAuthor (aci), targetTimestamp, remove?}
    async send_reaction(ctx, args) {
      const timestamp = timestampOf(args);
      await sendContent(ctx, args, { content: { dataMessage: dataMessage(ctx, {
        timestamp,
        reaction: { emoji: args.emoji, remove: !!args.remove, targetAuthorAci: args.targetAuthor,
                    targetSentTimestamp: BigInt(args.targetTimestamp), targetAuthorAciBinary: null },
      }) } }, { timestamp: Number(timestamp) });
      return { timestamp: Number(timestamp) };
    },

    // {from, targetTimestamp, text}
    async send_edit(ctx, args) {
      const timestamp = timestampOf(args);
      await sendContent(ctx, args, { content: { editMessage: {
        targetSentTimestamp: BigInt(args.targetTimestamp),
        dataMessage: dataMessage(ctx, { timestamp, body: args.text }),
      } } }, { timestamp: Number(timestamp) });
      return { timestamp: Number(timestamp) };
    },

    // {from, targetTimestamp}: a deletion for everyone
    async send_delete(ctx, args) {
      const timestamp = timestampOf(args);
      await sendContent(ctx, args, { content: { dataMessage: dataMessage(ctx, {
        timestamp, delete: { targetSentTimestamp: BigInt(args.targetTimestamp) },
      }) } }, { timestamp: Number(timestamp) });
      return { timestamp: Number(timestamp) };
    },

    // {from, started: bool}
    async send_typing(ctx, args) {
      const timestamp = timestampOf(args);
      await sendContent(ctx, args, { content: { typingMessage: {
        timestamp, action: args.started === false ? 1 : 0, groupId: null,
      } } }, { timestamp: Number(timestamp) });
      return { timestamp: Number(timestamp) };
    },

    // {from, ratchetKeyBytes}: a decryption-error message (device 2) whose ratchet key is that many
    // bytes of "k", as a peer may send to make the log lines that show it long
    async send_decryption_error(ctx, args) {
      const timestamp = timestampOf(args);
      const key = Buffer.alloc(args.ratchetKeyBytes, 'k');
      const length = [];
      for (let n = key.length; ; n >>>= 7) {
        if (n < 0x80) { length.push(n); break; }
        length.push((n & 0x7f) | 0x80);
      }
      // ratchet_key (field 1, bytes), device_id (field 3) = 2
      const message = Buffer.concat([Buffer.from([0x0a, ...length]), key, Buffer.from([0x18, 0x02])]);
      await sendContent(ctx, args, { content: { decryptionErrorMessage: message } }, { timestamp: Number(timestamp) });
      return { timestamp: Number(timestamp) };
    },

    // {from, type: "delivery"|"read", timestamps: [..]}
    async send_receipt(ctx, args) {
      const { ReceiptType } = mockApi(ctx);
      const sender = person(ctx, args.from);
      const type = args.type === 'read' ? ReceiptType.Read : ReceiptType.Delivery;
      for (const device of targets(ctx)) {
        await ensureSession(ctx, args.from, sender, device);
        await handOver(ctx, args, device,
                       sender.encryptReceipt(device, { type, messageTimestamps: args.timestamps.map(Number) }));
      }
      return null;
    },

    // {contact, timeoutMs?} -> the next message the contact received (decrypted by the mock)
    async next_message(ctx, args) {
      const contact = person(ctx, args.contact);
      const entry = await nextEntry(ctx, `message ${args.contact}`, () => contact.waitForMessage(), args.timeoutMs,
                                    `a message to ${args.contact}`);
      return { source: entry.source.aci, sourceDevice: entry.source.deviceId, envelopeType: entry.envelopeType,
               body: entry.body, dataMessage: plain(entry.dataMessage) };
    },

    // {contact, timeoutMs?} -> the next receipt the contact received
    async next_receipt(ctx, args) {
      const contact = person(ctx, args.contact);
      const entry = await nextEntry(ctx, `receipt ${args.contact}`, () => contact.waitForReceipt(), args.timeoutMs,
                                    `a receipt to ${args.contact}`);
      return { source: entry.source.aci, sourceDevice: entry.source.deviceId, receipt: plain(entry.receiptMessage) };
    },

    // {contact, timeoutMs?} -> the next edit the contact received
    async next_edit(ctx, args) {
      const contact = person(ctx, args.contact);
      const entry = await nextEntry(ctx, `edit ${args.contact}`, () => contact.waitForEditMessage(), args.timeoutMs,
                                    `an edit to ${args.contact}`);
      return { source: entry.source.aci, sourceDevice: entry.source.deviceId, edit: plain(entry.editMessage) };
    },

    // {timeoutMs?} -> the next sync message the account's primary received from a linked device
    async next_sync(ctx, args) {
      const entry = await nextEntry(ctx, 'sync', () => ctx.primary.waitForSyncMessage(), args.timeoutMs,
                                    'a sync message to the account');
      return { sourceDevice: entry.source.deviceId, sync: plain(entry.syncMessage) };
    },

    // Failures of sends handed over earlier (see handOver), oldest first; clears the list.
    async send_failures(ctx) {
      const failures = ctx.state.sendFailures || [];
      ctx.state.sendFailures = [];
      return failures;
    },

    // {contact} -> how many messages wait in the contact's queue
    async message_count(ctx, args) {
      return person(ctx, args.contact).getMessageQueueSize();
    },

    // {title, members: [contact names], by?: contact name} -> {id, masterKey, title}: a group the
    // account's primary creates with the contacts as members, or, with `by`, one that contact creates
    // with the others (the account is no member of it unless "account" is among them).
    async group_create(ctx, args) {
      const creator = args.by ? person(ctx, args.by) : ctx.primary;
      const members = (args.members || []).map((n) => (n === 'account' ? ctx.primary : person(ctx, n)));
      const g = await creator.createGroup({ title: args.title, members: [creator, ...members] });
      if (!ctx.state.groups) ctx.state.groups = new Map();
      if (!ctx.state.groupCreators) ctx.state.groupCreators = new Map();
      const id = g.masterKey.toString('base64');
      ctx.state.groups.set(id, g);
      ctx.state.groupCreators.set(id, creator);
      return { id, masterKey: id, title: g.title };
    },

    // {group, who: contact name | "account"} -> {revision}: the group's creator invites `who`, who
    // accepts (two new revisions of the group, as when an invitee accepts on their phone). Messages
    // sent in the group from then on name the new revision.
    async group_join(ctx, args) {
      const { EMPTY_GROUP_ACTIONS, Group } = mockApi(ctx);
      const creator = ctx.state.groupCreators.get(args.group);
      const joiner = args.who === 'account' ? ctx.primary : person(ctx, args.who);
      const invited = await creator.inviteToGroup(group(ctx, args.group), joiner.device, { sendUpdateTo: [] });
      const serverGroup = await ctx.server.getGroup(invited.publicParams.serialize());
      const presentation = await joiner.getProfileKeyPresentation(invited.secretParams);
      const accepted = await ctx.server.modifyGroup({
        group: serverGroup,
        actions: {
          ...EMPTY_GROUP_ACTIONS,
          version: invited.revision + 1,
          promoteMembersPendingProfileKey: [{ presentation: presentation.serialize(), userId: null, profileKey: null }],
        },
        aciCiphertext: invited.encryptServiceId(joiner.device.aci),
        pniCiphertext: undefined,
      });
      if (accepted.conflict) throw new Error('the group changed meanwhile');
      const joined = new Group({ secretParams: invited.secretParams, groupState: serverGroup.state });
      ctx.state.groups.set(args.group, joined);
      return { revision: joined.revision };
    },

    // {group, who: contact name | "account", by?: contact name | "account"} -> {revision}: `by` (the
    // group's creator if not given; `who` itself to leave) removes `who` from the group, a new
    // revision of it. Messages sent in the group from then on name that revision.
    async group_remove(ctx, args) {
      const { EMPTY_GROUP_ACTIONS, Group } = mockApi(ctx);
      const named = (n) => (n === 'account' ? ctx.primary : person(ctx, n));
      const remover = args.by ? named(args.by) : ctx.state.groupCreators.get(args.group);
      const current = group(ctx, args.group);
      const serverGroup = await ctx.server.getGroup(current.publicParams.serialize());
      const removed = await ctx.server.modifyGroup({
        group: serverGroup,
        actions: {
          ...EMPTY_GROUP_ACTIONS,
          version: current.revision + 1,
          deleteMembers: [{ deletedUserId: current.encryptServiceId(named(args.who).device.aci) }],
        },
        aciCiphertext: current.encryptServiceId(remover.device.aci),
        pniCiphertext: undefined,
      });
      if (removed.conflict) throw new Error('the group changed meanwhile');
      const after = new Group({ secretParams: current.secretParams, groupState: serverGroup.state });
      ctx.state.groups.set(args.group, after);
      return { revision: after.revision };
    },
  },
};
