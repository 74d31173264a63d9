#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "core/store/db/search_grams.hpp"
#include "core/store/db/search_index.hpp"
#include "core/store/db/sql.hpp"

namespace ovla::core {

using platform::sqlite::Connection;

namespace {

// Messages whose changes are gathered in memory before they are written: enough that a block's
// rows are mostly written once, few enough that the gathered grams stay small.
constexpr std::uint64_t messages_per_write = 4096;

// The changes a run of noted messages makes to the index: per gram, the ids it gains (positive)
// and loses (negated), in the order of the messages (ascending ids); and how its count moves.
class IndexChanges {
 public:
  void take(std::int64_t id, const std::vector<SearchGram>& was, const std::vector<SearchGram>& is) {
    // Both sorted: what only the old texts held goes, what only the new ones hold comes.
    auto old_at = was.begin();
    auto new_at = is.begin();
    while (old_at != was.end() || new_at != is.end()) {
      if (new_at == is.end() || (old_at != was.end() && *old_at < *new_at)) {
        note(*old_at++, -id);
      } else if (old_at == was.end() || *new_at < *old_at) {
        note(*new_at++, id);
      } else {
        ++old_at;
        ++new_at;
      }
    }
  }
  // How many rows of the index the changes touch: what writing them costs.
  std::uint64_t rows() const { return rows_; }

  // Merges the changes into the stored blocks, gram by gram in the table's order; `moved` counts
  // what each gram's number of messages gained or lost.
  StoreResult<void> write(Connection& connection, std::unordered_map<SearchGram, std::int64_t>& moved) {
    auto read = prepare(connection, "SELECT ids FROM message_search WHERE gram = ?1 AND block = ?2");
    if (!read) return std::unexpected(read.error());
    auto write = prepare(connection, "INSERT OR REPLACE INTO message_search (gram, block, ids) VALUES (?1, ?2, ?3)");
    if (!write) return std::unexpected(write.error());
    auto drop = prepare(connection, "DELETE FROM message_search WHERE gram = ?1 AND block = ?2");
    if (!drop) return std::unexpected(drop.error());
    std::vector<SearchGram> grams;
    grams.reserve(ids_.size());
    for (const auto& [gram, _] : ids_) grams.push_back(gram);
    std::ranges::sort(grams);
    for (SearchGram gram : grams) {
      const auto& ids = ids_[gram];
      for (std::size_t at = 0; at < ids.size();) {
        const std::int64_t block = search_blocks::of(std::abs(ids[at]));
        (*read)->bind(1, std::int64_t{gram}).bind(2, block);
        auto row = (*read)->step();
        if (!row) return std::unexpected(sql_error(row.error()));
        search_blocks::Ids held{};
        if (*row) held = search_blocks::decode((*read)->read_blob_view(0).value_or(std::span<const std::uint8_t>()));
        (*read)->reset();
        const search_blocks::Ids before = held;
        for (; at < ids.size() && search_blocks::of(std::abs(ids[at])) == block; ++at) {
          const unsigned offset = search_blocks::offset_of(std::abs(ids[at]));
          if (ids[at] > 0) {
            search_blocks::set(held, offset);
          } else {
            search_blocks::clear(held, offset);
          }
        }
        if (held == before) continue;
        const std::uint64_t now = search_blocks::count(held);
        moved[gram] += static_cast<std::int64_t>(now) - static_cast<std::int64_t>(search_blocks::count(before));
        if (now == 0) {
          (*drop)->bind(1, std::int64_t{gram}).bind(2, block);
          OVLA_STORE_SQL((*drop)->run());
          (*drop)->reset();
        } else {
          (*write)->bind(1, std::int64_t{gram}).bind(2, block).bind(3, search_blocks::encode(held));
          OVLA_STORE_SQL((*write)->run());
          (*write)->reset();
        }
      }
    }
    ids_.clear();
    rows_ = 0;
    return {};
  }

 private:
  void note(SearchGram gram, std::int64_t id) {
    auto& ids = ids_[gram];
    if (ids.empty() || search_blocks::of(std::abs(ids.back())) != search_blocks::of(std::abs(id))) ++rows_;
    ids.push_back(id);
  }

  std::unordered_map<SearchGram, std::vector<std::int64_t>> ids_;
  std::uint64_t rows_ = 0;
};

StoreResult<void> write_counts(Connection& connection, const std::unordered_map<SearchGram, std::int64_t>& moved) {
  auto count = prepare(connection,
                       "INSERT INTO message_search_counts (gram, messages) VALUES (?1, ?2)"
                       " ON CONFLICT (gram) DO UPDATE SET messages = messages + excluded.messages");
  if (!count) return std::unexpected(count.error());
  auto drop = prepare(connection, "DELETE FROM message_search_counts WHERE gram = ?1 AND messages <= 0");
  if (!drop) return std::unexpected(drop.error());
  for (const auto& [gram, messages] : moved) {
    if (messages == 0) continue;
    (*count)->bind(1, std::int64_t{gram}).bind(2, messages);
    OVLA_STORE_SQL((*count)->run());
    (*count)->reset();
    if (messages < 0) {
      (*drop)->bind(1, std::int64_t{gram});
      OVLA_STORE_SQL((*drop)->run());
      (*drop)->reset();
    }
  }
  return {};
}

// Runs a statement of one bound message id.
StoreResult<void> run_with_id(Connection& connection, std::string_view sql, std::int64_t id) {
  auto stmt = prepare(connection, sql);
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, id);
  OVLA_STORE_SQL((*stmt)->run());
  return {};
}

}  // namespace

StoreResult<bool> search_index_catch_up(Connection& connection, const SearchIndexSlice& slice,
                                        std::uint64_t* rows_written) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // The messages are read for the first sixth of the slice's time; writing what they change takes
  // about five times as long (measured on the store's bench).
  const auto reading = slice.time / 6;
  const bool limited = slice.time != std::chrono::nanoseconds::max();

  auto scope = WriteScope::begin(connection);
  if (!scope) return std::unexpected(scope.error());
  IndexChanges changes;
  std::unordered_map<SearchGram, std::int64_t> moved;
  std::vector<SearchGram> was;
  std::vector<SearchGram> is;
  std::uint64_t taken = 0;
  // At least one message a slice, so that every slice makes progress; checked after every message,
  // as one long message may bring thousands of rows.
  const auto slice_full = [&] {
    return taken == slice.messages ||
           (taken > 0 && (changes.rows() >= slice.rows || (limited && Clock::now() - start > reading)));
  };
  std::uint64_t rows = 0;
  const auto write = [&]() -> StoreResult<void> {
    rows += changes.rows();
    return changes.write(connection, moved);
  };
  const auto take = [&](std::int64_t id) -> StoreResult<void> {
    changes.take(id, was, is);
    if (++taken % messages_per_write == 0) return write();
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
      search_text_grams((*removed)->read_text_view(1).value_or(""), was);
      // Texts of an id removed twice stand together: each gram once.
      std::ranges::sort(was);
      was.erase(std::ranges::unique(was).begin(), was.end());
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
    auto noted = prepare(connection,
                         "SELECT p.message_id, p.indexed, m.id IS NOT NULL, m.body,"
                         " (SELECT group_concat(a.transcript, char(10)) FROM attachments a"
                         " WHERE a.message_id = m.id AND a.transcript IS NOT NULL), r.indexed"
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
      if (!(*noted)->is_null(1)) search_text_grams((*noted)->read_text_view(1).value_or(""), was);
      if (!(*noted)->is_null(5)) {
        removed_too.push_back(*last);
        search_text_grams((*noted)->read_text_view(5).value_or(""), was);
      }
      if ((*noted)->read_int(2).value_or(0) != 0) {
        search_text_grams((*noted)->read_text_view(3).value_or(""), is);
        search_text_grams((*noted)->read_text_view(4).value_or(""), is);
      }
      // Two texts' grams together, each once.
      for (auto* grams : {&was, &is}) {
        std::ranges::sort(*grams);
        grams->erase(std::ranges::unique(*grams).begin(), grams->end());
      }
      if (auto taken_in = take(*last); !taken_in) return std::unexpected(taken_in.error());
    }
    (*noted)->reset();
  }
  if (rows_written) *rows_written = 0;
  if (taken == 0) return more;
  if (auto written = write(); !written) return std::unexpected(written.error());
  if (auto counted = write_counts(connection, moved); !counted) return std::unexpected(counted.error());
  if (last) {
    auto done = run_with_id(connection, "DELETE FROM message_search_pending WHERE message_id <= ?1", *last);
    if (!done) return std::unexpected(done.error());
  }
  for (std::int64_t id : removed_too) {
    auto done = run_with_id(connection, "DELETE FROM message_search_removed WHERE message_id = ?1", id);
    if (!done) return std::unexpected(done.error());
  }
  if (auto committed = scope->commit(); !committed) return std::unexpected(committed.error());
  if (rows_written) *rows_written = rows;
  return more;
}

StoreResult<void> search_index_take_in(Connection& connection, std::span<const std::int64_t> ids) {
  // What the index holds of a removed message, and of a noted one with its texts now.
  auto removed = prepare(connection, "SELECT indexed FROM message_search_removed WHERE message_id = ?1");
  if (!removed) return std::unexpected(removed.error());
  auto noted = prepare(connection,
                       "SELECT p.indexed, m.id IS NOT NULL, m.body,"
                       " (SELECT group_concat(a.transcript, char(10)) FROM attachments a"
                       " WHERE a.message_id = m.id AND a.transcript IS NOT NULL)"
                       " FROM message_search_pending p LEFT JOIN messages m ON m.id = p.message_id"
                       " WHERE p.message_id = ?1");
  if (!noted) return std::unexpected(noted.error());
  std::vector<std::int64_t> sorted(ids.begin(), ids.end());
  std::ranges::sort(sorted);  // each block's changes together
  sorted.erase(std::ranges::unique(sorted).begin(), sorted.end());
  IndexChanges changes;
  std::vector<SearchGram> was;
  std::vector<SearchGram> is;
  for (std::int64_t id : sorted) {
    was.clear();
    is.clear();
    (*removed)->bind(1, id);
    auto gone = (*removed)->step();
    if (!gone) return std::unexpected(sql_error(gone.error()));
    const bool was_removed = *gone;
    if (was_removed) search_text_grams((*removed)->read_text_view(0).value_or(""), was);
    (*removed)->reset();
    (*noted)->bind(1, id);
    auto row = (*noted)->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    const bool was_noted = *row;
    if (was_noted) {
      if (!(*noted)->is_null(0)) search_text_grams((*noted)->read_text_view(0).value_or(""), was);
      if ((*noted)->read_int(1).value_or(0) != 0) {
        search_text_grams((*noted)->read_text_view(2).value_or(""), is);
        search_text_grams((*noted)->read_text_view(3).value_or(""), is);
      }
    }
    (*noted)->reset();
    if (!was_removed && !was_noted) continue;
    for (auto* grams : {&was, &is}) {
      std::ranges::sort(*grams);
      grams->erase(std::ranges::unique(*grams).begin(), grams->end());
    }
    changes.take(id, was, is);
    for (std::string_view done : {"DELETE FROM message_search_removed WHERE message_id = ?1",
                                  "DELETE FROM message_search_pending WHERE message_id = ?1"}) {
      if (auto ran = run_with_id(connection, done, id); !ran) return std::unexpected(ran.error());
    }
  }
  std::unordered_map<SearchGram, std::int64_t> moved;
  if (auto written = changes.write(connection, moved); !written) return std::unexpected(written.error());
  return write_counts(connection, moved);
}

}  // namespace ovla::core
