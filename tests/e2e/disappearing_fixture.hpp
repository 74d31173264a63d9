#pragma once
// The fixture of the disappearing-messages end-to-end tests: a contact's timer, her timed texts,
// what each store holds of them, and a history store whose disk the test fills.

#include <signal.h>

#include <fstream>

#include "tests/e2e/signal_fixture.hpp"

namespace ovla::e2e {

// The flag of a data message that only changes the conversation's timer.
inline constexpr int expiration_timer_update = 2;
inline constexpr int timer_seconds = 10;
// The version of alice's timer each test sets: the first after none.
inline constexpr int timer_version = 2;

inline std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline std::string in_list(const std::vector<std::int64_t>& times) {
  std::string text = "(";
  for (std::size_t i = 0; i < times.size(); ++i) text += (i ? ", " : "") + std::to_string(times[i]);
  return text + ")";
}

class Disappearing : public SignalEndToEnd {
 protected:
  fs::path history() const { return home_.data_dir() / "ovla.db"; }
  fs::path client() const { return home_.data_dir() / "quarnet.db"; }

  std::string aci_of(const std::string& name) {
    for (const auto& contact : mock_.call("contact_list"))
      if (contact["name"] == name) return contact["aci"].get<std::string>();
    return {};
  }

  // alice turns on a 10-second timer; her conversation's row is marked with it. After the phone's
  // answers to the contacts requests of the link and of the start: a contacts sync writes each
  // contact's timer as the phone's list has it (none), whatever version the client store keeps.
  void alice_sets_the_timer() {
    ASSERT_TRUE(wait_until([&] {
      const std::string text = log();
      const std::string line = "contacts synced from the phone";
      const auto first = text.find(line);
      return first != std::string::npos && text.find(line, first + 1) != std::string::npos;
    })) << dump();
    mock_.call("backend_send_data", {{"from", "alice"},
                                     {"flags", expiration_timer_update},
                                     {"expireTimer", timer_seconds},
                                     {"expireTimerVersion", timer_version}});
    ASSERT_TRUE(tmux().wait_for([](const std::string& s) { return contains(s, "alice") && contains(s, "⏱ 10s"); }))
        << dump();
  }

  // A text from alice sent with the timer; its time.
  std::int64_t alice_sends(const std::string& text) {
    const auto sent = mock_.call(
        "backend_send_data",
        {{"from", "alice"}, {"text", text}, {"expireTimer", timer_seconds}, {"expireTimerVersion", timer_version}});
    return sent["timestamp"].get<std::int64_t>();
  }

  // How many of the messages stamped `times` each store still holds.
  std::int64_t in_history(const std::vector<std::int64_t>& times, const std::string& also = "") {
    const auto rows =
        query_integers(history(), "SELECT COUNT(*) FROM messages WHERE sent_at IN " + in_list(times) + also);
    return rows && rows->size() == 1 ? rows->front() : -1;
  }
  std::int64_t in_client(const std::vector<std::int64_t>& times) {
    const auto rows = query_integers(client(), "SELECT COUNT(*) FROM thread_messages WHERE ts IN " + in_list(times));
    return rows && rows->size() == 1 ? rows->front() : -1;
  }
  std::int64_t unread(const std::string& name) {
    const auto rows =
        query_integers(history(), "SELECT unread_count FROM conversations WHERE id = 'direct:" + aci_of(name) + "'");
    return rows && rows->size() == 1 ? rows->front() : -1;
  }
  // The history's disk fills up (flag files steer it) from the program's next start on.
  void disk_can_fill() {
    full_flags_ = home_.root() / "full";
    fs::create_directories(*full_flags_);
  }
  void history_full(bool full) {
    if (full) {
      std::ofstream(*full_flags_ / "ovla.db.full");
    } else {
      fs::remove(*full_flags_ / "ovla.db.full");
    }
  }
  std::int64_t files_listed() {
    const auto rows = query_integers(history(), "SELECT COUNT(*) FROM files_to_remove");
    return rows && rows->size() == 1 ? rows->front() : -1;
  }
  // alice's picture, downloaded as her conversation shows it and tied to its row; its time.
  std::int64_t alice_picture_downloaded(const std::string& file_name) {
    const json args = {{"from", "alice"},       {"base64", tiny_png}, {"contentType", "image/png"},
                       {"fileName", file_name}, {"width", 2},         {"height", 2}};
    const std::int64_t sent = mock_.call("e2e_send_picture", args)["timestamp"].get<std::int64_t>();
    open_conversation("alice");
    EXPECT_TRUE(tmux().wait_for_text(file_name)) << dump();
    EXPECT_TRUE(wait_until([&] { return attachment_files() == 1; })) << dump();
    EXPECT_TRUE(wait_until([&] {
      const auto rows = query_integers(history(), "SELECT COUNT(*) FROM attachments WHERE local_path IS NOT NULL");
      return rows && rows->size() == 1 && rows->front() == 1;
    })) << dump();
    return sent;
  }
  std::size_t attachment_files() const {
    std::size_t count = 0;
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(home_.data_dir() / "attachments", ignored))
      count += entry.is_regular_file() ? 1 : 0;
    return count;
  }
  // The files of the attachments folder that no row of the history names.
  std::size_t unnamed_files() const {
    std::size_t count = 0;
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(home_.data_dir() / "attachments", ignored)) {
      if (!entry.is_regular_file()) continue;
      std::string quoted;
      for (const char c : entry.path().string()) quoted += c == '\'' ? std::string("''") : std::string(1, c);
      const auto rows =
          query_integers(history(), "SELECT COUNT(*) FROM attachments WHERE local_path = '" + quoted + "'");
      count += rows && rows->size() == 1 && rows->front() == 1 ? 0 : 1;
    }
    return count;
  }
  // How many downloads wait at the CDN; `on` holds the next ones too, off lets them all go.
  std::int64_t cdn_hold(bool on) { return mock_.call("cdn_hold", {{"on", on}})["waiting"].get<std::int64_t>(); }
  // Ends the run with a SIGKILL, or with Ctrl+Q.
  void run_ends(bool killed) {
    if (!killed) {
      ASSERT_EQ(run().quit(), 0) << dump();
      return;
    }
    const auto holder = instance_lock_holder(home_.data_dir());
    ASSERT_TRUE(holder) << dump();
    ASSERT_EQ(::kill(*holder, SIGKILL), 0);
    ASSERT_EQ(run().exit_status(), 128 + SIGKILL) << dump();
  }
};

}  // namespace ovla::e2e
