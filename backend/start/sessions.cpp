/*
 * Runs the `ovla link` and `ovla ids` commands on top of the client store. Linking opens the
 * store, refuses a registered one, then runs the linking procedure beside a task that prints the
 * QR code once its URL arrives. The ids command loads the registered manager, drains the queued
 * messages under a time limit, looks up the usernames and reads the groups. Once a command holds
 * the open store or its manager, it keeps the outcome in a local result, closes the store and only
 * then returns.
 */
#include "backend/start/sessions.hpp"

#include <sys/utsname.h>

#include <memory>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "backend/cli/qr.hpp"
#include "backend/start/client_store_open.hpp"
#include "backend/start/username.hpp"
#include "client-store/groups.hpp"
#include "client/link.hpp"
#include "client/receive.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/signal/zkgroup/group_params.hpp"
#include "platform/text/simple.hpp"
#include "platform/text/utf8.hpp"
#include "service/ids/ids.hpp"

namespace ovla::backend {
namespace fs = std::filesystem;
namespace rt = platform::runtime;

namespace {

// Flushed at once because `ovla link` goes on waiting for the phone after printing: left in a
// buffer, the code to scan might not appear.
void write_out(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);  // a failing flush is ignored
}

}  // namespace

rt::Task<std::expected<quarnet::ClientManager, ErrorChain>> open_registered_manager(
    fs::path data_dir, brenik::ServiceConfiguration service) {
  // Has to come before client_store_open, which creates the file when it is missing.
  if (client_store_absent(data_dir)) co_return std::unexpected(BackendError::not_linked().chain());
  const fs::path path = client_store_path(data_dir);
  auto opening = client_store_open(path);
  auto store = co_await std::move(opening);
  if (!store) co_return std::unexpected(store.error().chain().context("opening " + path.string()));
  auto loading = registered_manager_load(std::move(*store), std::move(service));
  auto manager = co_await std::move(loading);
  if (!manager) co_return std::unexpected(manager.error().chain());
  co_return std::move(*manager);
}

// For the node name "desk.example.org" the part before the first dot gives "ovla (desk)";
// ".hidden" leaves nothing before the dot and falls back to "ovla". A given name skips all of
// this, even when it is empty.
std::string device_name_choose(const std::optional<std::string>& given, std::string_view node_name) {
  if (given) return *given;
  if (!platform::text::utf8_valid(node_name)) return "ovla";
  std::string_view host = platform::text::trim_white_space(node_name);
  // Without a dot, find returns npos and substr keeps the whole name.
  host = host.substr(0, host.find('.'));
  if (host.empty()) return "ovla";
  return fmt::format("ovla ({})", host);
}

// The empty result on failure leads device_name_choose to plain "ovla".
std::string host_node_name() {
  struct utsname names {};
  if (::uname(&names) != 0) return {};
  return names.nodename;
}

// The drawn code ends with a line break of its own, so the one after it in the format leaves an
// empty line before the device name.
std::string link_instructions_text(std::string_view url, std::string_view device_name, bool truecolor) {
  return fmt::format(
      "\nOn your phone, open Signal › Settings › Linked devices › Link new device, and scan this code:\n\n{}\nThe "
      "device will be called \"{}\". Waiting…\n",
      qr_terminal_text(url, truecolor), device_name);
}

std::string link_done_text(const quarnet::Uuid& aci) {
  return fmt::format(
      "\nLinked. This account's Signal ID is {}.\nNext: `ovla ids --username <your username>` prints the IDs for an "
      "allowlist.\n",
      quarnet::uuid_text(aci));
}

std::string already_linked_text(const fs::path& data_dir, const fs::path& db_path) {
  return fmt::format(
      "{} is already linked to a Signal account. To link again, unlink \"ovla\" in Signal on your phone (Settings › "
      "Linked devices), then delete {} and run `ovla link` again",
      data_dir.string(), db_path.string());
}

rt::Task<std::expected<quarnet::ClientManager, quarnet::ClientManagerError>> link_device_show_qr(
    quarnet::ClientStore store, std::string device_name, brenik::ServiceConfiguration service, bool truecolor,
    std::FILE* out) {
  const rt::Executor executor = co_await boost::asio::this_coro::executor;
  // The sending half goes to the linking procedure and the receiving half to the printing task, so
  // the URL can be shown while the linking is still waiting for the phone.
  auto [url_tx, url_rx] = rt::oneshot<std::string>(executor);
  // The printing side: the instructions as soon as the URL is known, nothing when it never comes.
  auto printing =
      rt::spawn(executor, [rx = std::move(url_rx), device_name, truecolor, out]() mutable -> rt::Task<void> {
        auto receiving = rx.recv();
        auto url = co_await std::move(receiving);
        if (!url) co_return;
        write_out(out, link_instructions_text(*url, device_name, truecolor));
      });
  auto linking = quarnet::manager_link_secondary_device(
      std::move(store), std::move(service), brenik::ServiceEnvironment::Production, device_name, std::move(url_tx));
  auto linked = co_await std::move(linking);
  // Waits for the printing task, so that its text is written before the caller prints the closing
  // lines to `out` or closes it.
  auto printed = printing.join();
  co_await std::move(printed);
  co_return linked;
}

rt::Task<std::expected<void, ErrorChain>> link_command(fs::path data_dir, std::optional<std::string> device_name,
                                                       brenik::ServiceConfiguration service, bool truecolor,
                                                       std::FILE* out) {
  const fs::path path = client_store_path(data_dir);
  auto opening = client_store_open(path);
  auto store = co_await std::move(opening);
  if (!store) co_return std::unexpected(store.error().chain().context("opening " + path.string()));

  // Checked before the linking starts, so an existing registration is left in place and nothing is
  // printed to `out`.
  auto checking = client_store_is_registered(*store);
  if (co_await std::move(checking)) {
    auto closing = store->close();
    co_await std::move(closing);
    co_return std::unexpected(ErrorChain(already_linked_text(data_dir, path)));
  }

  const std::string name = device_name_choose(device_name, host_node_name());
  // The store is passed as a copy, since this function still needs its own handle to close it
  // afterwards.
  auto linking = link_device_show_qr(*store, name, std::move(service), truecolor, out);
  auto manager = co_await std::move(linking);
  // Kept instead of returned at once, so that success and failure both pass the close below.
  std::expected<void, ErrorChain> result;
  if (!manager) {
    result = std::unexpected(ErrorChain("linking failed", manager.error().text()));
  } else {
    write_out(out, link_done_text(manager->registration().uuid));
  }
  auto closing = store->close();
  co_await std::move(closing);
  co_return result;
}

namespace {

// Gathers the report in a fixed order: account, queued messages, usernames, groups. The groups
// come after the drain so that the list can include what was just received. The first failing
// lookup or read ends the whole report with an error, while running out of time in the drain
// doesn't.
rt::Task<std::expected<IdsReport, BackendError>> ids_session_steps(quarnet::ClientManager manager,
                                                                   std::vector<std::string> usernames,
                                                                   rt::Clock& clock) {
  IdsReport report;
  report.account = core::ServiceId::aci(manager.registration().uuid);
  const rt::Executor executor = co_await boost::asio::this_coro::executor;

  // The receive stream, drained of what the service queued, for at most 30 seconds in all.
  const rt::SteadyTime deadline = clock.steady_now() + std::chrono::seconds(30);
  {
    quarnet::ClientManager receiving_manager = manager;
    auto opening = receiving_manager.receive_messages();
    auto stream = co_await std::move(opening);
    if (!stream) co_return std::unexpected(BackendError::signal_error(stream.error()));

    // The three ways the wait can end: the service's queue is drained, the stream closed first, or
    // the deadline passed.
    enum class DrainEnd { CaughtUp, Ended, TimedOut };
    // The reader and the timer both report into this channel and only one message is taken from
    // it, so whichever finishes first decides how the drain ended.
    auto [ends_tx, ends_rx] = rt::unbounded_channel<DrainEnd>(executor);
    std::shared_ptr<quarnet::ReceiveStream> owned(std::move(*stream));
    // The items themselves are dropped: the loop pulls them through the stream and looks only for
    // the caught-up mark or the end.
    auto reader = rt::spawn(executor, [owned, tx = ends_tx]() mutable -> rt::Task<void> {
      for (;;) {
        auto next = owned->next();
        auto item = co_await std::move(next);
        if (!item) {
          (void)tx.send(DrainEnd::Ended);
          co_return;
        }
        if (std::holds_alternative<quarnet::receive_item::CaughtUp>(*item)) {
          (void)tx.send(DrainEnd::CaughtUp);
          co_return;
        }
      }
    });
    owned.reset();  // the reader holds the stream; it goes when the reader ends or is aborted
    // The deadline is a fixed point set before the stream was opened, so a stream that took 5
    // seconds to open leaves 25 for reading.
    auto timer = rt::spawn(executor, [&clock, deadline, tx = ends_tx]() mutable -> rt::Task<void> {
      auto sleeping = rt::sleep_until(clock, deadline);
      co_await std::move(sleeping);
      (void)tx.send(DrainEnd::TimedOut);
    });
    auto waiting = ends_rx.recv();
    auto end = co_await std::move(waiting);
    // One of the two is normally still running here, the reader on its stream or the timer on its
    // sleep, and neither is needed once the first answer is in.
    reader.abort();
    timer.abort();
    // Late messages only cost completeness, so this is a warning and the report goes on with what
    // the store holds.
    if (end && *end == DrainEnd::TimedOut)
      OVLA_WARN("ovla_quarnet", "still catching up with queued messages; listing what's known");
    // The stream's account set-up goes with it.
    auto ending = manager.end_set_ups();
    co_await std::move(ending);
  }

  // The usernames, one lookup after the other.
  for (const std::string& username : usernames) {
    auto looking = manager_lookup_username(manager, username);
    auto found = co_await std::move(looking);
    if (!found) co_return std::unexpected(BackendError::signal_error(found.error()));
    // A name without an account is listed with no id instead of failing the report. Entries follow
    // the order asked for, and a name given twice is looked up and listed twice.
    if (*found) {
      report.usernames.emplace_back(username, core::ServiceId::aci(**found));
    } else {
      report.usernames.emplace_back(username, std::nullopt);
    }
  }

  // The groups the store knows.
  quarnet::GroupStore groups_store{manager.store()};
  auto reading = groups_store.groups();
  auto groups = co_await std::move(reading);
  if (!groups) co_return std::unexpected(BackendError::store_error(groups.error()));
  // An empty item ends the list, while an item holding an error is a group that could not be read.
  while (auto item = groups->next()) {
    if (!*item) co_return std::unexpected(BackendError::store_error(item->error()));
    // The store hands out groups with their master keys, so the group id has to be derived from
    // the key.
    const auto params = platform::signal::zkgroup::GroupSecretParams::derive_from_master_key((*item)->first);
    report.groups.emplace_back((*item)->second.title, params.group_id());
  }
  co_return report;
}

}  // namespace

// Wraps ids_session_steps so that the manager is stopped on its error returns as well as after a
// full report.
rt::Task<std::expected<IdsReport, BackendError>> ids_account_session(quarnet::ClientManager manager,
                                                                     std::vector<std::string> usernames,
                                                                     rt::Clock& clock) {
  // The steps get a copy of the manager, because this one is still needed for the stop.
  auto running = ids_session_steps(manager, std::move(usernames), clock);
  auto report = co_await std::move(running);
  // Nothing the manager started (answers to the phone, downloads) outlives the session: the owner
  // closes the store next.
  auto stopping = manager.stop();
  co_await std::move(stopping);
  co_return report;
}

rt::Task<std::expected<void, ErrorChain>> ids_command(fs::path data_dir, std::vector<std::string> usernames,
                                                      brenik::ServiceConfiguration service, std::FILE* out) {
  auto opening = open_registered_manager(std::move(data_dir), std::move(service));
  auto manager = co_await std::move(opening);
  // Passed on without added context, so an unlinked directory shows the plain message telling the
  // user to run `ovla link`.
  if (!manager) co_return std::unexpected(manager.error());
  const rt::Executor executor = co_await boost::asio::this_coro::executor;
  // The session takes the clock by reference, so it has to live here until the session has
  // finished.
  rt::RealClock clock(executor);
  auto session = ids_account_session(*manager, std::move(usernames), clock);
  auto report = co_await std::move(session);
  // The store is taken back from the manager because open_registered_manager returns no separate
  // handle to close.
  quarnet::ClientStore store = manager->store();
  std::expected<void, ErrorChain> result;
  if (!report) {
    result = std::unexpected(report.error().chain().context("looking up IDs"));
  } else {
    write_out(out, ids_report_text(*report));
  }
  auto closing = store.close();
  co_await std::move(closing);
  co_return result;
}

}  // namespace ovla::backend
