#include "client-store/registration.hpp"

#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarnet {

namespace {

using nlohmann::json;

constexpr char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard alphabet with canonical padding; the data-less bits of the last symbol must be zero.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  std::size_t pad = 0;
  while (pad < text.size() && pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '=') return std::unexpected("Invalid padding");
    if (base64_value(body[i]) < 0) {
      return std::unexpected("Invalid symbol " + std::to_string(static_cast<unsigned char>(body[i])) + ", offset " +
                             std::to_string(i) + ".");
    }
  }
  if (body.size() % 4 == 1) return std::unexpected("Invalid input length: " + std::to_string(body.size()));
  if (text.size() % 4 != 0 || pad != (4 - body.size() % 4) % 4) return std::unexpected("Invalid padding");
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(base64_value(body[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    std::size_t last = body.size() - 1;
    return std::unexpected("Invalid last symbol " + std::to_string(static_cast<unsigned char>(body[last])) +
                           ", offset " + std::to_string(last) + ".");
  }
  return out;
}

// The reader's description of a value it found.
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::string:
      return "string " + value.dump();
    case json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

std::string type_error(const json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

std::expected<std::uint64_t, std::string> read_unsigned(const json& value, std::uint64_t max, std::string_view name) {
  if (value.is_number_unsigned()) {
    std::uint64_t v = value.get<std::uint64_t>();
    if (v > max) return std::unexpected("invalid value: " + describe(value) + ", expected " + std::string(name));
    return v;
  }
  if (value.is_number_integer()) {
    return std::unexpected("invalid value: " + describe(value) + ", expected " + std::string(name));
  }
  return std::unexpected(type_error(value, name));
}

std::expected<std::optional<std::string>, std::string> read_optional_string(const json& value) {
  if (value.is_null()) return std::optional<std::string>{};
  if (!value.is_string()) return std::unexpected(type_error(value, "a string"));
  return std::optional<std::string>(value.get<std::string>());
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

std::expected<Uuid, std::string> read_uuid(const json& value) {
  if (!value.is_string()) return std::unexpected(type_error(value, "a formatted UUID string"));
  std::string text = value.get<std::string>();
  std::string_view view = text;
  if (view.size() == 45 && (view.substr(0, 9) == "urn:uuid:" || view.substr(0, 9) == "URN:UUID:")) view = view.substr(9);
  else if (view.size() == 38 && view.front() == '{' && view.back() == '}') view = view.substr(1, 36);
  if (view.size() == 36) {
    if (auto uuid = uuid_parse_hyphenated(view)) return *uuid;
  } else if (view.size() == 32) {
    std::string hyphenated;
    for (std::size_t i = 0; i < 32; ++i) {
      if (i == 8 || i == 12 || i == 16 || i == 20) hyphenated += '-';
      hyphenated += view[i];
    }
    if (auto uuid = uuid_parse_hyphenated(hyphenated)) return *uuid;
  }
  return std::unexpected("UUID parsing failed: invalid UUID text of length " + std::to_string(text.size()));
}

// Reads a record given as an object (keys in any order, unknown keys skipped) or as an array of
// its values in declaration order.
std::expected<std::vector<const json*>, std::string> record_fields(const json& value,
                                                                   const std::vector<std::string_view>& names,
                                                                   std::string_view record,
                                                                   std::size_t required_count) {
  std::vector<const json*> fields(names.size(), nullptr);
  if (value.is_array()) {
    if (value.size() < names.size()) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct " +
                             std::string(record) + " with " + std::to_string(names.size()) +
                             (names.size() == 1 ? " element" : " elements"));
    }
    if (value.size() > names.size()) return std::unexpected("trailing characters");
    for (std::size_t i = 0; i < names.size(); ++i) fields[i] = &value[i];
    return fields;
  }
  if (!value.is_object()) return std::unexpected(type_error(value, "struct " + std::string(record)));
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto it = value.find(std::string(names[i]));
    if (it != value.end()) fields[i] = &*it;
  }
  for (std::size_t i = 0; i < required_count; ++i) {
    if (!fields[i]) return std::unexpected("missing field `" + std::string(names[i]) + "`");
  }
  return fields;
}

std::expected<PhoneNumber, std::string> read_phone_number(const json& value) {
  auto fields = record_fields(value, {"code", "national", "extension", "carrier"}, "PhoneNumber", 2);
  if (!fields) return std::unexpected(fields.error());
  PhoneNumber number;
  auto code = record_fields(*(*fields)[0], {"value", "source"}, "Code", 2);
  if (!code) return std::unexpected(code.error());
  auto code_value = read_unsigned(*(*code)[0], 65535, "u16");
  if (!code_value) return std::unexpected(code_value.error());
  number.code = static_cast<std::uint16_t>(*code_value);
  auto source = read_variant(*(*code)[1]);
  if (!source) return std::unexpected(source.error());
  if (*source == "plus") number.source = CountryCodeSource::Plus;
  else if (*source == "idd") number.source = CountryCodeSource::Idd;
  else if (*source == "number") number.source = CountryCodeSource::Number;
  else if (*source == "default") number.source = CountryCodeSource::Default;
  else return std::unexpected("unknown variant `" + *source + "`, expected one of `plus`, `idd`, `number`, `default`");
  auto national = record_fields(*(*fields)[1], {"value"}, "NationalNumber", 1);
  if (!national) return std::unexpected(national.error());
  auto national_value = read_unsigned(*(*national)[0], UINT64_MAX, "u64");
  if (!national_value) return std::unexpected(national_value.error());
  number.national = *national_value;
  for (int i : {2, 3}) {
    if (!(*fields)[i]) continue;
    auto text = read_optional_string(*(*fields)[i]);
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

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t n = static_cast<std::uint32_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= bytes[i + 2];
    out += base64_alphabet[(n >> 18) & 63];
    out += base64_alphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? base64_alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? base64_alphabet[n & 63] : '=';
  }
  return out;
}

std::expected<RegistrationData, std::string> registration_data_read(std::string_view text) {
  static const std::set<std::string> top_keys{"signal_servers", "device_name", "phone_number", "uuid", "pni",
                                              "password", "device_id", "registration_id", "pni_registration_id",
                                              "profile_key"};
  std::optional<std::string> early_error;  // a duplicate key or too deep nesting, found while parsing
  std::set<std::string> seen;
  json document;
  try {
    document = json::parse(text, [&](int depth, json::parse_event_t event, json& parsed) {
      if (early_error) return true;
      if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) && depth >= 127) {
        early_error = "recursion limit exceeded";
      } else if (event == json::parse_event_t::key && depth == 1) {
        std::string key = parsed.get<std::string>();
        if (top_keys.contains(key) && !seen.insert(key).second) early_error = "duplicate field `" + key + "`";
      }
      return true;
    });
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
  if (*servers == "Staging") data.signal_servers = SignalServers::Staging;
  else if (*servers == "Production") data.signal_servers = SignalServers::Production;
  else return std::unexpected("unknown variant `" + *servers + "`, expected `Staging` or `Production`");

  if (document.contains("device_name")) {
    auto name = read_optional_string(document["device_name"]);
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
    auto value = read_unsigned(document[key], UINT32_MAX, "u32");
    if (!value) return std::unexpected(value.error());
    (std::string_view(key) == "device_id" ? data.device_id : data.pni_registration_id) =
        static_cast<std::uint32_t>(*value);
  }
  auto registration_id = read_unsigned(document["registration_id"], UINT32_MAX, "u32");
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
  auto uuid = read_uuid(document["uuid"]);
  if (!uuid) return std::unexpected(uuid.error());
  data.uuid = *uuid;
  if (document.contains("pni")) {
    auto pni = read_uuid(document["pni"]);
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
  document["profile_key"] = base64_encode(data.profile_key.expose());
  return document.dump();
}

}  // namespace quarnet
