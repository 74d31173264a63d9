// The Signal side's start without the network: the client store opened and made private, the
// registration check, the errors' texts, the device name, the link refusal and the texts `ovla link`
// prints, and the reading of username lookup replies.

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "backend/cli/qr.hpp"
#include "backend/start/backend_error.hpp"
#include "backend/start/client_store_open.hpp"
#include "backend/start/sessions.hpp"
#include "backend/start/username.hpp"
#include "client-store/sql.hpp"
#include "client/link.hpp"
#include "platform/test_support/run.hpp"
#include "platform/test_support/temp_dir.hpp"

namespace ovla::backend {
namespace {
namespace fs = std::filesystem;
using platform::test_support::run;
using platform::test_support::TempDir;

// Keeps just the nine permission bits, so the result compares directly with values such as 0600. A
// failed stat is reported as a test failure and yields 0.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 0777;
}

// The uuid bytes are spelled out again as "9d0b2a11-443c-4e5f-8001-020304050607" in the link text
// and username reply tests, so changing them here means changing those strings too.
quarnet::RegistrationData sample_registration() {
  quarnet::RegistrationData data;
  data.device_name = "ovla (test)";
  data.phone_number = *quarnet::registration_phone_number(4915112345678);
  data.uuid = {0x9d, 0x0b, 0x2a, 0x11, 0x44, 0x3c, 0x4e, 0x5f, 0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  data.pni = {0x11};
  data.password = platform::log::Secret<std::string>("ABCDEFGHIJKLMNOPQRSTUVWX");
  data.device_id = 2;
  data.registration_id = 7;
  data.pni_registration_id = 8;
  return data;
}

// Binary mode and stream buffer iterators take the bytes as they are, whitespace included.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives each test its own temporary directory and the path where the store would be. The database
// file isn't created here, so a test can start from a directory that has never been linked.
class StartTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;  // first: outlives the stores
  TempDir dir{"ovla-start"};
  // Declared after `dir`, since members are initialised in order and this one is computed from it.
  fs::path db = dir.path() / "quarnet.db";
};

// Follows one store through its states: new and empty, registered, closed, and opened a second
// time. The same check has to change from false to true once the record is saved, and stay true
// after reopening.
TEST_F(StartTest, AMissingStoreIsCreatedPrivateAndNotRegisteredUntilARecordIsSaved) {
  auto store = run(io, client_store_open(db));
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(mode_of(db), 0600u);
  // Here the read itself succeeds and finds no record, unlike the unreadable record in the next
  // test. Both count as not registered.
  EXPECT_FALSE(run(io, client_store_is_registered(*store)));
  // The store is passed as a copy, so the failed load leaves this handle usable for saving the
  // record below.
  auto manager = run(
      io, registered_manager_load(*store, brenik::service_configuration_for(brenik::ServiceEnvironment::Production)));
  ASSERT_FALSE(manager);
  EXPECT_EQ(manager.error().text(), "this computer isn't linked to a Signal account yet: run `ovla link`");

  ASSERT_TRUE(run(io, store->save_registration(sample_registration())));
  EXPECT_TRUE(run(io, client_store_is_registered(*store)));
  manager = run(
      io, registered_manager_load(*store, brenik::service_configuration_for(brenik::ServiceEnvironment::Production)));
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->registration().uuid, sample_registration().uuid);
  ASSERT_TRUE(run(io, store->close()));

  // Opened again: the migrations are all applied already, the record is still there.
  auto again = run(io, client_store_open(db));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(run(io, client_store_is_registered(*again)));
  ASSERT_TRUE(run(io, again->close()));
}

// The record exists but its JSON lacks the closing brace, so loading it fails. It is written with
// plain SQL because save_registration would write a complete record.
TEST_F(StartTest, AnUnreadableRecordCountsAsNotLinked) {
  auto store = run(io, client_store_open(db));
  ASSERT_TRUE(store);
  auto job = [](platform::sqlite::Connection& connection) {
    return quarnet::sql::execute(connection, "INSERT OR REPLACE INTO kv (key, value) VALUES ('registration', ?)",
                                 std::string_view("{\"signal_servers\": \"Production\""));
  };
  ASSERT_TRUE(run(io, store->run(job)));
  EXPECT_FALSE(run(io, client_store_is_registered(*store)));
  ASSERT_TRUE(run(io, store->close()));
}

// The store is closed before its mode is loosened, so that the second open starts from a finished
// file on disk, as a new run of the program would.
TEST_F(StartTest, AnExistingDatabaseBecomesPrivateWithItsContentsKept) {
  {
    auto store = run(io, client_store_open(db));
    ASSERT_TRUE(store);
    ASSERT_TRUE(run(io, store->save_registration(sample_registration())));
    ASSERT_TRUE(run(io, store->close()));
  }
  // Mode 0644 differs from 0600, which sends the next open through the fchmod branch; a file
  // already at 0600 would skip it.
  ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
  auto store = run(io, client_store_open(db));
  ASSERT_TRUE(store);
  EXPECT_EQ(mode_of(db), 0600u);
  EXPECT_TRUE(run(io, client_store_is_registered(*store)));
  ASSERT_TRUE(run(io, store->close()));
}

// Separates the two stages at which an open can fail: paths refused while making the file private
// give Private, and a file that passes this stage but isn't a database gives Store.
TEST_F(StartTest, FilesThatCannotBeTheStore) {
  // A directory at the path, a missing directory, a symbolic link: never opened.
  fs::create_directory(dir.path() / "a-directory");
  // The link's target doesn't exist. If links were followed, opening with O_CREAT would create
  // elsewhere.db through it, which the check after the loop rules out.
  fs::create_symlink(dir.path() / "elsewhere.db", dir.path() / "link.db");
  for (const fs::path& path :
       {dir.path() / "a-directory", dir.path() / "missing" / "quarnet.db", dir.path() / "link.db"}) {
    auto store = run(io, client_store_open(path));
    ASSERT_FALSE(store) << path;
    EXPECT_EQ(store.error().kind, BackendError::Kind::Private) << path;
    EXPECT_TRUE(store.error().text().starts_with("making quarnet's database private: ")) << store.error().text();
  }
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere.db"));
  auto missing = run(io, client_store_open(dir.path() / "missing" / "quarnet.db"));
  // The missing folder is error 2, and os_error puts the number after the system's message.
  EXPECT_EQ(missing.error().text(), "making quarnet's database private: No such file or directory (os error 2)");

  // Not an SQLite database: refused by SQLite, after the mode was set.
  { std::ofstream(db) << std::string(4096, 'x'); }
  ::chmod(db.c_str(), 0640);
  // Making it private succeeds, because that step doesn't look at the contents. The mode therefore
  // changes from 0640 to 0600 although the open as a whole fails.
  auto store = run(io, client_store_open(db));
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind, BackendError::Kind::Store);
  EXPECT_TRUE(store.error().text().starts_with("quarnet's database: ")) << store.error().text();
  EXPECT_EQ(mode_of(db), 0600u);
}

// Covers the four kinds, each built by its own factory. Store and Signal carry a cause in their
// chain, while NotLinked and Private are a single message.
TEST(BackendErrorTest, TextsDebugFormsAndCauses) {
  const auto store = BackendError::store_error(quarnet::ClientStoreError::io("disk full"));
  const auto signal = BackendError::signal_error(quarnet::ClientManagerError::wrapping(
      quarnet::ClientManagerError::Kind::InvalidUsername, "Name cannot be empty"));
  const auto io_error = BackendError::private_error("Permission denied (os error 13)");

  EXPECT_EQ(BackendError::not_linked().debug(), "NotLinked");
  EXPECT_EQ(BackendError::not_linked().chain(),
            ErrorChain("this computer isn't linked to a Signal account yet: run `ovla link`"));
  EXPECT_EQ(io_error.text(), "making quarnet's database private: Permission denied (os error 13)");
  // The quotes come from the debug format of the I/O text; the Store and Signal forms put their
  // payload in the parentheses without added quotes.
  EXPECT_EQ(io_error.debug(), "Private(\"Permission denied (os error 13)\")");
  EXPECT_TRUE(io_error.chain().causes().empty());
  EXPECT_EQ(signal.text(), "invalid Signal username: Name cannot be empty");
  EXPECT_TRUE(signal.debug().starts_with("Signal(InvalidUsername")) << signal.debug();
  // The inner text appears twice by design: at the end of the message and again alone as the
  // cause.
  EXPECT_EQ(signal.chain().causes(), std::vector<std::string>{"Name cannot be empty"});
  EXPECT_EQ(store.text(), "quarnet's database: " + quarnet::ClientStoreError::io("disk full").text());
  EXPECT_EQ(store.debug(), "Store(" + quarnet::ClientStoreError::io("disk full").text() + ")");
  EXPECT_EQ(store.chain().causes(), std::vector<std::string>{quarnet::ClientStoreError::io("disk full").text()});
}

// Each row exercises one rule: a given name is kept as it is, a node name is trimmed before it is
// cut at the dot, and blank, empty, dot-first or non-UTF-8 names fall back to "ovla".
TEST(DeviceNameTest, GivenOrFromTheHostName) {
  struct Case {
    std::optional<std::string> given;
    std::string node;
    std::string expected;
  } cases[] = {
      {"", "host", ""},  // an empty name given is used as it is
      {"My laptop (work)", "host", "My laptop (work)"},
      {std::nullopt, "  desk.example.org \n", "ovla (desk)"},
      {std::nullopt, "desk", "ovla (desk)"},
      {std::nullopt, ".hidden", "ovla"},
      {std::nullopt, " \t ", "ovla"},
      {std::nullopt, "", "ovla"},
      {std::nullopt, "bad\xff name", "ovla"},
  };
  for (const Case& c : cases) EXPECT_EQ(device_name_choose(c.given, c.node), c.expected) << c.node;
}

TEST(LinkTextTest, InstructionsAndTheLinkedLine) {
  const std::string url = "sgnl://linkdevice?uuid=abc&pub_key=def";
  // The expected text calls qr_terminal_text with the same arguments, so this test pins the
  // wording around the code and not the drawing itself.
  const std::string text = link_instructions_text(url, "ovla (desk)", false);
  EXPECT_EQ(text,
            "\nOn your phone, open Signal › Settings › Linked devices › Link new device, and scan this code:\n\n" +
                qr_terminal_text(url, false) + "\nThe device will be called \"ovla (desk)\". Waiting…\n");
  EXPECT_TRUE(qr_terminal_text(url, false).ends_with("\x1b[0m\n"));  // an empty line before the name

  EXPECT_EQ(link_done_text(sample_registration().uuid),
            "\nLinked. This account's Signal ID is 9d0b2a11-443c-4e5f-8001-020304050607.\n"
            "Next: `ovla ids --username <your username>` prints the IDs for an allowlist.\n");
}

// A refused link must print nothing to `out` and leave the saved record equal to the one stored
// before. The store is closed first because link_command opens the same file itself.
TEST_F(StartTest, LinkRefusesALinkedDataDirectoryAndLeavesItAlone) {
  {
    auto store = run(io, client_store_open(db));
    ASSERT_TRUE(store);
    ASSERT_TRUE(run(io, store->save_registration(sample_registration())));
    ASSERT_TRUE(run(io, store->close()));
  }
  const std::string before = read_file(db);
  char* printed = nullptr;
  std::size_t size = 0;
  // open_memstream writes into a buffer it allocates. `printed` and `size` are final once the
  // stream is closed, and the test then frees the buffer.
  std::FILE* out = ::open_memstream(&printed, &size);
  auto linked =
      run(io, link_command(dir.path(), std::nullopt,
                           brenik::service_configuration_for(brenik::ServiceEnvironment::Production), false, out));
  std::fclose(out);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(),
            ErrorChain(dir.path().string() +
                       " is already linked to a Signal account. To link again, unlink \"ovla\" in Signal on your phone "
                       "(Settings › Linked devices), then delete " +
                       db.string() + " and run `ovla link` again"));
  EXPECT_EQ(std::string(printed, size), "");
  std::free(printed);

  auto store = run(io, client_store_open(db));
  ASSERT_TRUE(store);
  auto kept = run(io, store->load_registration());
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, sample_registration());
  ASSERT_TRUE(run(io, store->close()));
}

// The two commands start from different directories: linking gets one that doesn't exist, so the
// file can't be created, and ids gets an existing but empty one, where the check for an absent
// store answers first.
TEST_F(StartTest, LinkAndIdsReportAStoreThatCannotBeOpened) {
  const fs::path missing = dir.path() / "gone";
  auto linked =
      run(io, link_command(missing, std::nullopt,
                           brenik::service_configuration_for(brenik::ServiceEnvironment::Production), false, stdout));
  ASSERT_FALSE(linked);
  // text() gives just the outermost message; the reason underneath is reached through causes().
  EXPECT_EQ(linked.error().text(), "opening " + (missing / "quarnet.db").string());
  EXPECT_EQ(linked.error().causes(),
            std::vector<std::string>{"making quarnet's database private: No such file or directory (os error 2)"});

  // An unlinked directory: ids ends with the not-linked error, unwrapped.
  auto ids = run(io, ids_command(dir.path(), {},
                                 brenik::service_configuration_for(brenik::ServiceEnvironment::Production), stdout));
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error(), ErrorChain("this computer isn't linked to a Signal account yet: run `ovla link`"));
}

// The failure comes before a provisioning URL exists, so the printing task ends without writing
// and link_command reports "linking failed" over a single cause.
TEST_F(StartTest, LinkingWithAServiceThatCannotBeReachedPrintsNothingAndLeavesNoRecord) {
  auto service = brenik::service_configuration_for(brenik::ServiceEnvironment::Production);
  // A loopback port on which no service is expected to listen, so the connection fails without
  // leaving the machine.
  service.chat_url = boost::urls::url("https://127.0.0.1:1");
  char* printed = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&printed, &size);
  auto linked = run(io, link_command(dir.path(), "ovla test", service, false, out));
  std::fclose(out);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "linking failed");
  ASSERT_EQ(linked.error().causes().size(), 1u);
  EXPECT_TRUE(linked.error().causes()[0].starts_with("failed to provision device: ")) << linked.error().report();
  EXPECT_EQ(std::string(printed, size), "");
  std::free(printed);

  auto store = run(io, client_store_open(db));
  ASSERT_TRUE(store);
  // The failed attempt did create the store file, but without a record, so a later `ovla link`
  // isn't refused as already linked.
  EXPECT_FALSE(run(io, client_store_is_registered(*store)));
  ASSERT_TRUE(run(io, store->close()));
}

// Just the status and the body vary between the cases; the id and the header are the same for all
// replies.
brenik::WebSocketResponse reply(std::uint32_t status, std::string body) {
  brenik::WebSocketResponse response;
  response.id = 1;
  response.status = status;
  response.body = platform::proto::Bytes(body.begin(), body.end());
  response.headers.push_back("Content-Type:application/json");
  return response;
}

// A username reply has three outcomes: an id, a successful answer without one, and an error.
TEST(UsernameReplyTest, FoundNotFoundAndRefused) {
  auto found = username_reply_read(reply(200, R"({"uuid":"9d0b2a11-443c-4e5f-8001-020304050607"})"));
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ(**found, sample_registration().uuid);

  // A 404 is an answer and not a failure: the outer result holds a value and the optional inside
  // is empty. The ids report relies on this to list a name without an id.
  auto missing = username_reply_read(reply(404, R"({"error":"not found"})"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  struct Case {
    std::uint32_t status;
    std::string body;
    std::string text_prefix;
  } refused[] = {
      {200, R"({"uuid":"PNI:9d0b2a11-443c-4e5f-8001-020304050607"})", "brenik error: wrong address type: ACI"},
      {200, R"({"uuid":"not a service id"})", "brenik error: wrong address type: ACI"},
      {200, "{", "brenik error: Error decoding JSON: "},
      {200, R"({"other":1})", "brenik error: Error decoding JSON: "},
      {429, "", "brenik error: "},
      {401, "", "brenik error: "},
  };
  // The first two rows are complete JSON whose uuid isn't an account id, one of them carrying the
  // PNI prefix. The next two fail while decoding, cut short or without the uuid field. The last
  // two are refused for their status, so only the common prefix is checked.
  for (const Case& c : refused) {
    auto read = username_reply_read(reply(c.status, c.body));
    ASSERT_FALSE(read) << c.body;
    EXPECT_TRUE(read.error().text().starts_with(c.text_prefix)) << read.error().text();
  }
}

// The manager is built straight from the sample registration without saving it to the store, since
// the username is checked before a record or a connection matters.
TEST_F(StartTest, AnInvalidUsernameIsRefusedBeforeAnythingIsSent) {
  auto store = run(io, client_store_open(db));
  ASSERT_TRUE(store);
  // A configuration whose service can't be reached: any request would fail with another text.
  quarnet::ClientManager manager(*store, sample_registration(),
                                 brenik::service_configuration_for(brenik::ServiceEnvironment::Staging));
  // Each name breaks a different rule: no dot, a number part of zero, and a leading digit.
  for (auto [name, reason] :
       {std::pair{"alice", "Username must contain a '.'"}, std::pair{"alice.0", "Discriminator cannot be zero"},
        std::pair{"1alice.42", "Name cannot start with a digit"}}) {
    auto looked = run(io, manager_lookup_username(manager, name));
    ASSERT_FALSE(looked) << name;
    // The full text is compared, so an error from a failed connection could not pass for the
    // expected refusal.
    EXPECT_EQ(looked.error().text(), std::string("invalid Signal username: ") + reason);
  }
  ASSERT_TRUE(run(io, store->close()));
}

// Passwords are generated anew on each call, so 50 of them are checked to make a stray character
// or a wrong length likely to show.
TEST(LinkPasswordTest, TwentyFourCharactersOfTheAlphabet) {
  for (int i = 0; i < 50; ++i) {
    const std::string password = quarnet::link_password_generate();
    ASSERT_EQ(password.size(), 24u);
    // The cast matters because isalnum is undefined for negative values, which a plain char can
    // hold.
    for (char c : password) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << password;
  }
}

}  // namespace
}  // namespace ovla::backend
