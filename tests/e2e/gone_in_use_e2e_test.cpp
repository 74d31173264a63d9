// A message deleted for everyone while something still names it, with the real program in tmux
// against the mock service: its voice note playing and being transcribed stop (the player and the
// transcriber end, and nothing of the transcription stays in the attachments folder), and a reply
// quoting it from beyond the page shows the quote deleted at once.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/e2e/disappearing_fixture.hpp"

namespace ovla::e2e {
namespace {

class GoneInUse : public Disappearing {
 protected:
  // A program of the home folder that notes its process id in `<name>.pid` and waits; given
  // `--output_dir`, it first writes part of a transcript there, as a transcriber does.
  fs::path waiting_program(const std::string& name) {
    const fs::path program = home_.root() / name;
    const std::string pid = (home_.root() / (name + ".pid")).string();
    std::ofstream(program) << "#!/bin/sh\n"
                              "while [ $# -gt 1 ]; do [ \"$1\" = --output_dir ] && out=$2; shift; done\n"
                              "[ -n \"$out\" ] && echo partial words > \"$out/partial.txt\"\n"
                              "echo $$ > '"
                           << pid << ".new' && mv '" << pid << ".new' '" << pid << "'\nexec sleep 600\n";
    ::chmod(program.c_str(), 0755);
    return program;
  }
  // The process id a waiting program noted once it started; 0 until then.
  pid_t started(const std::string& name) const {
    pid_t pid = 0;
    std::ifstream(home_.root() / (name + ".pid")) >> pid;
    return pid;
  }
  static bool ended(pid_t pid) { return ::kill(pid, 0) != 0; }
  std::int64_t history_messages() {
    const auto rows = query_integers(history(), "SELECT COUNT(*) FROM messages");
    return rows && rows->size() == 1 ? rows->front() : -1;
  }
};

TEST_F(GoneInUse, ADeletionForEveryoneStopsItsVoiceNotePlayingAndBeingTranscribed) {
  const fs::path player = waiting_program("player");
  const fs::path transcriber = waiting_program("transcriber");
  std::ofstream(home_.config_file(), std::ios::app)
      << "[voice]\nplayer = \"" << player.string() << "\"\ntranscribe = \"local\"\ntranscribe_command = \""
      << transcriber.string() << "\"\n";
  ASSERT_NO_FATAL_FAILURE(start_linked());
  const json note = {{"from", "alice"}, {"base64", tiny_png}, {"contentType", "audio/aac"}};
  const std::int64_t sent = mock_.call("e2e_send_picture", note)["timestamp"].get<std::int64_t>();
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  ASSERT_TRUE(wait_until([&] { return attachment_files() == 1; })) << "the voice note downloaded\n" << dump();

  tmux().send_keys({"BTab"});
  tmux().send_keys({"End"});
  tmux().send_keys({"x"});
  ASSERT_TRUE(wait_until([&] { return started("player") > 0; })) << "the voice note playing\n" << dump();
  tmux().send_keys({"t"});
  ASSERT_TRUE(wait_until([&] { return started("transcriber") > 0; })) << "the voice note transcribing\n" << dump();
  ASSERT_TRUE(wait_until([&] { return attachment_files() == 2; })) << "the partial transcript written\n" << dump();

  mock_.call("send_delete", {{"from", "alice"}, {"targetTimestamp", sent}});
  EXPECT_TRUE(tmux().wait_for_text("This message was deleted")) << dump();
  EXPECT_TRUE(wait_until([&] { return ended(started("player")); })) << "the player stopped\n" << dump();
  EXPECT_TRUE(wait_until([&] { return ended(started("transcriber")); })) << "the transcriber stopped\n" << dump();
  // The voice note's file and the transcription's scratch folder both go.
  EXPECT_TRUE(wait_until([&] { return attachment_files() == 0; })) << dump();
  EXPECT_FALSE(contains(tmux().capture(), "transcription failed")) << dump();
  EXPECT_EQ(run().quit(), 0) << dump();
}

TEST_F(GoneInUse, AReplyQuotingAMessageDeletedBeyondThePageShowsTheQuoteDeleted) {
  ASSERT_NO_FATAL_FAILURE(start_linked());
  const std::int64_t quoted =
      mock_.call("backend_send_data", {{"from", "alice"}, {"text", "Quoted pineapple words"}})["timestamp"]
          .get<std::int64_t>();
  // A page's worth after it, so that the page the conversation opens on ends before it.
  constexpr int after = 200;
  // Each at a time of its own: two at the same time from the same sender are one message.
  for (int i = 1; i <= after; ++i)
    mock_.call("send_text", {{"from", "alice"}, {"timestamp", quoted + i}, {"text", "filler " + std::to_string(i)}});
  mock_.call("backend_send_data",
             {{"from", "alice"},
              {"timestamp", quoted + after + 1},
              {"text", "Replying to the first"},
              {"quote", {{"id", quoted}, {"author", aci_of("alice")}, {"text", "Quoted pineapple words"}}}});
  ASSERT_TRUE(wait_until([&] { return history_messages() >= after + 2; })) << dump();
  ASSERT_NO_FATAL_FAILURE(open_conversation("alice"));
  ASSERT_TRUE(tmux().wait_for([](const std::string& s) {
    return contains(s, "Replying to the first") && contains(s, "Quoted pineapple words");
  })) << dump();

  mock_.call("send_delete", {{"from", "alice"}, {"targetTimestamp", quoted}});
  EXPECT_TRUE(tmux().wait_for([](const std::string& s) {
    return contains(s, "Replying to the first") && !contains(s, "Quoted pineapple words");
  })) << dump();
  EXPECT_EQ(run().quit(), 0) << dump();
}

}  // namespace
}  // namespace ovla::e2e
