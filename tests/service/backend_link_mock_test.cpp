// `ovla link` and `ovla ids` against the mock service: the QR code printed by the link command is
// scanned (zbarimg) and handed to the mock's simulated phone, which approves the link; the command
// prints the account's id, a second link is refused, and the ids command lists the usernames and
// the groups with titles chosen by someone else made safe.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/cli/ids_report.hpp"
#include "backend/start/client_store_open.hpp"
#include "backend/start/sessions.hpp"
#include "client-store/sql.hpp"
#include "platform/base/base64.hpp"
#include "platform/log/capture.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/signal/zkgroup/group_params.hpp"
#include "platform/test_support/temp_dir.hpp"
#include "service/ids/ids.hpp"
#include "tests/service/mock_service.hpp"

namespace ovla::backend {
namespace {

namespace fs = std::filesystem;
using brenik::testing::MockService;
using platform::runtime::Task;

const std::string kColour = "\x1b[38;2;255;255;255;48;2;0;0;0m";
const std::string kReset = "\x1b[0m";

// The text between the first line drawn in the QR code's colours and the last one, scanned.
std::optional<std::string> scan_qr(const std::string& printed) {
  std::vector<std::vector<bool>> rows;
  std::size_t start = 0;
  while (start < printed.size()) {
    std::size_t end = printed.find('\n', start);
    if (end == std::string::npos) end = printed.size();
    std::string line = printed.substr(start, end - start);
    start = end + 1;
    if (!line.starts_with(kColour) || !line.ends_with(kReset)) continue;
    line = line.substr(kColour.size(), line.size() - kColour.size() - kReset.size());
    std::vector<bool> upper, lower;
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        upper.push_back(true), lower.push_back(true), i += 1;
        continue;
      }
      const std::string glyph = line.substr(i, 3);
      i += 3;
      upper.push_back(glyph == "\u2584");
      lower.push_back(glyph == "\u2580");
    }
    rows.push_back(upper);
    rows.push_back(lower);
  }
  if (rows.empty()) return std::nullopt;
  const std::size_t scale = 4;
  const auto path = fs::temp_directory_path() / ("ovla_link_qr_" + std::to_string(::getpid()) + ".pgm");
  {
    std::ofstream image(path, std::ios::binary);
    image << "P5\n" << rows[0].size() * scale << " " << rows.size() * scale << "\n255\n";
    for (const auto& row : rows)
      for (std::size_t y = 0; y < scale; ++y)
        for (bool dark : row)
          for (std::size_t x = 0; x < scale; ++x) image.put(static_cast<char>(dark ? 0 : 255));
  }
  const std::string command = "zbarimg --quiet --raw " + path.string() + " 2>/dev/null";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string decoded;
  char buffer[1024];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) decoded.append(buffer, n);
  ::pclose(pipe);
  fs::remove(path);
  if (decoded.ends_with('\n')) decoded.pop_back();
  return decoded;
}

// Standard output of a command, collected; once the link instructions are complete, `on_instructions`
// runs with everything printed so far.
struct Output {
  std::string text;
  std::function<void(const std::string&)> on_instructions;
  bool instructed = false;
  std::FILE* file = nullptr;

  Output() {
    cookie_io_functions_t functions{};
    functions.write = [](void* cookie, const char* data, std::size_t size) -> ssize_t {
      auto* self = static_cast<Output*>(cookie);
      self->text.append(data, size);
      if (!self->instructed && self->text.find("Waiting…\n") != std::string::npos) {
        self->instructed = true;
        if (self->on_instructions) self->on_instructions(self->text);
      }
      return static_cast<ssize_t>(size);
    };
    file = ::fopencookie(this, "w", functions);
  }
  ~Output() { std::fclose(file); }
};

class LinkMock : public ::testing::Test {
 protected:
  boost::asio::io_context io;  // first: outlives the stores and sockets
  MockService mock;
  platform::test_support::TempDir dir{"ovla-link"};

  template <class F>
  void run(F body) {
    ASSERT_TRUE(brenik::testing::run_until_done_within(io, std::move(body), std::chrono::seconds(90)))
        << "the command did not finish";
  }

  std::expected<void, ErrorChain> link(Output& out, std::optional<std::string> name) {
    std::expected<void, ErrorChain> result;
    run([&]() -> Task<void> {
      auto linking = link_command(dir.path(), name, mock.configuration(), true, out.file);
      result = co_await std::move(linking);
    });
    std::fflush(out.file);
    return result;
  }

  // Links the data directory from the mock's phone, which scans the printed code.
  std::expected<void, ErrorChain> link_from_phone(Output& out, std::string name, std::string& scanned_url) {
    std::future<nlohmann::json> approved;
    out.on_instructions = [&](const std::string& printed) {
      scanned_url = scan_qr(printed).value_or("");
      approved = std::async(std::launch::async, [this, url = scanned_url] {
        return mock.call("account_link_primary", {{"url", url}});
      });
    };
    auto linked = link(out, name);
    if (approved.valid()) approved.wait();
    return linked;
  }

  std::expected<void, ErrorChain> ids(Output& out, std::vector<std::string> usernames) {
    std::expected<void, ErrorChain> result;
    run([&]() -> Task<void> {
      auto listing = ids_command(dir.path(), usernames, mock.configuration(), out.file);
      result = co_await std::move(listing);
    });
    std::fflush(out.file);
    return result;
  }
};

TEST_F(LinkMock, LinksFromThePhoneRefusesASecondLinkAndListsIds) {
  ASSERT_TRUE(mock.ok());
  if (std::system("command -v zbarimg >/dev/null 2>&1") != 0) GTEST_SKIP() << "zbarimg is not installed";

  // The phone scans what the terminal shows.
  Output out;
  std::string scanned_url;
  auto linked = link_from_phone(out, "ovla test (mock)", scanned_url);
  ASSERT_TRUE(linked) << linked.error().report();
  ASSERT_TRUE(scanned_url.starts_with("sgnl://linkdevice?")) << scanned_url;

  const std::string aci_text = mock.info()["aci"].get<std::string>();
  const auto aci = quarnet::uuid_parse_hyphenated(aci_text);
  ASSERT_TRUE(aci);
  EXPECT_EQ(out.text, link_instructions_text(scanned_url, "ovla test (mock)", true) + link_done_text(*aci));
  EXPECT_NE(out.text.find("\nLinked. This account's Signal ID is " + aci_text + ".\n"), std::string::npos);

  // What linking kept: the record (production, the name, a 24-character password), both identities,
  // and the master key that the phone's entropy pool derives.
  {
    auto store = brenik::testing::run_task(client_store_open(client_store_path(dir.path())));
    ASSERT_TRUE(store);
    auto record = brenik::testing::run_task(store->load_registration());
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->signal_servers, quarnet::SignalServers::Production);
    EXPECT_EQ((*record)->device_name, "ovla test (mock)");
    EXPECT_EQ((*record)->uuid, *aci);
    EXPECT_EQ((*record)->password.expose().size(), 24u);
    auto pool = brenik::testing::run_task(store->account_entropy_pool_load());
    ASSERT_TRUE(pool);
    ASSERT_TRUE(*pool) << "the phone sent no account entropy pool";
    auto rows = brenik::testing::run_task(store->run([](platform::sqlite::Connection& connection) {
      return quarnet::sql::fetch_optional_bytes(connection, "SELECT value FROM kv WHERE key = 'master_key'");
    }));
    ASSERT_TRUE(rows);
    if (*pool) {
      ASSERT_TRUE(*rows);
      const auto expected = mock.call("link_svr_key", {{"pool", (*pool)->expose()}}).get<std::string>();
      EXPECT_EQ(platform::base::base64_encode(**rows), expected);
    } else {
      EXPECT_FALSE(*rows);
    }
    for (const char* key : {"identity_keypair_aci", "identity_keypair_pni"}) {
      auto row = brenik::testing::run_task(store->run([key](platform::sqlite::Connection& connection) {
        return quarnet::sql::fetch_optional_bytes(connection,
                                                  std::string("SELECT value FROM kv WHERE key = '") + key + "'");
      }));
      ASSERT_TRUE(row && *row) << key;
    }
    ASSERT_TRUE(brenik::testing::run_task(store->close()));
  }
  auto devices = mock.call("account_devices");
  ASSERT_EQ(devices.size(), 1u);

  // A second link is refused before anything is shown.
  Output again;
  auto refused = link(again, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), already_linked_text(dir.path(), client_store_path(dir.path())));
  EXPECT_EQ(again.text, "");
  EXPECT_EQ(mock.call("account_devices").size(), 1u);

  // A group whose title its creator chose to break lines, a message in it waiting for this device,
  // and a contact with a username.
  auto alice = mock.call("contact_create", {{"name", "alice"}});
  const std::string title = "Quote \" and\nnew line\x1b[2J";
  auto group = mock.call("group_create", {{"title", title}, {"members", {"alice"}}});
  mock.call("send_text", {{"from", "alice"}, {"text", "hello group"}, {"group", group["id"]}});
  mock.call("link_username_set", {{"username", "alice.42"}, {"aci", alice["aci"]}});

  Output listing;
  auto listed = ids(listing, {"Alice.42", "nobody.07"});
  ASSERT_TRUE(listed) << listed.error().report();

  auto master_key = platform::base::base64_decode(group["masterKey"].get<std::string>());
  ASSERT_TRUE(master_key && master_key->size() == 32);
  std::array<std::uint8_t, 32> key{};
  std::copy(master_key->begin(), master_key->end(), key.begin());
  IdsReport expected;
  expected.account = core::ServiceId::aci(*aci);
  expected.usernames.emplace_back(
      "Alice.42", core::ServiceId::aci(*quarnet::uuid_parse_hyphenated(alice["aci"].get<std::string>())));
  expected.usernames.emplace_back("nobody.07", std::nullopt);
  expected.groups.emplace_back(title,
                               platform::signal::zkgroup::GroupSecretParams::derive_from_master_key(key).group_id());
  EXPECT_EQ(listing.text, ids_report_text(expected));
  // The title is on one line, with its line break and escape shown, never sent to the terminal.
  EXPECT_EQ(listing.text.find('\x1b'), std::string::npos);
  EXPECT_NE(listing.text.find("Group \"Quote \" and\\u{a}new line\\u{1b}[2J\": "), std::string::npos) << listing.text;
  EXPECT_NE(listing.text.find("Username nobody.07: not found\n"), std::string::npos);

  // The lookups sent only the usernames' hashes, the typed upper-case letters lowered.
  auto requests = mock.call("link_username_requests");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].get<std::string>(),
            "/v1/accounts/username_hash/" +
                mock.call("link_username_set", {{"username", "alice.42"}, {"aci", alice["aci"]}}).get<std::string>());
  EXPECT_EQ(requests[0].get<std::string>().find("alice"), std::string::npos);
}

TEST_F(LinkMock, IdsStopsWaitingForTheBacklogAfterThirtySecondsAndStillReports) {
  ASSERT_TRUE(mock.ok());
  if (std::system("command -v zbarimg >/dev/null 2>&1") != 0) GTEST_SKIP() << "zbarimg is not installed";
  Output out;
  std::string url;
  auto linked = link_from_phone(out, "ovla test (mock)", url);
  ASSERT_TRUE(linked) << linked.error().report();
  mock.call("contact_create", {{"name", "bob"}});
  for (int i = 0; i < 3; ++i) mock.call("send_text", {{"from", "bob"}, {"text", "queued " + std::to_string(i)}});

  platform::log::LogCapture logged;
  platform::runtime::ManualClock clock;
  std::optional<std::expected<IdsReport, BackendError>> report;
  run([&]() -> Task<void> {
    auto opening = open_registered_manager(dir.path(), mock.configuration());
    auto manager = co_await std::move(opening);
    EXPECT_TRUE(manager);
    if (!manager) co_return;
    const auto executor = co_await boost::asio::this_coro::executor;
    // The 30 seconds pass as soon as the session has set its deadline, while the backlog is still
    // being received.
    auto advance = platform::runtime::spawn(executor, [&clock, executor]() -> Task<void> {
      while (!clock.next_deadline()) co_await boost::asio::post(executor, boost::asio::use_awaitable);
      clock.advance(std::chrono::seconds(30));
    });
    auto session = ids_account_session(*manager, {}, clock);
    report = co_await std::move(session);
    // The manager has been stopped with the session: nothing of it runs on once the store closes.
    EXPECT_TRUE(manager->tasks().stopped());
    EXPECT_EQ(manager->tasks().running(), 0u);
    auto closing = manager->store().close();
    co_await std::move(closing);
  });
  ASSERT_TRUE(report);
  ASSERT_TRUE(*report) << (*report).error().text();
  EXPECT_EQ((*report)->account,
            core::ServiceId::aci(*quarnet::uuid_parse_hyphenated(mock.info()["aci"].get<std::string>())));
  EXPECT_TRUE((*report)->usernames.empty());
  EXPECT_TRUE((*report)->groups.empty());
  std::size_t warnings = 0;
  for (const auto& event : logged.events()) {
    if (event.message == "still catching up with queued messages; listing what's known") ++warnings;
  }
  EXPECT_EQ(warnings, 1u);
}

}  // namespace
}  // namespace ovla::backend
