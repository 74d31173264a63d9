#pragma once
// The client manager of a registered device: the handle the Signal backend copies for every
// operation. Copies share the client store, the registration record, the service clients, the two
// websocket slots (each opened on first need and reopened at the next call once closed) and the
// sender certificate.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "client-store/client_store.hpp"
#include "client-store/contents.hpp"
#include "client-store/protocol_store.hpp"
#include "client/error.hpp"
#include "client/groups.hpp"
#include "client/receive.hpp"
#include "platform/runtime/task.hpp"
#include "platform/signal/sealed_sender.hpp"
#include "service/config/configuration.hpp"
#include "service/http/client.hpp"
#include "service/proto/attachment_pointer.pb.hpp"
#include "service/sender/sender.hpp"
#include "service/websocket/socket.hpp"

namespace quarnet {

// A message sender with the stores it works on.
struct AssembledSender;

class ClientManager {
 public:
  // `configuration` is the service of the record's environment (the program passes
  // service_configuration_for; tests the mock's).
  ClientManager(ClientStore store, RegistrationData registration, brenik::ServiceConfiguration configuration);

  ClientStore store() const;
  const RegistrationData& registration() const;
  const brenik::ServiceConfiguration& configuration() const;
  // The record's device id when it lies in 1 to 127, otherwise 1.
  std::uint8_t device_id() const;
  brenik::ServiceCredentials credentials() const;

  // The HTTP side of the service with the account's credentials, built once and shared by copies.
  brenik::ServiceClient push_service() const;
  brenik::ServiceClient unidentified_service() const;

  // The identified socket (a new one when the cached one closed, or when a receiving caller finds
  // its pushed requests taken) and the unidentified one. Errors: ServiceError.
  platform::runtime::Task<std::expected<brenik::SignalWebSocket, ClientManagerError>> identified_websocket(
      bool for_receiving = false);
  platform::runtime::Task<std::expected<brenik::SignalWebSocket, ClientManagerError>> unidentified_websocket();

  // The account's sender certificate: kept in memory and in the store, renewed when it is within
  // 600 seconds of its expiry.
  platform::runtime::Task<std::expected<platform::signal::SenderCertificate, ClientManagerError>> sender_certificate();

  platform::runtime::Task<std::expected<std::shared_ptr<AssembledSender>, ClientManagerError>> message_sender();
  // The groups side of the service; an error when the configuration's group server parameters
  // don't parse.
  std::expected<GroupsManager, ClientManagerError> groups_manager() const;

  // The allowlist the receive streams opened from now on apply (none: everyone is let in).
  void set_receive_allowlist(std::optional<ReceiveAllowlist> allowlist);

  // Opens the receive stream on a receiving identified socket; brings the account attributes and
  // pre-keys up to date beside it.
  platform::runtime::Task<std::expected<std::unique_ptr<ReceiveStream>, ClientManagerError>> receive_messages();

  // Sends one content to one account (sealed when its profile key is known), copies it to the
  // account's other devices and saves what was sent. A failure to save it comes back as the send's
  // error, marked `went_out`: the service has the content.
  platform::runtime::Task<std::expected<void, ClientManagerError>> send_message(ServiceId recipient,
                                                                                brenik::OutgoingContent body,
                                                                                std::uint64_t timestamp);
  // The same to every member of a group but this account. With `reach`, the members it lists
  // are passed (they have the content already), and each member the service took a copy for (or
  // doesn't know) is added to it, also when the send fails for another: sent again, the content
  // reaches only those who didn't get it.
  platform::runtime::Task<std::expected<void, ClientManagerError>> send_message_to_group(
      GroupMasterKey master_key, brenik::OutgoingContent body, std::uint64_t timestamp,
      std::vector<Uuid>* reach = nullptr);

  // Sets the disappearing-messages timer of the one-to-one conversation with `recipient` to
  // `seconds` (0: off): a timer update at the next version, sent as send_message sends (so its
  // transcript reaches the account's other devices), and the new timer and version stored (a
  // contact row made for someone the store keeps none of).
  platform::runtime::Task<std::expected<void, ClientManagerError>> set_expire_timer(ServiceId recipient,
                                                                                    std::uint32_t seconds,
                                                                                    std::uint64_t timestamp);
  // Sets a group's timer through the group server (manager_set_group_timer) and, once it is
  // changed, tells the members with the group's update message (the new revision and the signed
  // change) sent as send_message_to_group sends.
  platform::runtime::Task<std::expected<ChangedGroup, ClientManagerError>> set_group_expire_timer(
      GroupMasterKey master_key, std::uint32_t seconds, std::uint64_t timestamp);

  platform::runtime::Task<std::expected<std::vector<std::uint8_t>, ClientManagerError>> get_attachment(
      const brenik::proto::AttachmentPointer& pointer);

  // Asks the account's other devices for their contact list: a sync request sent to the account's
  // own ACI like any message (send_message, so the sender certificate is needed too); the list
  // comes back later through the receive stream. Errors: those of send_message.
  platform::runtime::Task<std::expected<void, ClientManagerError>> request_contacts();

  // A person's profile under `profile_key`: the one the store keeps for that key, or else fetched
  // over the identified websocket, decrypted and stored (key, then profile; a failed write is
  // dropped). Errors: the websocket's, ServiceError, ProfileCipherError.
  platform::runtime::Task<std::expected<Profile, ClientManagerError>> retrieve_profile(
      Uuid uuid, std::array<std::uint8_t, 32> profile_key);

  // Uploads every file at once through one message sender (each read under the sender's file cap);
  // one result per file, in the given order, once all have ended. Fails only when the message
  // sender cannot be had.
  using UploadResult = std::expected<brenik::proto::AttachmentPointer, brenik::AttachmentUploadError>;
  platform::runtime::Task<std::expected<std::vector<UploadResult>, ClientManagerError>> upload_attachment_files(
      std::vector<std::pair<brenik::AttachmentSpec, std::filesystem::path>> files);

  // The work the manager runs beside its callers: answers to the phone's sync requests, contacts
  // syncs, sticker pack downloads and first-sight profile fetches, started by the receive streams
  // and the saves. Shared by copies; ended by stop().
  platform::runtime::TaskGroup tasks() const;

  // For the end of a run, once no caller is left: aborts the work running beside the callers (the
  // tasks above and the account set-up of the streams opened), waits until all of it has ended
  // (none is started afterwards, so nothing of the manager touches the store once this returns),
  // and lets go of the cached sockets. The store stays open; closing it is the owner's last step.
  platform::runtime::Task<void> stop();
  // Aborts the account set-up of the streams opened so far and waits for its end; for a caller
  // that closes its stream before it is done with the manager.
  platform::runtime::Task<void> end_set_ups();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;

  // The one lock of the account's sessions, made on first use.
  std::shared_ptr<platform::runtime::Mutex> session_lock(platform::runtime::Executor executor);

  SaveContext save_context();
  platform::runtime::Task<void> start_up_work();
  platform::runtime::Task<std::expected<void, ClientManagerError>> save_sent(std::optional<Thread> thread,
                                                                             ServiceId destination,
                                                                             brenik::OutgoingContent body,
                                                                             std::uint64_t timestamp);
};

struct AssembledSender {
  std::shared_ptr<ClientProtocolStore> store;
  std::shared_ptr<brenik::SessionDirectory> directory;
  brenik::MessageSender sender;
};

// The account's phone number as E.164 digits; none when the record's number has no such form.
std::optional<std::uint64_t> registration_e164(const PhoneNumber& phone);

// A sender's failure as the manager's MessageSenderError (the sender's text), with the service's
// error it carries kept beside it (`service`: a failed request or the service's answer, also
// under an upload or a challenge), so that what it says of the service can be told.
ClientManagerError manager_error_from_sender(const brenik::MessageSenderError& error);

}  // namespace quarnet
