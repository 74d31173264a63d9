/*
 * Pulls JSON values from a shared Reader into the profile structs, and writes the capabilities
 * back out as JSON text. Each decoder consumes just its own value and leaves the reader at the
 * next one, so the calls must follow the input's order. The record decoders list their members in
 * a static RecordForm and choose the target by the index read_record passes to the callback. A
 * websocket reply goes through its body bytes and the text decoder into profile, which calls the
 * capabilities and badge decoders on the same reader. The first failed read travels up through
 * each level, so a partly filled struct is never returned.
 */
#include "service/http/profile.hpp"

#include <fmt/format.h>

#include "platform/base/base64.hpp"

namespace brenik {

namespace {

namespace platform_json = platform::base::json;
using platform_json::into;
using platform_json::Read;
using platform_json::Reader;
using platform_json::ReadError;
using platform_json::RecordForm;
using Fail = std::unexpected<ReadError>;

// Base64 text (padding optional) or null.
Read<std::optional<std::vector<std::uint8_t>>> optional_base64(Reader& reader) {
  // Null and bad text differ: null yields an empty optional and is a success, while text that is
  // not base64 fails the read and with it the whole profile.
  auto text = platform_json::optional_string_value(reader);
  if (!text) return Fail(text.error());
  if (!*text) return std::optional<std::vector<std::uint8_t>>();
  auto bytes = platform::base::base64_decode(**text, platform::base::Base64Padding::Optional);
  // The base64 error is another type, so its text is wrapped in a ReadError to travel the same way
  // as the reader's own errors.
  if (!bytes) return Fail(ReadError{bytes.error().text()});
  return std::optional<std::vector<std::uint8_t>>(std::move(*bytes));
}

Read<std::vector<std::string>> texts(Reader& reader) {
  std::vector<std::string> out;
  // The callback runs once for each element and has to consume it; the strings gather in the
  // captured vector, in input order. One element that is not a string fails the whole list.
  auto read = platform_json::sequence(reader, [&]() -> Read<void> {
    auto text = platform_json::string_value(reader);
    if (!text) return Fail(text.error());
    out.push_back(std::move(*text));
    return {};
  });
  if (!read) return Fail(read.error());
  return out;
}

Read<std::optional<double>> optional_number(Reader& reader) {
  // The null test must come first, and a false answer must leave the value unread, because
  // float_value then reads that same value.
  auto null = platform_json::null_value(reader);
  if (!null) return Fail(null.error());
  if (*null) return std::optional<double>();
  auto number = platform_json::float_value(reader);
  if (!number) return Fail(number.error());
  return std::optional<double>(*number);
}

Read<Badge> badge(Reader& reader) {
  // The switch below works by position in the first list: index 4 is "sprites6", for instance.
  // Inserting or moving a name means renumbering the cases. The second list holds the names an
  // object may leave out, here all of them.
  static const RecordForm form{
      "Badge",
      {"id", "category", "name", "description", "sprites6", "expiration", "visible", "duration"},
      {"id", "category", "name", "description", "sprites6", "expiration", "visible", "duration"},
      true,
      0};
  // A member missing from the input keeps the default of the struct, such as false for visible or
  // 0 for duration.
  Badge b;
  auto read = platform_json::read_record(reader, form, [&](std::size_t field) -> Read<void> {
    switch (field) {
      case 0: return into(platform_json::string_value(reader), b.id);
      case 1: return into(platform_json::string_value(reader), b.category);
      case 2: return into(platform_json::string_value(reader), b.name);
      case 3: return into(platform_json::string_value(reader), b.description);
      case 4: return into(texts(reader), b.sprites6);
      case 5: return into(optional_number(reader), b.expiration);
      case 6: return into(platform_json::bool_value(reader), b.visible);
      // Takes index 7, the last name of the form. A name added after "duration" would land here
      // too unless it gets its own case.
      default: return into(platform_json::signed_value(reader, "i64"), b.duration);
    }
  });
  if (!read) return Fail(read.error());
  return b;
}

}  // namespace

Read<DeviceCapabilities> device_capabilities_decode(Reader& reader) {
  static const RecordForm form{
      "DeviceCapabilities",
      {"storage", "transfer", "attachmentBackfill", "spqr", "profiles_v2", "usernameChangeSyncMessage"},
      {"storage", "transfer", "attachmentBackfill", "spqr", "profiles_v2", "usernameChangeSyncMessage"},
      true,
      0};
  DeviceCapabilities c;
  // The pointers stand in the order of the form's names, so the index picks the target without a
  // switch: index 4 is "profiles_v2" and writes c.profiles_v2. A new capability must go to the
  // same position in both lists of names and in this array.
  bool* fields[] = {&c.storage, &c.transfer,    &c.attachment_backfill,
                    &c.spqr,    &c.profiles_v2, &c.username_change_sync_message};
  auto read = platform_json::read_record(
      reader, form, [&](std::size_t field) { return into(platform_json::bool_value(reader), *fields[field]); });
  if (!read) return Fail(read.error());
  return c;
}

Read<std::vector<Badge>> signal_profile_badge_decode(Reader& reader) {
  std::vector<Badge> out;
  // One badge that does not decode fails the whole list; it is not skipped.
  auto read = platform_json::sequence(reader, [&]() -> Read<void> {
    auto b = badge(reader);
    if (!b) return Fail(b.error());
    out.push_back(std::move(*b));
    return {};
  });
  if (!read) return Fail(read.error());
  return out;
}

namespace {

Read<SignalServiceProfile> profile(Reader& reader) {
  // The array form may end after "capabilities"; the object form needs only "capabilities".
  static const RecordForm form{"SignalServiceProfile",
                               {"identityKey", "name", "about", "aboutEmoji", "avatar", "unidentifiedAccess",
                                "unrestrictedUnidentifiedAccess", "capabilities", "badges"},
                               {"identityKey", "name", "about", "aboutEmoji", "avatar", "unidentifiedAccess",
                                "unrestrictedUnidentifiedAccess", "badges"},
                               true,
                               8};
  // Only "capabilities" is absent from the form's second list, so an object without it is refused.
  // Without "badges" the vector stays empty. The form's 8 counts the members up to and including
  // "capabilities", at index 7.
  SignalServiceProfile p;
  auto read = platform_json::read_record(reader, form, [&](std::size_t field) -> Read<void> {
    switch (field) {
      case 0: return into(optional_base64(reader), p.identity_key);
      case 1: return into(optional_base64(reader), p.name);
      case 2: return into(optional_base64(reader), p.about);
      case 3: return into(optional_base64(reader), p.about_emoji);
      case 4: return into(platform_json::optional_string_value(reader), p.avatar);
      case 5: return into(platform_json::optional_string_value(reader), p.unidentified_access);
      case 6: return into(platform_json::bool_value(reader), p.unrestricted_unidentified_access);
      // Nested records are read in place by the same reader, so their errors come back through
      // into like those of a plain value.
      case 7: return into(device_capabilities_decode(reader), p.capabilities);
      default: return into(signal_profile_badge_decode(reader), p.badges);
    }
  });
  if (!read) return Fail(read.error());
  return p;
}

}  // namespace

std::expected<SignalServiceProfile, std::string> signal_service_profile_decode_text(std::string_view text) {
  return platform_json::read_document<SignalServiceProfile>(text, profile);
}

std::expected<SignalServiceProfile, ServiceError> signal_service_profile_decode(WebSocketResponse reply) {
  // The view points into reply, which is a by-value parameter and so outlives the decode; the
  // result owns its strings and vectors. The status is not looked at here, so the caller has to
  // have sorted out error replies first.
  auto p = signal_service_profile_decode_text(websocket_body_bytes(reply));
  if (!p) return std::unexpected(ServiceError::json_decode(p.error()));
  return std::move(*p);
}

void account_attributes_write_capabilities(std::string& out, bool& has_member,
                                           const std::optional<DeviceCapabilities>& caps) {
  // The caller writes the braces around the object. With has_member false nothing precedes the
  // name; afterwards the flag is true, so the next writer starts with a comma.
  if (has_member) out += ',';
  has_member = true;
  out += "\"capabilities\":";
  // Absent capabilities are written as an explicit null, so the member is present in either case.
  if (!caps) {
    out += "null";
    return;
  }
  auto b = [](bool v) { return v ? "true" : "false"; };
  // Doubled braces are fmt's escape for a literal brace. Names and values are fixed words, so no
  // JSON escaping is needed. The names must stay spelled as device_capabilities_decode reads them.
  out += fmt::format(
      "{{\"storage\":{},\"transfer\":{},\"attachmentBackfill\":{},\"spqr\":{},\"profiles_v2\":{},"
      "\"usernameChangeSyncMessage\":{}}}",
      b(caps->storage), b(caps->transfer), b(caps->attachment_backfill), b(caps->spqr), b(caps->profiles_v2),
      b(caps->username_change_sync_message));
}

}  // namespace brenik
