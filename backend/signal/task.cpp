#include "backend/signal/task.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "backend/convert/errors.hpp"
#include "backend/store/reads.hpp"
#include "platform/base/overloaded.hpp"
#include "platform/log/log.hpp"

namespace ovla::backend {

namespace {

namespace rt = platform::runtime;
constexpr std::string_view target = "ovla_quarnet::backend";

using core::BackendEvent;
using core::ConnectionState;

BackendEvent connection(ConnectionState state) { return BackendEvent{BackendEvent::Connection{state}}; }
BackendEvent error_event(core::BackendFailure failure) { return BackendEvent{BackendEvent::Error{std::move(failure)}}; }

rt::Task<bool> send_event(rt::Sender<BackendEvent>& events, BackendEvent event) {
  auto sending = events.send(std::move(event));
  auto sent = co_await std::move(sending);
  co_return sent.has_value();
}

}  // namespace

std::chrono::seconds next_reconnect_delay(std::chrono::seconds delay) {
  return std::min(delay * 2, longest_reconnect_delay);
}

bool manager_error_is_unauthorized(const quarnet::ClientManagerError& error) {
  if (error.kind != quarnet::ClientManagerError::Kind::ServiceError) return false;
  if (error.service) return error.service->kind() == brenik::ServiceErrorKind::Unauthorized;
  return std::holds_alternative<core::BackendFailure::Unlinked>(core_error_from_manager(error).kind);
}

rt::Task<void> backend_connection_loop(OpenItems open, HandleItem handle, rt::Sender<BackendEvent> events,
                                       rt::Clock& clock) {
  std::chrono::seconds delay = first_reconnect_delay;
  int unauthorized_in_a_row = 0;
  for (;;) {
    auto announcing = send_event(events, connection(ConnectionState::Connecting));
    if (!co_await std::move(announcing)) co_return;
    auto opening = open();
    auto opened = co_await std::move(opening);
    if (!opened) {
      core::BackendFailure failure = core_error_from_manager(opened.error());
      bool unlinked = std::holds_alternative<core::BackendFailure::Unlinked>(failure.kind);
      if (manager_error_is_unauthorized(opened.error())) {
        // The service's refusal counts as unlinking only once it has been repeated; until then it
        // is a connection failure like any other, retried after the usual wait.
        if (++unauthorized_in_a_row < unauthorized_attempts_to_unlink) {
          unlinked = false;
          failure = core::BackendFailure{core::BackendFailure::Network{
              opened.error().service ? opened.error().service->text() : opened.error().inner}};
        }
      } else {
        unauthorized_in_a_row = 0;
      }
      OVLA_WARN(target, "connecting to Signal failed", {"error", failure.text()});
      if (unlinked) {
        auto reporting = send_event(events, connection(ConnectionState::Unlinked));
        (void)co_await std::move(reporting);
        auto failing = send_event(events, error_event(std::move(failure)));
        (void)co_await std::move(failing);
        co_return;
      }
      auto reporting = send_event(events, error_event(std::move(failure)));
      if (!co_await std::move(reporting)) co_return;
    } else {
      unauthorized_in_a_row = 0;
      OVLA_INFO(target, "connected to Signal");
      auto announcing_connected = send_event(events, connection(ConnectionState::Connected));
      if (!co_await std::move(announcing_connected)) co_return;
      delay = first_reconnect_delay;
      ItemSource next = std::move(*opened);
      for (;;) {
        auto taking = next();
        auto item = co_await std::move(taking);
        if (!item) break;
        auto handling = handle(std::move(*item));
        if (!co_await std::move(handling)) co_return;
      }
      next = nullptr;
      OVLA_INFO(target, "disconnected from Signal");
    }
    auto announcing_offline = send_event(events, connection(ConnectionState::Offline));
    if (!co_await std::move(announcing_offline)) co_return;
    auto waiting = rt::sleep_for(clock, delay);
    co_await std::move(waiting);
    delay = next_reconnect_delay(delay);
  }
}

rt::Task<bool> ReceivedItems::send(BackendEvent event) {
  auto sending = send_event(context_.events, std::move(event));
  co_return co_await std::move(sending);
}

rt::Task<bool> ReceivedItems::handle(quarnet::ReceiveItem item) {
  namespace ri = quarnet::receive_item;
  if (std::holds_alternative<ri::CaughtUp>(item)) {
    OVLA_DEBUG(target, "caught up with queued messages");
    if (!contacts_requested_) {
      contacts_requested_ = true;
      if (context_.request_contacts) context_.request_contacts();
    }
    co_return true;
  }
  if (std::holds_alternative<ri::ContactsSynced>(item)) {
    OVLA_INFO(target, "contacts synced from the phone");
    if (!context_.contacts) co_return true;
    auto listing = context_.contacts();
    auto contacts = co_await std::move(listing);
    if (!contacts) co_return true;
    for (auto& contact : *contacts) {
      seen_senders_.insert(contact.service_id);
      auto sending = send(BackendEvent{BackendEvent::Contact{std::move(contact)}});
      if (!co_await std::move(sending)) co_return false;
    }
    co_return true;
  }
  if (auto* failed = std::get_if<ri::ContactsSyncFailed>(&item)) {
    OVLA_WARN(target, "syncing contacts from the phone failed", {"error", failed->error.text()});
    co_return true;
  }
  if (std::holds_alternative<ri::Undecryptable>(item)) {
    OVLA_WARN(target, "a message couldn't be decrypted");
    co_return true;
  }
  auto& arrived = std::get<ri::Content>(item);
  if (!arrived.content) co_return true;
  auto outcome_task = received_content_outcome(context_.store, *context_.groups, seen_senders_, context_.own,
                                               *arrived.content);
  ReceivedOutcome outcome = co_await std::move(outcome_task);
  // The first-seen sender's ContactUpdated comes before the refresh starts, as the outcome orders it.
  bool refresh_started = !outcome.new_sender.has_value();
  for (auto& event : outcome.events) {
    const bool is_contact = std::holds_alternative<BackendEvent::Contact>(event.kind);
    auto sending = send(std::move(event));
    if (!co_await std::move(sending)) co_return false;
    if (is_contact && !refresh_started) {
      refresh_started = true;
      if (context_.refresh_profile) context_.refresh_profile(*outcome.new_sender);
    }
  }
  co_return true;
}

}  // namespace ovla::backend
