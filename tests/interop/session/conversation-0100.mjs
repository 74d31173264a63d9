// The session conversations against libsignal-client 0.100.0 (post-quantum ratchet 1.5.3), the
// release the mock Signal service's simulated devices run.
process.env.OVLA_INTEROP_REFERENCE = 'libsignal-client-0.100.0';
await import('./conversation.mjs');
