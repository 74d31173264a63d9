/*
 * Converts a registration record from and to JSON text. Reading goes from registration_data_read
 * into read_registration, which hands each field to a reader chosen by its position in the
 * record's list of names. Members outside that list are set aside, and read_identities takes the
 * two identities from them once the object has been read. The first error ends the reading and is
 * passed up, so the caller gets a whole record or none. registration_data_write produces the same
 * names and nesting, so a change of field has to be made on both sides.
 */
#include "client-store/registration.hpp"

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client-store/json_values.hpp"
#include "platform/base/base64.hpp"
#include "platform/base/json_reader.hpp"

namespace quarnet {

namespace {

namespace json = platform::base::json;
using json::Read;
using json::Reader;
using json::ReadError;
using json::RecordForm;
using Fail = std::unexpected<ReadError>;

// Standard alphabet with canonical padding; the data-less bits of the last symbol must be zero.
// The texts are those this file's readers have always given.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  using Kind = platform::base::Base64Error::Kind;
  // A failure is turned into text by its kind. The byte is printed as a number: an exclamation
  // mark at offset 4 gives "Invalid symbol 33, offset 4.".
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
    // Leaves the switch for the return below it, which also covers a kind not listed here.
    case Kind::InvalidPadding: break;
  }
  return std::unexpected("Invalid padding");
}

// null is tried first and gives an empty optional, anything else must be a number. The upper bound
// passed to unsigned_value is what keeps the cast from losing bits.
Read<std::optional<std::uint32_t>> optional_u32(Reader& reader) {
  auto null = json::null_value(reader);
  if (!null) return Fail(null.error());
  if (*null) return std::optional<std::uint32_t>{};
  auto value = json::unsigned_value(reader, UINT32_MAX, "u32");
  if (!value) return Fail(value.error());
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*value));
}

// Writes into the same PhoneNumber as read_national: the two nested objects of the JSON become
// plain members of one struct. The index follows the order of names in the form, 0 for value and 1
// for source.
Read<void> read_code(Reader& reader, PhoneNumber& number) {
  static const RecordForm form{"Code", {"value", "source"}};
  return json::read_record(reader, form, [&](std::size_t field) -> Read<void> {
    if (field == 0) {
      auto value = json::unsigned_value(reader, 65535, "u16");
      if (!value) return Fail(value.error());
      number.code = static_cast<std::uint16_t>(*value);
      return {};
    }
    auto source = json::unit_variant(reader, {"plus", "idd", "number", "default"});
    if (!source) return Fail(source.error());
    // The position in the list of names is cast straight to the enumerator, so that list must keep
    // the order of CountryCodeSource's values. "idd" is at position 1 and becomes the enumerator
    // with value 1.
    number.source = static_cast<CountryCodeSource>(*source);
    return {};
  });
}

Read<void> read_national(Reader& reader, PhoneNumber& number) {
  static const RecordForm form{"NationalNumber", {"value"}};
  return json::read_record(reader, form, [&](std::size_t) -> Read<void> {
    auto value = json::unsigned_value(reader, UINT64_MAX, "u64");
    if (!value) return Fail(value.error());
    number.national = *value;
    return {};
  });
}

// Fields 2 and 3 share the default case, as both are optional strings and differ only in where
// they are stored.
Read<void> read_phone_number(Reader& reader, PhoneNumber& number) {
  static const RecordForm form{"PhoneNumber", {"code", "national", "extension", "carrier"}, {"extension", "carrier"}};
  return json::read_record(reader, form, [&](std::size_t field) -> Read<void> {
    switch (field) {
      case 0: return read_code(reader, number);
      case 1: return read_national(reader, number);
      default: {
        auto text = json::optional_string_value(reader);
        if (!text) return Fail(text.error());
        (field == 2 ? number.extension : number.carrier) = std::move(*text);
        return {};
      }
    }
  });
}

// Decodes the borrowed text before the reader is used again, and writes to key only after every
// check has passed.
Read<void> read_profile_key(Reader& reader, ProfileKey& key) {
  auto text = json::borrowed_string_value(reader);
  if (!text) return Fail(text.error());
  auto bytes = base64_decode(*text);
  if (!bytes) return Fail(ReadError{bytes.error()});
  // The key is a fixed array, so the size must match before the copy. A text that decodes to 16
  // bytes fails with "invalid length 16, expected 32 bytes".
  if (bytes->size() != key.size())
    return Fail(ReadError{"invalid length " + std::to_string(bytes->size()) + ", expected 32 bytes"});
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return {};
}

// A key the record's fields don't name, with its value kept for after the closing brace.
struct OtherMember {
  std::string key;
  json::AnyValue value;
};

// "uuid" and "pni" are read from the other members after the object, in document order.
Read<void> read_identities(const std::vector<OtherMember>& others, RegistrationData& data) {
  bool have_uuid = false;
  bool have_pni = false;
  for (const auto& other : others) {
    const bool is_uuid = other.key == "uuid";
    if (!is_uuid && other.key != "pni") continue;
    bool& have = is_uuid ? have_uuid : have_pni;
    if (have) return Fail(ReadError{"duplicate field `" + other.key + "`"});
    auto uuid = json_values::uuid_of(other.value);
    if (!uuid) return Fail(uuid.error());
    (is_uuid ? data.uuid : data.pni) = *uuid;
    have = true;
  }
  if (!have_uuid) return Fail(ReadError{"missing field `uuid`"});
  if (!have_pni) data.pni = Uuid{};
  return {};
}

Read<RegistrationData> read_registration(Reader& reader) {
  static const RecordForm form{"RegistrationData",
                               {"signal_servers", "device_name", "phone_number", "password", "device_id",
                                "registration_id", "pni_registration_id", "profile_key"},
                               {"device_name", "device_id", "pni_registration_id"},
                               false};
  RegistrationData data;
  std::vector<OtherMember> others;
  // The index is the position in the form's first list, so adding or moving a name there means
  // renumbering these cases.
  auto field = [&](std::size_t index) -> Read<void> {
    switch (index) {
      case 0: {
        auto servers = json::unit_variant(reader, {"Staging", "Production"});
        if (!servers) return Fail(servers.error());
        data.signal_servers = *servers == 0 ? SignalServers::Staging : SignalServers::Production;
        return {};
      }
      case 1: {
        auto name = json::optional_string_value(reader);
        if (!name) return Fail(name.error());
        data.device_name = std::move(*name);
        return {};
      }
      case 2: return read_phone_number(reader, data.phone_number);
      case 3: {
        auto password = json::string_value(reader);
        if (!password) return Fail(password.error());
        data.password.expose() = std::move(*password);
        return {};
      }
      // Both ids are optional 32-bit numbers, so they share one reader and the index picks the
      // target. registration_id, case 5, is read as a plain number instead.
      case 4:
      case 6: {
        auto id = optional_u32(reader);
        if (!id) return Fail(id.error());
        (index == 4 ? data.device_id : data.pni_registration_id) = *id;
        return {};
      }
      case 5: {
        auto id = json::unsigned_value(reader, UINT32_MAX, "u32");
        if (!id) return Fail(id.error());
        data.registration_id = static_cast<std::uint32_t>(*id);
        return {};
      }
      default: return read_profile_key(reader, data.profile_key.expose());
    }
  };
  // uuid and pni are not in the form, so they arrive here. The value has to be read even for a
  // name nobody uses, because the reader must get past it to the next member.
  auto other = [&](std::string key) -> Read<void> {
    auto value = reader.any();
    if (!value) return Fail(value.error());
    others.push_back({std::move(key), std::move(*value)});
    return {};
  };
  if (auto read = json::read_record(reader, form, field, other); !read) return Fail(read.error());
  // Runs after the closing brace, so uuid and pni may stand anywhere in the object.
  // read_identities has no reader at hand, and its errors go through reader.placed here.
  if (auto identities = read_identities(others, data); !identities) return Fail(reader.placed(identities.error()));
  return data;
}

// The names must match the list in read_code, or a written record won't read back. A value outside
// the enumerators is written as "plus".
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

// Compares field by field, with password and profile key taken out of their wrappers by expose. A
// new field must be added here too, or two records that differ only in it compare equal.
bool RegistrationData::operator==(const RegistrationData& other) const {
  return signal_servers == other.signal_servers && device_name == other.device_name &&
         phone_number == other.phone_number && uuid == other.uuid && pni == other.pni &&
         password.expose() == other.password.expose() && device_id == other.device_id &&
         registration_id == other.registration_id && pni_registration_id == other.pni_registration_id &&
         profile_key.expose() == other.profile_key.expose();
}

std::expected<RegistrationData, std::string> registration_data_read(std::string_view text) {
  return json::read_document<RegistrationData>(text, read_registration);
}

// ordered_json keeps the order of insertion, so equal records give the same text. Absent optionals
// are written as null, which the optional readers take back as none. The text holds the password
// and the profile key themselves, so it must be handled as a secret. dump throws if a string is
// not valid UTF-8.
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
