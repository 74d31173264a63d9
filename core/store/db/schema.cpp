#include "core/store/db/schema.hpp"

#include <string>

#include "core/store/db/schema_without_scan.hpp"
#include "core/store/db/search_fold.hpp"

namespace ovla::core {
namespace {

constexpr std::string_view initial = R"sql(
CREATE TABLE recipients (
  service_id TEXT NOT NULL PRIMARY KEY,
  contact_name TEXT,
  profile_name TEXT,
  phone TEXT
) STRICT;

CREATE TABLE conversations (
  id TEXT NOT NULL PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('direct', 'group')),
  peer TEXT REFERENCES recipients (service_id),
  title TEXT,
  last_activity INTEGER,
  unread_count INTEGER NOT NULL DEFAULT 0 CHECK (unread_count >= 0),
  CHECK ((kind = 'direct') = (peer IS NOT NULL))
) STRICT;

CREATE TABLE group_members (
  group_id TEXT NOT NULL REFERENCES conversations (id) ON DELETE CASCADE,
  service_id TEXT NOT NULL,
  PRIMARY KEY (group_id, service_id)
) STRICT;

CREATE TABLE conversation_state (
  conversation_id TEXT NOT NULL PRIMARY KEY REFERENCES conversations (id) ON DELETE CASCADE,
  hidden INTEGER NOT NULL DEFAULT 0 CHECK (hidden IN (0, 1)),
  archived INTEGER NOT NULL DEFAULT 0 CHECK (archived IN (0, 1)),
  pinned INTEGER,
  muted_until INTEGER,
  draft TEXT
) STRICT;

CREATE TABLE messages (
  id INTEGER NOT NULL PRIMARY KEY,
  conversation_id TEXT NOT NULL REFERENCES conversations (id) ON DELETE CASCADE,
  sender TEXT NOT NULL,
  sent_at INTEGER NOT NULL,
  received_at INTEGER NOT NULL,
  body TEXT,
  quote_sender TEXT,
  quote_sent_at INTEGER,
  quote_preview TEXT,
  edited_at INTEGER,
  deleted INTEGER NOT NULL DEFAULT 0 CHECK (deleted IN (0, 1)),
  direction TEXT NOT NULL CHECK (direction IN ('incoming', 'outgoing')),
  status TEXT CHECK (status IN ('sending', 'sent', 'delivered', 'read', 'failed')),
  UNIQUE (sender, sent_at),
  CHECK ((direction = 'incoming') = (status IS NULL)),
  CHECK ((quote_sender IS NULL) = (quote_sent_at IS NULL))
) STRICT;

CREATE INDEX messages_by_conversation ON messages (conversation_id, sent_at, sender);

CREATE TABLE reactions (
  message_id INTEGER NOT NULL REFERENCES messages (id) ON DELETE CASCADE,
  sender TEXT NOT NULL,
  emoji TEXT NOT NULL,
  PRIMARY KEY (message_id, sender)
) STRICT;

CREATE TABLE attachments (
  id INTEGER NOT NULL PRIMARY KEY,
  message_id INTEGER NOT NULL REFERENCES messages (id) ON DELETE CASCADE,
  backend_id TEXT NOT NULL,
  content_type TEXT NOT NULL,
  file_name TEXT,
  size INTEGER CHECK (size >= 0),
  local_path TEXT
) STRICT;

CREATE INDEX attachments_by_message ON attachments (message_id);

CREATE TABLE app_state (
  key TEXT NOT NULL PRIMARY KEY,
  value TEXT NOT NULL
) STRICT;
)sql";

constexpr std::string_view allowlist = R"sql(
ALTER TABLE conversation_state ADD COLUMN allowed INTEGER NOT NULL DEFAULT 0 CHECK (allowed IN (0, 1));
)sql";

constexpr std::string_view notify = R"sql(
ALTER TABLE conversation_state ADD COLUMN notify TEXT NOT NULL DEFAULT 'all' CHECK (notify IN ('all', 'mentions'));
)sql";

constexpr std::string_view nicknames = R"sql(
ALTER TABLE recipients ADD COLUMN nickname TEXT;
)sql";

constexpr std::string_view mentions = R"sql(
CREATE TABLE mentions (
  message_id INTEGER NOT NULL REFERENCES messages (id) ON DELETE CASCADE,
  start INTEGER NOT NULL,
  length INTEGER NOT NULL,
  service_id TEXT NOT NULL,
  PRIMARY KEY (message_id, start)
) STRICT;
)sql";

constexpr std::string_view attachments = R"sql(
ALTER TABLE attachments ADD COLUMN width INTEGER CHECK (width >= 0);
ALTER TABLE attachments ADD COLUMN height INTEGER CHECK (height >= 0);
ALTER TABLE attachments ADD COLUMN status TEXT NOT NULL DEFAULT 'remote'
  CHECK (status IN ('remote', 'downloaded', 'failed'));
)sql";

constexpr std::string_view voice_notes = R"sql(
ALTER TABLE attachments ADD COLUMN voice_note INTEGER NOT NULL DEFAULT 0 CHECK (voice_note IN (0, 1));
ALTER TABLE attachments ADD COLUMN duration_secs INTEGER CHECK (duration_secs >= 0);
ALTER TABLE attachments ADD COLUMN waveform BLOB;
ALTER TABLE attachments ADD COLUMN transcript TEXT;
ALTER TABLE attachments ADD COLUMN transcript_source TEXT CHECK (transcript_source IN ('local', 'remote'));
ALTER TABLE conversation_state ADD COLUMN remote_transcription INTEGER NOT NULL DEFAULT 0
  CHECK (remote_transcription IN (0, 1));
)sql";

constexpr std::string_view receipts = R"sql(
CREATE TABLE message_receipts (
  sender TEXT NOT NULL,
  sent_at INTEGER NOT NULL,
  recipient TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('delivered', 'read')),
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (sender, sent_at, recipient),
  FOREIGN KEY (sender, sent_at) REFERENCES messages (sender, sent_at) ON DELETE CASCADE
) STRICT;
)sql";

// The search index as first built (its full-text table replaced by search_trigrams; the list of
// noted messages and its triggers stay): each message's body and its attachments' transcripts in
// the search folding (search_fold), split into trigrams, so that a word of three characters or
// more is found as a substring without reading every message. The rowid is the message's id; the
// folded transcripts are joined with a line break, which no search word holds, so no match spans
// two. Writes only
// note the messages whose texts changed (message_search_pending): the index catches up on them
// in one go before a search, instead of being written message by message inside every write.
// The store notes the messages it adds itself (a trigger on that insert would cost every
// message of a burst a statement journal); triggers note changes and removals.
constexpr std::string_view search_index = R"sql(
CREATE VIRTUAL TABLE message_search USING fts5 (body, transcripts, tokenize = 'trigram case_sensitive 1');

CREATE TABLE message_search_pending (
  message_id INTEGER NOT NULL PRIMARY KEY
) STRICT;

INSERT INTO message_search_pending (message_id) SELECT id FROM messages;

CREATE TRIGGER message_search_body AFTER UPDATE OF body ON messages WHEN old.body IS NOT new.body BEGIN
  INSERT INTO message_search_pending (message_id) VALUES (new.id) ON CONFLICT DO NOTHING;
END;

CREATE TRIGGER message_search_delete AFTER DELETE ON messages BEGIN
  INSERT INTO message_search_pending (message_id) VALUES (old.id) ON CONFLICT DO NOTHING;
END;

CREATE TRIGGER message_search_transcript_insert AFTER INSERT ON attachments WHEN new.transcript IS NOT NULL BEGIN
  INSERT INTO message_search_pending (message_id) VALUES (new.message_id) ON CONFLICT DO NOTHING;
END;

CREATE TRIGGER message_search_transcript_update AFTER UPDATE OF transcript, message_id ON attachments
  WHEN old.transcript IS NOT new.transcript OR old.message_id != new.message_id BEGIN
  INSERT INTO message_search_pending (message_id) VALUES (old.message_id), (new.message_id) ON CONFLICT DO NOTHING;
END;

CREATE TRIGGER message_search_transcript_delete AFTER DELETE ON attachments WHEN old.transcript IS NOT NULL BEGIN
  INSERT INTO message_search_pending (message_id) VALUES (old.message_id) ON CONFLICT DO NOTHING;
END;
)sql";

// The conversation list in the order it is shown, after the pinned ones: newest activity first,
// none last (SQLite orders NULL lowest), then by id. Read in this order, the list needs no sort.
constexpr std::string_view conversation_order = R"sql(
CREATE INDEX conversations_by_activity ON conversations (last_activity DESC, id);
)sql";

// The conversation list read from one index: the person's names and phone are kept beside each
// direct conversation (peer_*), copied from recipients by triggers on every change to either
// side, and the list's order carries every column the list shows, so that reading the list looks
// up neither each row in the table nor each person.
constexpr std::string_view conversation_list_columns = R"sql(
ALTER TABLE conversations ADD COLUMN peer_contact_name TEXT;
ALTER TABLE conversations ADD COLUMN peer_profile_name TEXT;
ALTER TABLE conversations ADD COLUMN peer_phone TEXT;

UPDATE conversations SET (peer_contact_name, peer_profile_name, peer_phone) =
  (SELECT contact_name, profile_name, phone FROM recipients WHERE service_id = conversations.peer)
  WHERE peer IS NOT NULL;

CREATE INDEX conversations_by_peer ON conversations (peer);

CREATE TRIGGER conversation_peer_insert AFTER INSERT ON conversations WHEN new.peer IS NOT NULL BEGIN
  UPDATE conversations SET (peer_contact_name, peer_profile_name, peer_phone) =
    (SELECT contact_name, profile_name, phone FROM recipients WHERE service_id = new.peer)
    WHERE id = new.id;
END;

CREATE TRIGGER conversation_peer_update AFTER UPDATE OF peer ON conversations BEGIN
  UPDATE conversations SET (peer_contact_name, peer_profile_name, peer_phone) =
    (SELECT contact_name, profile_name, phone FROM recipients WHERE service_id = new.peer)
    WHERE id = new.id;
END;

CREATE TRIGGER recipient_names_insert AFTER INSERT ON recipients BEGIN
  UPDATE conversations SET (peer_contact_name, peer_profile_name, peer_phone) =
    (new.contact_name, new.profile_name, new.phone)
    WHERE peer = new.service_id;
END;

CREATE TRIGGER recipient_names_update AFTER UPDATE OF service_id, contact_name, profile_name, phone ON recipients BEGIN
  UPDATE conversations SET (peer_contact_name, peer_profile_name, peer_phone) = (NULL, NULL, NULL)
    WHERE peer = old.service_id AND old.service_id IS NOT new.service_id;
  UPDATE conversations SET (peer_contact_name, peer_profile_name, peer_phone) =
    (new.contact_name, new.profile_name, new.phone)
    WHERE peer = new.service_id;
END;

CREATE TRIGGER recipient_names_delete AFTER DELETE ON recipients BEGIN
  UPDATE conversations SET (peer_contact_name, peer_profile_name, peer_phone) = (NULL, NULL, NULL)
    WHERE peer = old.service_id;
END;

DROP INDEX conversations_by_activity;
CREATE INDEX conversations_by_activity ON conversations
  (last_activity DESC, id, title, unread_count, peer_contact_name, peer_profile_name, peer_phone);
)sql";

// The messages a run left sending, which the next start marks failed before anything is drawn:
// an index of them alone spares that start a scan of every message (a third of a second for a
// million).
constexpr std::string_view unsent_messages = R"sql(
CREATE INDEX messages_sending ON messages (id) WHERE status = 'sending';
)sql";

// All messages newest first: a search walks them in its result order and stops at its last hit,
// which for common words comes within a few hundred messages (through the search index, every
// one of the tens of thousands that hold them would be looked up and sorted).
constexpr std::string_view messages_by_time = R"sql(
CREATE INDEX messages_by_time ON messages (sent_at);
)sql";

// The search index held its texts lower-cased by the full Unicode mapping; searches now fold
// stored texts in ASCII only, so every message's row is written again in that form: the index is
// emptied and every message noted, and the next search's catch-up rebuilds it.
constexpr std::string_view search_ascii_folding = R"sql(
DELETE FROM message_search;
INSERT OR IGNORE INTO message_search_pending (message_id) SELECT id FROM messages;
)sql";

// The search index as the messages that hold each trigram of their texts (search_index.hpp), in
// place of the full-text table, whose phrase queries read every message that holds a common word:
// the table is dropped and every message noted, and the next search's catch-up builds the index.
constexpr std::string_view search_trigrams = R"sql(
DROP TABLE message_search;

CREATE TABLE message_search (
  trigram INTEGER NOT NULL,
  block INTEGER NOT NULL,
  ids BLOB NOT NULL,
  PRIMARY KEY (trigram, block)
) STRICT, WITHOUT ROWID;

CREATE TABLE message_search_counts (
  trigram INTEGER NOT NULL PRIMARY KEY,
  messages INTEGER NOT NULL
) STRICT;

INSERT OR IGNORE INTO message_search_pending (message_id) SELECT id FROM messages;
)sql";

// The search index follows the messages' texts exactly, and knows short words too: it holds the
// bytes and pairs of the texts beside their trigrams (grams, search_grams.hpp), and each noted
// message carries what the index holds of it (`indexed`: its texts when they were taken in; NULL
// for one never taken in), which the triggers save before a change, so that taking it in again
// takes out what only the old texts held. A message's texts are its body and its attachments'
// transcripts, a line feed between two. The index is emptied and every message noted; the store
// builds it again by slices between its requests.
constexpr std::string_view search_grams = R"sql(
DROP TABLE message_search;
DROP TABLE message_search_counts;

CREATE TABLE message_search (
  gram INTEGER NOT NULL,
  block INTEGER NOT NULL,
  ids BLOB NOT NULL,
  PRIMARY KEY (gram, block)
) STRICT, WITHOUT ROWID;

CREATE TABLE message_search_counts (
  gram INTEGER NOT NULL PRIMARY KEY,
  messages INTEGER NOT NULL
) STRICT;

ALTER TABLE message_search_pending ADD COLUMN indexed TEXT;
UPDATE message_search_pending SET indexed = NULL;
INSERT OR IGNORE INTO message_search_pending (message_id) SELECT id FROM messages;

DROP TRIGGER message_search_body;
DROP TRIGGER message_search_delete;
DROP TRIGGER message_search_transcript_insert;
DROP TRIGGER message_search_transcript_update;
DROP TRIGGER message_search_transcript_delete;

CREATE TRIGGER message_search_body AFTER UPDATE OF body ON messages WHEN old.body IS NOT new.body BEGIN
  INSERT INTO message_search_pending (message_id, indexed) VALUES (old.id, coalesce(old.body, '') || char(10) ||
    coalesce((SELECT group_concat(a.transcript, char(10)) FROM attachments a WHERE a.message_id = old.id), ''))
    ON CONFLICT DO NOTHING;
END;

CREATE TRIGGER message_search_delete BEFORE DELETE ON messages BEGIN
  INSERT INTO message_search_pending (message_id, indexed) VALUES (old.id, coalesce(old.body, '') || char(10) ||
    coalesce((SELECT group_concat(a.transcript, char(10)) FROM attachments a WHERE a.message_id = old.id), ''))
    ON CONFLICT DO NOTHING;
END;

CREATE TRIGGER message_search_transcript_insert AFTER INSERT ON attachments WHEN new.transcript IS NOT NULL BEGIN
  INSERT INTO message_search_pending (message_id, indexed)
    SELECT m.id, coalesce(m.body, '') || char(10) || coalesce((SELECT group_concat(a.transcript, char(10))
      FROM attachments a WHERE a.message_id = m.id AND a.id != new.id), '')
    FROM messages m WHERE m.id = new.message_id
    ON CONFLICT DO NOTHING;
END;

CREATE TRIGGER message_search_transcript_update AFTER UPDATE OF transcript, message_id ON attachments
  WHEN old.transcript IS NOT new.transcript OR old.message_id != new.message_id BEGIN
  INSERT INTO message_search_pending (message_id, indexed)
    SELECT m.id, coalesce(m.body, '') || char(10) || coalesce(old.transcript, '') || char(10) ||
      coalesce((SELECT group_concat(a.transcript, char(10)) FROM attachments a
        WHERE a.message_id = m.id AND a.id != old.id), '')
    FROM messages m WHERE m.id = old.message_id
    ON CONFLICT DO NOTHING;
  INSERT INTO message_search_pending (message_id, indexed)
    SELECT m.id, coalesce(m.body, '') || char(10) || coalesce((SELECT group_concat(a.transcript, char(10))
      FROM attachments a WHERE a.message_id = m.id AND a.id != new.id), '')
    FROM messages m WHERE m.id = new.message_id
    ON CONFLICT DO NOTHING;
END;

CREATE TRIGGER message_search_transcript_delete AFTER DELETE ON attachments WHEN old.transcript IS NOT NULL BEGIN
  INSERT INTO message_search_pending (message_id, indexed)
    SELECT m.id, coalesce(m.body, '') || char(10) || old.transcript || char(10) ||
      coalesce((SELECT group_concat(a.transcript, char(10)) FROM attachments a WHERE a.message_id = m.id), '')
    FROM messages m WHERE m.id = old.message_id
    ON CONFLICT DO NOTHING;
END;
)sql";

// Disappearing messages. Each conversation keeps its timer (seconds, 0: none), shown in the list
// and so added to the list's index; each message the timer it was sent with, when its time
// started, and when it expires, indexed only where set so that the next expiry and the due
// messages are read from the index alone (messages_expiring). A timer change is a notice
// (timer_change: the new timer) with no timer of its own. The messages still waiting for a
// reading to start their timers have an index of their own (a conversation's reading looks at
// those alone), and so have quotes (an expired message's quotes elsewhere are found without a
// scan). expired_messages marks each expired message until the backend has forgotten it, so that
// nothing writes it again.
constexpr std::string_view disappearing_messages = R"sql(
ALTER TABLE conversations ADD COLUMN expire_timer INTEGER NOT NULL DEFAULT 0 CHECK (expire_timer >= 0);
ALTER TABLE messages ADD COLUMN expire_timer INTEGER CHECK (expire_timer >= 0);
ALTER TABLE messages ADD COLUMN expire_started_at INTEGER CHECK (expire_started_at >= 0);
ALTER TABLE messages ADD COLUMN expires_at INTEGER CHECK (expires_at >= 0);
ALTER TABLE messages ADD COLUMN timer_change INTEGER CHECK (timer_change >= 0);

CREATE INDEX messages_expiring ON messages (expires_at) WHERE expires_at IS NOT NULL;
CREATE INDEX messages_timer_waiting ON messages (conversation_id, sent_at)
  WHERE expire_timer > 0 AND expire_started_at IS NULL;
CREATE INDEX messages_by_quote ON messages (quote_sent_at, quote_sender) WHERE quote_sent_at IS NOT NULL;

CREATE TABLE expired_messages (
  sender TEXT NOT NULL,
  sent_at INTEGER NOT NULL,
  conversation_id TEXT NOT NULL,
  PRIMARY KEY (sender, sent_at)
) STRICT, WITHOUT ROWID;

DROP INDEX conversations_by_activity;
CREATE INDEX conversations_by_activity ON conversations
  (last_activity DESC, id, title, unread_count, peer_contact_name, peer_profile_name, peer_phone, expire_timer);
)sql";

// Removed messages leave the index's list of noted messages for a list of their own (each with
// what the index holds of it, for the upkeep to take out): a search reads every id of the noted
// span directly, and deletions spread through the history would make that span all of it. A
// removed message noted but never taken in leaves nothing to take out.
constexpr std::string_view search_removed = R"sql(
CREATE TABLE message_search_removed (
  message_id INTEGER NOT NULL PRIMARY KEY,
  indexed TEXT NOT NULL
) STRICT;

DROP TRIGGER message_search_delete;

CREATE TRIGGER message_search_delete BEFORE DELETE ON messages BEGIN
  INSERT INTO message_search_removed (message_id, indexed)
    SELECT old.id, coalesce((SELECT p.indexed FROM message_search_pending p WHERE p.message_id = old.id),
      coalesce(old.body, '') || char(10) ||
      coalesce((SELECT group_concat(a.transcript, char(10)) FROM attachments a WHERE a.message_id = old.id), ''))
    WHERE NOT EXISTS (SELECT 1 FROM message_search_pending p WHERE p.message_id = old.id AND p.indexed IS NULL)
    ON CONFLICT (message_id) DO UPDATE SET indexed = indexed || char(10) || excluded.indexed;
  DELETE FROM message_search_pending WHERE message_id = old.id;
END;
)sql";

// The search grams' migration without its UPDATE of every noted message: the column it sets to
// NULL has just been added, NULL in every row, and writing each row again held the first start
// after an upgrade for a third of a second per million messages.
std::expected<void, platform::sqlite::Error> search_grams_without_rewrite(platform::sqlite::Connection& c) {
  constexpr std::string_view rewrite = "UPDATE message_search_pending SET indexed = NULL;\n";
  std::string script(search_grams);
  const auto at = script.find(rewrite);
  if (at != std::string::npos) script.erase(at, rewrite.size());
  return c.execute(script);
}

std::expected<void, platform::sqlite::Error> disappearing_messages_without_scan(platform::sqlite::Connection& c) {
  return messages_migrate_without_scan(c, disappearing_messages);
}

// The files to remove from the attachments folder: a message that leaves the history lists its
// downloaded files in the transaction that removes its row, and so does a download that lands with
// no attachment row left to name it; the program removes the files and then their lines, and a
// start removes what an earlier run left listed. No file of the folder is so left named by nothing.
constexpr std::string_view files_to_remove = R"sql(
CREATE TABLE files_to_remove (
  path TEXT NOT NULL PRIMARY KEY
) STRICT, WITHOUT ROWID;
)sql";

// Where the backend placed each message in the order its own store took what it keeps
// (BackendEvent::Message::arrival): a catch-up tells it for every message it writes again, so that
// a read sync it applies again reads none that arrived after it. NULL: written before, or told by
// nobody (sent here, or written live).
constexpr std::string_view message_arrival = R"sql(
ALTER TABLE messages ADD COLUMN arrival INTEGER;
)sql";

// The search index keeps the texts' words beside their grams (search_words.hpp): each word of four
// bytes or more as a key among the grams, listed with its trigrams, so that a search decides a
// longer word by the listed words that hold it, without reading a message. The tables start empty
// and the index adds the words of the messages it holds by slices between the store's requests,
// from the lowest id up; meanwhile a search takes those not yet done as candidates.
constexpr std::string_view search_words = R"sql(
CREATE TABLE message_search_words (
  id INTEGER PRIMARY KEY,
  word TEXT NOT NULL UNIQUE
) STRICT;

CREATE TABLE message_search_word_grams (
  gram INTEGER NOT NULL,
  block INTEGER NOT NULL,
  ids BLOB NOT NULL,
  PRIMARY KEY (gram, block)
) STRICT, WITHOUT ROWID;

CREATE TABLE message_search_words_unbuilt (
  from_id INTEGER NOT NULL
) STRICT;

INSERT INTO message_search_words_unbuilt (from_id) SELECT id FROM messages ORDER BY id LIMIT 1;
)sql";

// Where the account's own latest edit or deletion for everyone of a message stands until the
// service takes it ('sending' or 'failed'; NULL: none, or taken), as the backend reports it.
constexpr std::string_view change_sending = R"sql(
ALTER TABLE messages ADD COLUMN change_sending TEXT CHECK (change_sending IN ('sending', 'failed'));
)sql";

// The changes a run left going out, found at the next start without reading every message.
constexpr std::string_view changes_sending = R"sql(
CREATE INDEX messages_change_sending ON messages (id) WHERE change_sending = 'sending';
)sql";

// Which received messages are unread: each such message carries the flag (NULL: read, or never
// counted: the account's own messages, notices, messages deleted for everyone), and a
// conversation's unread_count is the number of its flagged messages, written with every change of a
// flag. An index holds the flagged messages alone, by conversation and in the pages' order, so that
// a reading looks at what it reads and nothing else. The history kept no flag before, only the
// counts: the best it allows is to take a conversation's newest unread_count received messages (by
// sent time and sender, as the count was kept) for its unread ones, and the rest for read; a
// received message whose timer still waits for a reading was reached by none (every reading started
// the timers of what it reached) and is unread too, so that none disappears unseen. The counts are
// then those of the flags. A message deleted for everyone is no reading's to mark: a timer of one
// still waiting for a reading starts now (its content is gone), so that the tombstone disappears.
constexpr std::string_view unread_messages = R"sql(
ALTER TABLE messages ADD COLUMN unread INTEGER CHECK (unread = 1);

CREATE INDEX messages_unread ON messages (conversation_id, sent_at, sender) WHERE unread = 1;

UPDATE messages SET unread = 1 WHERE id IN (SELECT id FROM (SELECT m.id, c.unread_count AS counted,
  row_number() OVER (PARTITION BY m.conversation_id ORDER BY m.sent_at DESC, m.sender DESC) AS newer
  FROM messages m JOIN conversations c ON c.id = m.conversation_id
  WHERE c.unread_count > 0 AND m.direction = 'incoming' AND m.deleted = 0 AND m.timer_change IS NULL)
  WHERE newer <= counted);

UPDATE messages INDEXED BY messages_timer_waiting SET unread = 1
  WHERE expire_timer > 0 AND expire_started_at IS NULL
  AND direction = 'incoming' AND deleted = 0 AND timer_change IS NULL;

UPDATE messages INDEXED BY messages_timer_waiting
  SET expire_started_at = CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER),
  expires_at = CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER) + expire_timer * 1000
  WHERE expire_timer > 0 AND expire_started_at IS NULL AND deleted = 1;

UPDATE conversations SET unread_count =
  (SELECT count(*) FROM messages INDEXED BY messages_unread WHERE conversation_id = conversations.id AND unread = 1)
  WHERE unread_count != (SELECT count(*) FROM messages INDEXED BY messages_unread
    WHERE conversation_id = conversations.id AND unread = 1);
)sql";

std::expected<void, platform::sqlite::Error> message_arrival_without_scan(platform::sqlite::Connection& c) {
  return messages_migrate_without_scan(c, message_arrival);
}

// The column of the account's changes going out, with the index of those going out (the next
// migration's) made at once, empty: no row has the column yet.
std::expected<void, platform::sqlite::Error> change_sending_without_scan(platform::sqlite::Connection& c) {
  return messages_migrate_without_scan(c, std::string(change_sending) + std::string(changes_sending));
}

// The index of the changes going out, made only on a history whose column came before it.
std::expected<void, platform::sqlite::Error> changes_sending_once(platform::sqlite::Connection& c) {
  return messages_index_unless_made(c, changes_sending);
}

// The flag's column and its index without reading every message, then the newest unread_count
// received messages of each conversation flagged through the conversation's index, reading those
// alone (the statement as written numbers every message of every conversation with a count).
std::expected<void, platform::sqlite::Error> unread_messages_without_scan(platform::sqlite::Connection& c) {
  const std::string_view script = unread_messages;
  const auto marking = script.find("UPDATE messages SET unread = 1 WHERE id IN");
  const auto rest = script.find("UPDATE messages INDEXED BY messages_timer_waiting");
  if (auto added = messages_migrate_without_scan(c, script.substr(0, marking)); !added) return added;
  auto counted = c.prepare_uncached("SELECT id, unread_count FROM conversations WHERE unread_count > 0");
  if (!counted) return std::unexpected(counted.error());
  auto mark = c.prepare_uncached(
      "UPDATE messages SET unread = 1 WHERE id IN (SELECT id FROM messages INDEXED BY messages_by_conversation "
      "WHERE conversation_id = ?1 AND direction = 'incoming' AND deleted = 0 AND timer_change IS NULL "
      "ORDER BY sent_at DESC, sender DESC LIMIT ?2)");
  if (!mark) return std::unexpected(mark.error());
  for (;;) {
    auto row = counted->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    mark->reset();
    mark->bind(1, counted->read_text(0).value_or("")).bind(2, counted->read_int(1).value_or(0));
    if (auto marked = mark->run(); !marked) return marked;
  }
  return c.execute(script.substr(rest));
}

constexpr platform::sqlite::Migration migrations[] = {
    {1, "initial", initial},
    {2, "allowlist", allowlist},
    {3, "notify", notify},
    {4, "nicknames", nicknames},
    {5, "mentions", mentions},
    {6, "attachments", attachments},
    {7, "voice notes", voice_notes},
    {8, "receipts", receipts},
    {9, "search index", search_index},
    {10, "conversation order", conversation_order},
    {11, "conversation list columns", conversation_list_columns},
    {12, "unsent messages", unsent_messages},
    {13, "messages by time", messages_by_time},
    {14, "search ascii folding", search_ascii_folding},
    {15, "search trigrams", search_trigrams},
    {history_search_rebuilt_version, "search grams", search_grams, search_grams_without_rewrite},
    {17, "disappearing messages", disappearing_messages, disappearing_messages_without_scan},
    {18, "files to remove", files_to_remove},
    {20, "search removed", search_removed},
    {21, "message arrival", message_arrival, message_arrival_without_scan},
    {23, "search words", search_words},
    {24, "change sending", change_sending, change_sending_without_scan},
    {25, "changes sending", changes_sending, changes_sending_once},
    {26, "unread messages", unread_messages, unread_messages_without_scan},
};

}  // namespace

std::span<const platform::sqlite::Migration> history_migrations() { return migrations; }

std::expected<std::vector<std::int64_t>, platform::sqlite::MigrationError> history_migrate(
    platform::sqlite::Connection& connection, std::span<const platform::sqlite::Migration> list) {
  if (auto functions = ensure_search_fold_function(connection); !functions) {
    return std::unexpected(platform::sqlite::MigrationError{platform::sqlite::MigrationError::Kind::Failed, 0,
                                                            "search functions", functions.error()});
  }
  return platform::sqlite::migrate(connection, list);
}

std::expected<bool, platform::sqlite::Error> history_build_later_index(platform::sqlite::Connection& connection) {
  return messages_build_later_index(connection, disappearing_messages);
}

}  // namespace ovla::core
