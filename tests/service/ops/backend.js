// Operations of the Signal backend's tests: contents of a contact that people.js doesn't offer
// (a reply with a quote, an attachment, a sticker, a disappearing-messages timer and its updates),
// the account's phone telling the linked device what it sent, read and deleted for itself, groups'
// timers, and which envelopes reached a contact.
'use strict';

const people = require('./people.js');

function devices(ctx) {
  const all = people.accountDevices(ctx);
  if (all.length === 0) throw new Error('no device to send to (is a device linked?)');
  return all;
}

// Hands the content to every linked device of the account as the sends of people.js do: back once
// it is written to their sockets, without waiting for delivery (the device under test takes it only
// when its loop runs).
async function sendFrom(ctx, name, sender, content, timestamp) {
  for (const device of devices(ctx)) {
    await people.ensureSession(ctx, name, sender, device);
    await people.handOver(ctx, {}, device, sender.encryptContent(device, content, { timestamp, sealed: false }));
  }
  return { timestamp };
}

function dataMessage(ctx, fields) {
  const { EMPTY_DATA_MESSAGE } = require(ctx.mockRoot);
  return { ...EMPTY_DATA_MESSAGE, ...fields };
}

function bytes(base64) {
  return Buffer.from(base64, 'base64');
}

// The data message of `args` (see backend_send_data), without its group.
function dataFields(args, timestamp) {
  const fields = { timestamp: BigInt(timestamp) };
  if (args.text !== undefined) fields.body = args.text;
  if (args.quote) {
    fields.quote = { id: BigInt(args.quote.id), authorAci: args.quote.author, text: args.quote.text || null,
                     attachments: [], bodyRanges: [], type: 0, authorAciBinary: null };
  }
  if (args.attachments) fields.attachments = args.attachments.map(pointer);
  if (args.sticker) {
    fields.sticker = { packId: bytes(args.sticker.packId), packKey: bytes(args.sticker.packKey),
                       stickerId: args.sticker.stickerId, emoji: args.sticker.emoji || null,
                       data: args.sticker.data ? pointer(args.sticker.data) : null };
  }
  if (args.flags !== undefined) fields.flags = args.flags;
  if (args.expireTimer !== undefined) fields.expireTimer = args.expireTimer;
  if (args.expireTimerVersion !== undefined) fields.expireTimerVersion = args.expireTimerVersion;
  if (args.deleteTarget !== undefined) fields.delete = { targetSentTimestamp: BigInt(args.deleteTarget) };
  return fields;
}

function pointer(p) {
  return {
    cdnKey: p.cdnKey, cdnNumber: p.cdnNumber || 0, contentType: p.contentType, key: bytes(p.key),
    size: p.size, digest: bytes(p.digest), fileName: p.fileName || null, width: p.width || null,
    height: p.height || null,
  };
}

module.exports = {
  install(ctx) {
    // Every envelope handed to a device, with its target and timestamp.
    const deliveries = [];
    ctx.state.backendDeliveries = deliveries;
    const original = ctx.server.handleMessage.bind(ctx.server);
    ctx.server.handleMessage = (source, serviceIdKind, envelopeType, target, encrypted, timestamp) => {
      deliveries.push({ source: source ? source.aci : null, target: target.aci, timestamp: Number(timestamp) });
      return original(source, serviceIdKind, envelopeType, target, encrypted, timestamp);
    };
  },

  ops: {
    // {from, timestamp?, text?, quote?: {id, author, text}, attachments?: [pointer], sticker?:
    // {packId, packKey, stickerId, emoji, data?: pointer}, flags?, expireTimer?, expireTimerVersion?,
    // deleteTarget? (the sender's message of that time, deleted for everyone), group?,
    // envelopeTimestamp?} -> {timestamp}
    // (sent again with the same fields, it is a resent copy: the same message, encrypted afresh;
    // `envelopeTimestamp` stamps the envelope with another time than the message's own)
    // (a pointer: {cdnKey, cdnNumber?, contentType, key, size, digest, fileName?, width?, height?},
    // bytes as base64)
    async backend_send_data(ctx, args) {
      const sender = people.person(ctx, args.from);
      const timestamp = Number(args.timestamp || Date.now());
      const fields = dataFields(args, timestamp);
      if (args.group) {
        const g = ctx.state.groups && ctx.state.groups.get(args.group);
        if (!g) throw new Error(`no group ${args.group}`);
        fields.groupV2 = g.toContext();
      }
      const envelopeTimestamp = Number(args.envelopeTimestamp || timestamp);
      await sendFrom(ctx, args.from, sender, { content: { dataMessage: dataMessage(ctx, fields) } }, envelopeTimestamp);
      return { timestamp };
    },

    // {to (contact name), timestamp?, expirationStart?, and the data message's fields as for
    // backend_send_data}: the transcript of what the account's phone sent to the contact.
    async backend_primary_sent(ctx, args) {
      const timestamp = Number(args.timestamp || Date.now());
      const sent = {
        destinationE164: null, destinationServiceId: people.person(ctx, args.to).device.aci,
        timestamp: BigInt(timestamp), message: dataMessage(ctx, dataFields(args, timestamp)),
        expirationStartTimestamp: args.expirationStart !== undefined ? BigInt(args.expirationStart) : null,
        unidentifiedStatus: [], isRecipientUpdate: false, storyMessage: null, storyMessageRecipients: [],
        editMessage: null, destinationServiceIdBinary: null,
      };
      const content = { content: { syncMessage: {
        content: { sent }, read: [], stickerPackOperation: [], viewed: [], padding: null } } };
      return sendFrom(ctx, 'account', ctx.primary, content, timestamp);
    },

    // {reads: [{sender (aci), timestamp}], timestamp?}: the account's phone tells its linked devices,
    // at `timestamp` (now by default), that these messages were read.
    async backend_primary_read(ctx, args) {
      const timestamp = Number(args.timestamp || Date.now());
      const read = args.reads.map((r) => ({ senderAci: r.sender, timestamp: BigInt(r.timestamp), senderAciBinary: null }));
      return sendFrom(ctx, 'account', ctx.primary, { content: { syncMessage: { read } } }, timestamp);
    },

    // {messages: [{author (aci), timestamp}], contact?, timestamp?}: the account's phone tells its
    // linked devices that it deleted these messages for the account alone (in the conversation with
    // the contact, when named).
    async backend_primary_delete_for_me(ctx, args) {
      const timestamp = Number(args.timestamp || Date.now());
      const conversation = args.contact
        ? { identifier: { threadServiceId: people.person(ctx, args.contact).device.aci } } : null;
      const messages = args.messages.map((m) => ({ author: { authorServiceId: m.author },
                                                    sentTimestamp: BigInt(m.timestamp) }));
      const deleteForMe = { messageDeletes: [{ conversation, messages }], conversationDeletes: [],
                            localOnlyConversationDeletes: [], attachmentDeletes: [] };
      const content = { content: { syncMessage: {
        content: { deleteForMe }, read: [], stickerPackOperation: [], viewed: [], padding: null } } };
      return sendFrom(ctx, 'account', ctx.primary, content, timestamp);
    },

    // {group, by (contact name), seconds}: the member sets the group's timer through the group
    // server (no message about it: the group's next message names the new revision).
    async backend_group_set_timer(ctx, args) {
      const current = people.group(ctx, args.group);
      const updated = await people.person(ctx, args.by).modifyGroupDisappearingMessageTimer(current, args.seconds);
      ctx.state.groups.set(args.group, updated);
      return { revision: updated.revision };
    },

    // {group, by (contact name), seconds, timestamp?} -> {revision, timestamp}: the member sets the
    // group's timer through the group server and tells the account's devices with the group's
    // update: a data message carrying the change as the group server signed it.
    async backend_group_update_timer(ctx, args) {
      const { EMPTY_GROUP_ACTIONS, Group, Proto } = require(ctx.mockRoot);
      const current = people.group(ctx, args.group);
      const member = people.person(ctx, args.by);
      const serverGroup = await ctx.server.getGroup(current.publicParams.serialize());
      const actions = {
        ...EMPTY_GROUP_ACTIONS,
        version: current.revision + 1,
        modifyDisappearingMessageTimer: {
          timer: current.encryptBlob({ content: { disappearingMessagesDuration: args.seconds } }),
        },
      };
      const modified = await ctx.server.modifyGroup({
        group: serverGroup, actions, aciCiphertext: current.encryptServiceId(member.device.aci),
      });
      if (modified.conflict) throw new Error('the group changed meanwhile');
      const updated = new Group({ secretParams: current.secretParams, groupState: serverGroup.state });
      ctx.state.groups.set(args.group, updated);
      const timestamp = Number(args.timestamp || Date.now());
      const groupV2 = { ...updated.toContext(), groupChange: Proto.GroupChange.encode(modified.signedChange) };
      const content = { content: { dataMessage: dataMessage(ctx, { timestamp: BigInt(timestamp), groupV2 }) } };
      await sendFrom(ctx, args.by, member, content, timestamp);
      return { revision: updated.revision, timestamp };
    },

    // {group, members: [contact name | "account"]}: only administrators may change the group's
    // attributes from now on, and the members named are plain members. (The mock's groups make
    // every member an administrator and its changes leave access control out, so the group
    // server's state is set in place, at the same revision.)
    async backend_group_admins_only(ctx, args) {
      const { Proto } = require(ctx.mockRoot);
      const current = people.group(ctx, args.group);
      const state = (await ctx.server.getGroup(current.publicParams.serialize())).state;
      state.accessControl = { ...state.accessControl, attributes: Proto.AccessControl.AccessRequired.ADMINISTRATOR };
      const demoted = (args.members || []).map((n) => {
        const aci = n === 'account' ? ctx.primary.device.aci : people.person(ctx, n).device.aci;
        return Buffer.from(current.encryptServiceId(aci));
      });
      state.members = state.members.map((m) => (demoted.some((id) => id.equals(Buffer.from(m.userId)))
        ? { ...m, role: Proto.Member.Role.DEFAULT } : m));
      return { revision: state.version };
    },

    // {group} -> {revision, seconds}: the group's revision and timer as the group server keeps them
    async backend_group_timer(ctx, args) {
      const { Proto } = require(ctx.mockRoot);
      const zkgroup = require(require.resolve('@signalapp/libsignal-client/zkgroup', { paths: [ctx.mockRoot] }));
      const current = people.group(ctx, args.group);
      const state = (await ctx.server.getGroup(current.publicParams.serialize())).state;
      let seconds = 0;
      if (state.disappearingMessagesTimer && state.disappearingMessagesTimer.length) {
        const cipher = new zkgroup.ClientZkGroupCipher(current.secretParams);
        const blob = Proto.GroupAttributeBlob.decode(cipher.decryptBlob(Buffer.from(state.disappearingMessagesTimer)));
        seconds = blob.content.disappearingMessagesDuration || 0;
      }
      return { revision: state.version, seconds };
    },

    // {contact, timestamp?} -> how many envelopes (stamped `timestamp`, when given) reached the
    // contact's devices
    async backend_deliveries(ctx, args) {
      const aci = people.person(ctx, args.contact).device.aci;
      return ctx.state.backendDeliveries
        .filter((d) => d.target === aci && (args.timestamp === undefined || d.timestamp === args.timestamp)).length;
    },
  },
};
