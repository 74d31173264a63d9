#include "client-store/registration.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client-store/json_values.hpp"
#include "platform/base/base64.hpp"

namespace quarnet {

namespace {

using json_values::Field;
using json_values::fields_of;
using json_values::optional_string_value;
using json_values::type_error;
using json_values::unsigned_value;
using json_values::uuid_value;
using nlohmann::json;

// A record's fields from an object or from an array of all of them; the first `required` must be
// present in an object.
std::expected<std::vector<const json*>, std::string> record_fields(const json& value,
                                                                   const std::vector<std::string_view>& names,
                                                                   std::string_view record, std::size_t required) {
  std::vector<Field> fields;
  fields.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) fields.push_back(Field{names[i], {}, i < required});
  return fields_of(value, fields, record, names.size());
}

// Standard alphabet with canonical padding; the data-less bits of the last symbol must be zero.
// The texts are those this file's readers have always given.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  using Kind = platform::base::Base64Error::Kind;
  auto decoded = platform::base::base64_decode(text);
  if (decoded) return std::move(*decoded);
  const auto& error = decoded.error();
  switch (error.kind) {
    case Kind::InvalidByte:
      return std::unexpected("Invalid symbol " + std::to_string(error.byte) + ", offset " +
                             std::to_string(error.offset) + ".");
    case Kind::InvalidLength: return std::unexpected("Invalid input length: " + std::to_string(error.offset));
    case Kind::InvalidLastSymbol:
      return std::unexpected("Invalid last symbol " + std::to_string(error.byte) + ", offset " +
                             std::to_string(error.offset) + ".");
    case Kind::InvalidPadding: break;
  }
  return std::unexpected("Invalid padding");
}

// A unit variant: its name as a string, or an object with that single key and null.
std::expected<std::string, std::string> read_variant(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object() && value.size() == 1) {
    if (!value.begin().value().is_null()) return std::unexpected(type_error(value.begin().value(), "unit"));
    return value.begin().key();
  }
  return std::unexpected(type_error(value, "variant identifier"));
}

std::expected<PhoneNumber, std::string> read_phone_number(const json& value) {
  auto fields = record_fields(value, {"code", "national", "extension", "carrier"}, "PhoneNumber", 2);
  if (!fields) return std::unexpected(fields.error());
  PhoneNumber number;
  auto code = record_fields(*(*fields)[0], {"value", "source"}, "Code", 2);
  if (!code) return std::unexpected(code.error());
  auto code_value = unsigned_value(*(*code)[0], 65535, "u16");
  if (!code_value) return std::unexpected(code_value.error());
  number.code = static_cast<std::uint16_t>(*code_value);
  auto source = read_variant(*(*code)[1]);
  if (!source) return std::unexpected(source.error());
  if (*source == "plus")
    number.source = CountryCodeSource::Plus;
  else if (*source == "idd")
    number.source = CountryCodeSource::Idd;
  else if (*source == "number")
    number.source = CountryCodeSource::Number;
  else if (*source == "default")
    number.source = CountryCodeSource::Default;
  else
    return std::unexpected("unknown variant `" + *source + "`, expected one of `plus`, `idd`, `number`, `default`");
  auto national = record_fields(*(*fields)[1], {"value"}, "NationalNumber", 1);
  if (!national) return std::unexpected(national.error());
  auto national_value = unsigned_value(*(*national)[0], UINT64_MAX, "u64");
  if (!national_value) return std::unexpected(national_value.error());
  number.national = *national_value;
  for (int i : {2, 3}) {
    if (!(*fields)[i]) continue;
    auto text = optional_string_value(*(*fields)[i]);
    if (!text) return std::unexpected(text.error());
    (i == 2 ? number.extension : number.carrier) = std::move(*text);
  }
  return number;
}

const char* source_name(CountryCodeSource source) {
  switch (source) {
    case CountryCodeSource::Plus: return "plus";
    case CountryCodeSource::Idd: return "idd";
    case CountryCodeSource::Number: return "number";
    case CountryCodeSource::Default: return "default";
  }
  return "plus";
}

}  // namespace

bool RegistrationData::operator==(const RegistrationData& other) const {
  return signal_servers == other.signal_servers && device_name == other.device_name &&
         phone_number == other.phone_number && uuid == other.uuid && pni == other.pni &&
         password.expose() == other.password.expose() && device_id == other.device_id &&
         registration_id == other.registration_id && pni_registration_id == other.pni_registration_id &&
         profile_key.expose() == other.profile_key.expose();
}

std::expected<RegistrationData, std::string> registration_data_read(std::string_view text) {
  static const std::set<std::string> top_keys{
      "signal_servers", "device_name",     "phone_number",        "uuid",       "pni", "password",
      "device_id",      "registration_id", "pni_registration_id", "profile_key"};
  std::optional<std::string> early_error;  // a duplicate key or too deep nesting, found while parsing
  std::set<std::string> seen;
  // The top-level key whose value is being read, and the keys of each object open below the top
  // one: those inside the phone number are its records' fields, each allowed once.
  std::string top_key;
  std::vector<std::optional<std::set<std::string>>> nested;
  json document;
  try {
    document = json::parse(text, [&](int depth, json::parse_event_t event, json& parsed) {
      if (early_error) return true;
      if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) && depth >= 127) {
        early_error = "recursion limit exceeded";
      } else if (event == json::parse_event_t::object_start && depth >= 1) {
        nested.emplace_back(top_key == "phone_number" ? std::optional(std::set<std::string>{}) : std::nullopt);
      } else if (event == json::parse_event_t::object_end && depth >= 1 && !nested.empty()) {
        nested.pop_back();
      } else if (event == json::parse_event_t::key && depth == 1) {
        std::string key = parsed.get<std::string>();
        if (top_keys.contains(key) && !seen.insert(key).second) early_error = "duplicate field `" + key + "`";
        top_key = std::move(key);
      } else if (event == json::parse_event_t::key && !nested.empty() && nested.back()) {
        std::string key = parsed.get<std::string>();
        if (!nested.back()->insert(key).second) early_error = "duplicate field `" + key + "`";
      }
      return true;
    });
  } catch (const json::out_of_range&) {  // a number beyond a double, such as 1e400
    return std::unexpected(std::string("number out of range"));
  } catch (const json::parse_error& e) {
    if (early_error) return std::unexpected(*early_error);
    std::string message = e.what();
    if (message.find("expected end of input") != std::string::npos) return std::unexpected("trailing characters");
    if (auto at = message.find("parse error"); at != std::string::npos) message = message.substr(at);
    return std::unexpected(message);
  }
  if (early_error) return std::unexpected(*early_error);
  if (!document.is_object()) return std::unexpected(type_error(document, "struct RegistrationData"));

  for (const char* key : {"signal_servers", "phone_number", "password", "registration_id", "profile_key"}) {
    if (!document.contains(key)) return std::unexpected("missing field `" + std::string(key) + "`");
  }
  RegistrationData data;
  auto servers = read_variant(document["signal_servers"]);
  if (!servers) return std::unexpected(servers.error());
  if (*servers == "Staging")
    data.signal_servers = SignalServers::Staging;
  else if (*servers == "Production")
    data.signal_servers = SignalServers::Production;
  else
    return std::unexpected("unknown variant `" + *servers + "`, expected `Staging` or `Production`");

  if (document.contains("device_name")) {
    auto name = optional_string_value(document["device_name"]);
    if (!name) return std::unexpected(name.error());
    data.device_name = std::move(*name);
  }
  auto phone = read_phone_number(document["phone_number"]);
  if (!phone) return std::unexpected(phone.error());
  data.phone_number = std::move(*phone);
  const json& password = document["password"];
  if (!password.is_string()) return std::unexpected(type_error(password, "a string"));
  data.password.expose() = password.get<std::string>();
  for (const char* key : {"device_id", "pni_registration_id"}) {
    if (!document.contains(key) || document[key].is_null()) continue;
    auto value = unsigned_value(document[key], UINT32_MAX, "u32");
    if (!value) return std::unexpected(value.error());
    (std::string_view(key) == "device_id" ? data.device_id : data.pni_registration_id) =
        static_cast<std::uint32_t>(*value);
  }
  auto registration_id = unsigned_value(document["registration_id"], UINT32_MAX, "u32");
  if (!registration_id) return std::unexpected(registration_id.error());
  data.registration_id = static_cast<std::uint32_t>(*registration_id);
  const json& profile_key = document["profile_key"];
  if (!profile_key.is_string()) return std::unexpected(type_error(profile_key, "a borrowed string"));
  auto key_bytes = base64_decode(profile_key.get<std::string>());
  if (!key_bytes) return std::unexpected(key_bytes.error());
  if (key_bytes->size() != 32) {
    return std::unexpected("invalid length " + std::to_string(key_bytes->size()) + ", expected 32 bytes");
  }
  std::copy(key_bytes->begin(), key_bytes->end(), data.profile_key.expose().begin());

  if (!document.contains("uuid")) return std::unexpected("missing field `uuid`");
  auto uuid = uuid_value(document["uuid"]);
  if (!uuid) return std::unexpected(uuid.error());
  data.uuid = *uuid;
  if (document.contains("pni")) {
    auto pni = uuid_value(document["pni"]);
    if (!pni) return std::unexpected(pni.error());
    data.pni = *pni;
  }
  return data;
}

std::string registration_data_write(const RegistrationData& data) {
  nlohmann::ordered_json document;
  document["signal_servers"] = data.signal_servers == SignalServers::Staging ? "Staging" : "Production";
  document["device_name"] = data.device_name ? nlohmann::ordered_json(*data.device_name) : nullptr;
  nlohmann::ordered_json phone;
  phone["code"]["value"] = data.phone_number.code;
  phone["code"]["source"] = source_name(data.phone_number.source);
  phone["national"]["value"] = data.phone_number.national;
  phone["extension"] = data.phone_number.extension ? nlohmann::ordered_json(*data.phone_number.extension) : nullptr;
  phone["carrier"] = data.phone_number.carrier ? nlohmann::ordered_json(*data.phone_number.carrier) : nullptr;
  document["phone_number"] = std::move(phone);
  document["uuid"] = uuid_text(data.uuid);
  document["pni"] = uuid_text(data.pni);
  document["password"] = data.password.expose();
  document["device_id"] = data.device_id ? nlohmann::ordered_json(*data.device_id) : nullptr;
  document["registration_id"] = data.registration_id;
  document["pni_registration_id"] =
      data.pni_registration_id ? nlohmann::ordered_json(*data.pni_registration_id) : nullptr;
  document["profile_key"] = platform::base::base64_encode(data.profile_key.expose());
  return document.dump();
}

}  // namespace quarnet
