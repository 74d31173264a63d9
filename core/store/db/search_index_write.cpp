#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "core/store/db/search_grams.hpp"
#include "core/store/db/search_index.hpp"
#include "core/store/db/search_index_changes.hpp"
#include "core/store/db/search_words.hpp"
#include "core/store/db/sql.hpp"

namespace ovla::core {

using platform::sqlite::Connection;

namespace {

// Messages whose changes are gathered in memory before they are written: enough that a block's
// rows are mostly written once, few enough that the gathered grams stay small.
constexpr std::uint64_t messages_per_write = 4096;
// Of the rows a slice writes, the most rows of words' keys, each a page of its own to write (some
// 40 us each on a history of a million natural-text messages).
constexpr std::uint64_t key_rows_per_slice = 400;

// A message's texts as the statements below read them: its body, and its attachments'
// transcripts joined by line feeds.
constexpr std::string_view message_texts =
    "m.body, (SELECT group_concat(a.transcript, char(10)) FROM attachments a"
    " WHERE a.message_id = m.id AND a.transcript IS NOT NULL)";

// Runs a statement of one bound message id.
StoreResult<void> run_with_id(Connection& connection, std::string_view sql, std::int64_t id) {
  auto stmt = prepare(connection, sql);
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, id);
  OVLA_STORE_SQL((*stmt)->run());
  return {};
}

// The changes of a run of messages to the index, its counts and its words, written together.
struct Changes {
  IndexChanges index;
  SearchWordChanges words;
  std::unordered_map<SearchGram, std::int64_t> moved;

  void take(std::int64_t id, const SearchTerms& was, const SearchTerms& is) {
    index.take(id, was.grams, is.grams);
    words.take(was.words, is.words);
  }
  // How many rows writing them touches, about.
  std::uint64_t rows() const { return index.rows() + words.rows(); }
  // The blocks only (more may follow in the same transaction).
  StoreResult<void> write_blocks(Connection& connection) { return index.write(connection, moved); }
  StoreResult<void> write(Connection& connection) {
    if (auto written = index.write(connection, moved); !written) return written;
    if (auto counted = search_counts_write(connection, moved); !counted) return counted;
    moved.clear();
    return words.write(connection);
  }
};

// Stops the connection's statements (SQLITE_INTERRUPT) once `flag` is set, while it lives: checked
// every few steps of every statement, so that a slice's writing, made of many short statements,
// ends at once; what the interrupt leaves is rolled back with the transaction. (An interrupt asked
// of the connection between two statements would be forgotten when the next one starts.)
class StopOnceSet {
 public:
  StopOnceSet(Connection& connection, const std::atomic<bool>& flag) : connection_(connection) {
    sqlite3_progress_handler(connection.handle(), steps_between_checks, &set,
                             const_cast<void*>(static_cast<const void*>(&flag)));
  }
  ~StopOnceSet() { sqlite3_progress_handler(connection_.handle(), 0, nullptr, nullptr); }
  StopOnceSet(const StopOnceSet&) = delete;
  StopOnceSet& operator=(const StopOnceSet&) = delete;

 private:
  static constexpr int steps_between_checks = 8;
  static int set(void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0; }
  Connection& connection_;
};

}  // namespace

bool search_slice_undone(const StoreError& error) {
  const auto* database = std::get_if<StoreError::Database>(&error.kind);
  return database && database->error.interrupted();
}

StoreResult<bool> search_index_catch_up(Connection& connection, const SearchIndexSlice& slice,
                                        std::uint64_t* rows_written) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // The messages are read for the first sixth of the slice's time; writing what they change takes
  // about five times as long (measured on the store's bench).
  const auto reading = slice.time / 6;
  const bool limited = slice.time != std::chrono::nanoseconds::max();

  // Undone only in a transaction of its own (destroyed before it, so that the rollback runs free).
  const bool own_transaction = connection.autocommit();
  auto scope = WriteScope::begin(connection);
  if (!scope) return std::unexpected(scope.error());
  std::optional<StopOnceSet> undone_once_waited;
  if (slice.until && slice.undo_when_waited && own_transaction) undone_once_waited.emplace(connection, *slice.until);
  Changes changes;
  SearchTerms was;
  SearchTerms is;
  std::uint64_t taken = 0;
  // At least one message a slice, so that every slice makes progress; checked after every message,
  // as one long message may bring thousands of rows.
  const auto slice_full = [&] {
    if (taken == slice.messages) return true;
    if (taken == 0) return false;
    if (slice.until && slice.until->load(std::memory_order_relaxed)) return true;
    if (changes.rows() >= slice.rows) return true;
    return limited && (changes.index.key_rows() > key_rows_per_slice || Clock::now() - start > reading);
  };
  std::uint64_t rows = 0;
  const auto write_blocks = [&]() -> StoreResult<void> {
    rows += changes.index.rows();
    return changes.write_blocks(connection);
  };
  const auto take = [&](std::int64_t id) -> StoreResult<void> {
    was.finish();
    is.finish();
    changes.take(id, was, is);
    if (++taken % messages_per_write == 0) return write_blocks();
    return {};
  };
  bool more = false;

  // The removed messages first, lowest ids first: what the index holds of each goes.
  std::optional<std::int64_t> last_removed;
  if (slice.removed) {
    auto removed = prepare(connection, "SELECT message_id, indexed FROM message_search_removed ORDER BY message_id");
    if (!removed) return std::unexpected(removed.error());
    while (!(more = slice_full())) {
      auto row = (*removed)->step();
      if (!row) return std::unexpected(sql_error(row.error()));
      if (!*row) break;
      last_removed = (*removed)->read_int(0).value_or(0);
      was.clear();
      is.clear();
      // Texts of an id removed twice stand together: each gram once.
      was.add((*removed)->read_text_view(1).value_or(""));
      if (auto taken_in = take(*last_removed); !taken_in) return std::unexpected(taken_in.error());
    }
    (*removed)->reset();
    if (last_removed) {
      auto done = run_with_id(connection, "DELETE FROM message_search_removed WHERE message_id <= ?1", *last_removed);
      if (!done) return std::unexpected(done.error());
    }
  }

  // Then the noted messages in id order, so that each block's changes are written together. Each
  // brings what the index holds of it (its texts when they were taken in; none when never) and
  // its texts now (none when it is gone); and, when its id was a removed message's whose texts
  // the index still holds, those too (they go first: an id taken again by a new message).
  std::optional<std::int64_t> last;
  std::vector<std::int64_t> removed_too;
  if (!more) {
    auto noted = prepare(connection, "SELECT p.message_id, p.indexed, m.id IS NOT NULL, " + std::string(message_texts) +
                                         ", r.indexed"
                                         " FROM message_search_pending p LEFT JOIN messages m ON m.id = p.message_id"
                                         " LEFT JOIN message_search_removed r ON r.message_id = p.message_id"
                                         " ORDER BY p.message_id");
    if (!noted) return std::unexpected(noted.error());
    while (!(more = slice_full())) {
      auto row = (*noted)->step();
      if (!row) return std::unexpected(sql_error(row.error()));
      if (!*row) break;
      last = (*noted)->read_int(0).value_or(0);
      was.clear();
      is.clear();
      if (!(*noted)->is_null(1)) was.add((*noted)->read_text_view(1).value_or(""));
      if (!(*noted)->is_null(5)) {
        removed_too.push_back(*last);
        was.add((*noted)->read_text_view(5).value_or(""));
      }
      if ((*noted)->read_int(2).value_or(0) != 0) {
        is.add((*noted)->read_text_view(3).value_or(""));
        is.add((*noted)->read_text_view(4).value_or(""));
      }
      if (auto taken_in = take(*last); !taken_in) return std::unexpected(taken_in.error());
    }
    (*noted)->reset();
  }
  // What was taken in is no longer noted, before the words are added below: a message taken in
  // just now has its texts now in the index, not those it was noted with.
  if (last) {
    auto done = run_with_id(connection, "DELETE FROM message_search_pending WHERE message_id <= ?1", *last);
    if (!done) return std::unexpected(done.error());
  }
  for (std::int64_t id : removed_too) {
    auto done = run_with_id(connection, "DELETE FROM message_search_removed WHERE message_id = ?1", id);
    if (!done) return std::unexpected(done.error());
  }

  // Then the messages taken in before the index kept their words: their words' keys are added
  // for what the index holds of each (its texts now, or as they were taken in when it is noted).
  std::optional<std::int64_t> last_built;
  bool built = false;
  std::optional<std::int64_t> unbuilt;
  if (!more && slice.build) {
    auto from = search_words_unbuilt_from(connection);
    if (!from) return std::unexpected(from.error());
    unbuilt = *from;
  }
  if (unbuilt) {
    auto messages =
        prepare(connection, "SELECT m.id, p.message_id IS NOT NULL, p.indexed, " + std::string(message_texts) +
                                " FROM messages m LEFT JOIN message_search_pending p ON p.message_id = m.id"
                                " WHERE m.id >= ?1 ORDER BY m.id");
    if (!messages) return std::unexpected(messages.error());
    (*messages)->bind(1, *unbuilt);
    while (!(more = slice_full())) {
      auto row = (*messages)->step();
      if (!row) return std::unexpected(sql_error(row.error()));
      if (!*row) {
        built = true;
        break;
      }
      last_built = (*messages)->read_int(0).value_or(0);
      was.clear();
      is.clear();
      if ((*messages)->read_int(1).value_or(0) == 0) {
        is.add_words((*messages)->read_text_view(3).value_or(""));
        is.add_words((*messages)->read_text_view(4).value_or(""));
      } else if (!(*messages)->is_null(2)) {
        is.add_words((*messages)->read_text_view(2).value_or(""));
      }
      if (auto taken_in = take(*last_built); !taken_in) return std::unexpected(taken_in.error());
    }
    (*messages)->reset();
  }

  if (rows_written) *rows_written = 0;
  if (taken == 0 && !built) return more;
  rows += changes.rows();
  if (auto written = changes.write(connection); !written) return std::unexpected(written.error());
  if (built || last_built) {
    auto marked = search_words_mark_built(connection, built ? std::nullopt : std::optional(*last_built + 1));
    if (!marked) return std::unexpected(marked.error());
  }
  // The commit is never interrupted: it would end the transaction whichever way it went.
  undone_once_waited.reset();
  if (auto committed = scope->commit(); !committed) return std::unexpected(committed.error());
  if (rows_written) *rows_written = rows;
  return more;
}

StoreResult<void> search_index_take_in(Connection& connection, std::span<const std::int64_t> ids) {
  // What the index holds of a removed message, and of a noted one with its texts now.
  auto removed = prepare(connection, "SELECT indexed FROM message_search_removed WHERE message_id = ?1");
  if (!removed) return std::unexpected(removed.error());
  auto noted = prepare(connection, "SELECT p.indexed, m.id IS NOT NULL, " + std::string(message_texts) +
                                       " FROM message_search_pending p LEFT JOIN messages m ON m.id = p.message_id"
                                       " WHERE p.message_id = ?1");
  if (!noted) return std::unexpected(noted.error());
  std::vector<std::int64_t> sorted(ids.begin(), ids.end());
  std::ranges::sort(sorted);  // each block's changes together
  sorted.erase(std::ranges::unique(sorted).begin(), sorted.end());
  Changes changes;
  SearchTerms was;
  SearchTerms is;
  for (std::int64_t id : sorted) {
    was.clear();
    is.clear();
    (*removed)->bind(1, id);
    auto gone = (*removed)->step();
    if (!gone) return std::unexpected(sql_error(gone.error()));
    const bool was_removed = *gone;
    if (was_removed) was.add((*removed)->read_text_view(0).value_or(""));
    (*removed)->reset();
    (*noted)->bind(1, id);
    auto row = (*noted)->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    const bool was_noted = *row;
    if (was_noted) {
      if (!(*noted)->is_null(0)) was.add((*noted)->read_text_view(0).value_or(""));
      if ((*noted)->read_int(1).value_or(0) != 0) {
        is.add((*noted)->read_text_view(2).value_or(""));
        is.add((*noted)->read_text_view(3).value_or(""));
      }
    }
    (*noted)->reset();
    if (!was_removed && !was_noted) continue;
    was.finish();
    is.finish();
    changes.take(id, was, is);
    for (std::string_view done : {"DELETE FROM message_search_removed WHERE message_id = ?1",
                                  "DELETE FROM message_search_pending WHERE message_id = ?1"}) {
      if (auto ran = run_with_id(connection, done, id); !ran) return std::unexpected(ran.error());
    }
  }
  return changes.write(connection);
}

}  // namespace ovla::core
