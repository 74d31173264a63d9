// What the screen shows while the history store (ovla.db) can't take writes, with the real program
// in tmux against the mock service: a timer that runs out and a message the phone deleted for the
// account alone leave the screen, the pages read again and the search at once, and stay gone once
// there is room; a start with the history full shows the conversations and unread counts it held
// once they are written; an unread message deleted on the phone counts no more, in the run and
// after a start, nor one its sender deletes for everyone, in the run, while a late message in a
// group keeps counting when a message read before it is deleted; and a search finds a message by
// the words a held edit gave it. Every wait polls the screen, the databases or the mock.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <vector>

#include "tests/e2e/disappearing_fixture.hpp"

namespace ovla::e2e {
namespace {

class HeldScreen : public Disappearing {
 protected:
  // The conversation list's line for `name`: its unread mark and count, as drawn ("" when the row
  // shows none, "?" when there is no such row).
  static std::string unread_shown(const std::string& screen, const std::string& name) {
    std::istringstream lines(screen);
    for (std::string line; std::getline(lines, line);) {
      const std::string list = line.substr(0, line.find("│", 1));
      const auto at = list.find(" " + name + " ");
      if (at == std::string::npos) continue;
      if (list.find("●") == std::string::npos || list.find("●") > at) return "";
      std::istringstream rest(list.substr(at + name.size() + 1));
      std::string count;
      rest >> count;
      return count;
    }
    return "?";
  }
  // What the search's box shows of the screen: each line's columns from the box's left edge on, as
  // far down as the box reaches ("" when there is none).
  static std::string search_box(const std::string& screen) {
    // A line's characters (its UTF-8 sequences), one a column: the screen draws no wide ones here.
    const auto columns = [](const std::string& line) {
      std::vector<std::string> cells;
      for (const char c : line) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 || cells.empty()) cells.emplace_back();
        cells.back() += c;
      }
      return cells;
    };
    std::istringstream lines(screen);
    std::optional<std::size_t> left, right;
    std::string box;
    for (std::string line; std::getline(lines, line);) {
      const std::vector<std::string> cells = columns(line);
      if (!left) {
        const auto top = line.find("╭ Search");
        if (top == std::string::npos) continue;
        left = columns(line.substr(0, top)).size();
        right = std::find(cells.begin() + static_cast<std::ptrdiff_t>(*left), cells.end(), "╮") - cells.begin();
      }
      if (*left >= cells.size()) break;
      for (std::size_t i = *left; i < cells.size() && i <= *right; ++i) box += cells[i];
      box += "\n";
      if (cells[*left] == "╰") break;
    }
    return box;
  }
  // Whether a search of the history for `query` comes to show `text` in its box; the search closed
  // again.
  bool search_shows(const std::string& query, const std::string& text) {
    return !search_box_showing(query, text, false).empty();
  }
  // The search's box once a search of the history (all of it) for `query` shows `hit` there (a hit
  // that stays: the search has answered); the search closed again. "" when it never showed.
  std::string searched_all(const std::string& query, const std::string& hit) {
    return search_box_showing(query, hit, true);
  }
  // The search's box once a search for `query` (of the open conversation, or of all of them) shows
  // `text` there; "" when it never does. The search closed again.
  std::string search_box_showing(const std::string& query, const std::string& text, bool all) {
    tmux().send_keys({"C-f"});
    EXPECT_TRUE(tmux().wait_for_text("Search")) << dump();
    if (all) {
      EXPECT_TRUE(tmux().wait_for_text("Search all conversations")) << dump();
      tmux().send_keys({"Enter"});
      EXPECT_TRUE(tmux().wait_for_text("Search only in")) << dump();
    }
    tmux().send_text(query);
    std::string box;
    (void)tmux().wait_for([&](const std::string& s) {
      box = search_box(s);
      return contains(box, text);
    });
    EXPECT_TRUE(tmux().press_escape([](const std::string& s) { return !contains(s, "╭ Search"); })) << dump();
    return contains(box, text) ? box : "";
  }
  std::int64_t sends(const std::string& from, const std::string& text) {
    return mock_.call("send_text", {{"from", from}, {"text", text}})["timestamp"].get<std::int64_t>();
  }
  void delete_for_me(std::int64_t sent) {
    mock_.call("backend_primary_delete_for_me",
               {{"messages", {{{"author", aci_of("alice")}, {"timestamp", sent}}}}, {"contact", "alice"}});
  }
  // No frame drawn from the `from`th on shows `text`.
  void never_drawn_since(std::size_t from, const std::string& text) {
    const auto frames = frame_records(run().frame_log());
    for (std::size_t i = from; i < frames.size(); ++i) EXPECT_FALSE(contains(frames[i], text)) << frames[i];
  }
};

// alice's timed message, read here, falls due while the history is full: it leaves the screen at
// its time although the history still holds it, and neither a page read again nor a search brings
// it back. A second one, come and read while the history is full (neither it nor its reading
// written), leaves at its time too. Once there is room the pass is written, and they stay gone.
TEST_F(HeldScreen, ATimerRunningOutWhileTheHistoryIsFullTakesItsMessageOffTheScreen) {
  disk_can_fill();
  ASSERT_NO_FATAL_FAILURE(start_linked());
  ASSERT_NO_FATAL_FAILURE(alice_sets_the_timer());
  sends("bob", "Quince jam from bob");
  const std::string text = "Ripe quince";
  const std::int64_t sent = alice_sends(text);
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  ASSERT_TRUE(tmux().wait_for_text(text)) << dump();
  ASSERT_TRUE(wait_until([&] { return in_history({sent}, " AND expires_at IS NOT NULL") == 1; })) << dump();
  history_full(true);

  EXPECT_TRUE(tmux().wait_for([&](const std::string& s) { return !contains(s, text); })) << dump();
  ASSERT_EQ(in_history({sent}), 1) << "the history removed it: the test proves nothing\n" << dump();
  const std::size_t left = frame_records(run().frame_log()).size();
  ASSERT_NO_FATAL_FAILURE(open_conversation("bob"));
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  ASSERT_TRUE(tmux().wait_for_text("alice set disappearing messages to 10 seconds")) << dump();
  const std::string found = searched_all("quince", "Quince jam from bob");
  EXPECT_TRUE(contains(found, "Quince jam")) << dump();
  EXPECT_FALSE(contains(found, text)) << found;
  EXPECT_EQ(in_history({sent}), 1) << dump();
  never_drawn_since(left, text);

  const std::string later = "Ripe medlar";
  const std::int64_t read_full = alice_sends(later);
  ASSERT_TRUE(tmux().wait_for_text(later)) << dump();
  EXPECT_TRUE(tmux().wait_for([&](const std::string& s) { return !contains(s, later); })) << dump();
  ASSERT_EQ(in_history({read_full}), 0) << "the history took it: the test proves nothing\n" << dump();
  const std::size_t later_left = frame_records(run().frame_log()).size();

  history_full(false);
  EXPECT_TRUE(wait_until([&] {
    return in_history({sent, read_full}) == 0 && in_client({sent, read_full}) == 0;
  })) << dump();
  ASSERT_NO_FATAL_FAILURE(open_conversation("bob"));
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  ASSERT_TRUE(tmux().wait_for_text("alice set disappearing messages to 10 seconds")) << dump();
  never_drawn_since(left, text);
  never_drawn_since(later_left, later);
  EXPECT_EQ(run().quit(), 0) << dump();
}

// The phone deletes one of alice's messages for the account alone while the history is full: it
// leaves the open conversation, a page read again and the search before the history has taken
// the deletion, and stays gone once it has.
TEST_F(HeldScreen, ThePhonesDeleteForMeWhileTheHistoryIsFullLeavesTheScreenAtOnce) {
  disk_can_fill();
  ASSERT_NO_FATAL_FAILURE(start_linked());
  sends("bob", "Hello from bob");
  const std::int64_t regretted = sends("alice", "Regretted papaya");
  sends("alice", "Kept papaya");
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  ASSERT_TRUE(tmux().wait_for([](const std::string& s) {
    return contains(s, "Regretted papaya") && contains(s, "Kept papaya");
  })) << dump();
  ASSERT_TRUE(wait_until([&] { return in_history({regretted}) == 1; })) << dump();
  history_full(true);

  delete_for_me(regretted);
  EXPECT_TRUE(tmux().wait_for([](const std::string& s) {
    return !contains(s, "Regretted papaya") && contains(s, "Kept papaya");
  })) << dump();
  EXPECT_TRUE(tmux().wait_for_text("Storage problem")) << dump();
  ASSERT_EQ(in_history({regretted}), 1) << "the history removed it: the test proves nothing\n" << dump();
  const std::size_t left = frame_records(run().frame_log()).size();
  ASSERT_NO_FATAL_FAILURE(open_conversation("bob"));
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  ASSERT_TRUE(tmux().wait_for_text("Kept papaya")) << dump();
  const std::string found = searched_all("papaya", "Kept papaya");
  EXPECT_TRUE(contains(found, "Kept papaya")) << dump();
  EXPECT_FALSE(contains(found, "Regretted papaya")) << found;
  never_drawn_since(left, "Regretted papaya");

  history_full(false);
  EXPECT_TRUE(wait_until([&] { return in_history({regretted}) == 0 && in_client({regretted}) == 0; })) << dump();
  ASSERT_NO_FATAL_FAILURE(open_conversation("bob"));
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  ASSERT_TRUE(tmux().wait_for_text("Kept papaya")) << dump();
  never_drawn_since(left, "Regretted papaya");
  EXPECT_EQ(run().quit(), 0) << dump();
}

// alice edits a message the history holds while it is full: a search finds it by the words the
// edit gave it, shown as edited, before the history has taken the edit, and the same once it has.
TEST_F(HeldScreen, ASearchWhileTheHistoryIsFullFindsAMessageByTheWordsAHeldEditGaveIt) {
  disk_can_fill();
  ASSERT_NO_FATAL_FAILURE(start_linked());
  const std::int64_t sent = sends("alice", "Plain pear");
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  ASSERT_TRUE(tmux().wait_for_text("Plain pear")) << dump();
  ASSERT_TRUE(wait_until([&] { return in_history({sent}) == 1; })) << dump();
  history_full(true);

  mock_.call("send_edit",
             {{"from", "alice"}, {"targetTimestamp", sent}, {"text", "Ripe loquat"}, {"timestamp", sent + 1}});
  ASSERT_TRUE(tmux().wait_for_text("Ripe loquat")) << dump();
  ASSERT_EQ(in_history({sent}, " AND body = 'Plain pear'"), 1) << "the history took it: the test proves nothing\n"
                                                               << dump();
  EXPECT_TRUE(search_shows("loquat", "Ripe loquat")) << dump();

  history_full(false);
  ASSERT_TRUE(wait_until([&] { return in_history({sent}, " AND body = 'Ripe loquat'") == 1; })) << dump();
  EXPECT_TRUE(search_shows("loquat", "Ripe loquat")) << dump();
  EXPECT_EQ(run().quit(), 0) << dump();
}

// alice and bob write while the history is full and the run ends; the next start, its history
// still full, holds what the client store kept. Once there is room within the run, the list shows
// both conversations with their unread counts, as the history now has them.
TEST_F(HeldScreen, AStartWithTheHistoryFullShowsWhatItHeldOnceThereIsRoom) {
  disk_can_fill();
  ASSERT_NO_FATAL_FAILURE(start_linked());
  history_full(true);
  const std::int64_t hers = sends("alice", "Held plum");
  const std::int64_t his = sends("bob", "Held fig");
  ASSERT_TRUE(wait_until([&] { return in_client({hers, his}) == 2; })) << dump();
  ASSERT_EQ(run().quit(), 0) << dump();

  start({});
  ASSERT_TRUE(tmux().wait_for_text("● connected")) << dump();
  EXPECT_TRUE(tmux().wait_for_text("Storage problem")) << dump();
  ASSERT_EQ(in_history({hers, his}), 0) << "the history took them: the test proves nothing\n" << dump();

  history_full(false);
  ASSERT_TRUE(wait_until([&] { return in_history({hers, his}) == 2; })) << dump();
  EXPECT_TRUE(tmux().wait_for([](const std::string& s) {
    return unread_shown(s, "alice") == "1" && unread_shown(s, "bob") == "1";
  })) << dump();
  EXPECT_EQ(unread("alice"), 1);
  EXPECT_EQ(unread("bob"), 1);
  EXPECT_EQ(run().quit(), 0) << dump();
}

// An unread message of alice's that the phone deletes for the account alone counts no more: the
// list shows her conversation read, in the run and after a start, and the history counts nothing;
// with the history full, the list shows it at once. Nor does one she deletes for everyone, in the run.
TEST_F(HeldScreen, AnUnreadMessageDeletedOnThePhoneCountsNoMore) {
  disk_can_fill();
  ASSERT_NO_FATAL_FAILURE(start_linked());
  const std::int64_t regretted = sends("alice", "Unread regret");
  ASSERT_TRUE(tmux().wait_for([](const std::string& s) { return unread_shown(s, "alice") == "1"; })) << dump();
  ASSERT_TRUE(wait_until([&] { return unread("alice") == 1; })) << dump();

  delete_for_me(regretted);
  EXPECT_TRUE(wait_until([&] { return in_history({regretted}) == 0; })) << dump();
  EXPECT_TRUE(tmux().wait_for([](const std::string& s) { return unread_shown(s, "alice") == ""; })) << dump();
  EXPECT_EQ(unread("alice"), 0);

  // Again while the history is full: the list's count falls before the history has taken it, and
  // stays so once it has.
  const std::int64_t held = sends("alice", "Unread held regret");
  ASSERT_TRUE(tmux().wait_for([](const std::string& s) { return unread_shown(s, "alice") == "1"; })) << dump();
  ASSERT_TRUE(wait_until([&] { return unread("alice") == 1; })) << dump();
  history_full(true);
  delete_for_me(held);
  EXPECT_TRUE(tmux().wait_for([](const std::string& s) { return unread_shown(s, "alice") == ""; })) << dump();
  ASSERT_EQ(in_history({held}), 1) << "the history removed it: the test proves nothing\n" << dump();
  const std::size_t counted = frame_records(run().frame_log()).size();
  history_full(false);
  EXPECT_TRUE(wait_until([&] { return in_history({held}) == 0 && unread("alice") == 0; })) << dump();
  const auto frames = frame_records(run().frame_log());
  for (std::size_t i = counted; i < frames.size(); ++i) EXPECT_NE(unread_shown(frames[i], "alice"), "1") << frames[i];
  EXPECT_EQ(unread_shown(run().settled_frame().value_or(""), "alice"), "");

  // One that comes while the history is full and is deleted before there is room: the same.
  history_full(true);
  const std::int64_t unwritten = sends("alice", "Unread unwritten regret");
  ASSERT_TRUE(tmux().wait_for([](const std::string& s) { return unread_shown(s, "alice") == "1"; })) << dump();
  delete_for_me(unwritten);
  EXPECT_TRUE(tmux().wait_for([](const std::string& s) { return unread_shown(s, "alice") == ""; })) << dump();
  ASSERT_EQ(in_history({unwritten}), 0) << "the history took it: the test proves nothing\n" << dump();
  history_full(false);
  // bob's message is written after it: once he has his, the history has taken it and its pass.
  const std::int64_t after = sends("bob", "Written after");
  EXPECT_TRUE(wait_until([&] {
    return in_history({after}) == 1 && in_history({unwritten}) == 0 && unread("alice") == 0;
  })) << dump();
  EXPECT_EQ(unread_shown(run().settled_frame().value_or(""), "alice"), "");
  const std::int64_t withdrawn = sends("alice", "Unread withdrawal");
  ASSERT_TRUE(tmux().wait_for([](const std::string& s) { return unread_shown(s, "alice") == "1"; })) << dump();
  mock_.call("send_delete", {{"from", "alice"}, {"targetTimestamp", withdrawn}});
  EXPECT_TRUE(tmux().wait_for([](const std::string& s) { return unread_shown(s, "alice") == ""; })) << dump();
  // The list lowers its count before the history has written the deletion.
  EXPECT_TRUE(wait_until([&] { return unread("alice") == 0; })) << dump();
  ASSERT_EQ(run().quit(), 0) << dump();

  start({});
  ASSERT_TRUE(tmux().wait_for_text("● connected")) << dump();
  EXPECT_EQ(unread_shown(*tmux().wait_for_text("alice"), "alice"), "");
  EXPECT_EQ(unread("alice"), 0);
  EXPECT_EQ(run().quit(), 0) << dump();
}

// In the group, read on the phone up to bob's message, alice's message dated a minute before it
// comes: it counts. bob deletes his message for everyone: alice's, never read, still counts, on
// the list and in the history, and after a start.
TEST_F(HeldScreen, ALateMessageStaysCountedWhenAReadOneIsDeletedForEveryone) {
  ASSERT_NO_FATAL_FAILURE(start_linked());
  const auto group_unread = [&] {
    const auto rows = query_integers(history(), "SELECT unread_count FROM conversations WHERE kind = 'group'");
    return rows && rows->size() == 1 ? rows->front() : -1;
  };
  const auto in_group = [&](const std::string& from, const std::string& text, std::int64_t at) {
    json args = {{"from", from}, {"text", text}, {"group", group_id_}};
    if (at) args["timestamp"] = at;
    return mock_.call("backend_send_data", args)["timestamp"].get<std::int64_t>();
  };
  const std::int64_t alices = in_group("alice", "Bring the rope", 0);
  const std::int64_t bobs = in_group("bob", "I have the map", 0);
  ASSERT_TRUE(wait_until([&] { return in_history({alices, bobs}) == 2 && group_unread() == 2; })) << dump();
  const auto read = mock_.call("backend_primary_read",
                               {{"reads", json::array({json{{"sender", aci_of("bob")}, {"timestamp", bobs}}})}});
  ASSERT_TRUE(read.is_object()) << read;
  ASSERT_TRUE(wait_until([&] { return group_unread() == 0; })) << dump();

  const std::int64_t late = in_group("alice", "Sent from the tunnel", bobs - 60'000);
  ASSERT_TRUE(wait_until([&] { return in_history({late}) == 1 && group_unread() == 1; })) << dump();
  ASSERT_TRUE(tmux().wait_for([](const std::string& s) { return unread_shown(s, group_title) == "1"; })) << dump();

  mock_.call("backend_send_data", {{"from", "bob"}, {"deleteTarget", bobs}, {"group", group_id_}});
  ASSERT_TRUE(wait_until([&] { return in_history({bobs}, " AND deleted = 1") == 1; })) << dump();
  EXPECT_EQ(group_unread(), 1);
  EXPECT_EQ(unread_shown(run().settled_frame().value_or(""), group_title), "1");
  ASSERT_EQ(run().quit(), 0) << dump();

  start({});
  ASSERT_TRUE(tmux().wait_for_text("● connected")) << dump();
  EXPECT_EQ(unread_shown(*tmux().wait_for_text(group_title), group_title), "1");
  EXPECT_EQ(group_unread(), 1);
  EXPECT_EQ(run().quit(), 0) << dump();
}

}  // namespace
}  // namespace ovla::e2e
