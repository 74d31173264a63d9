/*
 * Opens envelopes from the service: it checks the addresses, decrypts by envelope type, strips the
 * padding, decodes the content and sorts out what the caller should see. Store changes such as
 * ratchet steps and sender keys go into a StagedStores overlay, which decrypt and open_envelope
 * commit after success and open_envelope_uncommitted hands to its caller. The work is shared:
 * decrypt_staged yields content and metadata, and open_decrypted then applies sender keys and
 * filters the content. Three outcomes must be kept apart: a content, nothing (handled or dropped,
 * yet its changes are kept), and an error, which discards the changes.
 */
#include "service/envelope/cipher.hpp"

#include <algorithm>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "platform/base/head.hpp"
#include "platform/base/peer_time.hpp"
#include "platform/log/log.hpp"
#include "platform/proto/message.hpp"
#include "platform/signal/sealed_sender.hpp"
#include "platform/signal/sender_keys.hpp"
#include "platform/signal/session.hpp"
#include "platform/signal/session_state.hpp"
#include "platform/text/utf8.hpp"
#include "service/envelope/padding.hpp"
#include "service/envelope/protocol_error.hpp"
#include "service/envelope/staged_stores.hpp"

namespace brenik {

namespace sig = platform::signal;
namespace log = platform::log;

namespace {

constexpr std::string_view kTarget = "brenik::cipher";

ServiceError decode_error(const platform::proto::DecodeError& error) {
  return ServiceError::with_detail(ServiceErrorKind::ProtobufDecodeError, error.text());
}

std::optional<std::span<const std::uint8_t>> bytes_of(const std::optional<platform::proto::Bytes>& b) {
  if (!b) return std::nullopt;
  return std::span<const std::uint8_t>(b->data(), b->size());
}
std::optional<std::string_view> text_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// None stands both for an envelope that names no source and for a source that cannot be read, so
// the checks in decrypt_staged treat the two alike.
std::optional<ServiceId> source_of(const proto::Envelope& e) {
  if (!e.source_service_id_binary && !e.source_service_id) return std::nullopt;
  return service_id_parse_lenient(bytes_of(e.source_service_id_binary), text_of(e.source_service_id));
}
std::optional<ServiceId> destination_of(const proto::Envelope& e) {
  if (!e.destination_service_id_binary && !e.destination_service_id) return std::nullopt;
  return service_id_parse_lenient(bytes_of(e.destination_service_id_binary), text_of(e.destination_service_id));
}
// An unreadable guid does not refuse the envelope. It is carried into the metadata and takes part
// in no check.
std::optional<Uuid> guid_of(const proto::Envelope& e) {
  if (!e.server_guid_binary && !e.server_guid) return std::nullopt;
  return service_id_from_uuid_fields(bytes_of(e.server_guid_binary), text_of(e.server_guid));
}

// Milliseconds since the epoch read as a signed 64-bit number (absent: the epoch), taken within the
// range an envelope's times may name; outside it there is none, and the envelope is refused.
std::optional<UtcMillis> utc_of(std::optional<std::uint64_t> value) {
  // The cast wraps large values: 2^64 - 1 becomes -1, one millisecond before the epoch. The range
  // check therefore has to work on the signed number.
  const auto millis = static_cast<std::int64_t>(value.value_or(0));
  if (!platform::base::envelope_time_fits(millis)) return std::nullopt;
  return UtcMillis(std::chrono::milliseconds(millis));
}

// What a log line shows of a value from a peer: an envelope may be as large as a frame (8 MiB),
// so its byte strings, texts and lists show their heads (platform/base/head.hpp).
std::string envelope_debug(const proto::Envelope& e) { return platform::proto::debug_log_safe(e); }

// Bytes read as UTF-8 text (invalid sequences replaced), cut to their head.
std::string log_text(std::span<const std::uint8_t> bytes) {
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The cut comes before the decoding, so the work stays bounded by the head however large the
  // input is.
  return platform::text::utf8_lossy(platform::base::text_head(raw));
}

sig::ProtocolAddress address_of(const ServiceId& id, sig::DeviceId device) { return {id.text(), device}; }

}  // namespace

// Gives "1970-01-01 00:00:00 UTC" for zero. Milliseconds appear only when they are not zero, and a
// year before 0 gets a minus sign.
std::string utc_text(UtcMillis at) {
  // The civil date of a day count (days since 1970-01-01), in 64-bit arithmetic: an envelope's
  // times reach years that std::chrono's calendar types (up to 32767) don't hold.
  constexpr std::int64_t ms_per_day = 86'400'000;
  const std::int64_t ms = at.time_since_epoch().count();
  // Division in C++ rounds towards zero, so a negative remainder needs one day less. For -1 ms the
  // day is -1 and in_day is 86399999, which prints as 23:59:59.999 on the day before the epoch.
  const std::int64_t day = ms / ms_per_day - (ms % ms_per_day < 0 ? 1 : 0);
  const std::int64_t in_day = ms - day * ms_per_day;
  // Years are counted from 1 March, which puts the leap day at the end of a year. Day 0 becomes
  // 719468 here, which leads to era 4, year 369 of that era and day 306 of that year.
  const std::int64_t shifted = day + 719'468;  // days since 0000-03-01
  // 146097 is the number of days in 400 Gregorian years. Subtracting 146096 first makes the
  // division round down for negative days: -1 gives era -1, not 0.
  const std::int64_t era = (shifted >= 0 ? shifted : shifted - 146'096) / 146'097;
  const std::int64_t of_era = shifted - era * 146'097;
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era: for 146096 the sum is 145999, which gives year 399, and without that term it would be
  // 400.
  const std::int64_t year_of_era = (of_era - of_era / 1460 + of_era / 36'524 - of_era / 146'096) / 365;
  const std::int64_t of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // From March on, each run of five months has 153 days (31, 30, 31, 30, 31), so this formula
  // finds the month without a table. Day 306 gives 1532 / 153 = 10, which is January, and the next
  // line gives day 1.
  const std::int64_t month_from_march = (5 * of_year + 2) / 153;
  const std::int64_t day_of_month = of_year - (153 * month_from_march + 2) / 5 + 1;
  const std::int64_t month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
  // January and February close a year that began in March, so they belong to the following civil
  // year: 369 + 1600 + 1 = 1970.
  const std::int64_t y = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  // The sign is written apart from the number because the width of 4 would otherwise count it:
  // year -5 prints as -0005, not -005.
  std::string text = fmt::format("{}{:04}-{:02}-{:02} {:02}:{:02}:{:02}", y < 0 ? "-" : "", y < 0 ? -y : y, month,
                                 day_of_month, in_day / 3'600'000, in_day / 60'000 % 60, in_day / 1000 % 60);
  if (in_day % 1000 != 0) text += fmt::format(".{:03}", in_day % 1000);
  return text + " UTC";
}

std::string Metadata::display() const {
  return fmt::format("Metadata {{ sender: {}, guid: {}, server timestamp: {} }}", sender.text(),
                     server_guid ? uuid_text(*server_guid) : std::string("None"), utc_text(server_timestamp));
}

// Stores and trust roots appear as a fixed "...", so the log spans that carry this text show the
// local address and no key material.
std::string ServiceCipher::debug() const {
  return fmt::format("ServiceCipher {{ protocol_store: \"...\", trust_root: \"...\", local_address: {} }}",
                     local_address_.to_string());
}

// Absent numbers print as 0, so a 0 here may mean that the field was missing. The guid comes from
// the text field alone, and a guid sent in binary form shows as empty.
std::string envelope_summary_display(const proto::Envelope& e) {
  if (!e.content) return "Envelope { empty }";
  auto source = source_of(e);
  return fmt::format(
      "Envelope {{ source_address: {}, source_device: {}, server_guid: {}, client_timestamp: {}, content: {} bytes, }}",
      source ? "Some(" + service_id_debug(*source) + ")" : std::string("None"), e.source_device_id.value_or(0),
      platform::base::debug_quoted_head(e.server_guid.value_or("")), e.client_timestamp.value_or(0), e.content->size());
}

std::vector<sig::PublicKey> trust_roots_of(const ServiceConfiguration& configuration) {
  std::vector<sig::PublicKey> roots;
  for (const auto& bytes : configuration.sealed_sender_trust_roots) {
    auto key = sig::PublicKey::deserialize(bytes);
    if (key) {
      roots.push_back(*key);
    } else {
      // An unreadable root is logged and left out, so one bad entry does not cost the others.
      OVLA_ERROR(kTarget, "unusable sealed sender trust root", {"error", key.error().text()});
    }
  }
  return roots;
}

namespace {
ServiceCipher cipher_for(ProtocolStores store, const ServiceConfiguration& configuration, std::string name,
                         std::optional<std::uint32_t> device_id) {
  auto device = sig::DeviceId::create(device_id.value_or(1));
  // A missing device id and one that DeviceId::create refuses both end as device 1.
  if (!device) device = sig::DeviceId::create(1);
  return ServiceCipher(std::move(store), trust_roots_of(configuration), sig::ProtocolAddress(std::move(name), *device));
}
}  // namespace

ServiceCipher service_cipher_for_account(ProtocolStores aci_store, const ServiceConfiguration& configuration,
                                         const Uuid& aci, std::optional<std::uint32_t> device_id) {
  return cipher_for(std::move(aci_store), configuration, uuid_text(aci), device_id);
}

ServiceCipher service_cipher_for_pni(ProtocolStores pni_store, const ServiceConfiguration& configuration,
                                     const Uuid& pni, std::optional<std::uint32_t> device_id) {
  // The prefix is part of the local name. decrypt_staged parses that name back into a service id
  // and compares it with the destination of every envelope.
  return cipher_for(std::move(pni_store), configuration, "PNI:" + uuid_text(pni), device_id);
}

boost::asio::awaitable<sig::Result<sig::ProtocolAddress>> preferred_protocol_address(sig::SessionStore& sessions,
                                                                                     const ServiceId& service_id,
                                                                                     sig::DeviceId device) {
  sig::ProtocolAddress address = address_of(service_id, device);
  // Only a failure of the store matters here. Whether a session exists is not looked at, and the
  // address returned is the one that was asked for.
  auto loaded = co_await sessions.load_session(address);
  if (!loaded) co_return std::unexpected(loaded.error());
  co_return address;
}

// Deletes one session and returns how many were removed: 1 on success, 0 when there was none. Any
// other failure is passed on as an error.
boost::asio::awaitable<sig::Result<std::uint32_t>> session_store_helper(const ProtocolStores& stores,
                                                                        const sig::ProtocolAddress& address) {
  if (!stores.delete_session) {
    // delete_session is an optional callable of the stores, so it has to be tested before the
    // call.
    co_return std::unexpected(sig::SignalError::invalid_state("delete_session", "the store cannot delete sessions"));
  }
  auto deleted = co_await stores.delete_session(address);
  if (deleted) co_return 1u;
  if (deleted.error().kind == sig::SignalErrorKind::SessionNotFound) co_return 0u;
  co_return std::unexpected(deleted.error());
}

// ---------------------------------------------------------------------------------------------
// decrypt

boost::asio::awaitable<std::expected<DecryptedEnvelope, ServiceError>> ServiceCipher::decrypt(
    const proto::Envelope& envelope) {
  // Decryption works on this overlay. The early return on failure drops it uncommitted, and the
  // real stores stay as they were.
  StagedStores staged(protocol_store_);
  const log::Span span("decrypt", {{"self", debug()}, {"envelope", envelope_summary_display(envelope)}});
  auto decrypted = co_await decrypt_staged(envelope, staged, span);
  if (!decrypted) co_return decrypted;
  // If the commit fails, the caller gets the error and not the plaintext. Otherwise it could act
  // on a message whose ratchet step was never stored.
  if (auto committed = co_await staged.commit(); !committed)
    co_return std::unexpected(signal_protocol_error(committed.error()));
  co_return decrypted;
}

// Runs every step up to the decoded content but never commits. The caller decides what happens to
// the changes in stores, and must drop them on an error, since several checks come after the
// decryption has already written there.
boost::asio::awaitable<std::expected<DecryptedEnvelope, ServiceError>> ServiceCipher::decrypt_staged(
    const proto::Envelope& envelope, StagedStores& stores, const log::Span& span) {
  using Out = std::expected<DecryptedEnvelope, ServiceError>;
  auto fail = [](ServiceError e) { return Out(std::unexpected(std::move(e))); };

  // Envelope checks.
  const auto own = ServiceId::parse(local_address_.name());
  if (!own) co_return fail(ServiceError::invalid_frame("local address is not a service id"));
  if (!envelope.content)
    co_return fail(ServiceError::invalid_frame("envelope should have either a legacy message or content."));
  const auto server_guid = guid_of(envelope);
  const auto destination = destination_of(envelope);
  // Covers an absent destination and an unreadable one.
  if (!destination) {
    OVLA_WARN_IN(span, kTarget, "missing destination service id; ignoring invalid message.");
    co_return fail(ServiceError::invalid_frame("missing destination service id"));
  }
  if (*destination != *own) {
    OVLA_WARN_IN(span, kTarget, "mismatching destination service id; ignoring invalid message.");
    co_return fail(ServiceError::invalid_frame("mismatch destination service id"));
  }
  const auto source = source_of(envelope);
  // A sealed sender envelope normally names no source, so a missing source on our PNI is taken for
  // one. This runs before any decryption.
  if (destination->kind == ServiceIdKind::Pni && !source) {
    OVLA_WARN_IN(span, kTarget, "received sealed sender message to our PNI; ignoring invalid message");
    co_return fail(ServiceError::invalid_frame("sealed sender received on our PNI"));
  }
  // An absent type is refused here as well. A ServerDeliveryReceipt passes, but the switch below
  // has no case for it, so it ends as an envelope of unknown type.
  if (source && source->kind == ServiceIdKind::Pni && envelope.type != proto::Envelope::Type::ServerDeliveryReceipt) {
    OVLA_WARN_IN(span, kTarget,
                 "got a message from a PNI that was not a ServerDeliveryReceipt; ignoring invalid message");
    co_return fail(ServiceError::invalid_frame("PNI received a non-ServerDeliveryReceipt"));
  }
  // Both times are converted here but judged after the content has been decoded. An envelope with
  // a time out of range therefore reports an earlier fault first, if it has one.
  const auto timestamp = utc_of(envelope.client_timestamp);
  const auto server_timestamp = utc_of(envelope.server_timestamp);

  // A view into the envelope, which must stay alive across every co_await below.
  const std::span<const std::uint8_t> content(envelope.content->data(), envelope.content->size());
  const std::int32_t type = envelope.type.value_or(proto::Envelope::Type::Unknown);

  Metadata metadata;
  metadata.destination = *destination;
  metadata.server_guid = server_guid;
  std::vector<std::uint8_t> plaintext;

  // An absent device id reads as 0. What DeviceId::create refuses comes back as none, and the
  // callers turn that into InvalidDeviceId.
  auto source_device = [&]() -> std::optional<sig::DeviceId> {
    auto d = sig::DeviceId::create(envelope.source_device_id.value_or(0));
    if (!d) return std::nullopt;
    return *d;
  };
  auto missing_source = [] { return ServiceError::invalid_frame("missing source service id"); };

  switch (type) {
    case proto::Envelope::Type::DoubleRatchet:
    case proto::Envelope::Type::PrekeyMessage: {
      if (!source) co_return fail(missing_source());
      auto device = source_device();
      if (!device) co_return fail(ServiceError::simple(ServiceErrorKind::InvalidDeviceId));
      auto address = co_await preferred_protocol_address(stores, *source, *device);
      if (!address) co_return fail(signal_protocol_error(address.error()));
      // Result needs a starting value, and an error is the one that cannot pass for a plaintext.
      // Both branches overwrite it.
      sig::Result<sig::Bytes> decrypted = std::unexpected(sig::SignalError::internal("not decrypted"));
      if (type == proto::Envelope::Type::DoubleRatchet) {
        auto message = sig::SignalMessage::deserialize(content);
        if (!message) co_return fail(signal_protocol_error(message.error()));
        decrypted = co_await sig::message_decrypt_signal(*message, *address, stores, stores);
      } else {
        auto message = sig::PreKeySignalMessage::deserialize(content);
        if (!message) co_return fail(signal_protocol_error(message.error()));
        // The overlay plays the part of every store at once. A prekey message can set up a new
        // session, so it needs the identity and prekey stores besides the session store.
        decrypted = co_await sig::message_decrypt_prekey(*message, *address, stores, stores, stores, stores, stores);
      }
      if (!decrypted) co_return fail(signal_protocol_error(decrypted.error()));
      plaintext = std::move(*decrypted);
      // The session is loaded after decryption because a prekey message may just have created it.
      // Its version decides how the padding is stripped, so loading it earlier could find no
      // session or an old one.
      auto record = co_await stores.load_session(*address);
      if (!record) co_return fail(signal_protocol_error(record.error()));
      if (!*record) co_return fail(signal_protocol_error(sig::SignalError::session_not_found(address->to_string())));
      auto version = sig::session_version(**record);
      if (!version) co_return fail(signal_protocol_error(sig::SignalError::invalid_session(version.error().text())));
      if (auto stripped = strip_message_padding(plaintext, *version); !stripped) co_return fail(stripped.error());
      metadata.sender = *source;
      metadata.sender_device = device->value();
      break;
    }
    case proto::Envelope::Type::PlaintextContent: {
      OVLA_WARN_IN(span, kTarget, "Envelope with plaintext content.  This usually indicates a decryption retry.",
                   {"type", type}, {"sender", source ? source->text() : std::string("None")});
      if (!source) co_return fail(missing_source());
      // Nothing is decrypted in this case: the body is taken as it stands, and neither a session
      // nor a key vouches for the sender.
      auto message = sig::PlaintextContent::deserialize(content);
      if (!message) co_return fail(signal_protocol_error(message.error()));
      plaintext.assign(message->body().begin(), message->body().end());
      if (auto stripped = strip_message_padding(plaintext, std::nullopt); !stripped) co_return fail(stripped.error());
      auto device = source_device();
      if (!device) co_return fail(ServiceError::simple(ServiceErrorKind::InvalidDeviceId));
      metadata.sender = *source;
      metadata.sender_device = device->value();
      // open_decrypted relies on this flag to keep such an envelope from changing protocol state
      // and to let nothing but a decryption error message through.
      metadata.was_plaintext = true;
      break;
    }
    case proto::Envelope::Type::UnidentifiedSender: {
      // The certificate is checked at the time the service received the envelope (the later of
      // the two times when the envelope carries both): a sender's claimed clock cannot revive an
      // expired certificate.
      const std::uint64_t client_ms = envelope.client_timestamp.value_or(0);
      // With a server time of 1000 and a client time of 400 the check runs at 1000. With a client
      // time of 5000 it runs at 5000, so the client can move it later but not earlier. Without a
      // server time the client time alone counts.
      const std::uint64_t validation_time =
          envelope.server_timestamp ? std::max(*envelope.server_timestamp, client_ms) : client_ms;
      // Left empty, so local_address_ is what tells the call who the local device is.
      const std::optional<std::string> local_e164;
      auto unsealed =
          co_await sig::sealed_sender_decrypt(content, trust_root_, validation_time, local_e164, local_address_, stores,
                                              stores, stores, stores, stores, stores);
      if (!unsealed) {
        std::string text = unsealed.error().text();
        // The whole unseal error travels as the record, so a caller can still get at its cause
        // through record<T>().
        auto failure =
            ServiceError::with_record(ServiceErrorKind::SealedSenderDecryptionError, std::move(text), unsealed.error());
        // with_record leaves the flag false, so it has to be set here, where the inner cause is at
        // hand.
        failure.set_local_failure(is_local_failure(unsealed.error().inner));
        co_return fail(std::move(failure));
      }
      auto sender = ServiceId::parse(unsealed->sender_uuid);
      if (!sender) co_return fail(signal_protocol_error(sig::SignalError::invalid_argument("invalid sender UUID")));
      metadata.needs_receipt = true;
      // A receipt is asked for only when the envelope itself named no source.
      if (source) {
        OVLA_WARN_IN(span, kTarget,
                     "Received an unidentified delivery over an identified channel.  Marking needs_receipt=false",
                     {"envelope", envelope_debug(envelope)});
        metadata.needs_receipt = false;
      }
      // The sender is known only after unsealing, so this check cannot stand with the earlier
      // ones. The store changes made by then are dropped with the error.
      if (sender->kind == ServiceIdKind::Pni) {
        OVLA_WARN_IN(span, kTarget, "sealed sender used for PNI; ignoring invalid message");
        co_return fail(ServiceError::invalid_frame("sealed sender used for PNI"));
      }
      plaintext = std::move(unsealed->plaintext);
      if (auto stripped = strip_message_padding(plaintext, std::nullopt); !stripped) co_return fail(stripped.error());
      // Sender and device come from the unsealed message and not from the envelope's source
      // fields, even when those are filled in.
      metadata.sender = *sender;
      metadata.sender_device = unsealed->sender_device.value();
      metadata.unidentified_sender = true;
      break;
    }
    default: co_return fail(ServiceError::invalid_frame("envelope has unknown type"));
  }

  // The cases meet here with an unpadded plaintext and a known sender in the metadata.
  auto decoded = platform::proto::decode<proto::Content>(plaintext);
  if (!decoded) co_return fail(decode_error(decoded.error()));
  proto::Content content_message = std::move(*decoded);

  // A PNI signature proves that the sender's ACI also owns a PNI; it never fails the envelope.
  if (const auto& signature = content_message.pni_signature_message) {
    if (metadata.sender.kind != ServiceIdKind::Aci) {
      OVLA_WARN_IN(span, kTarget, "ignoring PNI signature: source is not an ACI");
    } else if (signature->pni) {
      const auto& pni_bytes = *signature->pni;
      // The field holds a kind byte, which must be 1, and the 16 bytes of the uuid. The copy below
      // relies on this length.
      if (pni_bytes.size() != 17 || pni_bytes[0] != 1) {
        OVLA_WARN_IN(span, kTarget, "ignoring PNI signature: unparseable PNI");
      } else if (signature->signature) {
        ServiceId pni{ServiceIdKind::Pni, {}};
        std::copy(pni_bytes.begin() + 1, pni_bytes.end(), pni.uuid.begin());
        auto device = sig::DeviceId::create(metadata.sender_device);
        // An invalid device gives an empty key instead of a lookup. The block under the next check
        // may therefore use *device freely.
        auto aci_key = device ? co_await stores.get_identity(address_of(metadata.sender, *device))
                              : sig::Result<std::optional<sig::IdentityKey>>(std::nullopt);
        if (aci_key && *aci_key) {
          // The PNI key is the one that checks the signature, and the ACI key is the identity it
          // vouches for. Both must already be in the store.
          auto pni_key = co_await stores.get_identity(address_of(pni, *device));
          // The identity may be stored for the main device alone. For a sender on device 3 this
          // looks under device 3 and then under device 1, and a sender on device 1 is not looked
          // up twice.
          if ((!pni_key || !*pni_key) && device->value() != 1) {
            pni_key = co_await stores.get_identity(address_of(pni, *sig::DeviceId::create(1)));
          }
          if (!pni_key || !*pni_key) {
            OVLA_WARN_IN(span, kTarget, "ignoring PNI signature: no PNI identity known");
          } else if ((*pni_key)->verify_alternate_identity(**aci_key, *signature->signature)) {
            OVLA_INFO_IN(span, kTarget, "verified PNI signature", {"aci", metadata.sender.text()}, {"pni", pni.text()});
            // Set only after the signature has been verified, so a reader of the metadata may take
            // a filled field as proof.
            metadata.pni_verified = pni.uuid;
          } else {
            OVLA_WARN_IN(span, kTarget, "invalid PNI signature", {"aci", metadata.sender.text()}, {"pni", pni.text()});
          }
        }
      }
    }
  }

  // From here on both optionals are known to hold a value, which the assignments below need.
  if (!timestamp) co_return fail(ServiceError::invalid_frame("unparseable timestamp"));
  if (!server_timestamp) co_return fail(ServiceError::invalid_frame("unparseable server timestamp"));
  metadata.timestamp = *timestamp;
  metadata.server_timestamp = *server_timestamp;
  co_return DecryptedEnvelope{std::move(content_message), std::move(metadata)};
}

// ---------------------------------------------------------------------------------------------
// open_envelope

boost::asio::awaitable<std::expected<std::optional<ReceivedContent>, ServiceError>> ServiceCipher::open_envelope(
    proto::Envelope envelope) {
  using Out = std::expected<std::optional<ReceivedContent>, ServiceError>;
  // Nothing of a failed envelope is written: its store changes are staged and committed once
  // the envelope has opened (to a content or to nothing).
  StagedStores stores(protocol_store_);
  auto result = co_await open_staged(std::move(envelope), stores);
  if (!result) co_return result;
  // A result that holds nothing is committed too. A sync message from another account, for
  // example, is dropped, but it was decrypted and its ratchet step has to last.
  if (auto committed = co_await stores.commit(); !committed)
    co_return Out(std::unexpected(signal_protocol_error(committed.error())));
  co_return result;
}

// Like open_envelope, but the pending changes go back with the result and nothing is written here.
// The caller has to commit them for the ratchet steps to last.
boost::asio::awaitable<OpenedEnvelope> ServiceCipher::open_envelope_uncommitted(
    proto::Envelope envelope, const platform::signal::StoreChanges* earlier) {
  StagedStores stores(protocol_store_, earlier);
  auto result = co_await open_staged(std::move(envelope), stores);
  // A failed envelope returns an empty change set, so the caller cannot commit half of its work by
  // mistake.
  if (!result) co_return OpenedEnvelope{std::move(result), {}};
  co_return OpenedEnvelope{std::move(result), stores.take_changes()};
}

boost::asio::awaitable<std::expected<std::optional<ReceivedContent>, ServiceError>> ServiceCipher::open_staged(
    proto::Envelope envelope, StagedStores& stores) {
  using Out = std::expected<std::optional<ReceivedContent>, ServiceError>;
  // Made once, before the envelope is moved away. Both spans and open_decrypted use it.
  const std::string summary = envelope_summary_display(envelope);
  log::Span span("open_envelope", {{"self", debug()}, {"envelope", summary}, {"envelope_metadata", ""}});
  // An envelope without content is nothing here, not an error. The same envelope passed to decrypt
  // gives InvalidFrame.
  if (!envelope.content) co_return Out(std::nullopt);
  const log::Span decrypt_span = span.child("decrypt", {{"self", debug()}, {"envelope", summary}});
  auto decrypted = co_await decrypt_staged(envelope, stores, decrypt_span);
  if (!decrypted) co_return Out(std::unexpected(decrypted.error()));
  co_return co_await open_decrypted(std::move(envelope), std::move(*decrypted), stores, span, summary);
}

boost::asio::awaitable<std::expected<std::optional<ReceivedContent>, ServiceError>> ServiceCipher::open_decrypted(
    proto::Envelope envelope, DecryptedEnvelope decrypted, StagedStores& stores, platform::log::Span& span,
    const std::string& summary) {
  using Out = std::expected<std::optional<ReceivedContent>, ServiceError>;
  const auto own = ServiceId::parse(local_address_.name());
  auto& [content, metadata] = decrypted;
  // The sender and the times are known only after decryption, so the span that began with empty
  // metadata is replaced. Log lines from here on carry the full one.
  span =
      log::Span("open_envelope", {{"self", debug()}, {"envelope", summary}, {"envelope_metadata", metadata.display()}});

  // A plaintext envelope is not authenticated (its source is whatever the envelope claims), so
  // it changes no protocol state.
  if (content.sender_key_distribution_message && metadata.was_plaintext) {
    // Only the key message is skipped. The rest of the content still goes through the checks
    // below.
    OVLA_WARN_IN(span, kTarget, "ignored a sender key distribution message in a plaintext envelope",
                 {"sender", metadata.sender.text()});
  } else if (content.sender_key_distribution_message) {
    const auto& bytes = *content.sender_key_distribution_message;
    auto message =
        sig::SenderKeyDistributionMessage::deserialize(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
    // A key message that cannot be read fails the whole envelope, and its ratchet step is dropped
    // along with it.
    if (!message) co_return Out(std::unexpected(signal_protocol_error(message.error())));
    auto device = sig::DeviceId::create(metadata.sender_device);
    if (!device)
      co_return Out(
          std::unexpected(signal_protocol_error(sig::SignalError::invalid_argument("invalid sender device"))));
    const sig::ProtocolAddress sender = address_of(metadata.sender, *device);
    // The key is stored for this sender and device in the overlay, so it becomes lasting together
    // with the envelope's other changes.
    auto processed = co_await sig::process_sender_key_distribution_message(sender, *message, stores);
    if (!processed) co_return Out(std::unexpected(signal_protocol_error(processed.error())));
    OVLA_INFO_IN(span, kTarget, "applied sender key distribution message",
                 {"distribution_id", sig::distribution_id_text(message->distribution_id())},
                 {"sender", sender.to_string()});
  }

  // Must come after the key message above: a message may carry a sender key and no content. It
  // ends here as nothing, which is a success, so the key is still committed.
  if (!content.content) {
    // The verified PNI travels in the metadata of a ReceivedContent. Without a content there is
    // none to carry it, so the loss is logged.
    if (metadata.pni_verified) {
      OVLA_WARN_IN(span, kTarget, "dropped verified PNI signature: content-less message",
                   {"pni", service_id_debug(ServiceId{ServiceIdKind::Pni, *metadata.pni_verified})});
    }
    OVLA_WARN_IN(span, kTarget, "empty decrypted content");
    co_return Out(std::nullopt);
  }

  if (metadata.was_plaintext) {
    // A decryption error message is the one content accepted from a plaintext envelope. It is
    // logged and goes on to the caller, and anything else is dropped as nothing.
    if (auto* error = std::get_if<proto::Content::DecryptionErrorMessage>(&*content.content)) {
      const std::string text = fmt::format("Received a decryption error message: {}.", log_text(error->value));
      OVLA_WARN_IN(span, kTarget, text, {"envelope", envelope_debug(envelope)});
    } else {
      OVLA_ERROR_IN(span, kTarget, "Received a plaintext envelope with a non-decryption error message.",
                    {"type", envelope.type.value_or(proto::Envelope::Type::Unknown)},
                    {"sender", metadata.sender.text()});
      co_return Out(std::nullopt);
    }
  }

  if (std::holds_alternative<proto::Content::SyncMessage>(*content.content)) {
    // A sync message is accepted from any device of our own ACI, as the device id is not compared.
    // A cipher built for a PNI has a local id of another kind and so drops every sync message.
    const bool ours = metadata.sender.kind == ServiceIdKind::Aci && own && own->kind == ServiceIdKind::Aci &&
                      own->uuid == metadata.sender.uuid;
    if (!ours) {
      OVLA_WARN_IN(span, kTarget, "Source is not ourself.");
      co_return Out(std::nullopt);
    }
  }

  // Consumes the content, which must not be read after this. The metadata is a separate part of
  // the pair and stays valid.
  auto payload = proto::content_payload_from(std::move(content));
  if (!payload) {
    const auto& e = payload.error();
    // UnsupportedContent carries no inner error. Any other kind is expected to have decode_error
    // set, because it is dereferenced below without a test.
    if (e.kind == proto::PayloadError::Kind::UnsupportedContent) {
      co_return Out(std::unexpected(ServiceError::simple(ServiceErrorKind::UnsupportedContent)));
    }
    co_return Out(std::unexpected(decode_error(*e.decode_error)));
  }
  co_return Out(ReceivedContent{std::move(metadata), std::move(*payload)});
}

}  // namespace brenik
