// The whole-envelope checks against libsignal-client 0.100.0, the release the mock Signal
// service's simulated devices run.
process.env.OVLA_INTEROP_REFERENCE = 'libsignal-client-0.100.0';
await import('./envelope.mjs');
