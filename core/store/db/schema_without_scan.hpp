#pragma once
// A migration that adds columns and indexes to the messages, applied without reading every
// message: on a history of a million messages, the statements as written read the whole table
// once per column (SQLite checks every row of a STRICT table for a column it adds) and once per
// index, seconds before the first frame of the first start after an upgrade.

#include <expected>
#include <string_view>

#include "platform/sqlite/connection.hpp"

namespace ovla::core {

// Applies `script` (statements each ended by ";" and a line feed) to the same schema as running
// it would, inside the caller's transaction:
// - "ALTER TABLE messages ADD COLUMN ..." statements are written into the table's definition, the
//   text worked out by SQLite itself on an empty copy of the table: the stored rows, which read a
//   column added after them as NULL, are left as they are (NULL passes every CHECK);
// - "CREATE INDEX ... ON messages ... WHERE <a column added here> ..." is made empty, as no stored
//   row can be in it (the tree of an index made on an empty table, then given to the messages);
// - another index of the messages is built at once only on a small history: otherwise it is left
//   to messages_build_later_indexes, by the store's upkeep after the start;
// - every other statement runs as written.
std::expected<void, platform::sqlite::Error> messages_migrate_without_scan(platform::sqlite::Connection& connection,
                                                                           std::string_view script);

// Makes each index of the messages `script` creates that the file lacks (one an earlier migration
// made ahead, empty, with the column it asks for), reading every message for each.
std::expected<void, platform::sqlite::Error> messages_index_unless_made(platform::sqlite::Connection& connection,
                                                                        std::string_view script);

// Builds the first index of the messages `script` creates that the file lacks (one left for later
// by messages_migrate_without_scan); false when none is missing.
std::expected<bool, platform::sqlite::Error> messages_build_later_index(platform::sqlite::Connection& connection,
                                                                        std::string_view script);

}  // namespace ovla::core
