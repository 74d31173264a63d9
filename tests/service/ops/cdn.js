// Files on CDN 0 that tests place there, e.g. sticker pack manifests and images
// ("/stickers/<pack id>/manifest.proto", "/stickers/<pack id>/full/<id>"). (The mock has no sticker
// CDN of its own; production serves these from cdn.signal.org.)
'use strict';

module.exports = {
  install(ctx) {
    const files = new Map();
    ctx.state.cdnFiles = files;
    const https = ctx.https;
    const previous = https.listeners('request');
    https.removeAllListeners('request');
    https.on('request', (req, res) => {
      const url = new URL(req.url, 'https://127.0.0.1');
      if (req.method === 'GET' && files.has(url.pathname)) {
        const body = files.get(url.pathname);
        res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': body.length });
        res.end(body);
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
  },
};
