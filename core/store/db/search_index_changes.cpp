/*
 * Gathers what messages change in the search index and merges it into the stored tables. Sorted
 * before and after lists are walked side by side, and each difference is kept in memory as a
 * signed id under its gram. Writing then reads a stored block, applies the signed ids and puts it
 * back, adding the change in size to `moved`. Those sums feed the message counts, and the word
 * list is settled last, because it reads the counts to decide which lost words leave.
 */
#include "core/store/db/search_index_changes.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "core/store/db/sql.hpp"

namespace ovla::core {

using platform::sqlite::Connection;

// The sign carries the direction, so `id` must be positive. With id 70, `was` {3, 5} and `is` {5,
// 9}, gram 3 gets -70, gram 9 gets 70 and gram 5 nothing. Both lists must also be free of
// duplicates: a second 5 in `was` alone would be noted as a loss.
void IndexChanges::take(std::int64_t id, const std::vector<SearchGram>& was, const std::vector<SearchGram>& is) {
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

void IndexChanges::note(SearchGram gram, std::int64_t id) {
  auto& ids = ids_[gram];
  // Only the last noted id is compared, so a row is counted once per run of ids in one block; ids
  // that come back to an earlier block count it again.
  if (ids.empty() || search_blocks::of(std::abs(ids.back())) != search_blocks::of(std::abs(id))) {
    ++rows_;
    if (search_is_word_key(gram)) ++key_rows_;
  }
  ids.push_back(id);
}

StoreResult<void> IndexChanges::write(Connection& connection, std::unordered_map<SearchGram, std::int64_t>& moved) {
  // The table's name is one of the index's own, never outside input.
  auto read = prepare(connection, "SELECT ids FROM " + table_ + " WHERE gram = ?1 AND block = ?2");
  if (!read) return std::unexpected(read.error());
  auto write = prepare(connection, "INSERT OR REPLACE INTO " + table_ + " (gram, block, ids) VALUES (?1, ?2, ?3)");
  if (!write) return std::unexpected(write.error());
  auto drop = prepare(connection, "DELETE FROM " + table_ + " WHERE gram = ?1 AND block = ?2");
  if (!drop) return std::unexpected(drop.error());
  std::vector<SearchGram> grams;
  grams.reserve(ids_.size());
  for (const auto& [gram, _] : ids_) grams.push_back(gram);
  std::ranges::sort(grams);
  for (SearchGram gram : grams) {
    const auto& ids = ids_[gram];
    for (std::size_t at = 0; at < ids.size();) {
      // Each pass of this loop handles one run of ids in the same block, with one read and at most
      // one write.
      const std::int64_t block = search_blocks::of(std::abs(ids[at]));
      (*read)->bind(1, std::int64_t{gram}).bind(2, block);
      auto row = (*read)->step();
      if (!row) return std::unexpected(sql_error(row.error()));
      search_blocks::Ids held{};
      // A block without a row starts empty. The blob is decoded before the reset, which ends the
      // view's life.
      if (*row) held = search_blocks::decode((*read)->read_blob_view(0).value_or(std::span<const std::uint8_t>()));
      (*read)->reset();
      const search_blocks::Ids before = held;
      // Changes apply in the order they were noted, so for one id the last wins: -70 followed by
      // 70 leaves it set.
      for (; at < ids.size() && search_blocks::of(std::abs(ids[at])) == block; ++at) {
        const unsigned offset = search_blocks::offset_of(std::abs(ids[at]));
        if (ids[at] > 0) {
          search_blocks::set(held, offset);
        } else {
          search_blocks::clear(held, offset);
        }
      }
      // Covers setting an id already there or clearing one already gone: no row is written and
      // `moved` stays as it is.
      if (held == before) continue;
      const std::uint64_t now = search_blocks::count(held);
      // A block going from 3 ids to 5 adds 2, one going from 3 to none adds -3; a gram's blocks
      // sum up in one entry.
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
  // Reached only once every block is written. The object can then gather the next batch, while the
  // caller's `moved` keeps adding up over batches.
  ids_.clear();
  rows_ = 0;
  key_rows_ = 0;
  return {};
}

// Adds each change to the stored count: 3 with -3 becomes 0 and its row is deleted. A row must
// mean that some message holds the gram, since SearchWordChanges::write tests only whether the row
// exists.
StoreResult<void> search_counts_write(Connection& connection,
                                      const std::unordered_map<SearchGram, std::int64_t>& moved) {
  auto count = prepare(connection,
                       "INSERT INTO message_search_counts (gram, messages) VALUES (?1, ?2)"
                       " ON CONFLICT (gram) DO UPDATE SET messages = messages + excluded.messages");
  if (!count) return std::unexpected(count.error());
  auto drop = prepare(connection, "DELETE FROM message_search_counts WHERE gram = ?1 AND messages <= 0");
  if (!drop) return std::unexpected(drop.error());
  for (const auto& [gram, messages] : moved) {
    // Without this, a gram with no row would get one with a count of 0.
    if (messages == 0) continue;
    (*count)->bind(1, std::int64_t{gram}).bind(2, messages);
    OVLA_STORE_SQL((*count)->run());
    (*count)->reset();
    // Only a decrease can bring a count down to nothing.
    if (messages < 0) {
      (*drop)->bind(1, std::int64_t{gram});
      OVLA_STORE_SQL((*drop)->run());
      (*drop)->reset();
    }
  }
  return {};
}

// The same walk as for grams, without ids. A word that one message loses and another gains lands
// in both sets; write() settles it by the counts.
void SearchWordChanges::take(const std::vector<std::string>& was, const std::vector<std::string>& is) {
  auto old_at = was.begin();
  auto new_at = is.begin();
  while (old_at != was.end() || new_at != is.end()) {
    if (new_at == is.end() || (old_at != was.end() && *old_at < *new_at)) {
      lost_.insert(*old_at++);
    } else if (old_at == was.end() || *new_at < *old_at) {
      gained_.insert(*new_at++);
    } else {
      ++old_at;
      ++new_at;
    }
  }
}

StoreResult<void> SearchWordChanges::write(Connection& connection) {
  auto list = prepare(connection, "INSERT INTO message_search_words (word) VALUES (?1) ON CONFLICT DO NOTHING");
  if (!list) return std::unexpected(list.error());
  auto held = prepare(connection, "SELECT 1 FROM message_search_counts WHERE gram = ?1");
  if (!held) return std::unexpected(held.error());
  auto find = prepare(connection, "SELECT id FROM message_search_words WHERE word = ?1");
  if (!find) return std::unexpected(find.error());
  auto unlist = prepare(connection, "DELETE FROM message_search_words WHERE id = ?1");
  if (!unlist) return std::unexpected(unlist.error());

  // The listed words' trigrams change with them: a word's id gained or lost, per trigram.
  std::vector<std::pair<std::int64_t, const std::string*>> changed;
  for (const auto& word : gained_) {
    (*list)->bind(1, word);
    OVLA_STORE_SQL((*list)->run());
    (*list)->reset();
    // An insert that hits a conflict leaves last_insert_rowid at an older row, so changes() tells
    // whether the word is new. The pointers into the sets stay valid until these are cleared at
    // the end.
    if (connection.changes() > 0) changed.emplace_back(connection.last_insert_rowid(), &word);
  }
  for (const auto& word : lost_) {
    (*held)->bind(1, std::int64_t{search_word_key(word)});
    auto row = (*held)->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    const bool still_held = *row;
    (*held)->reset();
    if (still_held) continue;
    (*find)->bind(1, word);
    auto found = (*find)->step();
    if (!found) return std::unexpected(sql_error(found.error()));
    // 0 stands for a word that isn't listed, which has nothing to remove.
    const std::int64_t id = *found ? (*find)->read_int(0).value_or(0) : 0;
    (*find)->reset();
    if (id == 0) continue;
    (*unlist)->bind(1, id);
    OVLA_STORE_SQL((*unlist)->run());
    (*unlist)->reset();
    changed.emplace_back(-id, &word);
  }
  // Sorted by the id without its sign, so that gains and losses in one block of word ids are
  // written together.
  std::ranges::sort(changed, {}, [](const auto& change) { return std::abs(change.first); });
  IndexChanges grams("message_search_word_grams");
  const std::vector<SearchGram> none;
  for (const auto& [id, word] : changed) {
    const auto trigrams = search_word_grams(*word);
    if (id > 0) {
      grams.take(id, none, trigrams);
    } else {
      grams.take(-id, trigrams, none);
    }
  }
  // Filled by write() but not read: the message counts don't cover the words' trigrams.
  std::unordered_map<SearchGram, std::int64_t> unused;
  if (auto written = grams.write(connection, unused); !written) return written;
  gained_.clear();
  lost_.clear();
  return {};
}

}  // namespace ovla::core
