/*
 * Checks how voice notes are turned into text, either by a local program or by sending them to an
 * endpoint with curl. The first tests cover the pure parts: time limits, command lines, reply
 * parsing and the choice of key. The fixture then runs the whole task with scripts in place of the
 * real programs, so that exit codes, output and files can be set for each case. A successful run
 * gives the text and a flag that is true for the remote way.
 */
#include "main/system/transcription.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <fstream>
#include <map>

#include "main/seam/media.hpp"
#include "main/system/tests/env_table.hpp"
#include "main/system/tests/fake_programs.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovla::system {
namespace {

namespace rt = platform::runtime;

// Returns the whole file unchanged; a file that can't be opened reads as an empty string.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Limits are in seconds. They stop growing with the length of the note: one of 7200 seconds gets
// 3600 locally and 900 remotely, less than its own length.
TEST(Transcription, TimeLimits) {
  EXPECT_EQ(local_transcription_limit(std::nullopt), 120u);
  EXPECT_EQ(local_transcription_limit(30), 360u);
  EXPECT_EQ(local_transcription_limit(7200), 3600u);
  EXPECT_EQ(remote_transcription_limit(std::nullopt), 60u);
  EXPECT_EQ(remote_transcription_limit(30), 120u);
  EXPECT_EQ(remote_transcription_limit(7200), 900u);
}

TEST(Transcription, ScratchName) {
  core::MessageRef key{1700, core::ServiceId::pni(core::Uuid{})};
  // The name joins the sender's id, the message's timestamp and the final number, and a PNI id
  // keeps its prefix.
  EXPECT_EQ(transcription_scratch_name(key, 2), "transcribe-PNI:00000000-0000-0000-0000-000000000000-1700-2");
}

TEST(Transcription, LocalCommandLines) {
  struct Case {
    const char* command;
    const char* language;
    TranscriberCommand expected;
  };
  // A blank command means whisper. Words split at whitespace only, so quotes stay in them as
  // ordinary characters. Missing options are appended, but only the two-word form counts as
  // present: "--model tiny" is respected, while "--model=tiny" still gets "--model small" after
  // it. whisper-cli and whisper-cpp are told by the last part of the path and take short flags.
  // Once a command uses placeholders, they are filled in, even inside a word, and nothing is
  // appended.
  const Case cases[] = {
      {"", "", {"whisper", {"--model", "small", "--output_format", "txt", "--output_dir", "/o", "/a.ogg"}}},
      {" \t ",
       "de",
       {"whisper", {"--model", "small", "--language", "de", "--output_format", "txt", "--output_dir", "/o", "/a.ogg"}}},
      {"\"/opt/my whisper\" --fp16",
       "",
       {"\"/opt/my",
        {"whisper\"", "--fp16", "--model", "small", "--output_format", "txt", "--output_dir", "/o", "/a.ogg"}}},
      {"whisper --model=tiny",
       "",
       {"whisper", {"--model=tiny", "--model", "small", "--output_format", "txt", "--output_dir", "/o", "/a.ogg"}}},
      {"whisper --model tiny --language en",
       "fr",
       {"whisper", {"--model", "tiny", "--language", "en", "--output_format", "txt", "--output_dir", "/o", "/a.ogg"}}},
      {"/usr/local/bin/whisper-cli -m /m/ggml.bin",
       "nl",
       {"/usr/local/bin/whisper-cli", {"-m", "/m/ggml.bin", "-l", "nl", "-np", "-nt", "-f", "/a.ogg"}}},
      {"whisper-cpp", "", {"whisper-cpp", {"-m", "small", "-np", "-nt", "-f", "/a.ogg"}}},
      {"whisper-cli -f {file} -of {out_dir}/x", "", {"whisper-cli", {"-f", "/a.ogg", "-of", "/o/x"}}},
      {"stt {file}:{model}:{language}", "sv", {"stt", {"/a.ogg:small:sv"}}},
  };
  for (const auto& c : cases) {
    app::VoiceSettings settings;
    settings.transcribe_command = c.command;
    settings.transcribe_language = c.language;
    EXPECT_EQ(transcriber_command(settings, "/a.ogg", "/o"), c.expected) << c.command;
  }
}

TEST(Transcription, EndpointReplies) {
  struct Case {
    std::string body;
    std::expected<std::string, std::string> expected;
  };
  // An error that is a string, or an object with a message, wins over any text beside it. An error
  // of another type, such as 42, is ignored and the text is kept. Results are trimmed, and text
  // that is blank after trimming is a failure.
  const Case cases[] = {
      {R"({"text":"  hello there \n"})", "hello there"},
      {R"({"text":"   "})", std::unexpected("transcription returned empty text")},
      {R"({"error":{"message":" quota "},"text":"hi"})", std::unexpected("quota")},
      {R"({"error":"bad key"})", std::unexpected("bad key")},
      {R"({"error":42,"text":"kept"})", "kept"},
      {R"({"text":5})", std::unexpected("transcription JSON response missing \"text\" field")},
      {R"(["text"])", std::unexpected("transcription JSON response missing \"text\" field")},
      {"{\"text\":\"a\"}  \r\n", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(transcription_json_text(c.body), c.expected) << c.body;
  // Anything but whitespace after the JSON value makes the whole reply invalid. Only the start of
  // the message is compared, leaving the parser's details open.
  for (std::string bad : {"", "{\"text\":\"a\"} x", "<html>"}) {
    auto got = transcription_json_text(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().starts_with("invalid JSON from transcription endpoint: ")) << got.error();
  }
}

// The order is OVLA_TRANSCRIBE_API_KEY, OPENAI_API_KEY, then the keychain. A value that is blank
// or isn't UTF-8 counts as absent, and the chosen key is trimmed.
TEST(Transcription, KeySourcesInOrder) {
  int keychain_asked = 0;
  KeychainLookup keychain = [&] {
    ++keychain_asked;
    return std::optional<std::string>("  from-keychain\n");
  };
  EXPECT_EQ(transcription_api_key(table({{"OVLA_TRANSCRIBE_API_KEY", " k1 "}, {"OPENAI_API_KEY", "k2"}}), keychain),
            "k1");
  EXPECT_EQ(transcription_api_key(table({{"OVLA_TRANSCRIBE_API_KEY", "  "}, {"OPENAI_API_KEY", "k2"}}), keychain),
            "k2");
  EXPECT_EQ(transcription_api_key(table({{"OPENAI_API_KEY", "\xff"}}), keychain), "from-keychain");
  // Three lookups but one question to the keychain: it is asked only when neither variable gives a
  // key.
  EXPECT_EQ(keychain_asked, 1);
  EXPECT_EQ(transcription_api_key(table({}), [] { return std::optional<std::string>(" "); }), std::nullopt);
  EXPECT_EQ(transcription_api_key(table({}), [] { return std::optional<std::string>(); }), std::nullopt);
}

TEST(Transcription, CurlArgumentsKeepEveryTextLiteral) {
  app::VoiceSettings settings;
  settings.transcribe_url = "https://example.test/v1/audio/transcriptions";
  // With -F, curl would take a leading @ as the name of a file to upload; --form-string sends the
  // text as it stands.
  settings.transcribe_remote_model = "@/etc/passwd";
  // The file has to go through -F, where ";type=" would start an option, so its path is quoted and
  // the quote inside it escaped. "--config -" makes curl read further options from standard input,
  // which is how the key reaches it.
  EXPECT_EQ(
      curl_arguments(120, "/n/a;type=x\".ogg", settings),
      (std::vector<std::string>{"-sS", "--fail-with-body", "--max-time", "120", "--config", "-", "-F",
                                "file=@\"/n/a;type=x\\\".ogg\"", "--form-string", "model=@/etc/passwd", "--form-string",
                                "response_format=json", "--url", "https://example.test/v1/audio/transcriptions"}));
  settings.transcribe_language = "de";
  auto args = curl_arguments(60, "/a.ogg", settings);
  // Needed before stepping four back from the end.
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ((std::vector<std::string>(args.end() - 4, args.end())),
            (std::vector<std::string>{"--form-string", "language=de", "--url", settings.transcribe_url}));
  // Quotes and backslashes are escaped, since they have a meaning inside a quoted value of a curl
  // config file.
  EXPECT_EQ(curl_key_config("sk-a\"b\\c"), "header = \"Authorization: Bearer sk-a\\\"b\\\\c\"\n");
}

// Runs the complete task with fake programs. It changes the process's environment, so SetUp saves
// both key variables and TearDown puts them back.
class TranscriptionRuns : public ::testing::Test {
 protected:
  testing::FakePrograms fakes;
  boost::asio::io_context io;
  std::optional<std::string> saved_ovla, saved_openai;

  void SetUp() override {
    if (const char* v = std::getenv("OVLA_TRANSCRIBE_API_KEY")) saved_ovla = v;
    if (const char* v = std::getenv("OPENAI_API_KEY")) saved_openai = v;
    ::unsetenv("OPENAI_API_KEY");
    ::setenv("OVLA_TRANSCRIBE_API_KEY", "sk-test\"1", 1);
    // Takes the place of the real keychain tool, whose stored key could otherwise turn up in the
    // test that expects none.
    fakes.add("secret-tool", 1);
  }
  void TearDown() override {
    if (saved_ovla)
      ::setenv("OVLA_TRANSCRIBE_API_KEY", saved_ovla->c_str(), 1);
    else
      ::unsetenv("OVLA_TRANSCRIBE_API_KEY");
    // SetUp removed this variable, so when it wasn't set before there is nothing to undo.
    if (saved_openai) ::setenv("OPENAI_API_KEY", saved_openai->c_str(), 1);
  }
  // A curl that records its arguments and standard input, prints `body` and `err`, and exits.
  void fake_curl(const std::string& body, const std::string& err, int code) {
    const auto dir = fakes.dir().string();
    // Body and error text go through files, so quotes in them never meet the shell's own quoting.
    std::ofstream(fakes.dir() / "body") << body;
    std::ofstream(fakes.dir() / "err") << err;
    // The argument file is emptied first, because a test may run curl several times in the same
    // directory.
    fakes.add_script("curl", ": > '" + dir + "/curl.args'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + dir +
                                 "/curl.args'; done\ncat > '" + dir + "/curl.stdin'\ncat '" + dir + "/body'\ncat '" +
                                 dir + "/err' >&2\nexit " + std::to_string(code));
  }
  // Drives the task to its end on this thread. There are two layers of failure: the task itself
  // not finishing, which fails the test, and the transcription's own error, which is handed back
  // for the test to compare.
  std::expected<std::pair<std::string, bool>, std::string> run(app::VoiceSettings settings,
                                                               std::optional<std::uint32_t> duration = 30) {
    auto done = rt::block_on(io, loop::transcribe_voice_note(duration, core::MessageRef{5, {}}, 1, fakes.dir(),
                                                             fakes.dir() / "note.ogg", std::move(settings)));
    EXPECT_TRUE(done);
    return done ? *done : std::unexpected(std::string("task failed"));
  }
};

TEST_F(TranscriptionRuns, RemoteSendsTheKeyOnStandardInputOnly) {
  fake_curl(R"({"text":" hi "})", "", 0);
  app::VoiceSettings settings;
  settings.mode = app::TranscriptionMode::Remote;
  settings.transcribe_url = "https://example.test/t";
  EXPECT_EQ(run(settings), (std::pair<std::string, bool>{"hi", true}));
  const auto args = fakes.args("curl");
  ASSERT_GE(args.size(), 4u);
  // Fourth in the list comes the value of --max-time: a note of 30 seconds gets 120.
  EXPECT_EQ(args[3], "120");
  // Other processes can see a program's arguments, for instance through ps, so the key must appear
  // in none of them.
  for (const auto& arg : args) EXPECT_EQ(arg.find("sk-test"), std::string::npos) << arg;
  EXPECT_EQ(slurp(fakes.dir() / "curl.stdin"), "header = \"Authorization: Bearer sk-test\\\"1\"\n");
}

TEST_F(TranscriptionRuns, RemoteFailures) {
  app::VoiceSettings settings;
  settings.mode = app::TranscriptionMode::Remote;
  struct Case {
    std::string body, err;
    int code;
    std::string expected;
  };
  // The message comes from the first source that has one: an error in the JSON body, then curl's
  // error output unless blank, then the exit status. A non-zero exit is a failure even when the
  // body holds a good text.
  const Case cases[] = {
      {R"({"error":{"message":"Invalid file format."}})", "curl: (22) The requested URL returned error: 400", 22,
       "Invalid file format."},
      {"<html>busy</html>", "curl: (22) The requested URL returned error: 503", 22,
       "curl: (22) The requested URL returned error: 503"},
      {"", "  ", 7, "curl exited with exit status: 7"},
      {R"({"text":"fine"})", "", 22, "curl exited with exit status: 22"},
      {"", "", 0, ""},  // exit 0 with an empty body: the JSON reader's complaint
  };
  for (const auto& c : cases) {
    fake_curl(c.body, c.err, c.code);
    auto got = run(settings);
    ASSERT_FALSE(got) << c.body;
    // An empty expectation stands for the JSON reader's message, of which only the beginning is
    // fixed.
    if (c.expected.empty()) {
      EXPECT_TRUE(got.error().starts_with("invalid JSON from transcription endpoint: ")) << got.error();
    } else {
      EXPECT_EQ(got.error(), c.expected);
    }
  }
}

TEST_F(TranscriptionRuns, RemoteWithoutAKeyNeverStartsCurl) {
  ::unsetenv("OVLA_TRANSCRIBE_API_KEY");
  fake_curl("{}", "", 0);
  app::VoiceSettings settings;
  settings.mode = app::TranscriptionMode::Remote;
  auto got = run(settings);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), missing_key_text);
  // The fake curl creates this file as its first step, so its absence shows that curl never ran.
  EXPECT_FALSE(std::filesystem::exists(fakes.dir() / "curl.args"));
}

TEST_F(TranscriptionRuns, LocalReadsTheTextFileAndCleansUp) {
  // Writes an empty upper-case TXT file, an empty .txt and then the transcript into --output_dir.
  fakes.add_script("whisper",
                   "while [ $# -gt 1 ]; do [ \"$1\" = --output_dir ] && out=$2; shift; done\n"
                   "echo ignored > \"$out/a.TXT\"\n: > \"$out/b.txt\"\necho '  the words ' > \"$out/c.txt\"\n"
                   "echo stdout words");
  app::VoiceSettings settings;
  settings.mode = app::TranscriptionMode::Local;
  // The transcript in c.txt is chosen over the words on standard output; neither a.TXT nor the
  // empty b.txt supplies the text.
  EXPECT_EQ(run(settings), (std::pair<std::string, bool>{"the words", false}));
  // The scratch directory must be gone after a successful run.
  EXPECT_FALSE(std::filesystem::exists(fakes.dir() / "transcribe-00000000-0000-0000-0000-000000000000-5-1"));
}

TEST_F(TranscriptionRuns, LocalOutcomes) {
  struct Case {
    std::string script;
    std::expected<std::pair<std::string, bool>, std::string> expected;
  };
  // These scripts write no text file, so standard output becomes the transcript. On a non-zero
  // exit the error output is quoted, or the exit status if there was none.
  const Case cases[] = {
      {"echo ' spoken text '", std::pair<std::string, bool>{"spoken text", false}},
      {"echo '   '", std::unexpected("'whisper' produced an empty transcript")},
      {"echo 'model not found' >&2; exit 3", std::unexpected("'whisper': model not found")},
      {"exit 4", std::unexpected("'whisper' exited with exit status: 4")},
  };
  for (const auto& c : cases) {
    fakes.add_script("whisper", c.script);
    // The mode is left at its default, which runs the local program.
    app::VoiceSettings settings;
    EXPECT_EQ(run(settings), c.expected) << c.script;
  }
  app::VoiceSettings missing;
  // A program that can't be found gets its own message, distinct from one that ran and failed.
  missing.transcribe_command = "no-such-transcriber-here";
  auto got = run(missing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got, std::unexpected(std::string("no-such-transcriber-here isn't installed")));
}

}  // namespace
}  // namespace ovla::system
