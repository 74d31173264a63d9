// Operations for the tests of `ovla link` and `ovla ids`.
//
//   link_username_set {username, aci?}  the account with that ACI (default: the fixture's account)
//                                       holds the username; its hash comes from libsignal
//   link_username_requests             the paths of the username lookups the service answered
//   link_svr_key {pool}                the master key libsignal derives from an account entropy pool
//                                       (base64)
//
// Differences from the mock, bridged here (production behaviour in brackets):
//  1. Username lookup. The mock does not answer GET /v1/accounts/username_hash/<hash> [the service
//     answers 200 {"uuid": "<aci>"} for a hash some account holds, else 404]. install() answers it
//     on the websocket from the usernames set with link_username_set.
'use strict';

const path = require('path');

function libsignal(ctx) {
  return require(path.join(ctx.modules, '@signalapp', 'libsignal-client'));
}

function hashKey(bytes) {
  return Buffer.from(bytes).toString('base64url');
}

module.exports = {
  install(ctx) {
    ctx.state.usernames = new Map();
    ctx.state.usernameRequests = [];
    const { Connection } = require(path.join(ctx.mockRoot, 'src', 'server', 'ws', 'connection.js'));
    const handleRequest = Connection.prototype.handleRequest;
    const prefix = '/v1/accounts/username_hash/';
    Connection.prototype.handleRequest = async function (request) {
      const target = (request.path || '').split('?')[0];
      if (request.verb !== 'GET' || !target.startsWith(prefix) || target.endsWith('/confirm')) {
        return handleRequest.call(this, request);
      }
      ctx.state.usernameRequests.push(request.path);
      const answer = (status, json) => ({
        id: request.id, status, message: null, headers: ['Content-Type:application/json'],
        body: Buffer.from(JSON.stringify(json)),
      });
      const aci = ctx.state.usernames.get(target.slice(prefix.length));
      if (!aci) return answer(404, { error: 'not found' });
      return answer(200, { uuid: aci });
    };
  },

  ops: {
    async link_username_set(ctx, args) {
      const hash = libsignal(ctx).usernames.hash(args.username);
      ctx.state.usernames.set(hashKey(hash), args.aci || ctx.primary.device.aci);
      return hashKey(hash);
    },
    async link_username_requests(ctx) {
      return ctx.state.usernameRequests;
    },
    async link_svr_key(ctx, args) {
      const { AccountEntropyPool } = require(path.join(ctx.modules, '@signalapp', 'libsignal-client', 'dist',
        'AccountKeys.js'));
      return Buffer.from(AccountEntropyPool.deriveSvrKey(args.pool)).toString('base64');
    },
  },
};
