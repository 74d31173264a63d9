// The real program (ovla_under_test: ovla with the mock service's configuration in place of
// Signal's) linked as a secondary device to an account on Signal's mock service, and driven in tmux
// like a user while the mock's simulated contacts write to it and read what it sends. Each test has
// its own mock, scratch home and tmux server; every wait polls the screen, the frame log or the mock
// with a deadline.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <sstream>

#include "tests/e2e/signal_fixture.hpp"

namespace ovla::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

TEST_F(SignalEndToEnd, LinkShowsTheCodeThenTheLinkedDirectoryConnects) {
  const std::string screen = link();
  ASSERT_FALSE(screen.empty());
  EXPECT_TRUE(contains(screen, "Link new device")) << screen;
  EXPECT_TRUE(contains(screen, "▀") || contains(screen, "▄")) << "no QR code\n" << screen;
  EXPECT_TRUE(contains(screen, "The device will be called \"ovla e2e\"")) << screen;
  const std::string aci = mock_.info()["aci"].get<std::string>();
  EXPECT_EQ(rest_of_line(screen, "Linked. This account's Signal ID is "), aci + ".") << screen;
  const auto devices = mock_.call("account_devices");
  ASSERT_TRUE(devices.is_array());
  EXPECT_EQ(devices.size(), 1u) << devices;

  // A second link is refused before anything is shown or sent.
  start({"link"});
  EXPECT_EQ(run().exit_status(), 1) << dump();
  EXPECT_TRUE(contains(tmux().capture(), "is already linked to a Signal account")) << dump();

  // The linked directory starts the real run, which connects to the service. It quits at once,
  // with the start-up exchange (the account set-up, the queue, the phone's contacts) in flight.
  start({});
  EXPECT_TRUE(tmux().wait_for_text("● connected")) << dump();
  EXPECT_EQ(run().quit(), 0) << dump();
}

// The phone removes this device: the program says it is unlinked and stops trying to connect.
TEST_F(SignalEndToEnd, ThePhoneUnlinkingThisDeviceShowsUnlinked) {
  ASSERT_NO_FATAL_FAILURE(start_linked());
  const auto devices = mock_.call("account_devices");
  ASSERT_TRUE(devices.is_array() && devices.size() == 1u) << devices;
  mock_.call("shutdown_unlink_device", {{"deviceId", devices[0]["deviceId"]}});
  EXPECT_TRUE(tmux().wait_for_text("✗ unlinked")) << dump();
  EXPECT_TRUE(tmux().wait_for_text("this device is not linked to a Signal account")) << dump();
  EXPECT_EQ(run().quit(), 0) << dump();
}

// The phone's contacts, asked for once the queue is drained, are offered among the palette's chats
// on first start (the list itself shows conversations that have begun).
TEST_F(SignalEndToEnd, ThePhonesContactsAreOfferedOnFirstStart) {
  ASSERT_FALSE(link().empty());
  start({});
  ASSERT_TRUE(tmux().wait_for_text("● connected")) << dump();
  tmux().send_keys({"C-p"});
  ASSERT_TRUE(tmux().wait_for_text("Command palette")) << dump();
  tmux().send_text("@");
  const bool offered = static_cast<bool>(tmux().wait_for(
      [](const std::string& s) { return contains(s, "alice") && contains(s, "bob") && contains(s, "carol"); }));
  EXPECT_TRUE(offered) << dump();
  EXPECT_TRUE(tmux().press_escape([](const std::string& s) { return !contains(s, chats_palette); })) << dump();
  EXPECT_EQ(run().quit(), 0) << dump();
}

// With an allowlist, the phone's contacts sync keeps only the people it lists.
TEST_F(SignalEndToEnd, UnderAnAllowlistThePhonesContactsSyncKeepsOnlyListedPeople) {
  ASSERT_FALSE(link().empty());
  std::string alice;
  for (const auto& contact : mock_.call("contact_list"))
    if (contact["name"] == "alice") alice = contact["aci"].get<std::string>();
  ASSERT_FALSE(alice.empty());
  const fs::path allowlist = home_.root() / "allowlist.toml";
  std::ofstream(allowlist) << "people = [\"" << alice << "\"]\n";
  start({"--allowlist", allowlist.string()});
  ASSERT_TRUE(tmux().wait_for_text("● connected")) << dump();
  EXPECT_TRUE(wait_until([&] { return contains(log(), "contacts synced from the phone"); })) << dump();
  std::string alice_hex;
  for (char c : alice)
    if (c != '-') alice_hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const fs::path client = home_.data_dir() / "quarnet.db";
  EXPECT_EQ(query_integers(client, "SELECT lower(hex(uuid)) = '" + alice_hex + "' FROM contacts"),
            std::vector<std::int64_t>{1});
  EXPECT_EQ(run().quit(), 0) << dump();
}

TEST_F(SignalEndToEnd, OneToOneMessagesTravelBothWaysAndTheReplyGoesSentDeliveredRead) {
  ASSERT_NO_FATAL_FAILURE(start_linked());
  const auto incoming = mock_.call("send_text", {{"from", "alice"}, {"text", "Lunch at noon?"}});
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  ASSERT_TRUE(tmux().wait_for_text("Lunch at noon?")) << dump();
  // The account's device tells alice it got her message.
  const auto receipt = mock_.call("next_receipt", {{"contact", "alice"}});
  ASSERT_TRUE(receipt.is_object()) << dump();
  EXPECT_EQ(receipt["receipt"]["timestamp"], json::array({incoming["timestamp"]})) << receipt;

  const std::string reply = "Noon works, see you there";
  tmux().send_text(reply);
  ASSERT_TRUE(tmux().wait_for_text(reply)) << dump();
  tmux().send_keys({"Enter"});
  const auto sent = next_message("alice");
  ASSERT_TRUE(sent.is_object()) << dump();
  EXPECT_EQ(sent["body"], reply) << sent;
  const auto timestamp = sent["dataMessage"]["timestamp"];
  EXPECT_TRUE(run().wait_for_frame({reply, "✓"})) << "sent\n" << dump();

  mock_.call("send_receipt", {{"from", "alice"}, {"type", "delivery"}, {"timestamps", {timestamp}}});
  EXPECT_TRUE(run().wait_for_frame({reply, "✓✓"})) << "delivered\n" << dump();
  mock_.call("send_receipt", {{"from", "alice"}, {"type", "read"}, {"timestamps", {timestamp}}});
  // Read differs from delivered only by colour: the message's info says it in words.
  tmux().send_keys({"BTab"});
  tmux().send_keys({"End"});
  tmux().send_keys({"i"});
  EXPECT_TRUE(tmux().wait_for_text("Read ✓✓")) << dump();
  EXPECT_TRUE(tmux().press_escape([](const std::string& s) { return !contains(s, "Message info"); })) << dump();
  EXPECT_EQ(run().quit(), 0) << dump();
}

TEST_F(SignalEndToEnd, TypingReactionsEditsAndDeletionsTravelBothWays) {
  ASSERT_NO_FATAL_FAILURE(start_linked());
  const std::string account = mock_.info()["aci"].get<std::string>();
  const auto first = mock_.call("send_text", {{"from", "alice"}, {"text", "Draft one of the memo"}});
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  ASSERT_TRUE(tmux().wait_for_text("Draft one of the memo")) << dump();

  // Theirs: typing, then an edit of her message, then a reaction to ours, then a deletion.
  mock_.call("send_typing", {{"from", "alice"}, {"started", true}});
  EXPECT_TRUE(tmux().wait_for_text("typing")) << dump();
  mock_.call("send_edit",
             {{"from", "alice"}, {"targetTimestamp", first["timestamp"]}, {"text", "Draft two of the memo"}});
  EXPECT_TRUE(tmux().wait_for([](const std::string& s) {
    return contains(s, "Draft two of the memo") && !contains(s, "Draft one of the memo");
  })) << dump();

  const std::string mine = "Looks good to me";
  tmux().send_text(mine);
  tmux().send_keys({"Enter"});
  const auto sent = next_message("alice");
  ASSERT_TRUE(sent.is_object()) << dump();
  const auto mine_timestamp = sent["dataMessage"]["timestamp"];
  mock_.call("send_reaction",
             {{"from", "alice"}, {"emoji", "🎉"}, {"targetAuthor", account}, {"targetTimestamp", mine_timestamp}});
  EXPECT_TRUE(tmux().wait_for_text("🎉")) << dump();

  // Ours: a reaction to her message, an edit and a deletion of ours.
  tmux().send_keys({"BTab"});
  tmux().send_keys({"End"});
  tmux().send_keys({"Up"});
  tmux().send_keys({"+"});
  ASSERT_TRUE(tmux().wait_for_text("╭ React")) << dump();
  tmux().send_keys({"2"});
  const auto reaction = next_message("alice");
  ASSERT_TRUE(reaction.is_object()) << dump();
  EXPECT_EQ(reaction["dataMessage"]["reaction"]["emoji"], "👍") << reaction;
  EXPECT_EQ(reaction["dataMessage"]["reaction"]["targetSentTimestamp"], first["timestamp"]) << reaction;

  tmux().send_keys({"End"});
  tmux().send_keys({"e"});
  tmux().send_keys({"C-u"});
  tmux().send_text("Looks great to me");
  tmux().send_keys({"Enter"});
  const auto edit = mock_.call("next_edit", {{"contact", "alice"}});
  ASSERT_TRUE(edit.is_object()) << dump();
  EXPECT_EQ(edit["edit"]["targetSentTimestamp"], mine_timestamp) << edit;
  EXPECT_EQ(edit["edit"]["dataMessage"]["body"], "Looks great to me") << edit;
  EXPECT_TRUE(tmux().wait_for_text("Looks great to me")) << dump();

  tmux().send_keys({"BTab"});
  tmux().send_keys({"End"});
  tmux().send_keys({"D"});
  auto confirm = tmux().wait_for_text("everyone");
  ASSERT_TRUE(confirm) << dump();
  tmux().send_keys({"Enter"});
  const auto deletion = next_message("alice");
  ASSERT_TRUE(deletion.is_object()) << dump();
  EXPECT_EQ(deletion["dataMessage"]["delete"]["targetSentTimestamp"], mine_timestamp) << deletion;

  mock_.call("send_delete", {{"from", "alice"}, {"targetTimestamp", first["timestamp"]}});
  EXPECT_TRUE(tmux().wait_for([](const std::string& s) { return !contains(s, "Draft two of the memo"); })) << dump();
  EXPECT_EQ(run().quit(), 0) << dump();
}

TEST_F(SignalEndToEnd, AGroupMessageReachesEveryMemberAndTheirRepliesAppear) {
  ASSERT_NO_FATAL_FAILURE(start_linked());
  // A linked device learns of a group from a message naming it.
  mock_.call("send_text", {{"from", "bob"}, {"text", "Thanks, reading them now"}, {"group", group_id_}});
  ASSERT_NO_FATAL_FAILURE(open_conversation(group_title));
  EXPECT_TRUE(tmux().wait_for_text("Thanks, reading them now")) << dump();
  const std::string text = "Minutes are in the shared folder";
  tmux().send_text(text);
  tmux().send_keys({"Enter"});
  for (const char* member : {"alice", "bob"}) {
    const auto got = next_message(member);
    ASSERT_TRUE(got.is_object()) << member << "\n" << dump();
    EXPECT_EQ(got["body"], text) << member << ": " << got;
    EXPECT_EQ(got["dataMessage"]["groupV2"]["masterKey"], group_id_) << member << ": " << got;
  }
  mock_.call("send_text", {{"from", "alice"}, {"text", "Got them too"}, {"group", group_id_}});
  EXPECT_TRUE(tmux().wait_for_text("Got them too")) << dump();
  EXPECT_EQ(run().quit(), 0) << dump();
}

// A file sent to the group is edited while its send waits for its upload, with the client store
// (quarnet.db) full, so that the edit can't be kept and stays not sent. The send then reaches alice
// but fails for bob (the service fails to take his copy), and is reported failed. Retry sends the
// message again, with the edited text, then the edit: bob gets the edited text, and alice, whose
// client holds the first copy under that time and drops the second, gets the edit.
TEST_F(SignalEndToEnd, RetryOfAGroupMessageThatReachedSomeMembersBringsThemItsEdit) {
  full_flags_ = home_.root() / "full";
  fs::create_directories(*full_flags_);
  ASSERT_NO_FATAL_FAILURE(start_linked());
  const fs::path history = home_.data_dir() / "ovla.db";
  const auto count = [&](const std::string& where) {
    const auto rows = query_integers(history, "SELECT count(*) FROM messages WHERE " + where);
    return rows && rows->size() == 1 ? rows->front() : -1;
  };
  mock_.call("send_text", {{"from", "bob"}, {"text", "Where is the plan?"}, {"group", group_id_}});
  ASSERT_NO_FATAL_FAILURE(open_conversation(group_title));
  ASSERT_TRUE(tmux().wait_for_text("Where is the plan?")) << dump();

  std::ofstream(home_.home() / "plan.bin") << std::string(4096, 'p');
  mock_.call("fail_messages", {{"contact", "bob"}, {"failing", true}});
  mock_.call("hold_upload_forms", {{"ms", 600000}});
  ASSERT_NO_FATAL_FAILURE(send_file("plan.bin"));
  ASSERT_TRUE(wait_until([&] { return mock_.call("hold_upload_forms", {{"ms", 600000}})["held"] == 1; })) << dump();
  std::ofstream(*full_flags_ / "quarnet.db.full");
  tmux().send_keys({"BTab"});
  tmux().send_keys({"End"});
  tmux().send_keys({"e"});
  tmux().send_text("Meet at one");
  tmux().send_keys({"Enter"});
  ASSERT_TRUE(wait_until([&] { return count("body = 'Meet at one' AND change_sending = 'failed'") == 1; })) << dump();
  fs::remove(*full_flags_ / "quarnet.db.full");

  mock_.call("hold_upload_forms", {{"ms", 0}});
  const auto first = next_message("alice");
  ASSERT_TRUE(first.is_object()) << dump();
  EXPECT_FALSE(first["dataMessage"].contains("body")) << first;
  ASSERT_TRUE(wait_until([&] { return count("body = 'Meet at one' AND status = 'failed'") == 1; })) << dump();
  mock_.call("fail_messages", {{"contact", "bob"}, {"failing", false}});

  tmux().send_keys({"BTab"});
  tmux().send_keys({"End"});
  tmux().send_keys({"Enter"});
  ASSERT_TRUE(tmux().wait_for_text("Retry sending")) << dump();
  tmux().send_keys({"Enter"});
  for (const char* member : {"alice", "bob"}) {
    const auto again = next_message(member);
    ASSERT_TRUE(again.is_object()) << member << "\n" << dump();
    EXPECT_EQ(again["dataMessage"]["timestamp"], first["dataMessage"]["timestamp"]) << member << ": " << again;
    EXPECT_EQ(again["dataMessage"]["body"], "Meet at one") << member << ": " << again;
    const auto edit = mock_.call("next_edit", {{"contact", member}});
    ASSERT_TRUE(edit.is_object()) << member << "\n" << dump();
    EXPECT_EQ(edit["edit"]["targetSentTimestamp"], first["dataMessage"]["timestamp"]) << member << ": " << edit;
    EXPECT_EQ(edit["edit"]["dataMessage"]["body"], "Meet at one") << member << ": " << edit;
  }
  EXPECT_TRUE(wait_until([&] {
    return count("body = 'Meet at one' AND status = 'sent' AND change_sending IS NULL") == 1;
  })) << dump();
  EXPECT_EQ(run().quit(), 0) << dump();
}

TEST_F(SignalEndToEnd, APictureArrivesAndAFileSentArrivesAndDecryptsAtTheContact) {
  ASSERT_NO_FATAL_FAILURE(start_linked());
  mock_.call("e2e_send_picture", {{"from", "alice"},
                                  {"base64", tiny_png},
                                  {"contentType", "image/png"},
                                  {"fileName", "sunset.png"},
                                  {"width", 2},
                                  {"height", 2}});
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  EXPECT_TRUE(tmux().wait_for_text("sunset.png")) << dump();
  // The download lands in the attachments folder.
  EXPECT_TRUE(wait_until([&] {
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(home_.data_dir() / "attachments", ignored))
      if (entry.is_regular_file() && entry.file_size() > 0) return true;
    return false;
  })) << dump();

  const std::string content = "Quarterly figures\nPaper: up 4%\n";
  std::ofstream(home_.home() / "figures.txt") << content;
  ASSERT_NO_FATAL_FAILURE(send_file("figures.txt"));
  const auto got = next_message("alice");
  ASSERT_TRUE(got.is_object()) << dump();
  ASSERT_TRUE(got["dataMessage"]["attachments"].is_array() && got["dataMessage"]["attachments"].size() == 1) << got;
  const auto file = mock_.call("e2e_fetch_attachment", {{"pointer", got["dataMessage"]["attachments"][0]}});
  ASSERT_TRUE(file.is_object()) << got;
  EXPECT_EQ(file["fileName"], "figures.txt") << file;
  const std::string expected_base64 = brenik::base64_encode(content);
  EXPECT_EQ(file["base64"], expected_base64) << file;
  EXPECT_EQ(run().quit(), 0) << dump();
}

TEST_F(SignalEndToEnd, ARestartKeepsTheHistoryAndCatchesUpOnWhatArrivedMeanwhile) {
  ASSERT_NO_FATAL_FAILURE(start_linked());
  mock_.call("send_text", {{"from", "alice"}, {"text", "Before the restart"}});
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  ASSERT_TRUE(tmux().wait_for_text("Before the restart")) << dump();
  const std::string mine = "Going offline for a bit";
  tmux().send_text(mine);
  tmux().send_keys({"Enter"});
  ASSERT_TRUE(next_message("alice").is_object()) << dump();
  ASSERT_EQ(run().quit(), 0) << dump();

  mock_.call("send_text", {{"from", "alice"}, {"text", "While you were away"}});
  mock_.call("send_text", {{"from", "bob"}, {"text", "Ping from bob"}});
  start({});
  ASSERT_NO_FATAL_FAILURE(open_conversation("bob"));
  EXPECT_TRUE(tmux().wait_for_text("Ping from bob")) << dump();
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  EXPECT_TRUE(tmux().wait_for([&](const std::string& s) {
    return contains(s, "Before the restart") && contains(s, mine) && contains(s, "While you were away");
  })) << dump();
  EXPECT_EQ(run().quit(), 0) << dump();
}

// A deletion for everyone, then Ctrl+Q at once: the quit gives it a moment to go out, the contact
// gets it once (then or after the next start), the next start shows the message deleted, and
// neither store keeps the deleted text.
TEST_F(SignalEndToEnd, ADeletionForEveryoneThenQuitAtOnceReachesTheContactOnceAndLeavesNoTrace) {
  ASSERT_NO_FATAL_FAILURE(start_linked());
  mock_.call("send_text", {{"from", "alice"}, {"text", "Where did that go?"}});
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  const std::string regretted = "Sent to the wrong chat";
  tmux().send_text(regretted);
  tmux().send_keys({"Enter"});
  const auto sent = next_message("alice");
  ASSERT_TRUE(sent.is_object()) << dump();
  ASSERT_TRUE(tmux().wait_for_text(regretted)) << dump();
  tmux().send_keys({"BTab"});
  tmux().send_keys({"End"});
  tmux().send_keys({"D"});
  ASSERT_TRUE(tmux().wait_for_text("everyone")) << dump();
  tmux().send_keys({"Enter"});
  EXPECT_EQ(run().quit(), 0) << dump();

  start({});
  const auto deletion = next_message("alice");
  ASSERT_TRUE(deletion.is_object()) << dump();
  EXPECT_EQ(deletion["dataMessage"]["delete"]["targetSentTimestamp"], sent["dataMessage"]["timestamp"]) << deletion;
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  EXPECT_TRUE(tmux().wait_for_text("This message was deleted")) << dump();
  EXPECT_EQ(run().quit(), 0) << dump();
  EXPECT_EQ(
      mock_.call("backend_deliveries", {{"contact", "alice"}, {"timestamp", deletion["dataMessage"]["timestamp"]}}), 1);
  const std::string blob = "CAST('" + regretted + "' AS BLOB)";
  EXPECT_EQ(query_integers(home_.data_dir() / "quarnet.db",
                           "SELECT count(*) FROM thread_messages WHERE instr(content_body, " + blob + ")"),
            std::vector<std::int64_t>{0});
  EXPECT_EQ(query_integers(home_.data_dir() / "ovla.db",
                           "SELECT count(*) FROM messages WHERE instr(body, '" + regretted + "')"),
            std::vector<std::int64_t>{0});
}

// The text of the burst message number `i` (of `total`), unique on the screen: "Burst 007 of 030.".
std::string burst_text(int i, int total) {
  char text[64];
  std::snprintf(text, sizeof text, "Burst %03d of %03d.", i, total);
  return text;
}

// Killed (SIGKILL) at chosen moments while messages arrive from a contact and from a stranger (not
// in the phone's contacts), and started again each time, the program keeps every message the
// service delivered exactly once: in the history store (ovla.db) and in the client store
// (quarnet.db), with nothing left half handled, shown once, and it starts every time. The kills
// land while a burst is being received: once a drawn number of its messages is in the history, or
// a drawn delay after it was sent (the seed is printed on failure).
TEST_F(SignalEndToEnd, KilledWhileMessagesArriveItKeepsEachMessageOnceAndStartsAgain) {
  ASSERT_NO_FATAL_FAILURE(start_linked());
  ASSERT_TRUE(mock_.call("contact_create", {{"name", "dave"}}).is_object());
  const char* senders[] = {"alice", "dave"};  // in turn
  const unsigned seed = static_cast<unsigned>(std::random_device{}());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  constexpr int rounds = 4;
  constexpr int burst = 10;
  constexpr int total = rounds * burst;
  const fs::path history = home_.data_dir() / "ovla.db";
  const fs::path client = home_.data_dir() / "quarnet.db";
  // Distinct times, so that every message has a row of its own in both stores.
  const std::int64_t first =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::int64_t last = first + total - 1;
  const std::string in_range = " BETWEEN " + std::to_string(first) + " AND " + std::to_string(last);
  const auto history_times = [&] {
    return query_integers(history, "SELECT sent_at FROM messages WHERE sent_at" + in_range + " ORDER BY sent_at");
  };
  const auto history_count = [&] {
    auto times = history_times();
    return times ? static_cast<int>(times->size()) : -1;
  };
  // The numbers of the first `n` messages missing from the history, with their senders.
  const auto missing = [&](int n) {
    const auto times = history_times().value_or(std::vector<std::int64_t>{});
    std::string text;
    for (int i = 0; i < n; ++i)
      if (std::find(times.begin(), times.end(), first + i) == times.end())
        text += " " + std::to_string(i + 1) + " (" + senders[i % 2] + ")";
    return text.empty() ? std::string(" none") : text;
  };

  int sent = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // What was sent before is all in by now.
    ASSERT_TRUE(wait_until([&] { return history_count() == sent; }))
        << history_count() << " of " << sent << " in the history; missing:" << missing(sent) << "\n"
        << dump();
    const auto burst_sent = std::chrono::steady_clock::now();
    for (int i = 0; i < burst; ++i, ++sent) {
      mock_.call("send_text",
                 {{"from", senders[sent % 2]}, {"text", burst_text(sent + 1, total)}, {"timestamp", first + sent}});
    }
    if (round % 2 == 0) {
      // Once some of the burst is in the history: the next one is somewhere between the service
      // and the stores.
      const int target = sent - burst + std::uniform_int_distribution<int>(1, burst - 1)(random);
      EXPECT_TRUE(wait_until([&] { return history_count() >= target; }))
          << "only " << history_count() << " of " << target << " saved\n"
          << dump();
    } else {
      // At a drawn moment after the burst was handed to the service.
      const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(random));
      wait_until([&] { return std::chrono::steady_clock::now() - burst_sent >= delay; }, delay + 1s);
    }
    const auto holder = instance_lock_holder(home_.data_dir());
    ASSERT_TRUE(holder) << "no running program holds the data directory\n" << dump();
    ASSERT_EQ(::kill(*holder, SIGKILL), 0);
    ASSERT_EQ(run().exit_status(), 128 + SIGKILL) << dump();
    // It starts again, with whatever the kill left.
    start({});
    ASSERT_TRUE(tmux().wait_for_text("● connected")) << "restart after round " << round << "\n" << dump();
  }

  // Everything arrives in the end; then the program quits as usual.
  EXPECT_TRUE(wait_until([&] { return history_count() == total; }))
      << history_count() << " of " << total << " in the history; missing:" << missing(total) << "\n"
      << dump();
  const std::string client_rows = "SELECT ts FROM thread_messages WHERE ts" + in_range + " ORDER BY ts";
  EXPECT_TRUE(wait_until([&] {
    auto rows = query_integers(client, client_rows);
    return rows && static_cast<int>(rows->size()) >= total;
  }));
  // alice's last message (hers are the odd-numbered ones).
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  const auto screen = tmux().wait_for_text(burst_text(total - 1, total));
  ASSERT_TRUE(screen) << dump();
  EXPECT_EQ(run().quit(), 0) << dump();

  // Each message once in each store, none missing, none of them left unhandled.
  std::vector<std::int64_t> expected(total);
  for (int i = 0; i < total; ++i) expected[i] = first + i;
  EXPECT_EQ(history_times(), expected);
  EXPECT_EQ(query_integers(client, client_rows), expected);
  // (The phone's answers to the contacts request each start makes may still be on their way: they
  // are kept and dealt with by the next start, and are not what this test counts.)
  EXPECT_EQ(query_integers(client, "SELECT COUNT(*) FROM received_envelopes WHERE handled = 0 AND ts" + in_range),
            std::vector<std::int64_t>{0});
  // Shown once: every message on the screen appears there once.
  for (int i = 1; i <= total; ++i) {
    const std::string text = burst_text(i, total);
    const auto at = screen->find(text);
    if (at != std::string::npos) {
      EXPECT_EQ(screen->find(text, at + 1), std::string::npos) << text << "\n" << *screen;
    }
  }
}

// Both stores fill up while messages arrive from a contact and from a stranger: first the history
// (ovla.db), while the client store (quarnet.db) still keeps what arrives, then the client store as
// well; the program is killed (SIGKILL) while both are full, and started again once they have room.
// The app says that storage has a problem while it has one, and in the end every message is in
// both stores exactly once, none left unhandled, and shown once.
TEST_F(SignalEndToEnd, BothStoresFullThenKilledThenRoomEachMessageArrivesOnce) {
  full_flags_ = home_.root() / "full";
  fs::create_directories(*full_flags_);
  ASSERT_NO_FATAL_FAILURE(start_linked());
  ASSERT_TRUE(mock_.call("contact_create", {{"name", "dave"}}).is_object());
  const char* senders[] = {"alice", "dave"};  // in turn
  constexpr int total = 12;
  const fs::path history = home_.data_dir() / "ovla.db";
  const fs::path client = home_.data_dir() / "quarnet.db";
  const std::int64_t first =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string in_range = " BETWEEN " + std::to_string(first) + " AND " + std::to_string(first + total - 1);
  const auto history_times = [&] {
    return query_integers(history, "SELECT sent_at FROM messages WHERE sent_at" + in_range + " ORDER BY sent_at")
        .value_or(std::vector<std::int64_t>{});
  };
  const auto client_times = [&] {
    return query_integers(client, "SELECT ts FROM thread_messages WHERE ts" + in_range + " ORDER BY ts")
        .value_or(std::vector<std::int64_t>{});
  };
  const auto unhandled = [&] {
    return query_integers(client, "SELECT COUNT(*) FROM received_envelopes WHERE handled = 0 AND ts" + in_range);
  };
  const auto sent_up_to = [&](int count) {
    std::vector<std::int64_t> times(count);
    for (int i = 0; i < count; ++i) times[i] = first + i;
    return times;
  };
  const auto send = [&](int i) {
    mock_.call("send_text", {{"from", senders[i % 2]}, {"text", burst_text(i + 1, total)}, {"timestamp", first + i}});
  };
  const auto fill = [&](const std::string& database) { std::ofstream(*full_flags_ / (database + ".full")); };

  fill("ovla.db");
  for (int i = 0; i < total / 2; ++i) send(i);
  EXPECT_TRUE(wait_until([&] {
    return client_times() == sent_up_to(total / 2) && unhandled() == std::vector<std::int64_t>{0};
  })) << "the client store did not keep what arrived\n"
      << dump();
  EXPECT_TRUE(tmux().wait_for_text("Storage problem")) << dump();
  EXPECT_TRUE(history_times().empty());

  fill("quarnet.db");
  for (int i = total / 2; i < total; ++i) send(i);
  EXPECT_TRUE(wait_until([&] { return contains(log(), "couldn't save what arrived"); })) << dump();
  const auto holder = instance_lock_holder(home_.data_dir());
  ASSERT_TRUE(holder) << "no running program holds the data directory\n" << dump();
  ASSERT_EQ(::kill(*holder, SIGKILL), 0);
  ASSERT_EQ(run().exit_status(), 128 + SIGKILL) << dump();

  fs::remove_all(*full_flags_);
  fs::create_directories(*full_flags_);
  start({});
  ASSERT_TRUE(tmux().wait_for_text("● connected")) << dump();
  EXPECT_TRUE(wait_until([&] { return history_times().size() >= static_cast<std::size_t>(total); }))
      << history_times().size() << " of " << total << " in the history\n"
      << dump();
  // alice's last message (hers are the odd-numbered ones).
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  const auto screen = tmux().wait_for_text(burst_text(total - 1, total));
  ASSERT_TRUE(screen) << dump();
  EXPECT_EQ(run().quit(), 0) << dump();

  EXPECT_EQ(history_times(), sent_up_to(total));
  EXPECT_EQ(client_times(), sent_up_to(total));
  EXPECT_EQ(unhandled(), std::vector<std::int64_t>{0});
  for (int i = 1; i <= total; ++i) {
    const std::string text = burst_text(i, total);
    const auto at = screen->find(text);
    if (at != std::string::npos) {
      EXPECT_EQ(screen->find(text, at + 1), std::string::npos) << text << "\n" << *screen;
    }
  }
}

// A message that arrives while the history store (ovla.db) is full, for a conversation that isn't
// open, shows when that conversation opens, before the history has it; once the disk has room the
// history takes it, once, and the conversation opened again shows it once.
TEST_F(SignalEndToEnd, AMessageTheFullHistoryHoldsShowsWhenItsConversationOpens) {
  full_flags_ = home_.root() / "full";
  fs::create_directories(*full_flags_);
  ASSERT_NO_FATAL_FAILURE(start_linked());
  const std::string text = "Written while the disk was full";
  const auto in_history = [&] {
    return query_integers(home_.data_dir() / "ovla.db", "SELECT COUNT(*) FROM messages WHERE body = '" + text + "'")
        .value_or(std::vector<std::int64_t>{});
  };
  // bob's conversation, to leave alice's for at the end.
  mock_.call("send_text", {{"from", "bob"}, {"text", "Hello from bob"}});
  ASSERT_TRUE(tmux().wait_for_text("bob")) << dump();
  std::ofstream(*full_flags_ / "ovla.db.full");
  mock_.call("send_text", {{"from", "alice"}, {"text", text}});
  // Her row marked unread: the app has the message, and the history has it to take.
  const auto alice_unread = [](const std::string& screen) {
    std::istringstream lines(screen);
    for (std::string line; std::getline(lines, line);)
      if (contains(line, "alice") && contains(line, "●")) return true;
    return false;
  };
  ASSERT_TRUE(tmux().wait_for(alice_unread)) << dump();
  EXPECT_TRUE(tmux().wait_for_text("Storage problem")) << dump();
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  EXPECT_TRUE(tmux().wait_for_text(text)) << dump();
  ASSERT_EQ(in_history(), std::vector<std::int64_t>{0}) << "the history took it: the test proves nothing\n" << dump();

  fs::remove(*full_flags_ / "ovla.db.full");
  EXPECT_TRUE(wait_until([&] { return in_history() == std::vector<std::int64_t>{1}; })) << dump();
  ASSERT_NO_FATAL_FAILURE(open_conversation("bob"));
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  const auto screen = tmux().wait_for_text(text);
  ASSERT_TRUE(screen) << dump();
  EXPECT_EQ(screen->find(text, screen->find(text) + 1), std::string::npos) << *screen;
  EXPECT_EQ(run().quit(), 0) << dump();
  EXPECT_EQ(in_history(), std::vector<std::int64_t>{1});
}

// How a run that the history store (ovla.db) could not keep up with ends, and what the next start
// finds.
struct HeldCase {
  const char* name;
  bool killed;           // SIGKILL; otherwise Ctrl+Q
  bool full_at_restart;  // the history store is still full when the program starts again
};

void PrintTo(const HeldCase& held, std::ostream* out) { *out << held.name; }

class HeldEvents : public SignalEndToEnd, public ::testing::WithParamInterface<HeldCase> {};

// While the history store is full, a contact deletes one of her messages for everyone, edits
// another and reacts to it, and writes two more; then the phone reads them all. The run ends (a
// kill or a quit), and the next start, with room or still full (then room within the run), brings
// the history to what the service said: each message once, the deleted one deleted and not shown,
// the edit and the reaction applied, and nothing unread; and the client store keeps the phone's
// reading no more.
TEST_P(HeldEvents, WhatTheFullHistoryMissedReachesItOnceAfterTheRunEnds) {
  const HeldCase& held = GetParam();
  full_flags_ = home_.root() / "full";
  fs::create_directories(*full_flags_);
  ASSERT_NO_FATAL_FAILURE(start_linked());
  std::string alice;
  for (const auto& contact : mock_.call("contact_list"))
    if (contact["name"] == "alice") alice = contact["aci"].get<std::string>();
  ASSERT_FALSE(alice.empty());
  const fs::path history = home_.data_dir() / "ovla.db";
  const fs::path client = home_.data_dir() / "quarnet.db";
  const std::int64_t first =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::int64_t doomed = first, edited = first + 1, kept_one = first + 5, kept_two = first + 6;
  const std::string in_range = " BETWEEN " + std::to_string(first) + " AND " + std::to_string(first + 6);
  const auto history_integers = [&](const std::string& sql) {
    return query_integers(history, sql).value_or(std::vector<std::int64_t>{});
  };
  const auto history_times = [&] {
    return history_integers("SELECT sent_at FROM messages WHERE sent_at" + in_range + " ORDER BY sent_at");
  };
  const auto about = [&](const std::string& what, std::int64_t sent_at) {
    return history_integers("SELECT " + what + " FROM messages WHERE sent_at = " + std::to_string(sent_at));
  };
  const auto unread = [&] {
    return history_integers("SELECT unread_count FROM conversations WHERE id = 'direct:" + alice + "'");
  };
  // Whether the client store has dealt with each envelope it holds stamped `when` (others than the
  // test's may share a millisecond: the phone's answer to the contacts request), and how many of
  // alice's it has dealt with in her 7 milliseconds.
  const auto handled_flags = [&](const std::string& when) {
    return query_integers(client, "SELECT handled FROM received_envelopes WHERE ts " + when)
        .value_or(std::vector<std::int64_t>{});
  };
  const auto handled_of_alice = [&] {
    return query_integers(
               client, "SELECT COUNT(*) FROM received_envelopes WHERE handled = 1 AND sender_service_id = '" + alice +
                           "' AND ts" + in_range)
        .value_or(std::vector<std::int64_t>{});
  };

  mock_.call("send_text", {{"from", "alice"}, {"text", "A message to take back"}, {"timestamp", doomed}});
  mock_.call("send_text", {{"from", "alice"}, {"text", "Draft one of the plan"}, {"timestamp", edited}});
  ASSERT_TRUE(wait_until([&] { return history_times() == std::vector<std::int64_t>{doomed, edited}; })) << dump();

  std::ofstream(*full_flags_ / "ovla.db.full");
  mock_.call("send_delete", {{"from", "alice"}, {"targetTimestamp", doomed}, {"timestamp", first + 2}});
  mock_.call(
      "send_edit",
      {{"from", "alice"}, {"targetTimestamp", edited}, {"text", "Draft two of the plan"}, {"timestamp", first + 3}});
  mock_.call("send_reaction", {{"from", "alice"},
                               {"emoji", "🎉"},
                               {"targetAuthor", alice},
                               {"targetTimestamp", edited},
                               {"timestamp", first + 4}});
  mock_.call("send_text", {{"from", "alice"}, {"text", "Held back once"}, {"timestamp", kept_one}});
  mock_.call("send_text", {{"from", "alice"}, {"text", "Held back twice"}, {"timestamp", kept_two}});
  EXPECT_TRUE(tmux().wait_for_text("Storage problem")) << dump();
  // All of it dealt with by the client store before the phone's read marker comes.
  ASSERT_TRUE(wait_until([&] { return handled_of_alice() == std::vector<std::int64_t>{7}; }))
      << ::testing::PrintToString(handled_of_alice()) << "\n"
      << dump();
  const auto read =
      mock_.call("backend_primary_read", {{"reads", json::array({json{{"sender", alice}, {"timestamp", kept_two}}})}});
  ASSERT_TRUE(read.is_object()) << read;
  const std::string read_at = "= " + std::to_string(read["timestamp"].get<std::int64_t>());
  ASSERT_TRUE(wait_until([&] {
    const auto flags = handled_flags(read_at);
    return !flags.empty() && std::ranges::all_of(flags, [](std::int64_t handled) { return handled == 1; });
  })) << ::testing::PrintToString(handled_flags(read_at))
      << "\n"
      << dump();
  EXPECT_EQ(history_times(), (std::vector<std::int64_t>{doomed, edited}));

  if (held.killed) {
    const auto holder = instance_lock_holder(home_.data_dir());
    ASSERT_TRUE(holder) << "no running program holds the data directory\n" << dump();
    ASSERT_EQ(::kill(*holder, SIGKILL), 0);
    ASSERT_EQ(run().exit_status(), 128 + SIGKILL) << dump();
  } else {
    ASSERT_EQ(run().quit(), 0) << dump();
  }

  if (!held.full_at_restart) fs::remove(*full_flags_ / "ovla.db.full");
  start({});
  ASSERT_TRUE(tmux().wait_for_text("● connected")) << dump();
  if (held.full_at_restart) {
    EXPECT_TRUE(tmux().wait_for_text("Storage problem")) << dump();
    EXPECT_EQ(history_times(), (std::vector<std::int64_t>{doomed, edited}));
    fs::remove(*full_flags_ / "ovla.db.full");
  }
  EXPECT_TRUE(wait_until([&] {
    return history_times() == std::vector<std::int64_t>{doomed, edited, kept_one, kept_two} &&
           about("deleted", doomed) == std::vector<std::int64_t>{1} &&
           about("body = 'Draft two of the plan'", edited) == std::vector<std::int64_t>{1} &&
           history_integers("SELECT COUNT(*) FROM reactions WHERE emoji = '🎉'") == std::vector<std::int64_t>{1} &&
           unread() == std::vector<std::int64_t>{0};
  })) << "messages "
      << ::testing::PrintToString(history_times()) << ", deleted " << ::testing::PrintToString(about("deleted", doomed))
      << ", unread " << ::testing::PrintToString(unread()) << "\n"
      << dump();
  EXPECT_EQ(about("body IS NULL", doomed), std::vector<std::int64_t>{1});
  // Once the history wrote the phone's reading (at the start, or within the run once it had room),
  // the client store keeps it no more: no later start applies it again.
  EXPECT_TRUE(wait_until([&] {
    return query_integers(client, "SELECT COUNT(*) FROM thread_messages WHERE ts " + read_at) ==
           std::vector<std::int64_t>{0};
  })) << dump();

  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  const auto screen = tmux().wait_for([](const std::string& s) {
    return contains(s, "Held back twice") && contains(s, "Draft two of the plan") && contains(s, "🎉");
  });
  ASSERT_TRUE(screen) << dump();
  EXPECT_FALSE(contains(*screen, "A message to take back")) << *screen;
  EXPECT_EQ(run().quit(), 0) << dump();
}

INSTANTIATE_TEST_SUITE_P(RunEnds, HeldEvents,
                         ::testing::Values(HeldCase{"KilledThenRoom", true, false},
                                           HeldCase{"QuitThenRoom", false, false},
                                           HeldCase{"KilledThenStillFull", true, true},
                                           HeldCase{"QuitThenStillFull", false, true}),
                         [](const ::testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ovla::e2e
