#pragma once
// The Signal side of the program's subcommands and of the real run's start: the registered
// device's manager from the data directory, `ovla link` (linking this computer, with the QR code
// and the instructions) and `ovla ids` (the ids an allowlist file needs).

#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/cli/ids_report.hpp"
#include "backend/start/backend_error.hpp"
#include "client/manager.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/error_chain.hpp"
#include "platform/runtime/task.hpp"
#include "service/config/configuration.hpp"

namespace ovla::backend {

using platform::runtime::ErrorChain;

// The client store of `data_dir` opened ("opening <path>" over the BackendError when that fails),
// then the registered device's manager (NotLinked when there is no store, or it holds no readable
// record: a data directory never linked gets no store made in it).
platform::runtime::Task<std::expected<quarnet::ClientManager, ErrorChain>> open_registered_manager(
    std::filesystem::path data_dir, brenik::ServiceConfiguration service);

// The device name: the one given, unchanged; else "ovla (<host>)" from the host's node name,
// trimmed and cut at its first dot; "ovla" when that is empty or the node name is not UTF-8.
std::string device_name_choose(const std::optional<std::string>& given, std::string_view node_name);
// The host's node name (uname), empty when it can't be read.
std::string host_node_name();

// What `ovla link` prints once the phone has shown its QR code scanner: the instructions with the
// code drawn for the terminal and the device name.
std::string link_instructions_text(std::string_view url, std::string_view device_name, bool truecolor);
// What it prints once linked.
std::string link_done_text(const quarnet::Uuid& aci);
// The refusal for a data directory that is linked already.
std::string already_linked_text(const std::filesystem::path& data_dir, const std::filesystem::path& db_path);

// Links this computer: the linking procedure beside the printing of its instructions (to `out`,
// flushed) as soon as the provisioning URL is known. The record names the production service.
platform::runtime::Task<std::expected<quarnet::ClientManager, quarnet::ClientManagerError>> link_device_show_qr(
    quarnet::ClientStore store, std::string device_name, brenik::ServiceConfiguration service, bool truecolor,
    std::FILE* out);

// `ovla link`: refuses a linked data directory, links, prints the account's id and the next step.
platform::runtime::Task<std::expected<void, ErrorChain>> link_command(std::filesystem::path data_dir,
                                                                      std::optional<std::string> device_name,
                                                                      brenik::ServiceConfiguration service,
                                                                      bool truecolor, std::FILE* out);

// The ids of the account, of the usernames asked for (in order) and of the groups the store knows,
// after receiving what the service queued for at most 30 seconds of `clock`.
platform::runtime::Task<std::expected<IdsReport, BackendError>> ids_account_session(quarnet::ClientManager manager,
                                                                                    std::vector<std::string> usernames,
                                                                                    platform::runtime::Clock& clock);

// `ovla ids`: the report printed to `out` in one piece.
platform::runtime::Task<std::expected<void, ErrorChain>> ids_command(std::filesystem::path data_dir,
                                                                     std::vector<std::string> usernames,
                                                                     brenik::ServiceConfiguration service,
                                                                     std::FILE* out);

}  // namespace ovla::backend
