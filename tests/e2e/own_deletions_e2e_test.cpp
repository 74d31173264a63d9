// The account's deletions for everyone of its own messages, made in the real program driven in tmux
// against the mock service: each outlives whatever ends the run once it is kept, and one of a
// message still waiting to be sent takes the send back. An edit of a message still sending never
// reaches the contact ahead of it. The account's reactions are kept as these changes are: none
// waits behind a send, the end of the run loses none, and one the service refuses leaves the screen.

#include <gtest/gtest.h>

#include <signal.h>

#include "tests/e2e/signal_fixture.hpp"

namespace ovla::e2e {
namespace {

class OwnDeletions : public SignalEndToEnd {
 protected:
  fs::path history() const { return home_.data_dir() / "ovla.db"; }
  fs::path client() const { return home_.data_dir() / "quarnet.db"; }
  std::int64_t single(const fs::path& database, const std::string& sql) {
    const auto rows = query_integers(database, sql);
    return rows && rows->size() == 1 ? rows->front() : -1;
  }
  // How many messages of each store hold `text`: the client store's, then the history's.
  std::pair<std::int64_t, std::int64_t> traces(const std::string& text) {
    return {single(client(),
                   "SELECT count(*) FROM thread_messages WHERE instr(content_body, CAST('" + text + "' AS BLOB))"),
            single(history(), "SELECT count(*) FROM messages WHERE instr(body, '" + text + "')")};
  }
  // Sends `text` in the open conversation; its timestamp, once alice has it and both stores keep it.
  std::int64_t send_kept(const std::string& text) {
    tmux().send_text(text);
    tmux().send_keys({"Enter"});
    const auto sent = next_message("alice");
    if (!sent.is_object() || !sent["dataMessage"]["timestamp"].is_number()) {
      ADD_FAILURE() << "alice didn't get " << text << "\n" << dump();
      return 0;
    }
    EXPECT_EQ(sent["dataMessage"]["body"], text) << sent;
    EXPECT_TRUE(wait_until([&] { return traces(text) == std::pair<std::int64_t, std::int64_t>{1, 1}; })) << dump();
    return sent["dataMessage"]["timestamp"].get<std::int64_t>();
  }
  // From the composer: the last message selected, and its delete-for-everyone confirmation open
  // once it says `says`.
  void delete_last_asks(const std::string& says) {
    tmux().send_keys({"BTab"});
    tmux().send_keys({"End"});
    ASSERT_NO_FATAL_FAILURE(delete_selected_asks(says));
  }
  void delete_selected_asks(const std::string& says) {
    tmux().send_keys({"D"});
    ASSERT_TRUE(tmux().wait_for_text(says)) << dump();
  }
  // Every websocket of the run muted (it takes what the program writes and answers nothing), or
  // speaking again.
  void sockets_muted(bool muted) {
    for (const auto& socket : mock_.call("ws_sockets"))
      if (socket["open"] == true) mock_.call("ws_mute", {{"socket", socket["index"]}, {"muted", muted}});
  }
  // In the open conversation: `file` sent while the service holds upload forms (its send under
  // way), then `text` sent behind it, waiting for its turn, and edited there to `edited`.
  void text_behind_held_file_edited(const std::string& file, const std::string& text, const std::string& edited) {
    std::ofstream(home_.home() / file) << std::string(4096, 'q');
    mock_.call("hold_upload_forms", {{"ms", 600000}});
    ASSERT_NO_FATAL_FAILURE(send_file(file));
    ASSERT_TRUE(wait_until([&] { return mock_.call("hold_upload_forms", {{"ms", 600000}})["held"] == 1; })) << dump();
    tmux().send_text(text);
    tmux().send_keys({"Enter"});
    ASSERT_TRUE(tmux().wait_for_text(text)) << dump();
    tmux().send_keys({"BTab"});
    tmux().send_keys({"End"});
    tmux().send_keys({"e"});
    tmux().send_keys({"C-u"});
    tmux().send_text(edited);
    tmux().send_keys({"Enter"});
    ASSERT_TRUE(wait_until([&] {
      return single(history(),
                    "SELECT count(*) FROM messages WHERE body = '" + edited + "' AND change_sending = 'sending'") == 1;
    })) << dump();
  }
  // The program's end by SIGKILL, as a crash or a kill by hand ends it.
  void killed_at_once() {
    const auto holder = instance_lock_holder(home_.data_dir());
    ASSERT_TRUE(holder) << dump();
    ASSERT_EQ(::kill(*holder, SIGKILL), 0);
    ASSERT_EQ(run().exit_status(), 128 + SIGKILL) << dump();
  }
  // Retry on the last message of alice's conversation, once it shows `text`; what alice got, with
  // that text.
  json retried_last(const std::string& text) {
    open_conversation("alice");
    EXPECT_TRUE(tmux().wait_for_text(text)) << dump();
    tmux().send_keys({"BTab"});
    tmux().send_keys({"End"});
    tmux().send_keys({"Enter"});
    EXPECT_TRUE(tmux().wait_for_text("Retry sending")) << dump();
    tmux().send_keys({"Enter"});
    auto retried = next_message("alice");
    if (!retried.is_object()) {
      ADD_FAILURE() << "alice didn't get the message sent again\n" << dump();
      return retried;
    }
    EXPECT_EQ(retried["dataMessage"]["body"], text) << retried;
    return retried;
  }
  // Retry on the last message, left not sent with its edit not sent either: alice gets it with
  // `text`, then the edit with `text`, and it shows sent with nothing left going out.
  void retried_with_its_edit(const std::string& text) {
    const auto retried = retried_last(text);
    ASSERT_TRUE(retried.is_object()) << dump();
    const auto edit = mock_.call("next_edit", {{"contact", "alice"}});
    ASSERT_TRUE(edit.is_object()) << dump();
    EXPECT_EQ(edit["edit"]["targetSentTimestamp"], retried["dataMessage"]["timestamp"]) << edit;
    EXPECT_EQ(edit["edit"]["dataMessage"]["body"], text) << edit;
    EXPECT_TRUE(wait_until([&] {
      return single(history(), "SELECT count(*) FROM messages WHERE body = '" + text +
                                   "' AND status = 'sent' AND change_sending IS NULL") == 1;
    })) << dump();
  }
  // From the composer: the reaction picker's second emoji on the message just above the last, once
  // `text` shows; the picker closes as it picks.
  void react_above_last(const std::string& text) {
    ASSERT_TRUE(tmux().wait_for_text(text)) << dump();
    tmux().send_keys({"BTab"});
    tmux().send_keys({"End"});
    tmux().send_keys({"Up"});
    tmux().send_keys({"+"});
    ASSERT_TRUE(tmux().wait_for_text("╭ React")) << dump();
    tmux().send_keys({"2"});
    ASSERT_TRUE(tmux().wait_for([](const std::string& s) { return !contains(s, "╭ React"); })) << dump();
  }
  // The deletion of `target` alice got since the last look, and how often the service handed it over.
  void alice_gets_the_deletion_once(std::int64_t target) {
    const auto deletion = next_message("alice");
    ASSERT_TRUE(deletion.is_object()) << dump();
    EXPECT_EQ(deletion["dataMessage"]["delete"]["targetSentTimestamp"], target) << deletion;
    EXPECT_EQ(
        mock_.call("backend_deliveries", {{"contact", "alice"}, {"timestamp", deletion["dataMessage"]["timestamp"]}}),
        1);
  }
};

// A deletion for everyone, then the end of the run as soon as it is kept: first a SIGKILL while the
// service answers nothing (so it can only go out from what the client store kept), then, with the
// history store (ovla.db) full so that it holds the deletion, Ctrl+Q at once. Each next start shows
// the message deleted, alice gets each deletion once, and neither store keeps either deleted text.
TEST_F(OwnDeletions, ADeletionOutlivesAKillAndAFullHistoryAtTheQuit) {
  full_flags_ = home_.root() / "full";
  fs::create_directories(*full_flags_);
  ASSERT_NO_FATAL_FAILURE(start_linked());
  mock_.call("send_text", {{"from", "alice"}, {"text", "Where did that go?"}});
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  const std::string killed = "Wrong chat, killed";
  const std::int64_t first = send_kept(killed);

  sockets_muted(true);
  ASSERT_NO_FATAL_FAILURE(delete_last_asks("everyone"));
  tmux().send_keys({"Enter"});
  // Kept: the client store's row emptied with its outbox row, in one step; nothing went out.
  ASSERT_TRUE(wait_until([&] {
    return traces(killed).first == 0 && single(client(), "SELECT count(*) FROM outbox WHERE state = 0") == 1;
  })) << dump();
  ASSERT_NO_FATAL_FAILURE(killed_at_once());

  start({});
  ASSERT_NO_FATAL_FAILURE(alice_gets_the_deletion_once(first));
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  EXPECT_TRUE(tmux().wait_for_text("This message was deleted")) << dump();
  EXPECT_TRUE(wait_until([&] { return traces(killed) == std::pair<std::int64_t, std::int64_t>{0, 0}; })) << dump();

  const std::string quit = "Wrong chat, quit";
  const std::int64_t second = send_kept(quit);
  std::ofstream(*full_flags_ / "ovla.db.full");
  ASSERT_NO_FATAL_FAILURE(delete_last_asks("everyone"));
  tmux().send_keys({"Enter"});
  EXPECT_EQ(run().quit(), 0) << dump();
  EXPECT_EQ(traces(quit).second, 1) << "the history took the deletion: the test proves nothing";

  fs::remove(*full_flags_ / "ovla.db.full");
  start({});
  ASSERT_TRUE(tmux().wait_for_text("● connected")) << dump();
  ASSERT_NO_FATAL_FAILURE(alice_gets_the_deletion_once(second));
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  EXPECT_TRUE(tmux().wait_for([](const std::string& s) {
    const auto first_at = s.find("This message was deleted");
    return first_at != std::string::npos && s.find("This message was deleted", first_at + 1) != std::string::npos;
  })) << dump();
  EXPECT_TRUE(wait_until([&] { return traces(quit) == std::pair<std::int64_t, std::int64_t>{0, 0}; })) << dump();
  EXPECT_EQ(run().quit(), 0) << dump();
  EXPECT_EQ(traces(killed), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_EQ(traces(quit), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_EQ(single(client(), "SELECT count(*) FROM outbox WHERE state != 2"), 0) << "each deletion taken";
}

// Two files sent while the service holds back upload forms: the first is under way, the second
// waits for its turn. The confirmation says what deleting each does; deleting the second
// withdraws it: nothing of it reaches alice (neither it nor a deletion: her next message after the
// first file is the text sent after it), and no copy of it is left in the attachments folder.
// Then a text waits behind a third file, is edited there, and the run is killed: the next start
// shows both not sent, and Retry sends the text with its edited text, then the edit (not the edit
// alone, ahead of it).
TEST_F(OwnDeletions, DeletingAFileWaitingForItsTurnWithdrawsItsSend) {
  ASSERT_NO_FATAL_FAILURE(start_linked());
  mock_.call("send_text", {{"from", "alice"}, {"text", "Send me the first file only"}});
  for (const char* name : {"first.bin", "second.bin"}) std::ofstream(home_.home() / name) << std::string(4096, 'q');
  mock_.call("hold_upload_forms", {{"ms", 600000}});  // until released
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  ASSERT_NO_FATAL_FAILURE(send_file("first.bin"));
  ASSERT_NO_FATAL_FAILURE(send_file("second.bin"));
  ASSERT_TRUE(wait_until([&] { return mock_.call("hold_upload_forms", {{"ms", 600000}})["held"] == 1; })) << dump();

  // The first, under way, would be deleted right after it goes out.
  tmux().send_keys({"BTab"});
  tmux().send_keys({"End"});
  tmux().send_keys({"Up"});
  ASSERT_NO_FATAL_FAILURE(delete_selected_asks("Sending now: deleted right after"));
  tmux().send_keys({"n"});
  ASSERT_TRUE(tmux().wait_for([](const std::string& s) { return !contains(s, "Delete message?"); })) << dump();
  tmux().send_keys({"End"});
  ASSERT_NO_FATAL_FAILURE(delete_selected_asks("Not sent yet: nothing will go out"));
  tmux().send_keys({"Enter"});
  ASSERT_TRUE(tmux().wait_for_text("Deleted before it was sent: nothing went out")) << dump();

  mock_.call("hold_upload_forms", {{"ms", 0}});
  const auto first = next_message("alice");
  ASSERT_TRUE(first.is_object()) << dump();
  ASSERT_EQ(first["dataMessage"]["attachments"].size(), 1u) << first;
  EXPECT_EQ(mock_.call("e2e_fetch_attachment", {{"pointer", first["dataMessage"]["attachments"][0]}})["fileName"],
            "first.bin");
  const std::string after = "Only the first file was meant";
  tmux().send_keys({"Tab"});
  tmux().send_text(after);
  tmux().send_keys({"Enter"});
  const auto next = next_message("alice");
  ASSERT_TRUE(next.is_object()) << dump();
  EXPECT_EQ(next["dataMessage"]["body"], after) << next;

  const auto copies = [&](const std::string& name) {
    std::size_t count = 0;
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(home_.data_dir() / "attachments", ignored))
      count += entry.is_regular_file() && contains(entry.path().filename().string(), name) ? 1 : 0;
    return count;
  };
  EXPECT_TRUE(wait_until([&] {
    return copies("second") == 0 && copies("first") == 1 &&
           single(history(), "SELECT count(*) FROM files_to_remove") == 0;
  })) << dump();

  ASSERT_NO_FATAL_FAILURE(text_behind_held_file_edited("third.bin", "Meet at noon", "Meet at one"));
  ASSERT_NO_FATAL_FAILURE(killed_at_once());

  mock_.call("hold_upload_forms", {{"ms", 0}});
  start({});
  ASSERT_NO_FATAL_FAILURE(retried_with_its_edit("Meet at one"));
  EXPECT_EQ(run().quit(), 0) << dump();
}

// A file whose upload the service holds is edited while its send is under way, and the run is
// killed: the edit, kept, never reaches alice ahead of the file, at the next start or later; the
// file shows not sent with the edit's text, and Retry sends it with that text, then the edit.
TEST_F(OwnDeletions, AnEditOfAMessageCutOffByAKillWaitsForItsRetry) {
  ASSERT_NO_FATAL_FAILURE(start_linked());
  mock_.call("send_text", {{"from", "alice"}, {"text", "Send me the file"}});
  std::ofstream(home_.home() / "late.bin") << std::string(4096, 'q');
  mock_.call("hold_upload_forms", {{"ms", 600000}});  // until released
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  ASSERT_NO_FATAL_FAILURE(send_file("late.bin"));
  ASSERT_TRUE(wait_until([&] { return mock_.call("hold_upload_forms", {{"ms", 600000}})["held"] == 1; })) << dump();
  tmux().send_keys({"BTab"});
  tmux().send_keys({"End"});
  tmux().send_keys({"e"});
  tmux().send_text("The file, explained");
  tmux().send_keys({"Enter"});
  ASSERT_TRUE(wait_until([&] {
    return single(client(), "SELECT count(*) FROM outbox WHERE state = 0 AND needs_message") == 1;
  })) << dump();
  ASSERT_NO_FATAL_FAILURE(killed_at_once());

  mock_.call("hold_upload_forms", {{"ms", 0}});
  start({});
  ASSERT_TRUE(wait_until([&] { return single(client(), "SELECT count(*) FROM outbox WHERE state = 0") == 0; }))
      << dump();
  const std::int64_t edit_at = single(client(), "SELECT ts FROM outbox WHERE needs_message");
  const auto retried = retried_last("The file, explained");
  ASSERT_TRUE(retried.is_object());
  EXPECT_EQ(retried["dataMessage"]["attachments"].size(), 1u) << retried;
  const auto edit = mock_.call("next_edit", {{"contact", "alice"}});
  ASSERT_TRUE(edit.is_object()) << dump();
  EXPECT_EQ(edit["edit"]["targetSentTimestamp"], retried["dataMessage"]["timestamp"]) << edit;
  EXPECT_EQ(edit["edit"]["dataMessage"]["body"], "The file, explained") << edit;
  EXPECT_EQ(mock_.call("backend_deliveries", {{"contact", "alice"}, {"timestamp", edit_at}}), 0)
      << "the edit kept while the file was cut off never went ahead of it";
  EXPECT_EQ(run().quit(), 0) << dump();
}

// A text waits for its turn behind a file whose upload the service holds, and is edited there; then
// the service fails to take alice's messages, and both sends fail past the backend. The edit, queued
// behind its text's send, never reaches the backend (nor alice, ahead of the text): it shows not
// sent beside the text, and Retry sends the text with the edited text, then the edit.
TEST_F(OwnDeletions, AnEditQueuedBehindASendThatFailsWaitsForItsRetry) {
  ASSERT_NO_FATAL_FAILURE(start_linked());
  mock_.call("send_text", {{"from", "alice"}, {"text", "Send me the file and the time"}});
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  ASSERT_NO_FATAL_FAILURE(text_behind_held_file_edited("slow.bin", "Meet at noon", "Meet at one"));

  mock_.call("fail_messages", {{"contact", "alice"}, {"failing", true}});
  mock_.call("hold_upload_forms", {{"ms", 0}});
  ASSERT_TRUE(wait_until([&] {
    return single(history(),
                  "SELECT count(*) FROM messages WHERE body = 'Meet at one' AND status = 'failed' AND "
                  "change_sending = 'failed'") == 1;
  })) << dump();
  ASSERT_TRUE(tmux().wait_for_text("Retry sends the message, then the edit")) << dump();
  EXPECT_EQ(single(client(), "SELECT count(*) FROM outbox"), 0) << "the edit reached the backend after a failed send";

  mock_.call("fail_messages", {{"contact", "alice"}, {"failing", false}});
  ASSERT_NO_FATAL_FAILURE(retried_with_its_edit("Meet at one"));
  EXPECT_EQ(run().quit(), 0) << dump();
}

// A reaction to alice's message made while a file's upload is held and the service answers
// nothing: it is kept at once, not queued behind the file's send, and the end of the run (Ctrl+Q,
// whose wait runs out, then a SIGKILL) loses it not: each next start sends it, and alice gets it once.
TEST_F(OwnDeletions, AReactionBehindAHeldUploadOutlivesAQuitAndAKill) {
  ASSERT_NO_FATAL_FAILURE(start_linked());
  struct Ending {
    const char* name;
    bool killed;
  };
  for (const Ending ending : {Ending{"Ctrl+Q", false}, Ending{"SIGKILL", true}}) {
    SCOPED_TRACE(ending.name);
    const std::string asked = std::string("Lunch after the ") + ending.name + "?";
    const auto question = mock_.call("send_text", {{"from", "alice"}, {"text", asked}});
    ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
    ASSERT_TRUE(tmux().wait_for_text(asked)) << dump();
    const std::string file = std::string(ending.killed ? "killed" : "quit") + ".bin";
    std::ofstream(home_.home() / file) << std::string(4096, 'q');
    mock_.call("hold_upload_forms", {{"ms", 600000}});
    ASSERT_NO_FATAL_FAILURE(send_file(file));
    ASSERT_TRUE(wait_until([&] { return mock_.call("hold_upload_forms", {{"ms", 600000}})["held"] == 1; })) << dump();
    sockets_muted(true);
    ASSERT_NO_FATAL_FAILURE(react_above_last(file));
    ASSERT_TRUE(wait_until([&] {
      return single(client(), "SELECT count(*) FROM outbox WHERE state = 0 AND reaction_author IS NOT NULL") == 1;
    })) << "kept while the file's send is under way\n"
        << dump();
    if (ending.killed) {
      ASSERT_NO_FATAL_FAILURE(killed_at_once());
    } else {
      EXPECT_EQ(run().quit(), 0) << dump();
    }

    mock_.call("hold_upload_forms", {{"ms", 0}});
    start({});
    const auto reaction = next_message("alice");
    ASSERT_TRUE(reaction.is_object()) << dump();
    EXPECT_EQ(reaction["dataMessage"]["reaction"]["remove"], false) << reaction;
    EXPECT_EQ(reaction["dataMessage"]["reaction"]["targetSentTimestamp"], question["timestamp"]) << reaction;
    const std::string emoji = reaction["dataMessage"]["reaction"]["emoji"].get<std::string>();
    EXPECT_TRUE(wait_until([&] {
      return single(history(),
                    "SELECT count(*) FROM reactions r JOIN messages m ON m.id = r.message_id WHERE r.emoji = '" +
                        emoji + "' AND m.sent_at = " + question["timestamp"].dump()) == 1;
    })) << "the history shows what alice got";
    EXPECT_EQ(
        mock_.call("backend_deliveries", {{"contact", "alice"}, {"timestamp", reaction["dataMessage"]["timestamp"]}}),
        1);
  }
  EXPECT_TRUE(wait_until([&] { return single(client(), "SELECT count(*) FROM outbox WHERE state != 2") == 0; }))
      << dump();
  EXPECT_EQ(run().quit(), 0) << dump();
}

// The service refuses alice's messages for good (as those to someone no longer registered): the
// reaction leaves the screen and the history, and the footer says it wasn't sent.
TEST_F(OwnDeletions, AReactionTheServiceRefusesLeavesTheScreenAndSaysSo) {
  ASSERT_NO_FATAL_FAILURE(start_linked());
  mock_.call("send_text", {{"from", "alice"}, {"text", "Coffee later?"}});
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  ASSERT_TRUE(tmux().wait_for_text("Coffee later?")) << dump();
  send_kept("On my way");
  mock_.call("refuse_messages", {{"contact", "alice"}, {"refused", true}});
  ASSERT_NO_FATAL_FAILURE(react_above_last("On my way"));
  EXPECT_TRUE(tmux().wait_for([](const std::string& s) {
    return contains(s, "Reaction not sent") && !contains(s, "👍") && !contains(s, "❤");
  })) << dump();
  EXPECT_TRUE(wait_until([&] { return single(history(), "SELECT count(*) FROM reactions") == 0; })) << dump();
  EXPECT_EQ(single(client(), "SELECT count(*) FROM outbox WHERE state = 1 AND reaction_author IS NOT NULL"), 1);
  mock_.call("refuse_messages", {{"contact", "alice"}, {"refused", false}});
  EXPECT_EQ(run().quit(), 0) << dump();
}

}  // namespace
}  // namespace ovla::e2e
