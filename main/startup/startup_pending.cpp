// TEMPORARY definitions; see startup_pending.hpp.
#include "main/startup/startup_pending.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "main/startup/dirs.hpp"
#include "main/startup/files.hpp"

namespace ovla::startup {
namespace rt = platform::runtime;
namespace fs = std::filesystem;

rt::Task<TerminalFindings> terminal_env_detect() { co_return TerminalFindings{}; }

rt::Task<std::expected<RegisteredManager, ErrorChain>> open_registered_manager(fs::path) {
  co_return std::unexpected(ErrorChain("this computer isn't linked to a Signal account yet: run `ovla link`"));
}

rt::Task<RunResult> signal_branch(RegisteredManager, std::optional<core::Allowlist>, core::Store, LaunchOptions,
                                  const date::time_zone*) {
  co_return std::unexpected(ErrorChain("this computer isn't linked to a Signal account yet: run `ovla link`"));
}

std::string_view demo_dir_outcome_name(DemoDirOutcome outcome) {
  switch (outcome) {
    case DemoDirOutcome::Created: return "Created";
    case DemoDirOutcome::Reused: return "Reused";
    case DemoDirOutcome::Wiped: return "Wiped";
  }
  return "Created";
}

std::expected<DemoDirOutcome, std::string> demo_dir_prepare(const fs::path& dir, const std::vector<fs::path>&,
                                                            std::uint32_t, bool) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (auto error = create_private_dirs(dir))
      return std::unexpected(fmt::format("preparing the demo directory {}: {}", dir.string(), os_error_text(error)));
    ::chmod(dir.c_str(), 0700);
    if (auto error = create_new_file(dir / ".ovla-demo", "Made by `ovla demo`: fake data only. Safe to delete.\n"))
      return std::unexpected(fmt::format("preparing the demo directory {}: {}", dir.string(), os_error_text(error)));
    return DemoDirOutcome::Created;
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a directory", dir.string()));
  struct stat marker{};
  if (::lstat((dir / ".ovla-demo").c_str(), &marker) == 0 && S_ISREG(marker.st_mode)) return DemoDirOutcome::Reused;
  return std::unexpected(fmt::format(
      "{} isn't empty and isn't a demo directory (no .ovla-demo file); pick another with --dir", dir.string()));
}

namespace {
class PendingDemoBackend final : public core::Backend {
 public:
  core::BackendCapabilities capabilities() const override { return core::BackendCapabilities::all(); }
  core::BackendTask<core::AccountIdentity> account() override {
    co_return core::AccountIdentity{core::ServiceId::aci(core::Uuid{0x40, 1, 2, 3, 4, 5, 0x40, 7, 0x80, 9, 10, 11, 12, 13, 14, 15})};
  }
  core::BackendTask<std::vector<core::ContactRecord>> contacts() override { co_return std::vector<core::ContactRecord>{}; }
  core::BackendTask<std::vector<core::GroupRecord>> groups() override { co_return std::vector<core::GroupRecord>{}; }
  core::BackendTask<std::vector<core::BackendEvent>> kept_events(std::vector<core::ConversationId>) override {
    co_return std::vector<core::BackendEvent>{};
  }
  core::BackendTask<void> send_message(core::ConversationId, core::OutgoingMessage) override { co_return core::BackendResult<void>{}; }
  core::BackendTask<void> send_reaction(core::ConversationId, std::string, bool, core::MessageRef) override {
    co_return core::BackendResult<void>{};
  }
  core::BackendTask<void> edit_message(core::ConversationId, std::uint64_t, std::string, std::vector<core::MentionRecord>) override {
    co_return core::BackendResult<void>{};
  }
  core::BackendTask<void> delete_message(core::ConversationId, std::uint64_t) override { co_return core::BackendResult<void>{}; }
  core::BackendTask<void> send_read_receipts(std::vector<core::MessageRef>) override { co_return core::BackendResult<void>{}; }
  core::BackendTask<void> send_typing(core::ConversationId, core::TypingAction) override { co_return core::BackendResult<void>{}; }
  core::BackendTask<std::vector<std::uint8_t>> fetch_attachment(core::AttachmentId) override {
    co_return std::unexpected(core::BackendFailure{core::BackendFailure::NotFound{}});
  }
};
}  // namespace

DemoStarted demo_backend_start(const rt::Executor& executor, const DemoArgs&) {
  auto [sender, receiver] = rt::bounded_channel<core::BackendEvent>(executor, core::backend_event_capacity);
  auto task = [sender = std::move(sender)]() mutable -> rt::Task<void> {
    (void)co_await sender.send(core::BackendEvent{core::BackendEvent::Connection{core::ConnectionState::Connected}});
  };
  auto handle = rt::spawn(executor, std::move(task));
  return DemoStarted{std::make_shared<PendingDemoBackend>(), std::move(receiver), std::move(handle)};
}

}  // namespace ovla::startup
