// Operations of the outbox tests: the order in which envelopes reached a contact, a disk that
// fills as the service takes an envelope, message sends the service holds (and then fails to take:
// the connection they came on is gone by then) and sends it answers with a rate limit.
'use strict';

const fs = require('fs');
const path = require('path');

const people = require('./people.js');

module.exports = {
  install(ctx) {
    // The next envelope handed to `aci` makes the file `flag` first (fill_disk_on_delivery).
    const original = ctx.server.handleMessage.bind(ctx.server);
    ctx.server.handleMessage = (source, serviceIdKind, envelopeType, target, encrypted, timestamp) => {
      const fill = ctx.state.fillOnDelivery;
      if (fill && target.aci === fill.aci) {
        ctx.state.fillOnDelivery = null;
        fs.writeFileSync(fill.flag, '');
      }
      return original(source, serviceIdKind, envelopeType, target, encrypted, timestamp);
    };

    // Sends to a contact held by hold_messages wait here; let go, the service fails to take them.
    ctx.state.heldMessages = new Map();  // aci -> {waiting, release: promise, open}
    const prepare = ctx.server.prepareMultiDeviceMessage.bind(ctx.server);
    ctx.server.prepareMultiDeviceMessage = async (source, targetServiceId, messages, timestamp) => {
      const hold = ctx.state.heldMessages.get(targetServiceId);
      if (hold) {
        hold.waiting += 1;
        await hold.released;
        throw new Error('the service failed to take a message it held (hold_messages)');
      }
      return prepare(source, targetServiceId, messages, timestamp);
    };

    // Message sends to a contact answered 429 with a Retry-After (rate_limit_messages), on any socket.
    ctx.state.rateLimits = new Map();  // aci -> {count, retryAfter, answered}
    const { Router } = require(path.join(ctx.mockRoot, 'src', 'server', 'ws', 'router.js'));
    const run = Router.prototype.run;
    Router.prototype.run = async function limited(request) {
      const match = request.verb === 'PUT' && /^\/v1\/messages\/([^/?]+)/.exec(request.path || '');
      const limit = match && ctx.state.rateLimits.get(match[1]);
      if (limit && limit.count > 0) {
        limit.count -= 1;
        limit.answered += 1;
        return { id: request.id, status: 429, message: null, headers: [`Retry-After:${limit.retryAfter}`],
                 body: Buffer.from('{}') };
      }
      return run.call(this, request);
    };
  },

  ops: {
    // {contact} -> the timestamps of the envelopes handed to the contact, in the order handed over
    async outbox_delivery_order(ctx, args) {
      const aci = people.person(ctx, args.contact).device.aci;
      return ctx.state.backendDeliveries.filter((d) => d.target === aci).map((d) => d.timestamp);
    },

    // {contact, flag} -> {}: the service makes the file `flag` as it takes the next envelope to the
    // contact, before it answers the sender (how a test fills the sender's disk at that moment: its
    // full-disk file system counts a database full while such a file exists)
    async fill_disk_on_delivery(ctx, args) {
      ctx.state.fillOnDelivery = { aci: people.person(ctx, args.contact).device.aci, flag: args.flag };
      return {};
    },

    // {contact, held} -> {waiting}: while held, message sends to the contact wait unanswered (the
    // request is out); let go (held false), the service fails to take those, as one whose client
    // went away meanwhile. `waiting` counts the sends held since the hold began.
    async hold_messages(ctx, args) {
      const aci = people.person(ctx, args.contact).device.aci;
      let hold = ctx.state.heldMessages.get(aci);
      if (args.held && !hold) {
        let open;
        const released = new Promise((resolve) => { open = resolve; });
        hold = { waiting: 0, released, open };
        ctx.state.heldMessages.set(aci, hold);
      } else if (!args.held && hold) {
        ctx.state.heldMessages.delete(aci);
        hold.open();
      }
      return { waiting: hold ? hold.waiting : 0 };
    },

    // {contact, count, retryAfter} -> {answered}: the next `count` message sends to the contact are
    // answered 429 with "Retry-After: <retryAfter>"; `answered` counts those answered so far.
    async rate_limit_messages(ctx, args) {
      const aci = people.person(ctx, args.contact).device.aci;
      let limit = ctx.state.rateLimits.get(aci);
      if (!limit) {
        limit = { count: 0, retryAfter: 0, answered: 0 };
        ctx.state.rateLimits.set(aci, limit);
      }
      if (args.count !== undefined) {
        limit.count = Number(args.count);
        limit.retryAfter = args.retryAfter;
      }
      return { answered: limit.answered };
    },
  },
};
