// Operations of the outbox tests: the order in which envelopes reached a contact, and a mock that
// refuses the account's sends to a contact for good (as the service refuses a send it won't take).
'use strict';

const people = require('./people.js');

module.exports = {
  install(ctx) {
    // The contacts the mock refuses the account's sends to: it answers each with 404 (not found:
    // an unregistered recipient), a refusal for good.
    const refused = new Set();
    ctx.state.outboxRefused = refused;
    const prepare = ctx.server.prepareMultiDeviceMessage.bind(ctx.server);
    ctx.server.prepareMultiDeviceMessage = async (source, targetServiceId, messages, timestamp) => {
      if (refused.has(targetServiceId)) return { status: 'unknown' };
      return prepare(source, targetServiceId, messages, timestamp);
    };
  },

  ops: {
    // {contact} -> the timestamps of the envelopes handed to the contact, in the order handed over
    async outbox_delivery_order(ctx, args) {
      const aci = people.person(ctx, args.contact).device.aci;
      return ctx.state.backendDeliveries.filter((d) => d.target === aci).map((d) => d.timestamp);
    },

    // {contact, refused} -> null: the mock refuses (or takes again) the account's sends to the contact
    async outbox_refuse(ctx, args) {
      const aci = people.person(ctx, args.contact).device.aci;
      if (args.refused) ctx.state.outboxRefused.add(aci);
      else ctx.state.outboxRefused.delete(aci);
      return null;
    },
  },
};
