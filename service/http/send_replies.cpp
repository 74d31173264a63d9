/*
 * Gives the statuses of sending and of device linking their special meaning before the general
 * table sees them. The two status functions either return a specific error or pass the reply on
 * untouched, and passing it on says nothing about success: even a 500 comes back as a value here,
 * so service_status_to_error has to follow. Where the error has details, error_body takes the body
 * text through one of the decoders, which parse, collect the members, check that they are present
 * and then read them. If that fails, the result is an unhandled error with the original status and
 * text.
 */
#include "service/http/send_replies.hpp"

#include <fmt/format.h>

#include "platform/base/head.hpp"
#include "platform/log/log.hpp"

namespace brenik {

namespace {

// The service's lists and texts show their heads: a reply can be as long as its body cap.
std::string render_ids(const std::vector<DeviceId>& ids) {
  return platform::base::list_head(ids, [](DeviceId id) { return std::to_string(id); });
}

// Pairs names with pointers by position, so names must have the order given to json::record and be
// no longer than the vector. It has to run before the pointers are dereferenced. The first absent
// name is reported: {"current":1} gives "missing field `max`". A null member counts as present and
// is left to its own decoder.
std::expected<void, std::string> require_all(const std::vector<const json::Json*>& v,
                                             std::initializer_list<std::string_view> names) {
  std::size_t i = 0;
  for (auto name : names) {
    if (!v[i]) return std::unexpected(fmt::format("missing field `{}`", name));
    ++i;
  }
  return {};
}

std::expected<DeviceId, std::string> device_id_of(const json::Json& value) {
  if (!value.is_number_integer()) return std::unexpected(std::string("invalid type: expected a device id (u8)"));
  // Negative numbers must be turned away before the unsigned read below, where -1 would become a
  // huge value.
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0)
    return std::unexpected(std::string("invalid value: expected a device id (u8)"));
  std::uint64_t n = value.get<std::uint64_t>();
  // Keeps the cast to DeviceId from cutting a larger number down: 256 would otherwise turn into 0
  // in eight bits.
  if (n > 255) return std::unexpected(std::string("invalid value: expected a device id (u8)"));
  return DeviceId(n);
}

// Narrower than what device_id_of accepts: 0 and 200 pass there as u8 values and are refused here,
// so callers need both checks.
bool valid_device(DeviceId id) { return id >= 1 && id <= 127; }

// Runs decode on the text and returns its record, or else logs and returns the unhandled error. T
// is named by the caller, as it appears in the result and not in the parameters. The text is moved
// only after decoding, when it is no longer needed for that.
template <class T, class Decode>
std::expected<T, ServiceError> error_body(std::uint16_t status, std::string text, Decode&& decode) {
  auto decoded = decode(text);
  if (decoded) return std::move(*decoded);
  OVLA_ERROR("brenik::push_service::response",
             "JSON decoding in error handling failed; returning UnhandledResponseCode", {"error", decoded.error()});
  return std::unexpected(ServiceError::unhandled(status, std::move(text)));
}

}  // namespace

std::string MismatchedDevices::debug() const {
  return fmt::format("MismatchedDevices {{ missing_devices: {}, extra_devices: {} }}", render_ids(missing_devices),
                     render_ids(extra_devices));
}
std::string StaleDevices::debug() const {
  return fmt::format("StaleDevices {{ stale_devices: {} }}", render_ids(stale_devices));
}
std::string ProofRequired::debug() const {
  // Both limits are needed: list_head shortens a long list of options, debug_quoted_head a single
  // long text.
  const auto quoted = [](const std::string& option) { return platform::base::debug_quoted_head(option); };
  return fmt::format("ProofRequired {{ token: {}, options: {} }}", platform::base::debug_quoted_head(token),
                     platform::base::list_head(options, quoted));
}

std::expected<std::vector<DeviceId>, std::string> device_id_list_decode(const json::Json& value) {
  if (!value.is_array()) return std::unexpected(std::string("invalid type: expected a sequence of device ids"));
  std::vector<DeviceId> out;
  // Converts the whole array before checking ranges, so a wrong type anywhere wins over a bad
  // number: [200, "x"] reports the type, [200] an invalid device id. An empty array is accepted,
  // and order and duplicates are kept.
  for (const auto& item : value) {
    auto id = device_id_of(item);
    if (!id) return std::unexpected(id.error());
    out.push_back(*id);
  }
  for (auto id : out)
    if (!valid_device(id)) return std::unexpected(std::string("invalid device id"));
  return out;
}

std::expected<MismatchedDevices, std::string> mismatched_devices_decode(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  // The pointers refer into parsed, so it must stay alive while the lists are decoded; the lists
  // themselves are copies. The other decoders below rely on the same arrangement.
  std::vector<const json::Json*> v;
  if (auto r = json::record(*parsed, "MismatchedDevices", {"missingDevices", "extraDevices"}, v); !r)
    return std::unexpected(r.error());
  // Both lists must be there, even if empty: {"missingDevices":[2],"extraDevices":[]} decodes,
  // while leaving out "extraDevices" is an error.
  if (auto r = require_all(v, {"missingDevices", "extraDevices"}); !r) return std::unexpected(r.error());
  auto missing = device_id_list_decode(*v[0]);
  if (!missing) return std::unexpected(missing.error());
  auto extra = device_id_list_decode(*v[1]);
  if (!extra) return std::unexpected(extra.error());
  return MismatchedDevices{std::move(*missing), std::move(*extra)};
}

std::expected<StaleDevices, std::string> stale_devices_decode(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  std::vector<const json::Json*> v;
  if (auto r = json::record(*parsed, "StaleDevices", {"staleDevices"}, v); !r) return std::unexpected(r.error());
  if (auto r = require_all(v, {"staleDevices"}); !r) return std::unexpected(r.error());
  auto stale = device_id_list_decode(*v[0]);
  if (!stale) return std::unexpected(stale.error());
  return StaleDevices{std::move(*stale)};
}

std::expected<ProofRequired, std::string> proof_required_decode(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  std::vector<const json::Json*> v;
  if (auto r = json::record(*parsed, "ProofRequired", {"token", "options"}, v); !r) return std::unexpected(r.error());
  if (auto r = require_all(v, {"token", "options"}); !r) return std::unexpected(r.error());
  auto token = json::string_of(*v[0], "token");
  if (!token) return std::unexpected(token.error());
  // Tested explicitly because a range-for over a JSON value that is not an array would not mean a
  // list of options. An empty array is fine.
  if (!v[1]->is_array()) return std::unexpected(std::string("invalid type: expected a sequence for `options`"));
  ProofRequired out{std::move(*token), {}};
  for (const auto& item : *v[1]) {
    // Items are reported under the list's name, since they have none of their own. One item that
    // is not a string discards the token and the options read so far.
    auto s = json::string_of(item, "options");
    if (!s) return std::unexpected(s.error());
    out.options.push_back(std::move(*s));
  }
  return out;
}

std::expected<LinkedDeviceNumberError, std::string> linked_device_number_error_decode(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  std::vector<const json::Json*> v;
  if (auto r = json::record(*parsed, "LinkedDeviceNumberError", {"current", "max"}, v); !r)
    return std::unexpected(r.error());
  if (auto r = require_all(v, {"current", "max"}); !r) return std::unexpected(r.error());
  // UINT32_MAX as the limit makes the casts in the return lossless. The two numbers are not
  // compared with each other.
  auto current = json::unsigned_of(*v[0], UINT32_MAX, "current");
  if (!current) return std::unexpected(current.error());
  auto max = json::unsigned_of(*v[1], UINT32_MAX, "max");
  if (!max) return std::unexpected(max.error());
  return LinkedDeviceNumberError{std::uint32_t(*current), std::uint32_t(*max)};
}

std::expected<LinkResponse, std::string> link_response_decode(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  std::vector<const json::Json*> v;
  if (auto r = json::record(*parsed, "LinkResponse", {"uuid", "pni", "deviceId"}, v); !r)
    return std::unexpected(r.error());
  if (auto r = require_all(v, {"uuid", "pni", "deviceId"}); !r) return std::unexpected(r.error());
  // The member called "uuid" is the one carried as aci. Both identifiers stay text as received.
  auto aci = json::string_of(*v[0], "uuid");
  if (!aci) return std::unexpected(aci.error());
  auto pni = json::string_of(*v[1], "pni");
  if (!pni) return std::unexpected(pni.error());
  auto device = device_id_of(*v[2]);
  if (!device) return std::unexpected(device.error());
  // A single id gets the range check here; for lists device_id_list_decode does it.
  if (!valid_device(*device)) return std::unexpected(std::string("invalid device id"));
  return LinkResponse{std::move(*aci), std::move(*pni), *device};
}

// Has the shape of a handler for service_status_to_error_with, which runs it before the general
// table. That order matters for 404, which means an unregistered recipient here and a plain
// NotFoundError there.
std::expected<WebSocketResponse, ServiceError> service_status_to_error_sender(WebSocketResponse reply) {
  std::uint16_t status = websocket_status(reply);
  using K = ServiceErrorKind;
  switch (status) {
    case 404: return std::unexpected(ServiceError::simple(K::UnregisteredRecipient));
    // 413 is left to the general table: the service answers a send it throttles so, with the
    // Retry-After it wants kept, as it does 429.
    case 409: {
      auto r = error_body<MismatchedDevices>(status, websocket_body_text(reply), mismatched_devices_decode);
      // A body that did not decode is an error as well, so a 409 ends in an error on both paths.
      // The same holds for 410 and 428.
      if (!r) return std::unexpected(r.error());
      // The error carries the details twice: as debug text for display and as the record itself
      // for code that acts on the device lists.
      return std::unexpected(ServiceError::with_record(K::MismatchedDevicesException, r->debug(), *r));
    }
    case 410: {
      auto r = error_body<StaleDevices>(status, websocket_body_text(reply), stale_devices_decode);
      if (!r) return std::unexpected(r.error());
      return std::unexpected(ServiceError::with_record(K::StaleDevices, r->debug(), *r));
    }
    case 428: {
      auto r = error_body<ProofRequired>(status, websocket_body_text(reply), proof_required_decode);
      if (!r) return std::unexpected(r.error());
      return std::unexpected(ServiceError::with_record(K::ProofRequiredError, r->debug(), *r));
    }
    default: return reply;
  }
}

// Must run before the general table, which would turn 403 into Unauthorized and treat 409 and 411
// as unhandled.
std::expected<HttpResponse, ServiceError> link_status_to_error(HttpResponse reply) {
  using K = ServiceErrorKind;
  switch (reply.status) {
    case 403: return std::unexpected(ServiceError::simple(K::InvalidDeviceVerificationCode));
    case 409: return std::unexpected(ServiceError::simple(K::DeviceCapabilityDowngrade));
    case 411: {
      auto r =
          error_body<LinkedDeviceNumberError>(reply.status, lossy_text(reply.body), linked_device_number_error_decode);
      if (!r) return std::unexpected(r.error());
      // The numbers go into the error directly: {"current":5,"max":5} becomes device_limit(5, 5).
      return std::unexpected(ServiceError::device_limit(r->current, r->max));
    }
    default: return reply;
  }
}

}  // namespace brenik
