// Operations of the outbox tests: the order in which envelopes reached a contact, and a disk that
// fills as the service takes an envelope.
'use strict';

const fs = require('fs');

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
  },
};
