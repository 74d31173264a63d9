/*
 * Turns a pointer to an encrypted contacts blob into rows of the client store. The download goes
 * through a replaceable fetch function, and the whole blob is decrypted in memory before the first
 * record is parsed. Each contact then passes the allowlist, is compared with the row already
 * stored and is written before the next one is parsed. An error part way leaves the contacts
 * written so far in the store.
 */
#include "client/contacts_sync.hpp"

#include <algorithm>
#include <variant>

#include "client/error.hpp"
#include "client/log_target.hpp"
#include "client/save.hpp"
#include "platform/log/log.hpp"
#include "service/attachments/attachment_cipher.hpp"
#include "service/contacts/contact_details.hpp"

namespace quarnet {

namespace {

using brenik::ServiceError;
// Counts every call of the fetch, the first one included.
constexpr int max_attempts = 3;

// The service holds the number as a bare integer, so the plus sign is put back: 15550100 is stored
// as "+15550100". The avatar's bytes are copied because the contact is const.
ContactRecord stored_contact(const brenik::Contact& contact) {
  ContactRecord record;
  record.uuid = contact.uuid;
  if (contact.phone_number) record.phone_number = "+" + std::to_string(*contact.phone_number);
  record.name = contact.name;
  record.expire_timer = contact.expire_timer;
  record.expire_timer_version = contact.expire_timer_version;
  record.inbox_position = contact.inbox_position;
  if (contact.avatar) {
    auto bytes = contact.avatar->bytes.bytes();
    record.avatar = ContactRecord::Avatar{contact.avatar->content_type, {bytes.begin(), bytes.end()}};
  }
  return record;
}

}  // namespace

// The client is moved into the closure, so the returned function carries its own and can be called
// long after this one has returned.
AttachmentFetch attachment_fetch_of(brenik::ServiceClient client) {
  return [client = std::move(client)](const brenik::proto::AttachmentPointer& pointer) {
    return brenik::cdn_get_attachment(client, pointer);
  };
}

// Both parameters are references used across suspensions, so the caller must keep them alive until
// the task is done. contacts_sync_run does so by holding them in its own frame.
platform::runtime::Task<std::expected<std::vector<std::uint8_t>, ServiceError>> contacts_blob_retrieve(
    const AttachmentFetch& fetch, const brenik::proto::AttachmentPointer& blob) {
  std::optional<brenik::Download> download;
  for (int attempt = 1;; ++attempt) {
    auto request = fetch(blob);
    auto got = co_await std::move(request);
    if (got) {
      download = std::move(*got);
      break;
    }
    if (got.error().kind() != brenik::ServiceErrorKind::Timeout) co_return std::unexpected(got.error());
    OVLA_WARN("brenik::receiver", "get_attachment timed out, retrying");
    // Time-outs of attempts 1 and 2 go round again at once, without a pause; the third ends here.
    if (attempt == max_attempts) co_return std::unexpected(ServiceError::timeout("too many retries"));
  }
  std::vector<std::uint8_t> body(download->body.begin(), download->body.end());
  download->body.clear();
  // The length has to be settled before the copy below, which writes every byte of the pointer's
  // key into a fixed-size array.
  if (!blob.key || blob.key->size() != 64) {
    co_return std::unexpected(ServiceError::invalid_frame("key material for attachments is ought to be 64 bytes"));
  }
  brenik::AttachmentKey key{};
  std::copy(blob.key->begin(), blob.key->end(), key.begin());
  auto decrypted = brenik::attachment_decrypt_in_place(key, body);
  if (!decrypted) {
    if (decrypted.error() == brenik::AttachmentCipherError::MacError) {
      co_return std::unexpected(ServiceError::simple(brenik::ServiceErrorKind::MacError));
    }
    co_return std::unexpected(ServiceError::invalid_frame("invalid padding in the contacts attachment"));
  }
  co_return body;
}

platform::runtime::Task<std::expected<std::size_t, ClientManagerError>> contacts_sync_run(
    ClientStore store, AttachmentFetch fetch, std::optional<brenik::proto::AttachmentPointer> blob,
    std::optional<std::set<ServiceId>> listed) {
  std::vector<std::uint8_t> plain;
  if (blob) {
    auto retrieve = contacts_blob_retrieve(fetch, *blob);
    auto retrieved = co_await std::move(retrieve);
    if (!retrieved) {
      OVLA_WARN(target, "failed to retrieve contacts", {"error", retrieved.error().text()});
      co_return std::unexpected(manager_error_from_service(retrieved.error()));
    }
    plain = std::move(*retrieved);
  }
  OVLA_INFO(target, "saving contacts");
  brenik::ContactDetailsStream records(std::move(plain));
  ContentStore contents{store};
  std::size_t saved = 0;
  for (;;) {
    auto step = records.next();
    if (std::holds_alternative<brenik::ContactStreamEnd>(step)) break;
    const auto* contact = std::get_if<brenik::Contact>(&step);
    if (!contact) continue;
    // No list at all admits everyone, whereas an empty list admits nobody.
    if (listed && !listed->contains(ServiceId::aci(contact->uuid))) {
      OVLA_DEBUG(target, "not saving a synced contact who isn't on the allowlist");
      continue;
    }
    ContactRecord record = stored_contact(*contact);  // the save refers to it until it is done
    // The phone's list carries each contact's timer as the phone knows it; a timer this device
    // stored from a newer update stands, as it would against a timer update of an older version.
    auto reading = contents.contact_by_id(ServiceId::aci(contact->uuid));
    auto stored = co_await std::move(reading);
    // A failed read ends the sync just as a failed save does, since without the stored row the
    // timers can't be compared.
    if (!stored) {
      auto error = ClientManagerError::store(stored.error());
      OVLA_WARN(target, "failed to save contacts", {"error", error.text()});
      co_return std::unexpected(error);
    }
    // A contact not stored yet takes the phone's timer. When the stored timer wins, its version
    // comes along with it, so that later comparisons weigh the right pair; name, number, avatar
    // and inbox position still come from the phone.
    if (*stored && !timer_update_stands(&**stored, record.expire_timer, record.expire_timer_version)) {
      record.expire_timer = (*stored)->expire_timer;
      record.expire_timer_version = (*stored)->expire_timer_version;
    }
    auto save = contents.save_contact(record);
    auto written = co_await std::move(save);
    if (!written) {
      auto error = ClientManagerError::store(written.error());
      OVLA_WARN(target, "failed to save contacts", {"error", error.text()});
      co_return std::unexpected(error);
    }
    // Reached only after a successful write, so skipped records and people off the list don't
    // count.
    ++saved;
  }
  co_return saved;
}

}  // namespace quarnet
