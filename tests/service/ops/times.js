// Operations of the tests of the times peers send: a content in which one time is set to a given
// 64-bit value, from a contact or (for sync messages) from the account's phone.
//
//   times_send {from, field, value, timestamp, target?} -> {timestamp}
//     field      which time carries `value` (a decimal text: JSON numbers don't hold every 64-bit
//                value); one of the keys of `contents` below, or "envelope client" / "envelope
//                server" for the envelope's own times
//     timestamp  every other time of the content and of its envelope
//     target     the sent time of an earlier message of `from`, which an edit names
//     envelope   the envelope's client time (a decimal text), when it differs from `timestamp`
//
// Sends go to the account's linked devices and return once written to their sockets, as the sends
// of people.js do.
'use strict';

const path = require('path');
const people = require('./people.js');

function compiled(ctx) {
  return require(path.join(ctx.mockRoot, 'protos', 'compiled')).signalservice;
}

function dataMessage(ctx, fields) {
  const { EMPTY_DATA_MESSAGE } = require(ctx.mockRoot);
  return { ...EMPTY_DATA_MESSAGE, ...fields };
}

function sync(content, read = []) {
  return { content: { syncMessage: { content, read, stickerPackOperation: [], viewed: [], padding: null } } };
}

function sent(fields) {
  return { sent: {
    destinationE164: null, destinationServiceId: null, timestamp: null, message: null, expirationStartTimestamp: null,
    unidentifiedStatus: [], isRecipientUpdate: false, storyMessage: null, storyMessageRecipients: [],
    editMessage: null, destinationServiceIdBinary: null, ...fields,
  } };
}

// Each field's content: (ctx, value, t, args, aci of `from`) -> {content, phone?: true}.
const contents = {
  'message': (ctx, v) => ({ content: { content: { dataMessage: dataMessage(ctx, { timestamp: v, body: 'timed' }) } } }),
  'quote': (ctx, v, t, args, aci) => ({ content: { content: { dataMessage: dataMessage(ctx, {
    timestamp: t, body: 'quoting',
    quote: { id: v, authorAci: aci, text: 'quoted', attachments: [], bodyRanges: [], type: 0, authorAciBinary: null },
  }) } } }),
  'reaction': (ctx, v, t, args, aci) => ({ content: { content: { dataMessage: dataMessage(ctx, {
    timestamp: t,
    reaction: { emoji: '👍', remove: false, targetAuthorAci: aci, targetSentTimestamp: v, targetAuthorAciBinary: null },
  }) } } }),
  'deletion': (ctx, v, t) => ({ content: { content: { dataMessage: dataMessage(ctx, {
    timestamp: t, delete: { targetSentTimestamp: v },
  }) } } }),
  'edit target': (ctx, v, t) => ({ content: { content: { editMessage: {
    targetSentTimestamp: v, dataMessage: dataMessage(ctx, { timestamp: t, body: 'edited' }),
  } } } }),
  'edit time': (ctx, v, t, args) => ({ content: { content: { editMessage: {
    targetSentTimestamp: BigInt(args.target), dataMessage: dataMessage(ctx, { timestamp: v, body: 'edited' }),
  } } } }),
  'receipt': (ctx, v) => ({ content: { content: { receiptMessage: { type: 0, timestamp: [v] } } } }),
  'typing': (ctx, v) => ({ content: { content: { typingMessage: { timestamp: v, action: 0, groupId: null } } } }),
  'story reply': (ctx, v, t, args, aci) => ({ content: { content: { dataMessage: dataMessage(ctx, {
    timestamp: t, body: 'about a story', storyContext: { authorAci: aci, sentTimestamp: v, authorAciBinary: null },
  }) } } }),
  'attachment upload': (ctx, v, t) => ({ content: { content: { dataMessage: dataMessage(ctx, {
    timestamp: t, body: 'with a file',
    attachments: [{ attachmentIdentifier: { cdnKey: 'timed-blob' }, cdnNumber: 3, contentType: 'text/plain',
                    key: Buffer.alloc(64, 7), size: 10, digest: Buffer.alloc(32, 9), uploadTimestamp: v }],
  }) } } }),
  'transcript': (ctx, v, t, args, aci) => ({ phone: true, content: sync(sent({
    destinationServiceId: aci, timestamp: v, message: dataMessage(ctx, { body: 'sent elsewhere' }),
  })) }),
  'transcript deletion': (ctx, v, t, args, aci) => ({ phone: true, content: sync(sent({
    destinationServiceId: aci, timestamp: t,
    message: dataMessage(ctx, { timestamp: t, delete: { targetSentTimestamp: v } }),
  })) }),
  'transcript expiry start': (ctx, v, t, args, aci) => ({ phone: true, content: sync(sent({
    destinationServiceId: aci, timestamp: t, expirationStartTimestamp: v,
    message: dataMessage(ctx, { timestamp: t, body: 'sent elsewhere', expireTimer: 60 }),
  })) }),
  'read': (ctx, v, t, args, aci) => ({ phone: true, content: sync(null, [
    { senderAci: aci, timestamp: v, senderAciBinary: null },
  ]) }),
  'delete for me': (ctx, v, t, args, aci) => ({ phone: true, content: sync({ deleteForMe: {
    messageDeletes: [{ conversation: { identifier: { threadServiceId: aci } },
                       messages: [{ author: { authorServiceId: aci }, sentTimestamp: v }] }],
    conversationDeletes: [], localOnlyConversationDeletes: [], attachmentDeletes: [],
  } }) }),
  'call event': (ctx, v) => ({ phone: true, content: sync({ callEvent: {
    conversationId: Buffer.alloc(16, 3), callId: 7n, timestamp: v, type: 1, direction: 1, event: 1,
  } }) }),
};

// The envelope of `encrypting` with its client or server time replaced.
async function restamped(ctx, encrypting, key, value) {
  const Envelope = compiled(ctx).Envelope;
  const envelope = Envelope.decode(await encrypting);
  envelope[key] = value;
  return Buffer.from(Envelope.encode(envelope));
}

module.exports = {
  ops: {
    async times_send(ctx, args) {
      const value = BigInt(args.value);
      const t = BigInt(args.timestamp);
      const contact = people.person(ctx, args.from);
      const aci = contact.device.aci;
      const envelopeKey = { 'envelope client': 'clientTimestamp', 'envelope server': 'serverTimestamp' }[args.field];
      let made;
      if (envelopeKey) {
        made = { content: { content: { dataMessage: dataMessage(ctx, { timestamp: t, body: 'timed envelope' }) } } };
      } else {
        const make = contents[args.field];
        if (!make) throw new Error(`no time field ${args.field}`);
        made = make(ctx, value, t, args, aci);
      }
      const name = made.phone ? 'account' : args.from;
      const sender = made.phone ? ctx.primary : contact;
      for (const device of people.accountDevices(ctx)) {
        await people.ensureSession(ctx, name, sender, device);
        let encrypting = sender.encryptContent(device, made.content, { timestamp: Number(t), sealed: false });
        if (envelopeKey) encrypting = restamped(ctx, encrypting, envelopeKey, value);
        else if (args.envelope !== undefined) encrypting = restamped(ctx, encrypting, 'clientTimestamp', BigInt(args.envelope));
        await people.handOver(ctx, args, device, encrypting);
      }
      return { timestamp: Number(t) };
    },
  },
};
