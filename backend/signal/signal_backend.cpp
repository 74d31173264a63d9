#include "backend/signal/signal_backend.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "backend/convert/errors.hpp"
#include "backend/convert/kept.hpp"
#include "backend/signal/local.hpp"
#include "backend/signal/outbox.hpp"
#include "backend/signal/task.hpp"
#include "backend/store/reads.hpp"
#include "client/error.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/within.hpp"
#include "client-store/contents.hpp"
#include "service/http/response.hpp"
#include "service/proto/attachment_id.hpp"

namespace ovla::backend {

namespace {

using namespace signal_local;

using quarnet::ClientManager;
using quarnet::ClientManagerError;

// Every one-to-one conversation the client store keeps contents for, the people not in the
// contacts or any group (a stranger who wrote first) included.
boost::asio::awaitable<std::vector<core::ConversationId>> kept_direct_conversations(quarnet::ClientStore store) {
  // The store handle outlives the read: the member coroutine refers to it.
  quarnet::ContentStore contents{std::move(store)};
  auto reading = contents.direct_thread_peers();
  auto peers = co_await std::move(reading);
  std::vector<core::ConversationId> conversations;
  if (!peers) {
    OVLA_WARN(target, "reading the kept conversations failed", {"error", peers.error().text()});
    co_return conversations;
  }
  for (const quarnet::Uuid& uuid : *peers)
    conversations.push_back(core::ConversationId::direct(core::ServiceId::aci(uuid)));
  co_return conversations;
}

// Copies of the manager are taken by value into each coroutine's frame, so the copy lives exactly
// as long as the work that uses it.
rt::Task<std::expected<quarnet::Profile, ClientManagerError>> retrieve_with(ClientManager manager, quarnet::Uuid uuid,
                                                                            std::array<std::uint8_t, 32> key) {
  auto retrieving = manager.retrieve_profile(uuid, key);
  co_return co_await std::move(retrieving);
}

// The stream's next item; at its end, the outbox learns that the connection is down.
rt::Task<std::optional<quarnet::ReceiveItem>> next_item(std::shared_ptr<quarnet::ReceiveStream> stream,
                                                        std::shared_ptr<SignalShared> shared) {
  auto taking = stream->next();
  auto item = co_await std::move(taking);
  if (!item) outbox_connection_lost(shared);
  co_return item;
}

rt::Task<std::expected<ItemSource, ClientManagerError>> open_stream(std::shared_ptr<SignalShared> shared) {
  ClientManager manager = shared->manager;
  auto opening = manager.receive_messages();
  auto stream = co_await std::move(opening);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  std::shared_ptr<quarnet::ReceiveStream> held(std::move(*stream));
  co_return ItemSource([held, manager, shared]() { return next_item(held, shared); });
}

// GET /v1/accounts/whoami with the account's login: the service answers it as long as this device
// is linked, and refuses it (401 or 403) once it isn't.
rt::Task<std::expected<void, ClientManagerError>> check_login(ClientManager manager) {
  const brenik::ServiceClient client = manager.push_service();
  auto request = brenik::service_request(client, brenik::HttpMethod::Get,
                                         brenik::ServicePathEndpoint{"/v1/accounts/whoami"}, brenik::NoOverride{});
  if (!request) co_return std::unexpected(quarnet::manager_error_from_service(request.error()));
  auto sending = client.send(std::move(*request));
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(quarnet::manager_error_from_service(response.error()));
  auto accepted = brenik::service_status_to_error(std::move(*response));
  if (!accepted) co_return std::unexpected(quarnet::manager_error_from_service(accepted.error()));
  co_return std::expected<void, ClientManagerError>{};
}

rt::Task<void> request_contacts_task(ClientManager manager) {
  auto requesting = manager.request_contacts();
  auto requested = co_await std::move(requesting);
  if (requested) {
    OVLA_INFO(target, "asked the phone for its contacts");
  } else {
    OVLA_WARN(target, "asking the phone for its contacts failed", {"error", requested.error().text()});
  }
}

brenik::OutgoingContent payload_of(OutgoingContent content) {
  return std::visit([](auto&& body) { return brenik::OutgoingContent(std::move(body)); }, std::move(content));
}

core::BackendFailure storage_failure(std::string text) {
  return core::BackendFailure{core::BackendFailure::Storage{std::move(text)}};
}

// The upload list of a message's attachments: each file must be there and be a regular file (it is
// read, under the sender's cap, only when it is uploaded). The first that isn't ends the send with
// Storage and the I/O error's text.
std::expected<std::vector<std::pair<brenik::AttachmentSpec, std::filesystem::path>>, core::BackendFailure> upload_list(
    const std::vector<core::OutgoingAttachment>& attachments) {
  std::vector<std::pair<brenik::AttachmentSpec, std::filesystem::path>> files;
  files.reserve(attachments.size());
  for (const auto& attachment : attachments) {
    std::filesystem::path path(attachment.path);
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (error) return std::unexpected(storage_failure(error.message()));
    if (!std::filesystem::is_regular_file(status)) {
      return std::unexpected(storage_failure(std::make_error_code(std::errc::invalid_argument).message()));
    }
    const auto size = std::filesystem::file_size(path, error);
    if (error) return std::unexpected(storage_failure(error.message()));
    brenik::AttachmentSpec spec;
    spec.content_type = attachment.content_type;
    spec.length = static_cast<std::size_t>(size);
    spec.file_name = attachment.file_name;
    spec.width = attachment.width;
    spec.height = attachment.height;
    files.emplace_back(std::move(spec), std::move(path));
  }
  return files;
}

}  // namespace

ProfileContext SignalShared::profile_context() const {
  ClientManager copy = manager;
  return ProfileContext{
      manager.store(),
      [copy](quarnet::Uuid uuid, std::array<std::uint8_t, 32> key) { return retrieve_with(copy, uuid, key); }, events,
      clock};
}

boost::asio::awaitable<core::BackendResult<void>> backend_send_content(std::shared_ptr<SignalShared> shared,
                                                                       core::ConversationId conversation,
                                                                       OutgoingContent content,
                                                                       std::uint64_t timestamp) {
  ClientManager manager = shared->manager;
  std::expected<void, ClientManagerError> sent;
  if (const auto* peer = conversation.direct_peer()) {
    auto sending = manager.send_message(client_service_id(*peer), payload_of(std::move(content)), timestamp);
    sent = co_await std::move(sending);
  } else {
    const auto* id = conversation.group_id();
    auto found = shared->groups->find(*id);
    if (found == shared->groups->end())
      co_return std::unexpected(core::BackendFailure{core::BackendFailure::NotFound{}});
    const quarnet::GroupMasterKey master_key = found->second.master_key;
    auto sending = manager.send_message_to_group(master_key, payload_of(std::move(content)), timestamp);
    sent = co_await std::move(sending);
  }
  if (!sent && !sent.error().went_out) {
    OVLA_WARN(target, "sending failed", {"error", sent.error().text()});
    co_return std::unexpected(core_error_from_manager(sent.error()));
  }
  // Reported failed, it would be sent again, or deleted here, while its recipients have it.
  if (!sent)
    OVLA_WARN(target, "the service took the content but keeping the sent copy failed", {"error", sent.error().text()});
  co_return core::BackendResult<void>{};
}

SendContent backend_send_road(std::shared_ptr<SignalShared> shared) {
  return [shared](core::ConversationId conversation, OutgoingContent content, std::uint64_t timestamp) {
    return backend_send_content(shared, std::move(conversation), std::move(content), timestamp);
  };
}

boost::asio::awaitable<core::BackendResult<std::vector<core::ContactRecord>>> backend_contacts(
    std::shared_ptr<SignalShared> shared) {
  auto reading = backend_known_people(shared->manager.store(), *shared->groups, shared->own);
  auto people = co_await std::move(reading);
  if (!people) co_return std::unexpected(std::move(people.error()));
  shared->side_tasks.spawn(shared->executor, profile_fetch_task(shared->profile_context(), std::move(people->ids)));
  co_return std::move(people->records);
}

core::BackendTask<core::AccountIdentity> SignalBackend::account() { co_return core::AccountIdentity{shared_->own}; }

core::BackendTask<std::vector<core::ContactRecord>> SignalBackend::contacts() {
  auto listing = backend_contacts(shared_);
  co_return co_await std::move(listing);
}

core::BackendTask<std::vector<core::GroupRecord>> SignalBackend::groups() {
  auto shared = shared_;
  auto loading = backend_load_groups(shared->manager.store(), *shared->groups, shared->own);
  co_return co_await std::move(loading);
}

core::BackendTask<std::vector<core::BackendEvent>> SignalBackend::kept_events(
    std::vector<core::ConversationId> conversations) {
  auto shared = shared_;
  // The contents kept for people outside the contacts and groups are written too, after the names
  // the store holds for them (what the run told the app when they first wrote): one that a kill
  // stopped on its way to the history is written now, or never.
  std::vector<core::BackendEvent> people;
  for (core::ConversationId& kept : co_await kept_direct_conversations(shared->manager.store())) {
    if (std::find(conversations.begin(), conversations.end(), kept) != conversations.end()) continue;
    if (*kept.direct_peer() != shared->own) {
      core::ContactRecord person = co_await profile_lookup_local(shared->manager.store(), *kept.direct_peer());
      people.push_back(core::BackendEvent{core::BackendEvent::Contact{std::move(person)}});
    }
    conversations.push_back(std::move(kept));
  }
  auto reading = backend_read_kept_messages(shared->manager.store(), *shared->groups, std::move(conversations),
                                            shared->own, shared->manager.device_id(), shared->group_server.get());
  auto kept = co_await std::move(reading);
  if (!kept) co_return std::unexpected(std::move(kept.error()));
  std::move(kept->begin(), kept->end(), std::back_inserter(people));
  co_return people;
}

namespace {

// Marks the account's message as under way for as long as it lives, the send's coroutine frame
// included (an aborted send ends its mark too).
class SendUnderWay {
 public:
  SendUnderWay(std::shared_ptr<SignalShared> shared, std::uint64_t sent_at)
      : shared_(std::move(shared)), at_(shared_->own_sends.under_way.insert(sent_at)) {}
  ~SendUnderWay() { shared_->own_sends.under_way.erase(at_); }
  SendUnderWay(const SendUnderWay&) = delete;
  SendUnderWay& operator=(const SendUnderWay&) = delete;

 private:
  std::shared_ptr<SignalShared> shared_;
  std::multiset<std::uint64_t>::iterator at_;
};

boost::asio::awaitable<core::BackendResult<void>> message_send(std::shared_ptr<SignalShared> shared,
                                                               core::ConversationId conversation,
                                                               core::OutgoingMessage message) {
  auto group = backend_group_context(*shared->groups, conversation);
  if (!group) co_return std::unexpected(std::move(group.error()));
  std::vector<brenik::proto::AttachmentPointer> pointers;
  if (!message.attachments.empty()) {
    auto files = upload_list(message.attachments);
    if (!files) co_return std::unexpected(std::move(files.error()));
    ClientManager manager = shared->manager;
    auto uploading = manager.upload_attachment_files(std::move(*files));
    auto uploads = co_await std::move(uploading);
    if (!uploads) {
      OVLA_WARN(target, "uploading attachments failed", {"error", uploads.error().text()});
      co_return std::unexpected(core_error_from_manager(uploads.error()));
    }
    auto uploaded = uploaded_pointers(std::move(*uploads));
    if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));
    pointers = std::move(*uploaded);
  }
  auto sending = send_data_message_through(backend_send_road(shared), std::move(conversation), message,
                                           std::move(pointers), std::move(*group));
  co_return co_await std::move(sending);
}

}  // namespace

// The account's changes of the message made meanwhile wait in the outbox until the send has ended;
// its end starts the outbox's round.
core::BackendTask<void> SignalBackend::send_message(core::ConversationId conversation, core::OutgoingMessage message) {
  auto shared = shared_;
  const std::uint64_t sent_at = message.sent_at;
  std::optional<core::BackendResult<void>> result;
  {
    SendUnderWay under_way(shared, sent_at);
    auto sending = message_send(shared, std::move(conversation), std::move(message));
    result.emplace(co_await std::move(sending));
  }
  // Only the last try counts: one taken after a refusal (a retry) reached the contact.
  if (*result) {
    shared->own_sends.refused.erase(sent_at);
    shared->own_sends.taken.insert(sent_at);
  } else if (send_failure_is_final(result->error())) {
    shared->own_sends.refused.insert(sent_at);
  }
  outbox_flush_start(shared);
  co_return std::move(*result);
}

// Kept in the outbox, as an edit is, and sent from there: no send ahead of it holds it back, and
// the end of the run doesn't lose it.
core::BackendTask<void> SignalBackend::send_reaction(core::ConversationId conversation, std::string emoji, bool remove,
                                                     core::MessageRef target_message) {
  auto shared = shared_;
  const std::uint64_t now = shared->wall();
  auto group = backend_group_context(*shared->groups, conversation);
  if (!group) co_return std::unexpected(std::move(group.error()));
  const std::uint64_t target_sent_at = target_message.sent_at;
  brenik::OutgoingContent content =
      reaction_data_message(std::move(emoji), remove, target_message, now, std::move(*group));
  auto keeping = outbox_keep(shared, std::move(conversation), target_sent_at, now, std::move(content));
  co_return co_await std::move(keeping);
}

core::BackendTask<void> SignalBackend::edit_message(core::ConversationId conversation, std::uint64_t target_sent_at,
                                                    std::string new_body,
                                                    std::vector<core::MentionRecord> new_mentions) {
  auto shared = shared_;
  const std::uint64_t edited_at = shared->wall();
  auto group = backend_group_context(*shared->groups, conversation);
  if (!group) co_return std::unexpected(std::move(group.error()));
  brenik::OutgoingContent content =
      backend::edit_message(target_sent_at, edited_at, std::move(new_body), new_mentions, std::move(*group));
  auto keeping = outbox_keep(shared, std::move(conversation), target_sent_at, edited_at, std::move(content));
  co_return co_await std::move(keeping);
}

core::BackendTask<void> SignalBackend::delete_message(core::ConversationId conversation, std::uint64_t target_sent_at) {
  auto shared = shared_;
  const std::uint64_t now = shared->wall();
  auto group = backend_group_context(*shared->groups, conversation);
  if (!group) co_return std::unexpected(std::move(group.error()));
  brenik::OutgoingContent content = delete_data_message(target_sent_at, now, std::move(*group));
  auto keeping = outbox_keep(shared, std::move(conversation), target_sent_at, now, std::move(content));
  co_return co_await std::move(keeping);
}

core::BackendTask<void> SignalBackend::changes_settled() {
  auto settling = outbox_flush_settled(shared_);
  co_await std::move(settling);
  co_return core::BackendResult<void>{};
}

core::BackendTask<void> SignalBackend::send_read_receipts(std::vector<core::MessageRef> messages) {
  auto shared = shared_;
  auto sending = send_read_receipts_through(backend_send_road(shared), shared->wall, std::move(messages), shared->own);
  co_return co_await std::move(sending);
}

core::BackendTask<void> SignalBackend::send_typing(core::ConversationId conversation, core::TypingAction action) {
  auto shared = shared_;
  auto sending = send_typing_through(backend_send_road(shared), shared->wall, std::move(conversation), action);
  co_return co_await std::move(sending);
}

core::BackendTask<std::vector<std::uint8_t>> SignalBackend::fetch_attachment(core::AttachmentId id) {
  auto pointer = brenik::proto::attachment_pointer_from_id(id);
  if (!pointer) {
    co_return std::unexpected(
        core::BackendFailure{core::BackendFailure::Protocol{"attachment pointer is missing or malformed"}});
  }
  ClientManager manager = shared_->manager;
  auto downloading = manager.get_attachment(*pointer);
  auto downloaded = co_await std::move(downloading);
  if (!downloaded) {
    OVLA_WARN(target, "downloading an attachment failed", {"error", downloaded.error().text()});
    co_return std::unexpected(core_error_from_manager(downloaded.error()));
  }
  co_return std::move(*downloaded);
}

namespace {

std::shared_ptr<const GroupServerKey> group_server_key(const brenik::ServiceConfiguration& configuration) {
  auto key = GroupServerKey::deserialize(configuration.group_server_public_params);
  if (!key) {
    OVLA_WARN(target, "the group server's parameters don't read; no group change is taken as signed",
              {"error", key.error().text()});
    return nullptr;
  }
  return std::make_shared<const GroupServerKey>(std::move(*key));
}

}  // namespace

SignalRun signal_backend_start(ClientManager manager, rt::Clock& clock, const rt::Executor& executor) {
  auto [tx, rx] = rt::bounded_channel<core::BackendEvent>(executor, core::backend_event_capacity);
  const core::ServiceId own = core::ServiceId::aci(manager.registration().uuid);
  auto shared = std::make_shared<SignalShared>(SignalShared{std::move(manager), own, std::make_shared<GroupMap>(), tx,
                                                            executor, &clock, nullptr, system_wall_clock(),
                                                            platform::runtime::TaskGroup{}});
  shared->group_server = group_server_key(shared->manager.configuration());
  ItemContext context{shared->manager.store(),
                      shared->groups,
                      own,
                      tx,
                      [shared] { shared->side_tasks.spawn(shared->executor, request_contacts_task(shared->manager)); },
                      [shared] { return backend_contacts(shared); },
                      [shared](core::ServiceId id) {
                        shared->side_tasks.spawn(shared->executor, profile_refresh_task(shared->profile_context(), id));
                      },
                      shared->group_server,
                      [shared] { outbox_connection_caught_up(shared); }};
  auto items = std::make_shared<ReceivedItems>(std::move(context));
  OpenItems open = [shared] { return open_stream(shared); };
  HandleItem handle = [items](quarnet::ReceiveItem item) { return items->handle(std::move(item)); };
  CheckLogin login = [shared] { return check_login(shared->manager); };
  auto task = rt::spawn(
      executor, backend_connection_loop(std::move(open), std::move(handle), std::move(login), std::move(tx), clock));
  return {std::make_shared<SignalBackend>(shared), std::move(rx), std::move(task), shared};
}

namespace {

// Ends the backend's work on the network and in the store's callers, each step waited for.
// Owns what it ends: left running past the limit, it touches nothing of the caller's.
rt::Task<void> end_backend_work(rt::JoinHandle<void> task, std::shared_ptr<SignalShared> shared) {
  // 1. The backend task. It holds the receive stream (and through it the identified socket's
  //    message pipe) and the item handler, which starts side tasks: it ends first, so that no new
  //    side task comes after the next step.
  if (!task.is_finished()) {
    task.abort();
    auto ending = task.join();
    (void)co_await std::move(ending);
  }
  if (!shared) co_return;
  // 2. The side tasks: the contacts request, the profile fetches and refreshes. Each holds a copy
  //    of the client manager and may be waiting on the store or a socket.
  auto stopping = shared->side_tasks.stop();
  co_await std::move(stopping);
  // 3. The client manager's own work beside its callers (the account set-up of each connection,
  //    the answers to the phone, the contacts sync) and its cached sockets.
  auto stopping_manager = shared->manager.stop();
  co_await std::move(stopping_manager);
}

}  // namespace

rt::Task<void> signal_backend_stop(SignalRun& run) {
  const std::shared_ptr<SignalShared> shared = run.shared;
  // Quitting must not hang on work that is slow to notice its abort (a request waiting for its
  // reply): the work gets a few seconds, then the store closes anyway. What is still waiting then
  // lives on the loop alone and goes with it; the store's worker thread, the one thing that could
  // post back into a destroyed loop, is stopped below either way. (The app gave the account's
  // changes still going out their moment before, through changes_settled; what is left of them
  // stays kept and goes out at the next start.)
  auto ending = end_backend_work(std::move(run.task), shared);
  if (shared && shared->clock) {
    auto limited = rt::within(*shared->clock, kStopLimit, std::move(ending));
    if (!co_await std::move(limited)) {
      OVLA_WARN(target, "the Signal work did not end in time; closing the client store anyway");
    }
  } else {
    co_await std::move(ending);
  }
  if (!shared) co_return;
  // Last, the client store, as everything above used it: it waits for the statements still queued
  // and stops its worker thread, which otherwise could post a result back to the loop after the
  // loop is gone.
  quarnet::ClientStore store = shared->manager.store();
  auto closing = store.close();
  auto closed = co_await std::move(closing);
  if (!closed) OVLA_WARN(target, "closing the client store failed", {"error", closed.error().text()});
}

SignalRun signal_backend_start(ClientManager manager, const rt::Executor& executor) {
  auto clock = std::make_shared<rt::RealClock>(executor);
  SignalRun run = signal_backend_start(std::move(manager), *clock, executor);
  static_cast<SignalBackend&>(*run.backend).shared()->owned_clock = std::move(clock);
  return run;
}

}  // namespace ovla::backend
