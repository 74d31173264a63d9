#pragma once
// A content as thread_messages keeps it, written inside a caller's transaction: the content store
// saves one row in a transaction of its own, the received envelopes save several together with
// the marks of the envelopes they came in.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client-store/contents.hpp"
#include "client-store/sql.hpp"

namespace quarnet {

// A content's column values, as thread_messages and received_envelopes write them
// (thread_messages keeps no server time).
struct ContentColumns {
  std::int64_t ts = 0;
  std::int64_t server_ts = 0;
  std::string sender;
  std::int64_t device = 0;
  std::string destination;
  bool needs_receipt = false;
  bool unidentified = false;
  std::vector<std::uint8_t> body;
  bool plaintext = false;
  std::optional<std::string> pni_verified;
};

ContentColumns content_columns(const ReceivedContent& content);

// A thread as the store keys it: the group's master key, or the contact's UUID.
std::vector<std::uint8_t> thread_key_bytes(const Thread& thread);

struct ThreadMessageRow {
  std::vector<std::uint8_t> thread_key;  // thread_key_bytes
  bool group = false;
  ContentColumns content;
  std::vector<std::pair<std::string, std::int64_t>> names;  // what it is or names (content_named_keys), as text
};

ThreadMessageRow thread_message_row(const Thread& thread, const ReceivedContent& content);

// Writes the row, and its thread when it is new, and adds its names, on `connection` (which must be
// inside a transaction).
sql::SqlResult<void> write_thread_message(platform::sqlite::Connection& connection, const ThreadMessageRow& row);

// Names the contents kept before thread_message_names was, once (a mark in kv says whether it is
// still to do); inside the caller's transaction. A row that doesn't read is left unnamed.
sql::SqlResult<void> thread_message_names_fill(platform::sqlite::Connection& connection);

}  // namespace quarnet
