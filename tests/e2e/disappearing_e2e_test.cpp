// Disappearing messages with the real program in tmux against the mock service: a contact's timer
// shown and honoured from the reading on, a read sync from the phone, the account's own messages,
// a start after a kill, a start and a reading while the history's disk is full (and readings kept
// over a run that ended before the history had room), a timer set from the palette, a timer alice's
// message changes in passing, a group's timer notice that the run ended before the history had, the
// files of messages that leave (deleted for everyone, or left listed by a kill), downloads and sends
// the full history can't name, a file whose send waits behind another's, and what disappeared or
// the phone deleted staying gone. Each scenario is a test of its own, so that they run side by
// side; every wait polls the screen, the databases or the mock.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "tests/e2e/disappearing_fixture.hpp"

namespace ovla::e2e {
namespace {

TEST_F(Disappearing, WhatIsReadOfATimedConversationLeavesEveryStoreTenSecondsLater) {
  ASSERT_NO_FATAL_FAILURE(start_linked());
  ASSERT_NO_FATAL_FAILURE(alice_sets_the_timer());
  const std::int64_t first = alice_sends("Vanishing pineapple one");
  const std::int64_t second = alice_sends("Vanishing pineapple two");
  const std::int64_t picture = mock_
                                   .call("e2e_send_picture", {{"from", "alice"},
                                                              {"base64", tiny_png},
                                                              {"contentType", "image/png"},
                                                              {"fileName", "fleeting.png"},
                                                              {"width", 2},
                                                              {"height", 2},
                                                              {"expireTimer", timer_seconds}})["timestamp"]
                                   .get<std::int64_t>();
  const std::vector<std::int64_t> times{first, second, picture};
  // Unread, their time hasn't started: nothing is due.
  ASSERT_TRUE(wait_until([&] {
    return in_history(times, " AND expire_timer = 10 AND expire_started_at IS NULL AND expires_at IS NULL") == 3;
  })) << dump();
  EXPECT_EQ(in_client(times), 3);

  const auto opened = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  ASSERT_TRUE(tmux().wait_for([](const std::string& s) {
    return contains(s, "alice set disappearing messages to 10 seconds") && contains(s, "Vanishing pineapple two") &&
           contains(s, "fleeting.png") && contains(s, "╭ alice ⏱ 10s");
  })) << dump();
  // The picture is downloaded into the attachments folder as it is shown.
  ASSERT_TRUE(wait_until([&] { return attachment_files() == 1; })) << dump();

  // Ten seconds after the reading: off the screen, out of both stores and the folder.
  EXPECT_TRUE(tmux().wait_for([](const std::string& s) {
    return !contains(s, "Vanishing pineapple") && !contains(s, "fleeting.png");
  })) << dump();
  EXPECT_GE(std::chrono::steady_clock::now() - opened, std::chrono::seconds(timer_seconds - 1));
  EXPECT_TRUE(wait_until([&] { return in_history(times) == 0; })) << dump();
  EXPECT_TRUE(wait_until([&] { return in_client(times) == 0; })) << dump();
  EXPECT_TRUE(wait_until([&] { return attachment_files() == 0; })) << dump();
  // The notice stays.
  EXPECT_TRUE(contains(tmux().capture(), "alice set disappearing messages to 10 seconds")) << dump();

  // The search finds nothing of them.
  tmux().send_keys({"C-f"});
  ASSERT_TRUE(tmux().wait_for_text("Search")) << dump();
  tmux().send_text("pineapple");
  const auto searched = run().settled_frame();
  ASSERT_TRUE(searched) << dump();
  EXPECT_TRUE(contains(*searched, "pineapple")) << *searched;  // the query itself
  EXPECT_FALSE(contains(*searched, "Vanishing pineapple")) << *searched;
  EXPECT_EQ(run().quit(), 0) << dump();
}

TEST_F(Disappearing, APhonesReadSyncStartsTheTimeAndTheAccountsOwnMessageGoesAfterItsSending) {
  ASSERT_NO_FATAL_FAILURE(start_linked());
  ASSERT_NO_FATAL_FAILURE(alice_sets_the_timer());
  const std::int64_t synced = alice_sends("Read on the phone");
  ASSERT_TRUE(wait_until([&] { return in_history({synced}, " AND expire_started_at IS NULL") == 1; })) << dump();
  const auto read = mock_.call("backend_primary_read",
                               {{"reads", json::array({json{{"sender", aci_of("alice")}, {"timestamp", synced}}})}});
  ASSERT_TRUE(read.is_object()) << read;
  const auto read_at = std::chrono::steady_clock::now();
  // Never opened here: gone ten seconds after the phone's reading.
  EXPECT_TRUE(wait_until([&] { return in_history({synced}) == 0; })) << dump();
  EXPECT_GE(std::chrono::steady_clock::now() - read_at, std::chrono::seconds(timer_seconds - 1));
  EXPECT_TRUE(wait_until([&] { return in_client({synced}) == 0; })) << dump();

  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  const std::string mine = "A note of my own that fades";
  tmux().send_text(mine);
  tmux().send_keys({"Enter"});
  const auto sending = std::chrono::steady_clock::now();
  const auto got = next_message("alice");
  ASSERT_TRUE(got.is_object()) << dump();
  EXPECT_EQ(got["body"], mine) << got;
  EXPECT_EQ(got["dataMessage"]["expireTimer"], timer_seconds) << got;
  const std::int64_t sent_at = got["dataMessage"]["timestamp"].get<std::int64_t>();
  EXPECT_TRUE(tmux().wait_for_text(mine)) << dump();
  EXPECT_TRUE(tmux().wait_for([&](const std::string& s) { return !contains(s, mine); })) << dump();
  EXPECT_GE(std::chrono::steady_clock::now() - sending, std::chrono::seconds(timer_seconds - 1));
  EXPECT_TRUE(wait_until([&] { return in_history({sent_at}) == 0; })) << dump();
  EXPECT_EQ(run().quit(), 0) << dump();
}

// The phone reads a timed message; once the history has taken that reading, the client store
// keeps the read sync no more. A message dated a minute before it that comes after it, never opened,
// stays unread with its time not started, also after Ctrl+Q and a start: no start applies the
// reading again.
TEST_F(Disappearing, AReadSyncIsAppliedOnceAndReadsNothingThatCameAfterIt) {
  ASSERT_NO_FATAL_FAILURE(start_linked());
  ASSERT_NO_FATAL_FAILURE(alice_sets_the_timer());
  const std::int64_t synced = alice_sends("Read on the phone before");
  ASSERT_TRUE(wait_until([&] { return in_history({synced}, " AND expire_started_at IS NULL") == 1; })) << dump();
  const auto read = mock_.call("backend_primary_read",
                               {{"reads", json::array({json{{"sender", aci_of("alice")}, {"timestamp", synced}}})}});
  ASSERT_TRUE(read.is_object()) << read;
  const std::int64_t read_at = read["timestamp"].get<std::int64_t>();
  // The client store keeps the sync before the history hears of it; once the history took it, it goes.
  ASSERT_TRUE(wait_until([&] { return in_history({synced}, " AND expire_started_at IS NOT NULL") == 1; })) << dump();
  EXPECT_TRUE(wait_until([&] { return in_client({read_at}) == 0; })) << "the kept read sync stays\n" << dump();

  const std::int64_t earlier = synced - 60'000;
  mock_.call("backend_send_data", {{"from", "alice"},
                                   {"text", "Dated before the reading"},
                                   {"timestamp", earlier},
                                   {"expireTimer", timer_seconds},
                                   {"expireTimerVersion", timer_version}});
  const auto untouched = [&] {
    return in_history({earlier}, " AND expire_started_at IS NULL AND expires_at IS NULL") == 1 && unread("alice") == 1;
  };
  ASSERT_TRUE(wait_until(untouched)) << "unread " << unread("alice") << "\n" << dump();
  ASSERT_EQ(run().quit(), 0) << dump();

  start({});
  ASSERT_TRUE(tmux().wait_for_text("● connected")) << dump();
  EXPECT_TRUE(untouched()) << "unread " << unread("alice") << ", kept " << in_history({earlier}) << "\n" << dump();
  EXPECT_EQ(in_client({earlier}), 1);
  EXPECT_EQ(run().quit(), 0) << dump();
}

TEST_F(Disappearing, MessagesDueWhileTheProgramWasKilledAreGoneBeforeTheFirstFrame) {
  ASSERT_NO_FATAL_FAILURE(start_linked());
  ASSERT_NO_FATAL_FAILURE(alice_sets_the_timer());
  const std::string text = "Due while nobody watched";
  const std::int64_t sent = alice_sends(text);
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  ASSERT_TRUE(tmux().wait_for_text(text)) << dump();
  // Read: its time runs. Killed before it is up.
  ASSERT_TRUE(wait_until([&] { return in_history({sent}, " AND expires_at IS NOT NULL") == 1; })) << dump();
  const auto due = query_integers(history(), "SELECT expires_at FROM messages WHERE sent_at = " + std::to_string(sent));
  ASSERT_TRUE(due && due->size() == 1);
  const auto holder = instance_lock_holder(home_.data_dir());
  ASSERT_TRUE(holder) << dump();
  ASSERT_EQ(::kill(*holder, SIGKILL), 0);
  ASSERT_EQ(run().exit_status(), 128 + SIGKILL) << dump();
  ASSERT_EQ(in_history({sent}), 1) << "expired before the kill: the test proves nothing\n" << dump();

  // Its time passes while the program is not running.
  ASSERT_TRUE(wait_until([&] { return wall_ms() > due->front(); }, std::chrono::seconds(timer_seconds + 5)));
  start({});
  ASSERT_TRUE(tmux().wait_for_text("● connected")) << dump();
  // The pass ran before the loop's first frame (the frame log starts with the loop).
  const std::string logged = log();
  const auto restart = logged.rfind("ovla starting");
  ASSERT_NE(restart, std::string::npos);
  const auto pass = logged.find("messages disappeared while ovla was not running", restart);
  const auto frames = logged.find("logging drawn frames", restart);
  ASSERT_NE(pass, std::string::npos) << log_tail();
  EXPECT_LT(pass, frames) << log_tail();
  EXPECT_EQ(in_history({sent}), 0);
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  ASSERT_TRUE(tmux().wait_for_text("alice set disappearing messages to 10 seconds")) << dump();
  for (const std::string& frame : frame_records(run().frame_log())) EXPECT_FALSE(contains(frame, text)) << frame;
  EXPECT_TRUE(wait_until([&] { return in_client({sent}) == 0; })) << dump();
  EXPECT_EQ(run().quit(), 0) << dump();
}

// What follows a start whose history is full, with a timed message read and due.
struct FullStartCase {
  const char* name;
  bool phone_reads;  // once there is room, the phone's read sync names the message again
};

void PrintTo(const FullStartCase& c, std::ostream* out) { *out << c.name; }

class DisappearingFullStart : public Disappearing, public ::testing::WithParamInterface<FullStartCase> {};

// A message read before a quit falls due while the program is closed. Before the quit the history
// filled up and missed bob's message, which the client store kept: the next start, its history
// still full, holds everything the catch-up reads from the client store, a copy of the due message
// included. Once there is room, the message goes from both stores and stays gone: it is not written
// again from the held copy, unread, after its mark is dropped, whether or not the phone reads it
// meanwhile.
TEST_P(DisappearingFullStart, AMessageDueWhileClosedGoesOnceThereIsRoomAndStaysGone) {
  disk_can_fill();
  ASSERT_NO_FATAL_FAILURE(start_linked());
  ASSERT_NO_FATAL_FAILURE(alice_sets_the_timer());
  const std::string text = "Due while the disk was full";
  const std::int64_t sent = alice_sends(text);
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  ASSERT_TRUE(tmux().wait_for_text(text)) << dump();
  ASSERT_TRUE(wait_until([&] { return in_history({sent}, " AND expires_at IS NOT NULL") == 1; })) << dump();
  const auto due = query_integers(history(), "SELECT expires_at FROM messages WHERE sent_at = " + std::to_string(sent));
  ASSERT_TRUE(due && due->size() == 1);
  history_full(true);
  const std::int64_t bobs =
      mock_.call("send_text", {{"from", "bob"}, {"text", "Kept while the history was full"}})["timestamp"]
          .get<std::int64_t>();
  ASSERT_TRUE(wait_until([&] { return in_client({bobs}) == 1; })) << dump();
  EXPECT_TRUE(tmux().wait_for_text("Storage problem")) << dump();
  ASSERT_EQ(run().quit(), 0) << dump();
  ASSERT_EQ(in_history({sent}), 1) << "expired before the quit: the test proves nothing\n" << dump();
  ASSERT_EQ(in_history({bobs}), 0) << "nothing for the catch-up to write: the test proves nothing\n" << dump();

  // Its time passes while the program is closed.
  ASSERT_TRUE(wait_until([&] { return wall_ms() > due->front(); }, std::chrono::seconds(timer_seconds + 5)));
  start({});
  ASSERT_TRUE(tmux().wait_for_text("● connected")) << dump();
  EXPECT_TRUE(tmux().wait_for_text("Storage problem")) << dump();
  // Four tries of what the catch-up held have failed: the next is 8 s away, time enough for
  // whatever the room lets run ahead of it.
  ASSERT_TRUE(wait_until([&] {
    const std::string text = log();
    std::size_t tries = 0;
    for (auto at = text.rfind("ovla starting");
         (at = text.find("store operation failed", at + 1)) != std::string::npos;)
      ++tries;
    return tries >= 4;
  })) << dump();
  EXPECT_EQ(in_history({sent}), 1);

  history_full(false);
  if (GetParam().phone_reads) {
    const auto read = mock_.call("backend_primary_read",
                                 {{"reads", json::array({json{{"sender", aci_of("alice")}, {"timestamp", sent}}})}});
    ASSERT_TRUE(read.is_object()) << read;
  }
  // What the catch-up held is written (bob's message with it), and the message is gone from both
  // stores.
  EXPECT_TRUE(wait_until([&] { return in_history({bobs}) == 1 && in_history({sent}) == 0 && in_client({sent}) == 0; }))
      << "history " << in_history({sent}) << ", client " << in_client({sent}) << ", bob's " << in_history({bobs})
      << "\n"
      << dump();
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  ASSERT_TRUE(tmux().wait_for_text("alice set disappearing messages to 10 seconds")) << dump();
  EXPECT_FALSE(contains(tmux().capture(), text)) << dump();
  EXPECT_EQ(unread("alice"), 0);
  EXPECT_EQ(run().quit(), 0) << dump();
  EXPECT_EQ(in_history({sent}), 0);
}

INSTANTIATE_TEST_SUITE_P(ThenRoom, DisappearingFullStart,
                         ::testing::Values(FullStartCase{"NothingElseHappens", false},
                                           FullStartCase{"ThePhoneReadsIt", true}),
                         [](const ::testing::TestParamInfo<FullStartCase>& info) {
                           return std::string(info.param.name);
                         });

// A timed message arrives while the history is full, in the open conversation: the user reads it
// there. Once there is room, the message is written and the reading applies to it: it is read, its
// time runs, and it goes ten seconds later.
TEST_F(Disappearing, AMessageReadWhileTheHistoryIsFullIsReadOnceWrittenAndGoes) {
  disk_can_fill();
  ASSERT_NO_FATAL_FAILURE(start_linked());
  ASSERT_NO_FATAL_FAILURE(alice_sets_the_timer());
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  history_full(true);
  const std::string text = "Read while the disk was full";
  const std::int64_t sent = alice_sends(text);
  ASSERT_TRUE(tmux().wait_for_text(text)) << dump();
  // The reading reached alice: the app has made it.
  json receipt = mock_.call("next_receipt", {{"contact", "alice"}});
  while (receipt.is_object() && receipt["receipt"].value("type", 0) != 1)
    receipt = mock_.call("next_receipt", {{"contact", "alice"}});
  ASSERT_TRUE(receipt.is_object()) << dump();
  EXPECT_EQ(receipt["receipt"]["timestamp"], json::array({sent})) << receipt;
  EXPECT_TRUE(tmux().wait_for_text("Storage problem")) << dump();
  EXPECT_EQ(in_history({sent}), 0);

  history_full(false);
  EXPECT_TRUE(wait_until([&] {
    return in_history({sent}, " AND expires_at IS NOT NULL") == 1 || in_history({sent}) == 0;
  })) << dump();
  EXPECT_TRUE(tmux().wait_for([&](const std::string& s) { return !contains(s, text); })) << dump();
  EXPECT_TRUE(wait_until([&] { return in_history({sent}) == 0 && in_client({sent}) == 0; })) << dump();
  EXPECT_EQ(unread("alice"), 0);
  EXPECT_EQ(run().quit(), 0) << dump();
}

// The phone reads a timed message while the history is full, and the run ends before there is
// room: the client store keeps the read sync. A message dated a minute before the one it names
// comes after it. At the next start, with room, the catch-up writes both messages and applies the
// reading to what had arrived before it only: the message it named is read, its time started; the
// late one stays unread, its time not started. The reading is then kept no more.
TEST_F(Disappearing, AKeptReadSyncReadsAtTheNextStartOnlyWhatCameBeforeIt) {
  disk_can_fill();
  ASSERT_NO_FATAL_FAILURE(start_linked());
  ASSERT_NO_FATAL_FAILURE(alice_sets_the_timer());
  history_full(true);
  const std::int64_t named = alice_sends("Read on the phone while the disk was full");
  ASSERT_TRUE(wait_until([&] { return in_client({named}) == 1; })) << dump();
  const auto read = mock_.call("backend_primary_read",
                               {{"reads", json::array({json{{"sender", aci_of("alice")}, {"timestamp", named}}})}});
  ASSERT_TRUE(read.is_object()) << read;
  const std::int64_t read_at = read["timestamp"].get<std::int64_t>();
  ASSERT_TRUE(wait_until([&] { return in_client({read_at}) == 1; })) << dump();
  const std::int64_t late = named - 60'000;
  mock_.call("backend_send_data", {{"from", "alice"},
                                   {"text", "Dated before the reading, came after it"},
                                   {"timestamp", late},
                                   {"expireTimer", timer_seconds},
                                   {"expireTimerVersion", timer_version}});
  ASSERT_TRUE(wait_until([&] { return in_client({late}) == 1; })) << dump();
  EXPECT_TRUE(tmux().wait_for_text("Storage problem")) << dump();
  ASSERT_EQ(run().quit(), 0) << dump();
  ASSERT_EQ(in_history({named, late}), 0) << "the history took them: the test proves nothing\n" << dump();

  history_full(false);
  start({});
  ASSERT_TRUE(tmux().wait_for_text("● connected")) << dump();
  // Read (or, its ten seconds up already, gone from both stores).
  EXPECT_TRUE(in_history({named}, " AND expire_started_at IS NOT NULL") == 1 ||
              (in_history({named}) == 0 && in_client({named}) == 0))
      << dump();
  EXPECT_EQ(in_history({late}, " AND expire_started_at IS NULL AND expires_at IS NULL"), 1) << dump();
  EXPECT_EQ(unread("alice"), 1);
  EXPECT_TRUE(wait_until([&] { return in_client({read_at}) == 0; })) << "the kept read sync stays\n" << dump();
  EXPECT_EQ(run().quit(), 0) << dump();
}

// A conversation opened while the history is full, then Ctrl+Q before there is room: the reading
// the history couldn't take is kept by the client store as a read sync, and the next start, with
// room, applies it: the message is read, its time running from the reading, and the reading is
// kept no more.
TEST_F(Disappearing, AConversationReadWhileTheHistoryIsFullIsReadAfterAQuit) {
  disk_can_fill();
  ASSERT_NO_FATAL_FAILURE(start_linked());
  ASSERT_NO_FATAL_FAILURE(alice_sets_the_timer());
  history_full(true);
  const std::int64_t sent = alice_sends("Opened while the disk was full");
  ASSERT_TRUE(wait_until([&] { return in_client({sent}) == 1; })) << dump();
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  // The readings (of what the history holds and what it holds back: the opening's, and the page's),
  // kept in the client store by the time they were made.
  const auto kept_readings = [&] {
    std::vector<std::int64_t> times;
    const std::string text = log(), line = "kept a reading the history could not take yet ts=";
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
      times.push_back(std::stoll(text.substr(at + line.size())));
    return times;
  };
  ASSERT_TRUE(wait_until([&] {
    const auto times = kept_readings();
    return !times.empty() && in_client(times) == static_cast<std::int64_t>(times.size());
  })) << dump();
  EXPECT_TRUE(tmux().wait_for_text("Storage problem")) << dump();
  ASSERT_EQ(run().quit(), 0) << dump();
  const std::vector<std::int64_t> kept = kept_readings();
  const std::int64_t read_at = *std::min_element(kept.begin(), kept.end());
  ASSERT_EQ(in_history({sent}), 0) << "the history took it: the test proves nothing\n" << dump();
  EXPECT_TRUE(contains(log(), "the backend keeps them for the next start")) << log_tail();

  history_full(false);
  start({});
  ASSERT_TRUE(tmux().wait_for_text("● connected")) << dump();
  // Read, its time running from the first reading (or, its ten seconds up already, gone from both
  // stores).
  EXPECT_TRUE(in_history({sent}, " AND expire_started_at = " + std::to_string(read_at)) == 1 ||
              (in_history({sent}) == 0 && in_client({sent}) == 0))
      << "read at " << read_at << "\n"
      << dump();
  EXPECT_EQ(unread("alice"), 0);
  EXPECT_TRUE(wait_until([&] { return in_client(kept) == 0; })) << "a kept reading stays\n" << dump();
  EXPECT_EQ(run().quit(), 0) << dump();
}

// A message that disappeared and one the phone deleted stay gone from the screen and both stores:
// copies sent again (encrypted afresh), an edit and a reaction bring nothing back, while running and
// after a restart.
TEST_F(Disappearing, NothingBringsBackWhatDisappearedOrThePhoneDeleted) {
  ASSERT_NO_FATAL_FAILURE(start_linked());
  ASSERT_NO_FATAL_FAILURE(alice_sets_the_timer());
  const std::int64_t vanished = alice_sends("Vanishing kiwi");
  const std::int64_t deleted =
      mock_.call("backend_send_data", {{"from", "alice"}, {"text", "Regretted mango"}})["timestamp"]
          .get<std::int64_t>();
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  ASSERT_TRUE(tmux().wait_for([](const std::string& s) {
    return contains(s, "Vanishing kiwi") && contains(s, "Regretted mango");
  })) << dump();
  mock_.call("backend_primary_delete_for_me",
             {{"messages", {{{"author", aci_of("alice")}, {"timestamp", deleted}}}}, {"contact", "alice"}});
  EXPECT_TRUE(tmux().wait_for([](const std::string& s) {
    return !contains(s, "Regretted mango") && !contains(s, "Vanishing kiwi");
  })) << dump();
  const std::vector<std::int64_t> both{vanished, deleted};
  ASSERT_TRUE(wait_until([&] { return in_history(both) == 0 && in_client(both) == 0; })) << dump();

  const auto bring_back = [&](const std::string& marker) {
    const std::size_t drawn = frame_records(run().frame_log()).size();
    mock_.call("backend_send_data", {{"from", "alice"},
                                     {"text", "Vanishing kiwi"},
                                     {"timestamp", vanished},
                                     {"expireTimer", timer_seconds},
                                     {"expireTimerVersion", timer_version}});
    mock_.call("backend_send_data", {{"from", "alice"}, {"text", "Regretted mango"}, {"timestamp", deleted}});
    mock_.call("send_edit", {{"from", "alice"}, {"targetTimestamp", deleted}, {"text", "Regretted mango, edited"}});
    mock_.call("send_reaction",
               {{"from", "alice"}, {"emoji", "🔥"}, {"targetAuthor", aci_of("alice")}, {"targetTimestamp", vanished}});
    mock_.call("backend_send_data", {{"from", "alice"}, {"text", marker}});
    ASSERT_TRUE(tmux().wait_for_text(marker)) << dump();
    const auto frames = frame_records(run().frame_log());
    for (std::size_t i = drawn; i < frames.size(); ++i) {
      EXPECT_FALSE(contains(frames[i], "Vanishing kiwi")) << frames[i];
      EXPECT_FALSE(contains(frames[i], "Regretted mango")) << frames[i];
    }
    EXPECT_EQ(in_history(both), 0) << dump();
    EXPECT_EQ(in_client(both), 0) << dump();
    const auto traces =
        query_integers(client(), "SELECT COUNT(*) FROM received_envelopes WHERE instr(content_body, 'mango')");
    EXPECT_TRUE(traces && traces->size() == 1 && traces->front() == 0) << dump();
  };
  ASSERT_NO_FATAL_FAILURE(bring_back("Fresh lime"));
  ASSERT_EQ(run().quit(), 0) << dump();

  start({});
  ASSERT_TRUE(tmux().wait_for_text("● connected")) << dump();
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  ASSERT_TRUE(tmux().wait_for_text("Fresh lime")) << dump();
  ASSERT_NO_FATAL_FAILURE(bring_back("Fresh lemon"));
  EXPECT_EQ(run().quit(), 0) << dump();
}

TEST_F(Disappearing, ATimerSetFromThePaletteReachesTheContact) {
  ASSERT_NO_FATAL_FAILURE(start_linked());
  mock_.call("send_text", {{"from", "alice"}, {"text", "Shall we keep this short?"}});
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  tmux().send_keys({"C-p"});
  ASSERT_TRUE(tmux().wait_for_text("Command palette")) << dump();
  tmux().send_text(">Disappearing");
  ASSERT_TRUE(tmux().wait_for_text("Disappearing messages…")) << dump();
  tmux().send_keys({"Enter"});
  ASSERT_TRUE(tmux().wait_for_text("╭ Disappearing")) << dump();
  tmux().send_text("3");  // 5 minutes
  const auto update = next_message("alice");
  ASSERT_TRUE(update.is_object()) << dump();
  EXPECT_EQ(update["dataMessage"]["expireTimer"], 300) << update;
  EXPECT_EQ(update["dataMessage"]["flags"].get<int>() & expiration_timer_update, expiration_timer_update) << update;
  EXPECT_TRUE(tmux().wait_for([](const std::string& s) {
    return contains(s, "You set disappearing messages to 5 minutes") && contains(s, "╭ alice ⏱ 5m");
  })) << dump();
  EXPECT_EQ(run().quit(), 0) << dump();
}

// alice's text carries a newer timer than the conversation's: the conversation takes it and shows
// her notice with the text, once, and once again after a kill and a start.
TEST_F(Disappearing, AMessageCarryingANewerTimerShowsItsNoticeOnce) {
  ASSERT_NO_FATAL_FAILURE(start_linked());
  ASSERT_NO_FATAL_FAILURE(alice_sets_the_timer());
  mock_.call("backend_send_data", {{"from", "alice"},
                                   {"text", "Half a minute, then"},
                                   {"expireTimer", 30},
                                   {"expireTimerVersion", timer_version + 1}});
  const std::string notice = "alice set disappearing messages to 30 seconds";
  const auto once = [&](const std::string& s) {
    const auto at = s.find(notice);
    return at != std::string::npos && s.find(notice, at + 1) == std::string::npos && contains(s, "╭ alice ⏱ 30s");
  };
  const std::string notices = "SELECT COUNT(*) FROM messages WHERE timer_change = 30";
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  ASSERT_TRUE(tmux().wait_for([&](const std::string& s) { return once(s) && contains(s, "Half a minute, then"); }))
      << dump();
  ASSERT_TRUE(wait_until([&] { return query_integers(history(), notices) == std::vector<std::int64_t>{1}; })) << dump();

  const auto holder = instance_lock_holder(home_.data_dir());
  ASSERT_TRUE(holder) << dump();
  ASSERT_EQ(::kill(*holder, SIGKILL), 0);
  ASSERT_EQ(run().exit_status(), 128 + SIGKILL) << dump();
  start({});
  ASSERT_TRUE(tmux().wait_for_text("● connected")) << dump();
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  EXPECT_TRUE(tmux().wait_for(once)) << dump();
  EXPECT_EQ(query_integers(history(), notices), std::vector<std::int64_t>{1});
  EXPECT_EQ(run().quit(), 0) << dump();
}

// How a run that couldn't write a group's timer notice to the full history store ends.
struct HeldNoticeCase {
  const char* name;
  bool killed;  // SIGKILL; otherwise Ctrl+Q
};

void PrintTo(const HeldNoticeCase& held, std::ostream* out) { *out << held.name; }

class HeldGroupNotice : public Disappearing, public ::testing::WithParamInterface<HeldNoticeCase> {};

// alice sets the group's timer while the history store is full: the client store keeps her
// group's update and marks it handled, the history gets nothing of it, and the run ends. The next
// start shows her notice, once.
TEST_P(HeldGroupNotice, AGroupsTimerNoticeTheHistoryMissedComesBackOnce) {
  full_flags_ = home_.root() / "full";
  fs::create_directories(*full_flags_);
  ASSERT_NO_FATAL_FAILURE(start_linked());
  mock_.call("send_text", {{"from", "alice"}, {"text", "Who is bringing the rope?"}, {"group", group_id_}});
  ASSERT_TRUE(tmux().wait_for_text(group_title)) << dump();
  ASSERT_TRUE(wait_until([&] {
    return query_integers(history(), "SELECT COUNT(*) FROM conversations WHERE kind = 'group'") ==
           std::vector<std::int64_t>{1};
  })) << dump();

  std::ofstream(*full_flags_ / "ovla.db.full");
  const std::int64_t changed =
      mock_.call("backend_group_update_timer", {{"group", group_id_}, {"by", "alice"}, {"seconds", 3600}})["timestamp"]
          .get<std::int64_t>();
  const std::string at = std::to_string(changed);
  ASSERT_TRUE(wait_until([&] {
    return query_integers(client(), "SELECT COUNT(*) FROM thread_messages WHERE ts = " + at) ==
               std::vector<std::int64_t>{1} &&
           query_integers(client(), "SELECT COUNT(*) FROM received_envelopes WHERE handled = 0") ==
               std::vector<std::int64_t>{0};
  })) << "the client store did not keep the group's update\n"
      << dump();
  ASSERT_TRUE(tmux().wait_for_text("Storage problem")) << dump();
  const std::string notices = "SELECT COUNT(*) FROM messages WHERE timer_change = 3600 AND sent_at = " + at;
  ASSERT_EQ(query_integers(history(), notices), std::vector<std::int64_t>{0});

  if (GetParam().killed) {
    const auto holder = instance_lock_holder(home_.data_dir());
    ASSERT_TRUE(holder) << dump();
    ASSERT_EQ(::kill(*holder, SIGKILL), 0);
    ASSERT_EQ(run().exit_status(), 128 + SIGKILL) << dump();
  } else {
    ASSERT_TRUE(run().quit().has_value()) << dump();
  }
  ASSERT_EQ(query_integers(history(), notices), std::vector<std::int64_t>{0}) << "written before the run ended";

  fs::remove_all(*full_flags_);
  fs::create_directories(*full_flags_);
  start({});
  ASSERT_TRUE(tmux().wait_for_text("● connected")) << dump();
  ASSERT_NO_FATAL_FAILURE(open_conversation(group_title));
  const auto screen = tmux().wait_for_text("alice set disappearing messages to 1 hour");
  ASSERT_TRUE(screen) << dump();
  const std::string notice = "alice set disappearing messages to 1 hour";
  EXPECT_EQ(screen->find(notice, screen->find(notice) + 1), std::string::npos) << *screen;
  EXPECT_EQ(query_integers(history(), notices), std::vector<std::int64_t>{1});
  EXPECT_EQ(run().quit(), 0) << dump();
}

INSTANTIATE_TEST_SUITE_P(RunEnds, HeldGroupNotice,
                         ::testing::Values(HeldNoticeCase{"killed", true}, HeldNoticeCase{"quit", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A deletion for everyone takes the message's downloaded picture out of the attachments folder.
TEST_F(Disappearing, ADeletionForEveryoneRemovesTheDownloadedPicture) {
  ASSERT_NO_FATAL_FAILURE(start_linked());
  const std::int64_t picture = alice_picture_downloaded("regretted.png");
  mock_.call("send_delete", {{"from", "alice"}, {"targetTimestamp", picture}});
  EXPECT_TRUE(tmux().wait_for_text("This message was deleted")) << dump();
  EXPECT_TRUE(wait_until([&] { return attachment_files() == 0; })) << dump();
  EXPECT_TRUE(wait_until([&] { return files_listed() == 0; })) << dump();
  EXPECT_EQ(run().quit(), 0) << dump();
}

// A kill between an expiry pass and the removal of its files leaves them listed in ovla.db: the
// next start removes them. (The kill's instant can't be hit from outside: the pass's commit is
// written here as the pass writes it, while the program is not running.)
TEST_F(Disappearing, FilesAKillLeftListedAreRemovedAtTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(start_linked());
  const std::int64_t picture = alice_picture_downloaded("left.png");
  const auto holder = instance_lock_holder(home_.data_dir());
  ASSERT_TRUE(holder) << dump();
  ASSERT_EQ(::kill(*holder, SIGKILL), 0);
  ASSERT_EQ(run().exit_status(), 128 + SIGKILL) << dump();
  const std::string id = "(SELECT id FROM messages WHERE sent_at = " + std::to_string(picture) + ")";
  ASSERT_TRUE(execute_sql(history(),
                          "BEGIN; INSERT INTO files_to_remove (path) SELECT local_path FROM attachments "
                          "WHERE message_id = " +
                              id + "; DELETE FROM attachments WHERE message_id = " + id +
                              "; DELETE FROM messages WHERE id = " + id + "; COMMIT;"));
  ASSERT_EQ(files_listed(), 1);
  ASSERT_EQ(attachment_files(), 1u);

  start({});
  ASSERT_TRUE(tmux().wait_for_text("● connected")) << dump();
  EXPECT_TRUE(wait_until([&] { return attachment_files() == 0; })) << dump();
  EXPECT_TRUE(wait_until([&] { return files_listed() == 0; })) << dump();
  EXPECT_EQ(run().quit(), 0) << dump();
}

struct UnsavedDownloadCase {
  const char* name;
  bool killed;  // SIGKILL; otherwise Ctrl+Q
};
void PrintTo(const UnsavedDownloadCase& c, std::ostream* out) { *out << c.name; }

class UnsavedDownload : public Disappearing, public ::testing::WithParamInterface<UnsavedDownloadCase> {};

// A download is listed in the history before a byte of it is written (the CDN holds it meanwhile);
// then the history's disk fills, so the finished file can't be saved to its message. Whether the run
// is killed or quit then, the file named by no row is removed at the next start, with its line;
// and the picture is downloaded again, saved to its message.
TEST_P(UnsavedDownload, AFileTheRunCouldntSaveIsRemovedAtTheNextStart) {
  disk_can_fill();
  ASSERT_NO_FATAL_FAILURE(start_linked());
  ASSERT_EQ(cdn_hold(true), 0);
  mock_.call("e2e_send_picture", {{"from", "alice"},
                                  {"base64", tiny_png},
                                  {"contentType", "image/png"},
                                  {"fileName", "unsaved.png"},
                                  {"width", 2},
                                  {"height", 2}});
  ASSERT_TRUE(tmux().wait_for_text("alice")) << dump();
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  ASSERT_TRUE(tmux().wait_for_text("unsaved.png")) << dump();
  ASSERT_TRUE(wait_until([&] { return cdn_hold(true) == 1 && files_listed() == 1; })) << dump();
  EXPECT_EQ(attachment_files(), 0u);
  history_full(true);
  ASSERT_EQ(cdn_hold(false), 1);
  ASSERT_TRUE(wait_until([&] { return attachment_files() == 1; })) << dump();
  EXPECT_TRUE(tmux().wait_for_text("Storage problem")) << dump();
  ASSERT_NO_FATAL_FAILURE(run_ends(GetParam().killed));
  ASSERT_EQ(unnamed_files(), 1u) << "saved before the run ended: the test proves nothing\n" << dump();

  history_full(false);
  start({});
  ASSERT_TRUE(tmux().wait_for_text("● connected")) << dump();
  EXPECT_TRUE(wait_until([&] { return unnamed_files() == 0 && files_listed() == 0; })) << dump();
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  EXPECT_TRUE(wait_until([&] { return attachment_files() == 1 && unnamed_files() == 0; })) << dump();
  EXPECT_EQ(run().quit(), 0) << dump();
}

INSTANTIATE_TEST_SUITE_P(RunEnds, UnsavedDownload,
                         ::testing::Values(UnsavedDownloadCase{"killed", true}, UnsavedDownloadCase{"quit", false}),
                         [](const ::testing::TestParamInfo<UnsavedDownloadCase>& info) {
                           return std::string(info.param.name);
                         });

// A picture arrives while the history is full, in the open conversation: its message is held, and
// so is the download the user asks for, behind it: nothing is fetched. A file sent meanwhile is not
// sent: the copy it needs can't be listed, so none is made. The run is quit before there is room:
// no file is left that no row names. At the next start, with room, the message is caught up on and
// its picture downloaded, saved to it.
TEST_F(Disappearing, WhatTheFullHistoryCantNameIsNeitherFetchedNorCopied) {
  disk_can_fill();
  std::ofstream(home_.home() / "outgoing.bin") << "a file to send";
  ASSERT_NO_FATAL_FAILURE(start_linked());
  mock_.call("send_text", {{"from", "alice"}, {"text", "Before the disk filled"}});
  ASSERT_TRUE(tmux().wait_for_text("alice")) << dump();
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  ASSERT_TRUE(tmux().wait_for_text("Before the disk filled")) << dump();
  ASSERT_EQ(cdn_hold(true), 0);
  history_full(true);
  const std::int64_t sent = mock_
                                .call("e2e_send_picture", {{"from", "alice"},
                                                           {"base64", tiny_png},
                                                           {"contentType", "image/png"},
                                                           {"fileName", "held.png"},
                                                           {"width", 2},
                                                           {"height", 2}})["timestamp"]
                                .get<std::int64_t>();
  ASSERT_TRUE(tmux().wait_for_text("held.png")) << dump();
  EXPECT_TRUE(tmux().wait_for_text("Storage problem")) << dump();
  tmux().send_keys({"BTab"});
  tmux().send_keys({"End"});
  tmux().send_keys({"d"});
  ASSERT_NO_FATAL_FAILURE(send_file("outgoing.bin"));
  EXPECT_TRUE(wait_until([&] { return contains(log(), "couldn't list files about to be written"); })) << dump();
  ASSERT_EQ(run().quit(), 0) << dump();
  EXPECT_EQ(cdn_hold(false), 0) << "fetched while its message was held";
  EXPECT_EQ(in_history({sent}), 0);
  EXPECT_EQ(unnamed_files(), 0u) << dump();

  history_full(false);
  start({});
  ASSERT_TRUE(tmux().wait_for_text("● connected")) << dump();
  ASSERT_TRUE(wait_until([&] { return in_history({sent}) == 1; })) << dump();
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  EXPECT_TRUE(wait_until([&] { return attachment_files() == 1 && unnamed_files() == 0; })) << dump();
  EXPECT_EQ(files_listed(), 0);
  EXPECT_EQ(run().quit(), 0) << dump();
}

// Sends run one at a time, and the service is slow to hand out upload forms: the second file's turn
// comes after its conversation's time would have run out since it was written. Its time runs from
// its sending: the contact gets both whole, each leaves ten seconds after it went, and no copy of
// either stays in the attachments folder, then or after a restart.
TEST_F(Disappearing, AFileQueuedBehindAnotherIsSentAndLeavesNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(start_linked());
  ASSERT_NO_FATAL_FAILURE(alice_sets_the_timer());
  const std::string body(256 * 1024, 'q');
  for (const char* name : {"first.bin", "second.bin"}) std::ofstream(home_.home() / name) << body;
  mock_.call("hold_upload_forms", {{"ms", 12000}});  // longer than the timer
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  ASSERT_NO_FATAL_FAILURE(send_file("first.bin"));
  ASSERT_NO_FATAL_FAILURE(send_file("second.bin"));

  std::vector<std::int64_t> sent;
  for (const char* name : {"first.bin", "second.bin"}) {
    const auto got = next_message("alice");
    ASSERT_TRUE(got.is_object()) << dump();
    ASSERT_EQ(got["dataMessage"]["attachments"].size(), 1u) << got;
    const auto file = mock_.call("e2e_fetch_attachment", {{"pointer", got["dataMessage"]["attachments"][0]}});
    EXPECT_EQ(file["fileName"], name) << file;
    EXPECT_EQ(file["size"], body.size()) << file;
    sent.push_back(got["dataMessage"]["timestamp"].get<std::int64_t>());
  }
  EXPECT_TRUE(wait_until([&] { return in_history(sent) == 0; })) << dump();
  EXPECT_TRUE(wait_until([&] { return attachment_files() == 0 && files_listed() == 0; })) << dump();

  ASSERT_EQ(run().quit(), 0) << dump();
  start({});
  ASSERT_TRUE(tmux().wait_for_text("● connected")) << dump();
  EXPECT_EQ(attachment_files(), 0u);
  EXPECT_EQ(run().quit(), 0) << dump();
}

}  // namespace
}  // namespace ovla::e2e
