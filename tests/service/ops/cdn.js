// Files on CDN 0 that tests place there, e.g. sticker pack manifests and images
// ("/stickers/<pack id>/manifest.proto", "/stickers/<pack id>/full/<id>"). (The mock has no sticker
// CDN of its own; production serves these from cdn.signal.org.) While a test holds them
// (cdn_hold), their downloads wait, as a slow CDN's do, until it lets them go.
'use strict';

module.exports = {
  install(ctx) {
    const files = new Map();
    ctx.state.cdnFiles = files;
    ctx.state.cdnHold = { on: false, waiting: [] };
    const https = ctx.https;
    const previous = https.listeners('request');
    https.removeAllListeners('request');
    https.on('request', (req, res) => {
      const url = new URL(req.url, 'https://127.0.0.1');
      if (req.method === 'GET' && files.has(url.pathname)) {
        const serve = () => {
          const body = files.get(url.pathname);
          res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': body.length });
          res.end(body);
        };
        if (ctx.state.cdnHold.on) {
          ctx.state.cdnHold.waiting.push(serve);
        } else {
          serve();
        }
        return;
      }
      for (const l of previous) l.call(https, req, res);
    });
  },
  ops: {
    // {path, base64}: serve these bytes at this path.
    async cdn_put(ctx, args) {
      ctx.state.cdnFiles.set(args.path, Buffer.from(args.base64, 'base64'));
      return null;
    },
    // {on}: while on, the downloads of these files wait; off serves those waiting. -> {waiting}: how
    // many downloads were waiting.
    async cdn_hold(ctx, args) {
      const hold = ctx.state.cdnHold;
      const waiting = hold.waiting.length;
      hold.on = Boolean(args.on);
      if (!hold.on) {
        for (const serve of hold.waiting.splice(0)) serve();
      }
      return { waiting };
    },
  },
};
