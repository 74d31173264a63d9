#pragma once
// Sessions with remote devices: setting one up from a pre-key bundle (PQXDH, as the initiator),
// encrypting with the Double Ratchet, and decrypting Signal and pre-key messages (the latter
// also sets up the session on the responder's side).
//
// The operations are coroutines on the caller's io_context. They read and write their state only
// through the stores passed in, which (like every argument) must outlive the call. A failed call
// stores nothing: sessions, identities and pre-keys are written only after a message has
// decrypted and every check has passed.
//
// Every session runs the sparse post-quantum ratchet (SPQR, spqr/ratchet.hpp) beside the Double
// Ratchet, seeded by PQXDH, as the reference library does: each message carries the ratchet's
// bytes in its `pq_ratchet` field and its keys are salted with the ratchet's key for it. A
// message without those bytes, or with another version of them, is refused; so is a session
// record without the ratchet's state for sending (one from before it can still decrypt the
// classic messages its peer may have in flight).

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "platform/signal/pre_key_bundle.hpp"
#include "platform/signal/protocol_message.hpp"
#include "platform/signal/session_state.hpp"
#include "platform/signal/stores.hpp"

namespace platform::signal {

using SessionClock = std::chrono::system_clock;

// The version of every session this library sets up (PQXDH with a Kyber-1024 pre-key).
inline constexpr std::uint32_t kSessionVersion = 4;

// Verifies both bundle signatures and that the identity is trusted for sending, then stores a
// new session (the previous one archived) whose messages are pre-key messages until the peer
// answers, and saves the identity. `now` dates the unacknowledged session.
boost::asio::awaitable<Result<void>> process_prekey_bundle(const PreKeyBundle& bundle,
                                                           const ProtocolAddress& remote_address,
                                                           SessionStore& session_store,
                                                           IdentityKeyStore& identity_store,
                                                           SessionClock::time_point now);

// Encrypts with the current session: a pre-key message while the session is unacknowledged,
// else a Signal message. No session, or none usable at `now`: session not found.
boost::asio::awaitable<Result<CiphertextMessage>> message_encrypt(ByteView plaintext,
                                                                  const ProtocolAddress& remote_address,
                                                                  SessionStore& session_store,
                                                                  IdentityKeyStore& identity_store,
                                                                  SessionClock::time_point now);

// Decrypts with the current session or, failing that, an archived one (which then becomes
// current). A message already decrypted fails with the duplicated-message error.
boost::asio::awaitable<Result<Bytes>> message_decrypt_signal(const SignalMessage& message,
                                                             const ProtocolAddress& remote_address,
                                                             SessionStore& session_store,
                                                             IdentityKeyStore& identity_store);

// Sets up the session the message starts (unless a state for its base key exists already),
// decrypts it, and then marks the post-quantum pre-key used and removes the one-time pre-key.
boost::asio::awaitable<Result<Bytes>> message_decrypt_prekey(
    const PreKeySignalMessage& message, const ProtocolAddress& remote_address, SessionStore& session_store,
    IdentityKeyStore& identity_store, PreKeyStore& pre_key_store, SignedPreKeyStore& signed_pre_key_store,
    KyberPreKeyStore& kyber_pre_key_store);

}  // namespace platform::signal
