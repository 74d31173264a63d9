#include "backend/signal/task.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "backend/convert/errors.hpp"
#include "backend/store/reads.hpp"
#include "platform/base/overloaded.hpp"
#include "backend/signal/local.hpp"
#include "platform/log/log.hpp"

namespace ovla::backend {

namespace {

using namespace signal_local;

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

namespace {

// What the service says of the account's login: true when it takes it, false when it refuses it,
// nothing when there is no check or it couldn't be asked.
rt::Task<std::optional<bool>> ask_login(const CheckLogin& check_login) {
  if (!check_login) co_return std::nullopt;
  auto checking = check_login();
  auto checked = co_await std::move(checking);
  if (checked) co_return true;
  if (manager_error_is_unauthorized(checked.error())) {
    OVLA_WARN(target, "Signal refused this device's login", {"error", checked.error().text()});
    co_return false;
  }
  OVLA_DEBUG(target, "checking this device's login failed", {"error", checked.error().text()});
  co_return std::nullopt;
}

// Counts what the service said of the login into the refusals in a row; true once they make the
// device unlinked.
bool count_login(std::optional<bool> accepted, int& refusals_in_a_row) {
  if (!accepted) return false;
  if (*accepted) {
    refusals_in_a_row = 0;
    return false;
  }
  return ++refusals_in_a_row >= unauthorized_attempts_to_unlink;
}

}  // namespace

rt::Task<void> backend_connection_loop(OpenItems open, HandleItem handle, CheckLogin check_login,
                                       rt::Sender<BackendEvent> events, rt::Clock& clock) {
  std::chrono::seconds delay = first_reconnect_delay;
  int refusals_in_a_row = 0;
  const core::BackendFailure unlinked_failure{core::BackendFailure::Unlinked{}};
  for (;;) {
    auto announcing = send_event(events, connection(ConnectionState::Connecting));
    if (!co_await std::move(announcing)) co_return;
    auto opening = open();
    auto opened = co_await std::move(opening);
    std::optional<core::BackendFailure> unlinked;
    if (!opened) {
      core::BackendFailure failure = core_error_from_manager(opened.error());
      if (std::holds_alternative<core::BackendFailure::Unlinked>(failure.kind)) unlinked = failure;
      if (manager_error_is_unauthorized(opened.error())) {
        // The service's refusal counts as unlinking only once it has been repeated; until then it
        // is a connection failure like any other, retried after the usual wait.
        if (++refusals_in_a_row < unauthorized_attempts_to_unlink) {
          unlinked.reset();
          failure = core::BackendFailure{core::BackendFailure::Network{
              opened.error().service ? opened.error().service->text() : opened.error().inner}};
        }
      } else if (!unlinked) {
        // A login the service refuses without saying so (a socket it takes and then closes, an
        // upgrade it refuses with a status other than 401 or 403) reaches here as a plain failure.
        auto asking = ask_login(check_login);
        if (count_login(co_await std::move(asking), refusals_in_a_row)) unlinked = unlinked_failure;
      }
      OVLA_WARN(target, "connecting to Signal failed", {"error", (unlinked ? *unlinked : failure).text()});
      if (!unlinked) {
        auto reporting = send_event(events, error_event(std::move(failure)));
        if (!co_await std::move(reporting)) co_return;
      }
    } else {
      OVLA_INFO(target, "connected to Signal");
      auto announcing_connected = send_event(events, connection(ConnectionState::Connected));
      if (!co_await std::move(announcing_connected)) co_return;
      ItemSource next = std::move(*opened);
      for (;;) {
        auto taking = next();
        auto item = co_await std::move(taking);
        if (!item) break;
        // Whatever the stream yields, the service sent to this device's login.
        refusals_in_a_row = 0;
        // A connection counts as good once it has caught up with what waited: one that ends before
        // (the store fails, a content can't be dealt with yet) is retried after a growing wait.
        if (std::holds_alternative<quarnet::receive_item::CaughtUp>(*item)) delay = first_reconnect_delay;
        auto handling = handle(std::move(*item));
        if (!co_await std::move(handling)) co_return;
      }
      next = nullptr;
      OVLA_INFO(target, "disconnected from Signal");
      // The service may take the socket before it looks at the login, and close it when it
      // refuses the login.
      auto asking = ask_login(check_login);
      if (count_login(co_await std::move(asking), refusals_in_a_row)) unlinked = unlinked_failure;
    }
    if (unlinked) {
      auto reporting = send_event(events, connection(ConnectionState::Unlinked));
      (void)co_await std::move(reporting);
      auto failing = send_event(events, error_event(std::move(*unlinked)));
      (void)co_await std::move(failing);
      co_return;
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
    if (context_.outbox_flush) context_.outbox_flush();
    co_return true;
  }
  if (std::holds_alternative<ri::ContactsSynced>(item)) {
    OVLA_INFO(target, "contacts synced from the phone");
    if (!context_.contacts) co_return true;
    auto listing = context_.contacts();
    auto contacts = co_await std::move(listing);
    if (!contacts) co_return true;
    for (auto& contact : *contacts) {
      reported_.seen_senders.insert(contact.service_id);
      if (contact.expire_timer) reported_.timers[contact.service_id] = *contact.expire_timer;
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
  auto outcome_task = received_content_outcome(context_.store, *context_.groups, reported_, context_.own,
                                               context_.group_server.get(), *arrived.content);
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
