// The store's upkeep between its requests: slices of the search index's build bounded by the rows
// they write, and the copies of the log those slices write back into the file, made seldom, and on
// a connection of their own when the store has one.

#include "core/store/db/upkeep.hpp"

#include <sqlite3.h>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "core/store/db/schema.hpp"
#include "core/store/db/search_grams.hpp"
#include "core/store/db/search_index.hpp"
#include "core/store/open.hpp"
#include "core/tests/store_fixture.hpp"

namespace ovla::core {
namespace {

using testing::TempDir;

class StoreUpkeep : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testing::connect(path);
    ASSERT_TRUE(history_migrate(c));
    testing::exec(c, "PRAGMA journal_mode = WAL");
  }

  // `count` messages of random texts (each a few dozen grams of thousands, in one word too long for
  // the index to list), noted for the search index as the store notes them; their log copied into
  // the file.
  void add_messages(platform::sqlite::Connection& c, int count) {
    testing::exec(c,
                  "INSERT OR IGNORE INTO app_state (key, value) VALUES ('profile', 'signal');"
                  "INSERT OR IGNORE INTO conversations (id, kind, title) VALUES ('group:g', 'group', 'G');"
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                      std::to_string(count) +
                      ") INSERT INTO messages (conversation_id, sender, sent_at, received_at, body, direction)"
                      " SELECT 'group:g', 'r1', i, i, hex(randomblob(20)), 'incoming' FROM n;"
                      "INSERT INTO message_search_pending (message_id) SELECT id FROM messages;"
                      "PRAGMA wal_checkpoint(TRUNCATE)");
  }

  // The messages noted, as the database holds them with its log.
  std::string noted(platform::sqlite::Connection& c) {
    return testing::query_text(c, "SELECT count(*) FROM message_search_pending");
  }

  // The messages noted as the file alone holds them, without what its log holds.
  std::string noted_in_the_file() {
    platform::sqlite::OpenOptions options;
    options.mode = platform::sqlite::OpenMode::ReadOnly;
    options.immutable = true;
    auto file = platform::sqlite::Connection::open(path, options);
    if (!file) return "<error: " + file.error().message + ">";
    return testing::query_text(*file, "SELECT count(*) FROM message_search_pending");
  }

  // Runs the upkeep's pieces until none waits; counts the slices and the copies of the log.
  struct Pieces {
    int slices = 0;
    int copies = 0;
    int copies_asked = 0;
  };
  Pieces upkeep_until_done(platform::sqlite::Connection& c, DatabaseUpkeep& upkeep) {
    Pieces pieces;
    for (int piece = 0; piece < 10'000; ++piece) {
      const bool written = upkeep.log_written;
      const std::string noted_before = noted(c);
      auto more = history_upkeep_piece(c, upkeep);
      EXPECT_TRUE(more.has_value()) << more.error().text();
      if (!more) break;
      if (noted(c) != noted_before) ++pieces.slices;
      if (written && !upkeep.log_written && !upkeep.copy_wanted) ++pieces.copies;
      if (std::exchange(upkeep.copy_wanted, false)) ++pieces.copies_asked;
      if (!*more) break;
    }
    return pieces;
  }

  TempDir dir;
  std::filesystem::path path = dir / "ovla.db";
};

// A slice takes messages until the rows of the index they write reach its budget, the message that
// reaches it included, and always one at least: a slice's time goes on its rows, and one long
// message may bring thousands.
TEST_F(StoreUpkeep, ASliceStopsOnceItsRowsReachTheBudget) {
  // Words of three bytes at most: the index lists no word of theirs, so grams are all it writes.
  const std::vector<std::string> texts{"alp", "bra", "cha del"};
  std::vector<std::set<SearchGram>> grams;  // of the first one, two and three messages
  for (const auto& text : texts) {
    std::vector<SearchGram> of_text;
    search_text_grams(text, of_text);
    grams.emplace_back(grams.empty() ? std::set<SearchGram>{} : grams.back()).insert(of_text.begin(), of_text.end());
  }
  struct Case {
    std::uint64_t rows;
    int taken;
  };
  const std::uint64_t first = grams[0].size();
  int made = 0;
  for (const Case& c : {Case{1, 1}, Case{first, 1}, Case{first + 1, 2}, Case{grams[1].size() + 1, 3}}) {
    auto db = testing::connect(dir / ("slice-" + std::to_string(made++) + ".db"));
    ASSERT_TRUE(history_migrate(db));
    testing::exec(db, "INSERT INTO conversations (id, kind, title) VALUES ('group:g', 'group', 'G')");
    for (std::size_t i = 0; i < texts.size(); ++i) {
      testing::exec(db,
                    "INSERT INTO messages (id, conversation_id, sender, sent_at, received_at, body, direction)"
                    " VALUES (" +
                        std::to_string(i + 1) + ", 'group:g', 'r1', " + std::to_string(i + 1) + ", 1, '" + texts[i] +
                        "', 'incoming')");
    }
    testing::exec(db, "INSERT INTO message_search_pending (message_id) SELECT id FROM messages");
    std::uint64_t written = 0;
    auto more = search_index_catch_up(db, {.rows = c.rows}, &written);
    ASSERT_TRUE(more.has_value());
    if (c.taken < 3) {
      EXPECT_TRUE(*more) << c.rows;
    }
    EXPECT_EQ(testing::query_text(db, "SELECT count(*) FROM message_search_pending"), std::to_string(3 - c.taken))
        << c.rows;
    EXPECT_EQ(written, grams[static_cast<std::size_t>(c.taken) - 1].size()) << c.rows;
  }
}

// The slices' commits copy nothing back into the file; a copy follows once they wrote the pages
// it waits for, not after each of them (each copy waits for the disk), and a last one once the
// index is built, so that the file holds the whole index. With the copies made elsewhere, the
// pieces ask for them and never copy on the store's connection.
TEST_F(StoreUpkeep, TheLogIsCopiedBackAfterSeveralSlicesAndOnceTheBuildIsDone) {
  for (const bool elsewhere : {false, true}) {
    SCOPED_TRACE(elsewhere ? "copied elsewhere" : "copied by the pieces");
    auto c = testing::connect(path, false);
    testing::exec(c, "DELETE FROM messages; DELETE FROM message_search_pending; DELETE FROM message_search_removed");
    testing::exec(c, "DELETE FROM message_search; DELETE FROM message_search_counts");
    add_messages(c, 1500);
    const std::string all_noted = noted(c);
    DatabaseUpkeep upkeep;
    upkeep.copy_after_pages = 100;
    upkeep.slice_rows = 300;
    upkeep.later_indexes_built = true;
    upkeep.copy_elsewhere = elsewhere;

    const auto pieces = upkeep_until_done(c, upkeep);
    EXPECT_GT(pieces.slices, 10);
    const int copies = elsewhere ? pieces.copies_asked : pieces.copies;
    EXPECT_EQ(elsewhere ? pieces.copies : pieces.copies_asked, 0);
    EXPECT_GE(copies, 2);
    EXPECT_LT(copies * 2, pieces.slices);
    if (elsewhere) {
      EXPECT_EQ(noted_in_the_file(), all_noted);
      auto copier = testing::connect(path, false);
      testing::exec(copier, "PRAGMA wal_checkpoint(PASSIVE)");
    }
    // Every one taken in, in the file.
    EXPECT_EQ(noted(c), "0");
    EXPECT_EQ(noted_in_the_file(), noted(c));
  }
}

// A slice of the search index's build stops taking messages once a request waits for the piece,
// and writes what it took: the request waits for one message's worth, not a whole slice's.
TEST_F(StoreUpkeep, ASliceStopsTakingMessagesOnceARequestWaits) {
  auto c = testing::connect(path, false);
  add_messages(c, 50);
  std::atomic<bool> request_waits = true;
  auto sliced = search_index_catch_up(c, {.until = &request_waits});
  ASSERT_TRUE(sliced.has_value()) << sliced.error().text();
  EXPECT_TRUE(*sliced);
  EXPECT_EQ(noted(c), "49");
  request_waits = false;
  sliced = search_index_catch_up(c, {.until = &request_waits});
  ASSERT_TRUE(sliced.has_value()) << sliced.error().text();
  EXPECT_FALSE(*sliced);
  EXPECT_EQ(noted(c), "0");
}

// A request that comes while a slice writes: the slice notes it from a trigger on the index's
// blocks, as a request coming at that moment would (the store then sets the upkeep's flag).
void request_comes_while_writing(platform::sqlite::Connection& c, DatabaseUpkeep& upkeep) {
  ASSERT_EQ(sqlite3_create_function_v2(
                c.handle(), "request_comes", 0, SQLITE_UTF8, &upkeep,
                [](sqlite3_context* context, int, sqlite3_value**) {
                  static_cast<DatabaseUpkeep*>(sqlite3_user_data(context))->preemption.stop([] {});
                },
                nullptr, nullptr, nullptr),
            SQLITE_OK);
  testing::exec(
      c, "CREATE TEMP TRIGGER request_comes AFTER INSERT ON main.message_search BEGIN SELECT request_comes(); END");
}

// The index's tables as one text, to tell two builds apart.
std::string index_held(platform::sqlite::Connection& c) {
  return testing::query_text(
      c,
      "SELECT count(*) || ':' || coalesce(sum(length(ids)), 0) || ':' || coalesce(sum(gram * block + length(ids)), 0) "
      "||"
      " '/' || (SELECT count(*) || ':' || coalesce(sum(gram * messages), 0) FROM message_search_counts) ||"
      " '/' || (SELECT count(*) FROM message_search_words) FROM message_search");
}

// A slice undone for a request, even while it writes, leaves nothing of its work, and its
// transaction ended: the request waits for the rollback only, and a later slice takes the messages in.
TEST_F(StoreUpkeep, ASliceARequestComesDuringIsUndoneEvenWhileItWrites) {
  auto c = testing::connect(path, false);
  add_messages(c, 50);
  testing::exec(c, "UPDATE messages SET body = body || ' listedword' WHERE id % 2 = 0");
  const std::string before = index_held(c);
  DatabaseUpkeep upkeep;
  request_comes_while_writing(c, upkeep);
  auto undone = search_index_catch_up(c, {.until = &upkeep.preemption.request_waits(), .undo_when_waited = true});
  ASSERT_FALSE(undone.has_value());
  EXPECT_TRUE(search_slice_undone(undone.error())) << undone.error().text();
  EXPECT_TRUE(c.autocommit());
  EXPECT_EQ(noted(c), "50");
  EXPECT_EQ(index_held(c), before);

  // Without a request, or where it is not to be undone, the slice is written whole.
  upkeep.preemption.piece_starts();
  testing::exec(c, "DROP TRIGGER request_comes");
  auto written = search_index_catch_up(c, {.until = &upkeep.preemption.request_waits(), .undo_when_waited = true});
  ASSERT_TRUE(written.has_value()) << written.error().text();
  EXPECT_EQ(noted(c), "0");
  EXPECT_NE(index_held(c), before);
}

// A request may come after the store hands a piece to the database's thread and before the piece
// starts there: the piece still sees it, and its slice is undone.
TEST_F(StoreUpkeep, ARequestThatComesBeforeThePieceStartsUndoesItsSlice) {
  auto c = testing::connect(path, false);
  add_messages(c, 50);
  DatabaseUpkeep upkeep;
  upkeep.later_indexes_built = true;
  upkeep.preemption.piece_starts();
  upkeep.preemption.stop([] {});
  auto piece = history_upkeep_piece(c, upkeep);
  ASSERT_TRUE(piece.has_value()) << piece.error().text();
  EXPECT_TRUE(*piece);
  EXPECT_EQ(noted(c), "50");
  EXPECT_EQ(upkeep.undone_in_a_row, 1);
}

// Under a steady stream of requests, each coming while a slice writes, the upkeep still takes every
// message in (a slice is undone a few times in a row at most, then a short one is written), and the index it
// builds is the one built at once.
TEST_F(StoreUpkeep, TheUpkeepFinishesUnderAStreamOfRequests) {
  auto c = testing::connect(path, false);
  add_messages(c, 300);
  testing::exec(c, "UPDATE messages SET body = body || ' word' || (id % 7) WHERE id % 3 = 0");
  const auto at_once_path = dir / "at-once.db";
  testing::exec(c, "VACUUM INTO '" + at_once_path.string() + "'");
  auto at_once = testing::connect(at_once_path, false);
  ASSERT_TRUE(search_index_catch_up(at_once).has_value());

  DatabaseUpkeep upkeep;
  upkeep.later_indexes_built = true;
  request_comes_while_writing(c, upkeep);
  int pieces = 0;
  int undone = 0;
  for (bool more = true; more && pieces < 10'000; ++pieces) {
    const std::string noted_before = noted(c);
    upkeep.preemption.piece_starts();
    auto piece = history_upkeep_piece(c, upkeep);
    ASSERT_TRUE(piece.has_value()) << piece.error().text();
    more = *piece;
    if (noted(c) == noted_before && noted_before != "0") ++undone;
    EXPECT_LE(upkeep.undone_in_a_row, undone_in_a_row_most);
  }
  EXPECT_TRUE(c.autocommit());
  EXPECT_EQ(noted(c), "0");
  EXPECT_GT(undone, 0);
  EXPECT_EQ(index_held(c), index_held(at_once));
}

// An index an upgrade left for later is made by one statement that reads every message: a request
// that comes meanwhile stops it, its work undone, and a later pause makes it whole. A stop asked
// during the piece's other statements stops nothing.
TEST_F(StoreUpkeep, AStopEndsTheMakingOfALaterIndexWhichALaterPieceMakes) {
  auto c = testing::connect(path, false);
  add_messages(c, 300);
  ASSERT_TRUE(search_index_catch_up(c).has_value());  // the search index's pieces come first
  testing::exec(c, "DROP INDEX messages_by_quote");
  DatabaseUpkeep upkeep;
  // A request comes as the piece's statements run: the store asks for a stop.
  struct Requests {
    DatabaseUpkeep* upkeep;
    sqlite3* db;
    bool coming = true;
  } requests{&upkeep, c.handle()};
  sqlite3_progress_handler(
      c.handle(), 50,
      [](void* context) {
        auto* r = static_cast<Requests*>(context);
        if (r->coming) r->upkeep->preemption.stop([r] { sqlite3_interrupt(r->db); });
        return 0;
      },
      &requests);
  const auto index_made = [&] {
    return testing::query_text(c, "SELECT count(*) FROM sqlite_schema WHERE name = 'messages_by_quote'");
  };

  auto stopped = history_upkeep_piece(c, upkeep);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().text();
  EXPECT_TRUE(*stopped);
  EXPECT_EQ(index_made(), "0");

  requests.coming = false;
  auto made = history_upkeep_piece(c, upkeep);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  EXPECT_TRUE(*made);
  EXPECT_EQ(index_made(), "1");
  EXPECT_EQ(history_upkeep_piece(c, upkeep).value_or(true), false);
  sqlite3_progress_handler(c.handle(), 0, nullptr, nullptr);
}

// The store copies its log back on its second connection while it stays open, once its upkeep has
// built the index; closed, it leaves no log beside the file.
TEST_F(StoreUpkeep, TheOpenStoreCopiesItsLogBackAndLeavesNoneOnClose) {
  {
    auto c = testing::connect(path, false);
    add_messages(c, 1500);
  }
  boost::asio::io_context io;
  auto store = testing::run(io, store_open(path, StoreProfile::Signal));
  ASSERT_TRUE(store.has_value()) << store.error().text();
  // Requests let the store task go on with its upkeep between them, until it has taken in every
  // noted message, and the file holds what it wrote.
  auto c = testing::connect(path, false);
  const auto caught_up = [&] { return noted(c) == "0" && noted_in_the_file() == noted(c); };
  for (int request = 0; request < 10'000 && !caught_up(); ++request) {
    ASSERT_TRUE(testing::run(io, store->get_app_state("profile")).has_value());
  }
  EXPECT_TRUE(caught_up()) << noted(c) << " noted, " << noted_in_the_file() << " in the file";
  c.close();
  ASSERT_TRUE(testing::run(io, store->close()).has_value());
  testing::drain(io);
  EXPECT_FALSE(std::filesystem::exists(dir / "ovla.db-wal"));
}

}  // namespace
}  // namespace ovla::core
