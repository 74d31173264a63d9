// Operations for the client manager's tests: what the account's own phone (the mock's primary
// device) sends to the linked devices, group contents from contacts that name another author's
// message, and a view of the sender-certificate endpoint.
//
//   client_cert_requests              how many sender certificates the service has issued
//   client_message_requests           the message sends (PUT /v1/messages/…) since the last call:
//                                     [{path, authenticated, accessKey}]
//   client_cert_status {status|null}  answer GET /v1/certificate/delivery with this status (and a
//                                     small JSON error body) instead of a certificate; null restores
//   client_primary_transcript {to | group, text, timestamp?}
//                                     a sent transcript of a message the phone sent to a contact or
//                                     a group
//   client_primary_keys {pool}        a Keys sync message carrying an account entropy pool
//   client_primary_contacts           a Contacts sync message carrying the phone's contacts blob
//   client_primary_sticker_remove {packId (base64), packKey (base64)}
//                                     a sticker pack removal
//   client_profile_key {contact}      the contact's profile key (base64)
//   client_contact_sync {from, to}    a contact sending a sent transcript as if it were the account
//   client_group_content {from, group | masterKey, kind: text|edit|delete|reaction|typing,
//                         targetTimestamp?, targetAuthor?, text?, emoji?, groupId? (base64, for
//                         typing), revisionAhead?, timestamp?}
//                                     a group text, edit, deletion, reaction or typing message from
//                                     a contact (member or not) to the account's linked devices;
//                                     `masterKey` (base64) names a group of that key at revision 1
//                                     instead of one the mock made (a group that may not exist);
//                                     `revisionAhead` names a revision that many ahead of the group's
//
// Every send goes to the account's linked devices, returns {timestamp} once written to their
// sockets, and takes `wait` to wait for delivery, as the sends of people.js do.
'use strict';

const path = require('path');
const people = require('./people.js');

function groupOf(ctx, id) {
  const g = ctx.state.groups && ctx.state.groups.get(id);
  if (!g) throw new Error(`no group ${id}`);
  return g;
}

function devices(ctx) {
  const all = people.accountDevices(ctx);
  if (all.length === 0) throw new Error('no device to send to (is a device linked?)');
  return all;
}

// A sender that writes to a device for the first time starts a session from one of the device's
// uploaded pre-keys, as a phone does (people.js keeps who has one, whichever file sends; "account"
// is the phone).
async function sendFrom(ctx, args, name, sender, content, timestamp) {
  for (const device of devices(ctx)) {
    await people.ensureSession(ctx, name, sender, device);
    await people.handOver(ctx, args, device, sender.encryptContent(device, content, { timestamp, sealed: false }));
  }
  return { timestamp };
}

function dataMessage(ctx, fields) {
  const { EMPTY_DATA_MESSAGE } = require(ctx.mockRoot);
  return { ...EMPTY_DATA_MESSAGE, ...fields };
}

// A Content of a sync message: `part` is its one content part ({sent: …}, {keys: …}) or null.
function syncContent(part, stickerPackOperation = []) {
  return { content: { syncMessage: {
    content: part, read: [], stickerPackOperation, viewed: [], padding: null,
  } } };
}

function transcript(ctx, destination, message, timestamp) {
  return syncContent({ sent: {
    destinationE164: null, destinationServiceId: destination, timestamp: BigInt(timestamp), message,
    expirationStartTimestamp: null, unidentifiedStatus: [], isRecipientUpdate: false, storyMessage: null,
    storyMessageRecipients: [], editMessage: null, destinationServiceIdBinary: null,
  } });
}

module.exports = {
  install(ctx) {
    const server = ctx.server;
    ctx.state.certificateRequests = 0;
    const issue = server.getSenderCertificate.bind(server);
    server.getSenderCertificate = async (...args) => {
      ctx.state.certificateRequests += 1;
      return issue(...args);
    };
    // A status for the certificate endpoint, answered before the mock's own route.
    const { Router } = require(path.join(ctx.mockRoot, 'src', 'server', 'ws', 'router.js'));
    const run = Router.prototype.run;
    ctx.state.messageRequests = [];
    Router.prototype.run = async function runWithCertificateStatus(request) {
      if (request.verb === 'PUT' && (request.path || '').startsWith('/v1/messages/')) {
        const headers = (request.headers || []).map((h) => h.split(':')[0].trim().toLowerCase());
        ctx.state.messageRequests.push({
          path: request.path, authenticated: this.isAuthenticated,
          accessKey: headers.includes('unidentified-access-key'),
        });
      }
      const status = ctx.state.certificateStatus;
      if (status && (request.path || '').startsWith('/v1/certificate/delivery')) {
        return {
          id: request.id, status, message: null,
          headers: ['Content-Type:application/json'],
          body: Buffer.from(JSON.stringify({ error: `status ${status}` })),
        };
      }
      return run.call(this, request);
    };
  },

  ops: {
    async client_cert_requests(ctx) {
      return ctx.state.certificateRequests;
    },

    async client_message_requests(ctx) {
      const all = ctx.state.messageRequests;
      ctx.state.messageRequests = [];
      return all;
    },

    async client_cert_status(ctx, args) {
      ctx.state.certificateStatus = args.status || null;
      return null;
    },

    async client_profile_key(ctx, args) {
      return Buffer.from(people.person(ctx, args.contact).profileKey.serialize()).toString('base64');
    },

    async client_primary_transcript(ctx, args) {
      const timestamp = Number(args.timestamp || Date.now());
      let destination = null;
      const fields = { timestamp: BigInt(timestamp), body: args.text };
      if (args.group) {
        fields.groupV2 = groupOf(ctx, args.group).toContext();
      } else {
        destination = people.person(ctx, args.to).device.aci;
      }
      const content = transcript(ctx, destination, dataMessage(ctx, fields), timestamp);
      return sendFrom(ctx, args, 'account', ctx.primary, content, timestamp);
    },

    async client_primary_keys(ctx, args) {
      const timestamp = Date.now();
      const content = syncContent({ keys: { master: null, accountEntropyPool: args.pool, mediaRootBackupKey: null } });
      return sendFrom(ctx, args, 'account', ctx.primary, content, timestamp);
    },

    async client_primary_contacts(ctx, args) {
      const timestamp = Date.now();
      const content = syncContent({ contacts: { blob: ctx.primary.contactsBlob, complete: true } });
      return sendFrom(ctx, args, 'account', ctx.primary, content, timestamp);
    },

    async client_primary_sticker_remove(ctx, args) {
      const timestamp = Date.now();
      const content = syncContent(null, [{
        packId: Buffer.from(args.packId, 'base64'), packKey: Buffer.from(args.packKey, 'base64'), type: 1,
      }]);
      return sendFrom(ctx, args, 'account', ctx.primary, content, timestamp);
    },

    async client_contact_sync(ctx, args) {
      const sender = people.person(ctx, args.from);
      const timestamp = Number(args.timestamp || Date.now());
      const destination = people.person(ctx, args.to).device.aci;
      const message = dataMessage(ctx, { timestamp: BigInt(timestamp), body: args.text || 'forged' });
      return sendFrom(ctx, args, args.from, sender, transcript(ctx, destination, message, timestamp), timestamp);
    },

    async client_group_content(ctx, args) {
      const sender = people.person(ctx, args.from);
      const named = args.masterKey
        ? { toContext: () => ({ masterKey: Buffer.from(args.masterKey, 'base64'), revision: 1, groupChange: null }) }
        : groupOf(ctx, args.group);
      const group = { toContext: () => {
        const context = named.toContext();
        return { ...context, revision: Number(context.revision) + (args.revisionAhead || 0) };
      } };
      const timestamp = Number(args.timestamp || Date.now());
      const target = BigInt(args.targetTimestamp || 0);
      let content;
      if (args.kind === 'text') {
        content = { content: { dataMessage: dataMessage(ctx, {
          timestamp: BigInt(timestamp), body: args.text, groupV2: group.toContext(),
        }) } };
      } else if (args.kind === 'typing') {
        content = { content: { typingMessage: {
          timestamp: BigInt(timestamp), action: 0, groupId: Buffer.from(args.groupId, 'base64'),
        } } };
      } else if (args.kind === 'edit') {
        content = { content: { editMessage: {
          targetSentTimestamp: target,
          dataMessage: dataMessage(ctx, { timestamp: BigInt(timestamp), body: args.text, groupV2: group.toContext() }),
        } } };
      } else if (args.kind === 'delete') {
        content = { content: { dataMessage: dataMessage(ctx, {
          timestamp: BigInt(timestamp), groupV2: group.toContext(), delete: { targetSentTimestamp: target },
        }) } };
      } else if (args.kind === 'reaction') {
        content = { content: { dataMessage: dataMessage(ctx, {
          timestamp: BigInt(timestamp), groupV2: group.toContext(),
          reaction: { emoji: args.emoji || '👍', remove: false, targetAuthorAci: args.targetAuthor,
                      targetSentTimestamp: target, targetAuthorAciBinary: null },
        }) } };
      } else {
        throw new Error(`unknown kind ${args.kind}`);
      }
      return sendFrom(ctx, args, args.from, sender, content, timestamp);
    },
  },
};
