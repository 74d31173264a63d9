/*
 * Sorts replies by status and extracts what the resulting error needs. Both
 * service_status_to_error overloads work out a status first, then pass the reply with one accessor
 * for headers and one for the body to general_table, so HTTP and websocket replies share the same
 * rows. A throttled reply runs through header lookup and retry_after_parse, a registration lock
 * through the JSON decoders. Trouble while reading those details does not turn a failed reply into
 * a success: it leaves the duration empty, or falls back to an unhandled error that carries the
 * body text.
 */
#include "service/http/response.hpp"

#include <cctype>
#include <limits>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/simple.hpp"
#include "platform/text/utf8.hpp"

namespace brenik {

namespace {
// The log target of the events here. error_body in the send replies writes the same text as a
// literal, so both must change together to stay under one target.
constexpr std::string_view target = "brenik::push_service::response";

std::string render_optional_u64(const std::optional<std::uint64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}
std::string render_optional_creds(const std::optional<AuthCredentials>& v) {
  return v ? "Some(" + v->debug() + ")" : std::string("None");
}
}  // namespace

// general_table puts this text into the locked error, so it is the form in which the lock's
// details reach the caller.
std::string RegistrationLockFailure::debug() const {
  return fmt::format(
      "RegistrationLockFailure {{ length: {}, time_remaining: {}, svr1_credentials: {}, svr2_credentials: {} }}",
      length ? fmt::format("Some({})", *length) : std::string("None"), render_optional_u64(time_remaining),
      render_optional_creds(svr1_credentials), render_optional_creds(svr2_credentials));
}

std::expected<AuthCredentials, std::string> auth_credentials_decode(const json::Json& value) {
  std::vector<const json::Json*> v;
  // record fills the vector with one pointer for each name, in the order given, and null for a
  // name that is absent. The pointers refer into value, so they must not outlive it.
  if (auto r = json::record(value, "AuthCredentials", {"username", "password"}, v); !r)
    return std::unexpected(r.error());
  // Both members are checked for presence before either is read, so with both absent the error
  // names `username`.
  if (!v[0]) return std::unexpected(std::string("missing field `username`"));
  if (!v[1]) return std::unexpected(std::string("missing field `password`"));
  auto user = json::string_of(*v[0], "username");
  if (!user) return std::unexpected(user.error());
  auto pass = json::string_of(*v[1], "password");
  if (!pass) return std::unexpected(pass.error());
  return AuthCredentials{std::move(*user), std::move(*pass)};
}

std::expected<RegistrationLockFailure, std::string> registration_lock_failure_decode(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  // These pointers refer into parsed, which therefore has to live until the fields are copied out.
  std::vector<const json::Json*> v;
  if (auto r = json::record(*parsed, "RegistrationLockFailure",
                            {"length", "timeRemaining", "backup_credentials", "svr2Credentials"}, v);
      !r)
    return std::unexpected(r.error());
  RegistrationLockFailure out;
  // A missing member and a null one both leave the field empty, for all four members. An object
  // with none of them decodes to an empty record.
  if (v[0] && !v[0]->is_null()) {
    // The limit passed here is what makes the narrowing cast below lossless: a number above 32
    // bits is refused instead of being cut.
    auto n = json::unsigned_of(*v[0], std::numeric_limits<std::uint32_t>::max(), "length");
    if (!n) return std::unexpected(n.error());
    out.length = std::uint32_t(*n);
  }
  if (v[1] && !v[1]->is_null()) {
    auto n = json::unsigned_of(*v[1], std::numeric_limits<std::uint64_t>::max(), "timeRemaining");
    if (!n) return std::unexpected(n.error());
    out.time_remaining = *n;
  }
  // Index 2 is "backup_credentials" and fills svr1_credentials; index 3 is "svr2Credentials" and
  // fills svr2_credentials. Credentials that are present but broken fail the whole decode.
  for (int i : {2, 3}) {
    if (v[i] && !v[i]->is_null()) {
      auto c = auth_credentials_decode(*v[i]);
      if (!c) return std::unexpected(c.error());
      (i == 2 ? out.svr1_credentials : out.svr2_credentials) = std::move(*c);
    }
  }
  return out;
}

std::optional<RetryDuration> retry_after_parse(std::string_view text) {
  std::string_view error;
  std::string_view digits = text;
  bool negative = false;
  // Takes off a single sign. A lone "-" leaves no digits and is refused, and in "+-5" the second
  // sign meets the digit check. Spaces are not trimmed here, so " 5" is refused as well.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // The duration holds at most this many seconds either way (a signed 64-bit count of milliseconds).
  constexpr std::uint64_t max_seconds = 9'223'372'036'854'775ull;
  // The magnitude is gathered unsigned, with the sign kept apart, because the lowest signed 64-bit
  // value has a magnitude one above the highest.
  std::uint64_t value = 0;
  bool overflow = false;
  if (text.empty())
    error = "cannot parse integer from empty string";
  else if (digits.empty())
    error = "invalid digit found in string";
  for (char c : digits) {
    if (!error.empty()) break;
    if (c < '0' || c > '9') {
      error = "invalid digit found in string";
      break;
    }
    // After an overflow the loop still looks at the remaining characters, so a long number with a
    // letter in it is reported as an invalid digit and not as too large.
    if (!overflow) {
      std::uint64_t d = std::uint64_t(c - '0');
      // Tests before multiplying, since unsigned arithmetic would wrap silently. At value
      // 1844674407370955161 a next digit 5 gives exactly the 64-bit maximum and passes; with 6 the
      // bound drops to 1844674407370955160 and overflow is set.
      if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
        overflow = true;
      else
        value = value * 10 + d;
    }
  }
  // First of two range checks: does the number fit a signed 64-bit integer? 9223372036854775808
  // passes with a minus sign and fails without one.
  if (error.empty() && (overflow || value > (negative ? 9223372036854775808ull : 9223372036854775807ull)))
    error = negative ? "number too small to fit in target type" : "number too large to fit in target type";
  if (!error.empty()) {
    OVLA_WARN(target, "could not parse rate limit duration", {"error", error});
    return std::nullopt;
  }
  // The second, tighter check. 9223372036854776 fits the integer but is one above max_seconds, so
  // it stops here.
  if (value > max_seconds) {
    // Beyond what the duration holds: treated like a value that does not parse.
    OVLA_WARN(
        target, "could not parse rate limit duration",
        {"error", negative ? "number too small to fit in target type" : "number too large to fit in target type"});
    return std::nullopt;
  }
  // The cast and the negation cannot overflow, as value is at most max_seconds by now. The span
  // stays in whole seconds until the next check has caught those too long for RetryDuration.
  auto seconds = std::chrono::seconds(negative ? -std::int64_t(value) : std::int64_t(value));
  // Nanoseconds hold about 292 years; longer spans keep whole seconds in the largest value that fits.
  if (value > 9'223'372'036ull) return negative ? RetryDuration::min() : RetryDuration::max();
  // Reached with at most 9223372036 seconds either way, which still fits as nanoseconds. "60"
  // becomes one minute; "10000000000" has already returned the maximum and "-10000000000" the
  // minimum.
  return std::chrono::duration_cast<RetryDuration>(seconds);
}

std::optional<std::string> header_value_to_string(const HttpResponse& response, std::string_view name) {
  auto value = response.header(name);
  // An absent header is ordinary and stays silent; one with unprintable bytes gives the same empty
  // result but logs a warning.
  if (!value) return std::nullopt;
  if (!header_bytes_visible(*value)) {
    OVLA_WARN(target, "could not read header as string", {"e", platform::log::display("ToStrError { _priv: () }")});
    return std::nullopt;
  }
  return std::string(*value);
}

std::optional<std::string> websocket_header_value(const WebSocketResponse& response, std::string_view name) {
  for (const auto& line : response.headers) {
    // Splits at the first colon, so a value may hold more of them: "a: b:c" gives "b:c". A line
    // without a colon is skipped. "retry-after:" matches with an empty string, which
    // retry_after_parse then refuses.
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view text(line);
    if (platform::text::ascii_iequals(platform::text::trim_white_space(text.substr(0, colon)), name))
      return std::string(platform::text::trim_white_space(text.substr(colon + 1)));
  }
  return std::nullopt;
}

std::string lossy_text(std::string_view bytes) { return platform::text::utf8_lossy(bytes); }

std::string websocket_body_text(const WebSocketResponse& response) {
  return lossy_text(websocket_body_bytes(response));
}

// The view borrows from response, so it is valid only while that reply lives and its body is
// unchanged.
std::string_view websocket_body_bytes(const WebSocketResponse& response) {
  if (!response.body) return {};
  return std::string_view(reinterpret_cast<const char*>(response.body->data()), response.body->size());
}

std::uint16_t websocket_status(const WebSocketResponse& response) {
  if (!response.status) return 200;
  // Keeps the low 16 bits before testing the range: 65940 is 65536 + 404 and counts as 404, while
  // 70000 leaves 4464 and counts as 200.
  std::uint16_t low = std::uint16_t(*response.status & 0xffffu);
  return (low >= 100 && low <= 999) ? low : 200;
}

void unhandled_response_log(std::uint16_t status, std::string_view body) {
  // The body can carry what the request was about (numbers, names): its length only.
  OVLA_DEBUG(target, "unhandled HTTP response", {"status_code", platform::log::display(status_text(status))},
             {"body", platform::log::display(fmt::format("<elided {} bytes>", body.size()))});
}

std::expected<RegistrationLockFailure, ServiceError> error_body_registration_lock(std::uint16_t status,
                                                                                  std::string text) {
  // The decoder only views text, so the string is still whole and can be moved into the unhandled
  // error afterwards.
  auto decoded = registration_lock_failure_decode(text);
  if (decoded) return std::move(*decoded);
  OVLA_ERROR(target, "JSON decoding in error handling failed; returning UnhandledResponseCode",
             {"error", decoded.error()});
  return std::unexpected(ServiceError::unhandled(status, std::move(text)));
}

namespace {

// The table, written once for both reply kinds.
template <class Response, class Header, class Body>
std::expected<Response, ServiceError> general_table(Response response, std::uint16_t status, Header&& header,
                                                    Body&& body) {
  // Four codes count as success; another 2xx such as 206 takes the default row and becomes an
  // error. The status comes as its own argument because a websocket reply's raw field may differ
  // from the status it counts as.
  switch (status) {
    case 200:
    case 201:
    case 202:
    case 204: return response;
    case 401:
    case 403: return std::unexpected(ServiceError::simple(ServiceErrorKind::Unauthorized));
    case 404: return std::unexpected(ServiceError::simple(ServiceErrorKind::NotFoundError));
    case 413:
    case 429: {
      // Stays empty when the header is absent or does not parse; the caller gets a rate limit
      // error either way.
      std::optional<RetryDuration> retry;
      if (auto value = header(response, "retry-after")) retry = retry_after_parse(*value);
      return std::unexpected(ServiceError::rate_limit(retry));
    }
    case 423: {
      auto decoded = error_body_registration_lock(status, body(response));
      // The body did not decode, so the error already is the unhandled one with status 423 and is
      // passed on unchanged.
      if (!decoded) return std::unexpected(decoded.error());
      return std::unexpected(ServiceError::locked(decoded->debug()));
    }
    case 499: return std::unexpected(ServiceError::simple(ServiceErrorKind::DeprecatedVersion));
    case 508: return std::unexpected(ServiceError::simple(ServiceErrorKind::ServerRejected));
    default: {
      // The log gets the length, the error the full text. The event must come first, because the
      // text is moved away in the return.
      std::string text = body(response);
      unhandled_response_log(status, text);
      return std::unexpected(ServiceError::unhandled(status, std::move(text)));
    }
  }
}

}  // namespace

std::expected<HttpResponse, ServiceError> service_status_to_error(HttpResponse response) {
  // Read into a local before the call, since the same call moves the reply away and the order in
  // which arguments are evaluated is not fixed.
  std::uint16_t status = response.status;
  return general_table(
      std::move(response), status,
      [](const HttpResponse& r, std::string_view name) { return header_value_to_string(r, name); },
      [](HttpResponse& r) { return lossy_text(r.body); });
}

std::expected<WebSocketResponse, ServiceError> service_status_to_error(WebSocketResponse response) {
  // An absent status has become 200 here, so such a reply is handed back as a success.
  std::uint16_t status = websocket_status(response);
  return general_table(
      std::move(response), status,
      [](const WebSocketResponse& r, std::string_view name) { return websocket_header_value(r, name); },
      [](WebSocketResponse& r) { return websocket_body_text(r); });
}

}  // namespace brenik
