#include "client-store/schema.hpp"

#include <array>

namespace quarnet {

namespace {

constexpr std::string_view init_sql = R"sql(CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value BLOB NOT NULL);

CREATE TABLE IF NOT EXISTS sessions (
    address TEXT NOT NULL,
    device_id INTEGER NOT NULL,
    identity TEXT NOT NULL CHECK (identity IN ('aci', 'pni')),
    record BLOB NOT NULL,
    PRIMARY KEY (address, device_id, identity)
);

CREATE TABLE IF NOT EXISTS identities (
    address TEXT NOT NULL,
    device_id INTEGER NOT NULL,
    identity TEXT NOT NULL CHECK (identity IN ('aci', 'pni')),
    record BLOB NOT NULL,
    PRIMARY KEY (address, device_id, identity)
);

CREATE TABLE IF NOT EXISTS pre_keys (
    id INTEGER NOT NULL,
    identity TEXT NOT NULL CHECK (identity IN ('aci', 'pni')),
    record BLOB NOT NULL,
    PRIMARY KEY (id, identity)
);

CREATE TABLE IF NOT EXISTS signed_pre_keys (
    id INTEGER NOT NULL,
    identity TEXT NOT NULL CHECK (identity IN ('aci', 'pni')),
    record BLOB NOT NULL,
    PRIMARY KEY (id, identity)
);

CREATE TABLE IF NOT EXISTS kyber_pre_keys (
    id INTEGER NOT NULL,
    identity TEXT NOT NULL CHECK (identity IN ('aci', 'pni')),
    record BLOB NOT NULL,
    is_last_resort INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (id, identity)
);

CREATE TABLE IF NOT EXISTS sender_keys (
    address TEXT NOT NULL,
    device_id INTEGER NOT NULL,
    identity TEXT NOT NULL CHECK (identity IN ('aci', 'pni')),
    distribution_id TEXT NOT NULL,
    record BLOB NOT NULL,
    PRIMARY KEY (address, device_id, identity, distribution_id)
);

CREATE TABLE IF NOT EXISTS contacts (
    uuid BLOB NOT NULL PRIMARY KEY,
    phone_number TEXT,
    name TEXT NOT NULL,
    color TEXT,
    profile_key BLOB NOT NULL,
    expire_timer INTEGER NOT NULL,
    expire_timer_version INTEGER NOT NULL DEFAULT 2,
    inbox_position INTEGER NOT NULL,
    archived BOOLEAN NOT NULL,
    avatar BLOB
);

CREATE TABLE IF NOT EXISTS contacts_verification_state (
    destination_aci BLOB NOT NULL PRIMARY KEY,
    identity_key BLOB NOT NULL,
    is_verified BOOLEAN,
    FOREIGN KEY (destination_aci) REFERENCES contacts (uuid) ON UPDATE CASCADE
);

CREATE TABLE IF NOT EXISTS profile_keys (
    uuid BLOB NOT NULL PRIMARY KEY,
    key BLOB NOT NULL
);

CREATE TABLE IF NOT EXISTS profiles (
    uuid BLOB NOT NULL PRIMARY KEY,
    given_name TEXT,
    family_name TEXT,
    about TEXT,
    about_emoji TEXT,
    avatar TEXT,
    unrestricted_unidentified_access BOOLEAN NOT NULL DEFAULT 0,
    FOREIGN KEY (uuid) REFERENCES profile_keys (uuid) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS profile_avatars (
    uuid BLOB NOT NULL PRIMARY KEY,
    bytes BLOB NOT NULL,
    FOREIGN KEY (uuid) REFERENCES profile_keys (uuid) ON UPDATE CASCADE
);

CREATE TABLE IF NOT EXISTS groups (
    master_key BLOB NOT NULL PRIMARY KEY,
    title TEXT NOT NULL,
    revision INTEGER NOT NULL DEFAULT 0,
    invite_link_password BLOB,
    access_control BLOB,
    avatar TEXT NOT NULL,
    description TEXT,
    members BLOB NOT NULL,
    pending_members BLOB NOT NULL,
    requesting_members BLOB NOT NULL
);

CREATE TABLE IF NOT EXISTS group_avatars (
    group_master_key BLOB PRIMARY KEY,
    bytes BLOB NOT NULL,
    FOREIGN KEY (group_master_key) REFERENCES groups (master_key) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS threads (
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    group_master_key BLOB UNIQUE,
    recipient_id TEXT UNIQUE
);

CREATE TABLE IF NOT EXISTS thread_messages (
    ts INTEGER NOT NULL,
    thread_id INTEGER NOT NULL,
    sender_service_id TEXT NOT NULL,
    sender_device_id INTEGER NOT NULL,
    destination_service_id TEXT NOT NULL,
    needs_receipt BOOLEAN NOT NULL,
    unidentified_sender BOOLEAN NOT NULL,
    content_body BLOB NOT NULL,
    was_plaintext BOOLEAN NOT NULL,
    PRIMARY KEY (ts, thread_id),
    FOREIGN KEY (thread_id) REFERENCES threads (id) ON UPDATE CASCADE
);

CREATE TABLE IF NOT EXISTS sticker_packs (
    id BLOB PRIMARY KEY NOT NULL,
    key BLOB NOT NULL,
    manifest BLOB NOT NULL
);
)sql";

constexpr std::string_view remove_contacts_fields_sql =
    "ALTER TABLE contacts DROP COLUMN archived;\n"
    "ALTER TABLE contacts DROP COLUMN color;\n";

constexpr std::string_view base_keys_seen_sql = R"sql(CREATE TABLE IF NOT EXISTS base_keys_seen (
    kyber_pre_key_id INTEGER NOT NULL,
    signed_pre_key_id INTEGER NOT NULL,
    identity TEXT NOT NULL CHECK (identity IN ('aci', 'pni')),
    base_key BLOB NOT NULL,
    PRIMARY KEY (identity, kyber_pre_key_id, signed_pre_key_id, base_key),
    FOREIGN KEY (kyber_pre_key_id, identity) REFERENCES kyber_pre_keys(id, identity) ON DELETE CASCADE,
    FOREIGN KEY (signed_pre_key_id, identity) REFERENCES signed_pre_keys(id, identity) ON DELETE CASCADE
);
)sql";

// One row per address name and identity: of the rows of several devices the one of the highest
// rowid (the most recently inserted) is kept.
constexpr std::string_view identities_without_device_sql = R"sql(CREATE TABLE IF NOT EXISTS identities_new (
    address TEXT NOT NULL,
    identity TEXT NOT NULL CHECK (identity IN ('aci', 'pni')),
    record BLOB NOT NULL,
    PRIMARY KEY (address, identity)
);
INSERT OR REPLACE INTO identities_new (address, identity, record)
    SELECT address, identity, record FROM identities ORDER BY rowid;
DROP TABLE identities;
ALTER TABLE identities_new RENAME TO identities;
)sql";

constexpr std::string_view group_timer_sql = "ALTER TABLE groups ADD COLUMN disappearing_messages_timer INTEGER;\n";
constexpr std::string_view server_ts_sql = "ALTER TABLE thread_messages ADD COLUMN server_ts INTEGER;";
constexpr std::string_view pni_verified_sql = "ALTER TABLE thread_messages ADD COLUMN pni_verified TEXT;";

// Contents are told apart by their sender too: two members of a group may send in the same
// millisecond. Every stored row is kept (the old key is a subset of the new one).
constexpr std::string_view thread_messages_by_sender_sql = R"sql(CREATE TABLE thread_messages_new (
    ts INTEGER NOT NULL,
    thread_id INTEGER NOT NULL,
    sender_service_id TEXT NOT NULL,
    sender_device_id INTEGER NOT NULL,
    destination_service_id TEXT NOT NULL,
    needs_receipt BOOLEAN NOT NULL,
    unidentified_sender BOOLEAN NOT NULL,
    content_body BLOB NOT NULL,
    was_plaintext BOOLEAN NOT NULL,
    server_ts INTEGER,
    pni_verified TEXT,
    PRIMARY KEY (ts, thread_id, sender_service_id),
    FOREIGN KEY (thread_id) REFERENCES threads (id) ON UPDATE CASCADE
);
INSERT INTO thread_messages_new SELECT ts, thread_id, sender_service_id, sender_device_id, destination_service_id,
    needs_receipt, unidentified_sender, content_body, was_plaintext, server_ts, pni_verified FROM thread_messages;
DROP TABLE thread_messages;
ALTER TABLE thread_messages_new RENAME TO thread_messages;
)sql";

// Envelopes whose protocol changes are written, by a digest of their encrypted content: the content waits here
// until it has been dealt with (handled = 1, content cleared), so that neither a crash nor a
// redelivery loses or repeats it.
constexpr std::string_view received_envelopes_sql = R"sql(CREATE TABLE IF NOT EXISTS received_envelopes (
    envelope_key BLOB NOT NULL PRIMARY KEY,
    received_at INTEGER NOT NULL,
    handled INTEGER NOT NULL DEFAULT FALSE,
    ts INTEGER,
    server_ts INTEGER,
    sender_service_id TEXT,
    sender_device_id INTEGER,
    destination_service_id TEXT,
    needs_receipt INTEGER,
    unidentified_sender INTEGER,
    content_body BLOB,
    was_plaintext INTEGER,
    pni_verified TEXT
);
)sql";

// Groups by their id as well (typing messages name a group by it). The ids of the groups already
// kept are filled in as the store opens: they are derived from the master key, which SQL can't do.
constexpr std::string_view group_id_sql =
    "ALTER TABLE groups ADD COLUMN group_id BLOB;\n"
    "CREATE INDEX IF NOT EXISTS groups_by_id ON groups (group_id);\n";

// What the receive loop needs to put every kept content behind it in time: the conversation each
// belongs to (a group's master key or a contact's UUID; empty when it names none; NULL for what was
// kept before), how many times dealing with it failed while the store worked (no longer counted: a
// failure of the store is never a content's try), and how many times it waited for a check that
// couldn't be made, since when (in the account's online time, kept in kv as 'received_online_ms').
constexpr std::string_view received_tries_sql =
    "ALTER TABLE received_envelopes ADD COLUMN thread_key BLOB;\n"
    "ALTER TABLE received_envelopes ADD COLUMN tries INTEGER NOT NULL DEFAULT 0;\n"
    "ALTER TABLE received_envelopes ADD COLUMN waits INTEGER NOT NULL DEFAULT 0;\n"
    "ALTER TABLE received_envelopes ADD COLUMN waits_since INTEGER;\n";

// Whether a kept content's latest wait was for the message it names (an edit or a deletion of a
// message not stored), rather than for a check: only those count toward what one sender may keep.
constexpr std::string_view received_waits_for_message_sql =
    "ALTER TABLE received_envelopes ADD COLUMN waits_for_message INTEGER NOT NULL DEFAULT FALSE;\n";

// What a message that disappeared or was deleted leaves behind, so that nothing arriving later
// brings it back: its sender and sending time (the message's own, as later contents name it), no
// text. `thread_key` is its thread (thread_key_bytes; NULL: not known here); `deleted_here` marks a
// deletion made for the account alone (on another of its devices), which the history hears of at
// every start as long as the record stays; `gone_at` is the account's time online when it went
// (kv 'received_online_ms'), from which the record's lifetime is counted.
//
// thread_message_names: each kept content by the messages it is or names (its own sender with its
// envelope's time and its message's own time, and the messages it reacts to, edits, deletes or
// quotes), so that forgetting a message finds every content naming it, however dated, without
// reading its thread. A content written again keeps the names it had (what a deletion for everyone
// left of a message still answers to the message's own time); the row's deletion takes its names.
// The contents kept before are named as the store opens (thread_message_names_fill).
constexpr std::string_view gone_messages_sql = R"sql(CREATE TABLE IF NOT EXISTS gone_messages (
    sender_service_id TEXT NOT NULL,
    ts INTEGER NOT NULL,
    thread_key BLOB,
    deleted_here INTEGER NOT NULL DEFAULT FALSE,
    gone_at INTEGER NOT NULL,
    PRIMARY KEY (sender_service_id, ts)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS gone_messages_by_time ON gone_messages (gone_at);
CREATE INDEX IF NOT EXISTS gone_messages_deleted_here ON gone_messages (thread_key) WHERE deleted_here;

CREATE TABLE IF NOT EXISTS thread_message_names (
    named_sender TEXT NOT NULL,
    named_ts INTEGER NOT NULL,
    thread_id INTEGER NOT NULL,
    ts INTEGER NOT NULL,
    sender_service_id TEXT NOT NULL,
    PRIMARY KEY (named_sender, named_ts, thread_id, ts, sender_service_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS thread_message_names_by_row ON thread_message_names (thread_id, ts, sender_service_id);
CREATE TRIGGER IF NOT EXISTS thread_message_names_delete AFTER DELETE ON thread_messages BEGIN
    DELETE FROM thread_message_names
        WHERE thread_id = old.thread_id AND ts = old.ts AND sender_service_id = old.sender_service_id;
END;
INSERT INTO kv (key, value) VALUES ('thread_message_names_unfilled', 1) ON CONFLICT DO NOTHING;
)sql";

// The order in which the store took its contents (thread_message_arrival): each new row takes the
// next number of a counter in kv ('thread_message_arrival', never given twice, whatever rows are
// deleted), a row written again keeps its own. The rows kept before have none: they came before
// every numbered one.
constexpr std::string_view thread_message_arrival_sql = "ALTER TABLE thread_messages ADD COLUMN arrival INTEGER;\n";

// The one-to-one timers that messages set in passing (client-store/timers_set.hpp): the message by
// its sender and own time, the thread it set the timer of (thread_key_bytes) and the timer, written
// with the contact's row.
constexpr std::string_view timers_set_in_passing_sql = R"sql(CREATE TABLE IF NOT EXISTS timers_set_in_passing (
    sender_service_id TEXT NOT NULL,
    ts INTEGER NOT NULL,
    thread_key BLOB NOT NULL,
    timer INTEGER NOT NULL,
    PRIMARY KEY (sender_service_id, ts)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS timers_set_in_passing_by_thread ON timers_set_in_passing (thread_key);
)sql";

// The outbox (client-store/outbox.hpp): the account's own edits and deletions for everyone (and
// its reactions, since reaction_author) until the service takes them, in the order they were made (seq). thread_key as thread_key_bytes;
// content the Content to send (NULL once taken); state 0 waiting, 1 failed for good, 2 taken.
constexpr std::string_view outbox_sql = R"sql(CREATE TABLE IF NOT EXISTS outbox (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    thread_key BLOB NOT NULL,
    is_group INTEGER NOT NULL,
    target_ts INTEGER NOT NULL,
    ts INTEGER NOT NULL,
    deletion INTEGER NOT NULL,
    content BLOB,
    state INTEGER NOT NULL DEFAULT 0 CHECK (state IN (0, 1, 2)),
    failure TEXT,
    first_failed_at INTEGER,
    done_at INTEGER
);
CREATE INDEX IF NOT EXISTS outbox_by_target ON outbox (thread_key, target_ts);
)sql";

// needs_message: an edit kept while its message's send was under way, which goes out only once the
// message did (client-store/outbox.hpp).
constexpr std::string_view outbox_needs_message_sql =
    "ALTER TABLE outbox ADD COLUMN needs_message INTEGER NOT NULL DEFAULT 0;";

// tries: the failed tries of a change made while the service was reached, which bound how long it
// is tried; taken_by: the group members whose copies the service took (their ACIs, 16 bytes each,
// one after another), so that a change sent again reaches only those who didn't get it.
constexpr std::string_view outbox_tries_sql =
    "ALTER TABLE outbox ADD COLUMN tries INTEGER NOT NULL DEFAULT 0;\n"
    "ALTER TABLE outbox ADD COLUMN taken_by BLOB;";

// reaction_author: for the account's reaction to a message, that message's sender (as
// ServiceId::text); NULL for an edit or a deletion of the account's own message
// (client-store/outbox.hpp).
constexpr std::string_view outbox_reactions_sql = "ALTER TABLE outbox ADD COLUMN reaction_author TEXT;";

constexpr std::array<platform::sqlite::Migration, 19> migrations{{
    {20250112201436, "init", init_sql},
    {20250731181329, "remove contacts deprecated fields", remove_contacts_fields_sql},
    {20251019115300, "add base keys seen", base_keys_seen_sql},
    {20260119182700, "remove device id from identities", identities_without_device_sql},
    {20260414192700, "add disappearing messages timer for groups", group_timer_sql},
    {20260624120100, "add server timestamp", server_ts_sql},
    {20260828161600, "add pni verified", pni_verified_sql},
    {20261201120000, "add received envelopes", received_envelopes_sql},
    {20261214163000, "key thread messages by sender", thread_messages_by_sender_sql},
    {20261215090000, "add group ids", group_id_sql},
    {20261215150000, "add received envelope tries", received_tries_sql},
    {20261216003000, "add received envelope waits for message", received_waits_for_message_sql},
    {20261216120000, "add gone messages", gone_messages_sql},
    {20261216160000, "add thread message arrival", thread_message_arrival_sql},
    {20261216170000, "add timers set in passing", timers_set_in_passing_sql},
    {20261216233000, "add outbox", outbox_sql},
    {20261217110000, "add outbox edits that need their message", outbox_needs_message_sql},
    {20261217180000, "add outbox tries and the members that took a change", outbox_tries_sql},
    {20261217190000, "add outbox reactions", outbox_reactions_sql},
}};

}  // namespace

std::span<const platform::sqlite::Migration> client_store_migrations() { return migrations; }

}  // namespace quarnet
