// Operations of the envelope and group tests: the encrypted state of a group as the mock's group
// server keeps it (the body GET /v2/groups answers with), and its master key.
'use strict';

const path = require('node:path');

function compiled(ctx) {
  return require(path.join(ctx.mockRoot, 'protos', 'compiled')).signalservice;
}

module.exports = {
  ops: {
    // {id} (a group made by group_create) -> {state: base64 of the Group message, masterKey}
    async group_state(ctx, args) {
      const g = ctx.state.groups && ctx.state.groups.get(args.id);
      if (!g) throw new Error(`no group ${args.id}`);
      const publicParams = g.secretParams.getPublicParams().serialize();
      const serverGroup = await ctx.server.getGroup(publicParams);
      if (!serverGroup) throw new Error('the group server has no such group');
      const encoded = compiled(ctx).Group.encode(serverGroup.state);
      const bytes = typeof encoded.finish === "function" ? encoded.finish() : encoded;
      return { state: Buffer.from(bytes).toString('base64'), masterKey: g.masterKey.toString('base64') };
    },
  },
};
