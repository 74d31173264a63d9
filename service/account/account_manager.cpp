/*
 * Keeps one identity's pre-keys on the service in step with the local key store.
 * update_pre_key_bundle drives the flow: it reads the remaining counts, has check_pre_keys compare
 * a digest, and, when either result calls for it, generates a batch, turns it into JSON entities
 * and uploads them. The small helpers build the digest input, the paths and the JSON bodies, while
 * requests leave through the manager's websocket sender. No state is kept here between calls; what
 * lasts is in the store and on the service. Failures travel back as ServiceError values, and a
 * failed step ends the coroutine at once, apart from an Unauthorized answer to the status request.
 */
#include "service/account/account_manager.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/signal/hash.hpp"
#include "service/config/configuration.hpp"

namespace brenik {

namespace signal = platform::signal;
namespace log = platform::log;
using platform::runtime::Task;

namespace {

constexpr std::string_view target = "brenik::account_manager";

// Folds a key or store failure into the service's error type. Only the text survives, so callers
// can tell such a failure from a transport one by its kind, but not one signal error from another.
ServiceError protocol_error(const signal::SignalError& error) {
  return ServiceError::with_detail(ServiceErrorKind::SignalProtocolError, error.text());
}

// Appends the most significant byte first, in eight bytes whatever the value: 258 gives 00 00 00
// 00 00 00 01 02. The digest passes 32-bit ids, which widen on the call, so their first four bytes
// are zero.
void put_u64_be(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(std::uint8_t(value >> shift));
}

// The parameters are taken by value so that verb and path can be moved into the request; the body
// is copied because the message holds bytes, not text. The header is a single "name:value" string.
WebSocketRequest json_request(std::string verb, std::string path, std::string body) {
  WebSocketRequest request;
  request.verb = std::move(verb);
  request.path = std::move(path);
  request.body = std::vector<std::uint8_t>(body.begin(), body.end());
  request.headers.push_back("content-type:application/json");
  return request;
}

// The status request and the upload both use this path and differ only in their verb, so a change
// here affects both.
std::string keys_path(ServiceIdKind kind) { return fmt::format("/v2/keys?identity={}", service_id_kind_text(kind)); }

// Joins the encoded entities into a JSON array. A comma goes before each element except the first,
// so an empty list gives "[]" and two entities give one comma.
template <class Entity>
std::string entity_list(const std::vector<Entity>& entities) {
  std::string out = "[";
  for (std::size_t i = 0; i < entities.size(); ++i) {
    if (i) out += ',';
    // The choice is made at compile time because the two encoders take different entity types; in
    // a template, the branch not taken is not instantiated. Signed and Kyber entities share the
    // second encoder.
    if constexpr (std::is_same_v<Entity, PreKeyEntity>) {
      out += pre_key_entity_json(entities[i]);
    } else {
      out += signed_pre_key_entity_json(entities[i]);
    }
  }
  out += ']';
  return out;
}

}  // namespace

// Any kind other than Pni reads as "ACI". The text goes into request paths, JSON bodies and log
// fields, so changing it changes what is sent. Both results are literals and stay valid for the
// life of the program.
std::string_view service_id_kind_text(ServiceIdKind kind) { return kind == ServiceIdKind::Pni ? "PNI" : "ACI"; }

// The fields are joined without separators or lengths, so their order and widths are part of the
// agreement with the service: a change to either yields another digest and the check reports a
// mismatch.
std::array<std::uint8_t, 32> pre_key_check_digest(const signal::PublicKey& identity_key,
                                                  std::uint32_t signed_pre_key_id,
                                                  const signal::PublicKey& signed_pre_key,
                                                  std::uint32_t kyber_pre_key_id,
                                                  const signal::KemPublicKey& kyber_pre_key) {
  std::vector<std::uint8_t> input;
  // Room for 1651 bytes, the sum of the five fields, so that the appends need not reallocate. It
  // is only a capacity; the hash covers what is actually appended.
  input.reserve(33 + 8 + 33 + 8 + 1569);
  auto identity = identity_key.serialize();
  input.insert(input.end(), identity.begin(), identity.end());
  put_u64_be(input, signed_pre_key_id);
  auto signed_bytes = signed_pre_key.serialize();
  input.insert(input.end(), signed_bytes.begin(), signed_bytes.end());
  put_u64_be(input, kyber_pre_key_id);
  auto kyber_bytes = kyber_pre_key.serialize();
  input.insert(input.end(), kyber_bytes.begin(), kyber_bytes.end());
  return signal::sha256(input);
}

std::string pre_key_check_json(ServiceIdKind kind, const std::array<std::uint8_t, 32>& digest) {
  // Doubled braces are fmt's escape for literal ones. The values go in without JSON escaping,
  // since neither Base64 nor the two fixed kind names contain a quote or a backslash.
  return fmt::format("{{\"identityType\":\"{}\",\"digest\":\"{}\"}}", service_id_kind_text(kind),
                     base64_encode(digest.data(), digest.size()));
}

std::string pre_key_upload_json(const PreKeyUpload& upload) {
  std::string out = "{\"preKeys\":";
  out += entity_list(upload.pre_keys);
  out += ",\"signedPreKey\":";
  out += signed_pre_key_entity_json(upload.signed_pre_key);
  out += ",\"identityKey\":\"";
  out += base64_encode(upload.identity_key.data(), upload.identity_key.size());
  out += '"';
  // The member is left out altogether rather than written as null, so the comma belongs inside
  // this branch. The members after it start with their own comma and join up either way.
  if (upload.pq_last_resort_key) {
    out += ",\"pqLastResortKey\":";
    out += signed_pre_key_entity_json(*upload.pq_last_resort_key);
  }
  out += ",\"pqPreKeys\":";
  out += entity_list(upload.pq_pre_keys);
  out += '}';
  return out;
}

Task<std::expected<PreKeyStatus, ServiceError>> get_pre_key_status(const AccountManager& manager, ServiceIdKind kind) {
  WebSocketRequest request;
  request.verb = "GET";
  request.path = keys_path(kind);
  auto sent = manager.websocket(std::move(request));
  auto reply = co_await std::move(sent);
  // Two failures are told apart here: no reply at all, passed on as it came, and a reply whose
  // status is turned into an error below. Only an accepted reply reaches the decoder.
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto accepted = service_status_to_error(std::move(*reply));
  if (!accepted) co_return std::unexpected(std::move(accepted.error()));
  co_return pre_key_status_decode(std::move(*accepted));
}

Task<std::expected<bool, ServiceError>> check_pre_keys(const AccountManager& manager,
                                                       platform::signal::AccountKeyStore& store, ServiceIdKind kind) {
  log::Span span("check_pre_keys", {{"service_id_kind", service_id_kind_text(kind)}});
  // The result has two layers: the outer one says whether the store could be read, the inner one
  // whether it holds a key. An empty inner value ends in false without a request to the service,
  // which makes update_pre_key_bundle refresh.
  auto signed_id = co_await store.max_signed_pre_key_id();
  if (!signed_id) co_return std::unexpected(protocol_error(signed_id.error()));
  if (!*signed_id) {
    OVLA_WARN_IN(span, target, "No signed prekey found");
    co_return false;
  }
  auto kyber_id = co_await store.max_last_resort_kyber_pre_key_id();
  if (!kyber_id) co_return std::unexpected(protocol_error(kyber_id.error()));
  if (!*kyber_id) {
    OVLA_WARN_IN(span, target, "No last resort kyber prekey found");
    co_return false;
  }
  // The records are loaded by the highest ids just found, so each id in the digest belongs to the
  // key beside it. The upload picks its stored last-resort key by the same highest-id rule; were
  // the two to differ, a fresh upload would fail its own check.
  auto signed_record = co_await store.get_signed_pre_key(**signed_id);
  if (!signed_record) co_return std::unexpected(protocol_error(signed_record.error()));
  auto kyber_record = co_await store.get_kyber_pre_key(**kyber_id);
  if (!kyber_record) co_return std::unexpected(protocol_error(kyber_record.error()));
  auto identity = co_await store.get_identity_key_pair();
  if (!identity) co_return std::unexpected(protocol_error(identity.error()));
  auto signed_key = signed_record->public_key();
  if (!signed_key) co_return std::unexpected(protocol_error(signed_key.error()));
  auto kyber_key = kyber_record->public_key();
  if (!kyber_key) co_return std::unexpected(protocol_error(kyber_key.error()));

  auto digest = pre_key_check_digest(identity->public_key(), **signed_id, *signed_key, **kyber_id, *kyber_key);
  auto sent = manager.websocket(json_request("POST", "/v2/keys/check", pre_key_check_json(kind, digest)));
  auto reply = co_await std::move(sent);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // A conflict is an answer, not a failure: the service's copy differs. It has to be tested before
  // the reply is moved into the general status check below.
  if (websocket_status(*reply) == 409) co_return false;
  auto accepted = service_status_to_error(std::move(*reply));
  if (!accepted) co_return std::unexpected(std::move(accepted.error()));
  co_return true;
}

// The flag only permits making a last-resort key when none is stored. One already in the store is
// uploaded even when the flag is false.
Task<std::expected<void, ServiceError>> update_pre_key_bundle(const AccountManager& manager,
                                                              platform::signal::AccountKeyStore& store,
                                                              ServiceIdKind kind, bool use_last_resort_key) {
  log::Span span("update_pre_key_bundle",
                 {{"service_id_kind", service_id_kind_text(kind)}, {"use_last_resort_key", use_last_resort_key}});

  // 1. What the service still holds.
  PreKeyStatus status;
  {
    auto step = span.child("Fetching pre key status");
    auto fetching = get_pre_key_status(manager, kind);
    auto fetched = co_await std::move(fetching);
    if (fetched) {
      status = *fetched;
    } else if (fetched.error().kind() == ServiceErrorKind::Unauthorized) {
      OVLA_INFO_IN(step, target, "Got Unauthorized when fetching pre-key status. Assuming first installment.");
    } else {
      co_return std::unexpected(std::move(fetched.error()));
    }
  }
  OVLA_TRACE_IN(span, target,
                fmt::format("Remaining pre-keys on server: PreKeyStatus {{ count: {}, pq_count: {} }}", status.count,
                            status.pq_count));

  // 2. Whether its copy matches ours.
  bool consistent = false;
  {
    auto step = span.child("Checking pre keys");
    auto checking = check_pre_keys(manager, store, kind);
    auto checked = co_await std::move(checking);
    // An error here means the comparison could not be made and ends the update; false means it was
    // made, or had no key to work with, and leads to a refresh.
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    consistent = *checked;
  }
  if (!consistent) {
    OVLA_INFO_IN(span, target, "Last resort pre-keys are not up to date; refreshing.");
  } else {
    OVLA_DEBUG_IN(span, target, "Last resort pre-keys are up to date.");
  }

  // 3. Whether a refresh is due at all.
  if (consistent && status.count >= pre_key_minimum && status.pq_count >= pre_key_minimum) {
    // The service's numbers are not enough: the local store must also hold signed and Kyber keys
    // and know a highest id for both. Each query runs only while the earlier ones succeeded, so
    // the first gap leads to a refresh.
    bool sufficient = true;
    auto signed_count = co_await store.signed_pre_key_count();
    if (!signed_count) co_return std::unexpected(protocol_error(signed_count.error()));
    sufficient = *signed_count != 0;
    if (sufficient) {
      auto kyber_count = co_await store.kyber_pre_key_count();
      if (!kyber_count) co_return std::unexpected(protocol_error(kyber_count.error()));
      sufficient = *kyber_count != 0;
    }
    if (sufficient) {
      auto max_signed = co_await store.max_signed_pre_key_id();
      if (!max_signed) co_return std::unexpected(protocol_error(max_signed.error()));
      sufficient = max_signed->has_value();
    }
    if (sufficient) {
      auto max_kyber = co_await store.max_last_resort_kyber_pre_key_id();
      if (!max_kyber) co_return std::unexpected(protocol_error(max_kyber.error()));
      sufficient = max_kyber->has_value();
    }
    if (sufficient) {
      OVLA_DEBUG_IN(span, target, "Available keys sufficient");
      co_return std::expected<void, ServiceError>{};
    }
    OVLA_INFO_IN(span, target, "Available keys sufficient; forcing refresh.");
  }

  // 4. A new batch, saved before anything is sent.
  auto identity = co_await store.get_identity_key_pair();
  if (!identity) co_return std::unexpected(protocol_error(identity.error()));
  // Read before generation, so the list shows what was stored earlier. A last-resort key made
  // below is therefore taken from the batch, not from this list.
  auto stored_last_resort = co_await store.last_resort_kyber_pre_keys();
  if (!stored_last_resort) co_return std::unexpected(protocol_error(stored_last_resort.error()));
  // A new last-resort key is made only if the caller allows it and none is stored. With none
  // stored and the flag false, the upload carries no such key.
  bool with_last_resort = use_last_resort_key && stored_last_resort->empty();
  auto generating = generate_pre_keys(store, *identity, pre_key_refresh_count, pre_key_refresh_count, with_last_resort);
  auto batch = co_await std::move(generating);
  if (!batch) co_return std::unexpected(protocol_error(batch.error()));

  // 5. The last-resort key the service gets: the stored one with the highest id (the one the
  //    check digests), else the one just made.
  std::optional<signal::KyberPreKeyRecord> last_resort;
  if (!stored_last_resort->empty()) {
    if (stored_last_resort->size() > 1) {
      OVLA_WARN_IN(span, target, "More than one last resort key found; only uploading first");
    }
    // The non-empty test above is what allows the dereference, as max_element returns the end
    // iterator for an empty range. Stored ids 3, 7 and 5 select 7.
    last_resort = *std::max_element(stored_last_resort->begin(), stored_last_resort->end(),
                                    [](const auto& a, const auto& b) { return a.id() < b.id(); });
  } else if (batch->last_resort_kyber_pre_key) {
    last_resort = batch->last_resort_kyber_pre_key;
  }

  PreKeyUpload upload;
  // Every record is converted before the request is built, so one that cannot be encoded ends the
  // update with nothing sent, although the batch has already been generated.
  if (last_resort) {
    auto entity = kyber_pre_key_entity_of(*last_resort);
    if (!entity) co_return std::unexpected(protocol_error(entity.error()));
    upload.pq_last_resort_key = std::move(*entity);
  }
  for (const auto& record : batch->one_time_pre_keys) {
    auto entity = pre_key_entity_of(record);
    if (!entity) co_return std::unexpected(protocol_error(entity.error()));
    upload.pre_keys.push_back(std::move(*entity));
  }
  auto signed_entity = signed_pre_key_entity_of(batch->signed_pre_key);
  if (!signed_entity) co_return std::unexpected(protocol_error(signed_entity.error()));
  upload.signed_pre_key = std::move(*signed_entity);
  for (const auto& record : batch->one_time_kyber_pre_keys) {
    auto entity = kyber_pre_key_entity_of(record);
    if (!entity) co_return std::unexpected(protocol_error(entity.error()));
    upload.pq_pre_keys.push_back(std::move(*entity));
  }
  upload.identity_key = identity->public_key().serialize();

  OVLA_INFO_IN(span, target,
               fmt::format("Uploading pre-keys: {} one-time, {} PQ, {} PQ last resort", upload.pre_keys.size(),
                           upload.pq_pre_keys.size(), upload.pq_last_resort_key ? 1 : 0));
  {
    auto step = span.child("Uploading pre keys");
    auto sent = manager.websocket(json_request("PUT", keys_path(kind), pre_key_upload_json(upload)));
    auto reply = co_await std::move(sent);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto accepted = service_status_to_error(std::move(*reply));
    if (!accepted) co_return std::unexpected(std::move(accepted.error()));
  }

  // 6. A refresh made because the service's copy differed is checked once more; it is never
  //    repeated from here.
  if (!consistent) {
    auto rechecking = check_pre_keys(manager, store, kind);
    auto rechecked = co_await std::move(rechecking);
    if (!rechecked) co_return std::unexpected(std::move(rechecked.error()));
    if (!*rechecked) OVLA_ERROR_IN(span, target, "Pre-keys still differ from the service's after the refresh");
  }
  co_return std::expected<void, ServiceError>{};
}

}  // namespace brenik
