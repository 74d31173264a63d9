// Operations of the outbox tests: the order in which envelopes reached a contact.
'use strict';

const people = require('./people.js');

module.exports = {
  ops: {
    // {contact} -> the timestamps of the envelopes handed to the contact, in the order handed over
    async outbox_delivery_order(ctx, args) {
      const aci = people.person(ctx, args.contact).device.aci;
      return ctx.state.backendDeliveries.filter((d) => d.target === aci).map((d) => d.timestamp);
    },
  },
};
