// Account records in the kv table and the registration record's document.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "client-store/tests/test_support.hpp"
#include "platform/log/capture.hpp"

namespace quarnet {
namespace {

using namespace quarnet::testing;

// Checks the registration record in two settings: as a bare JSON document passed through
// registration_data_write and registration_data_read, and as a row of the store's kv table beside
// other account values. The sample record built here has every field set except the phone number's
// extension and carrier, and both settings start from it and compare against it. The document
// tests derive damaged or unusual texts from its written form and check the exact error and
// position. The store tests drive the operations through run(), and use exec() and count() to
// alter or inspect rows directly.
RegistrationData sample() {
  RegistrationData data;
  data.signal_servers = SignalServers::Staging;
  // The quotes inside the name make the writer escape them and the reader undo it.
  data.device_name = "ovla \"desk\"";
  data.phone_number.code = 44;
  data.phone_number.source = CountryCodeSource::Plus;
  // The top byte holds the count of leading zeros, here 1, so the stored integer is
  // 72057594037927936 + 7700900123 = 72057601738828059. That is beyond 2^53, so passing it through
  // a double could lose digits.
  data.phone_number.national = (std::uint64_t{1} << 56) + 7700900123;
  data.uuid = *uuid_parse_hyphenated("0d5a1a3c-6f5e-4c1b-9a2b-3c4d5e6f7a8b");
  data.pni = *uuid_parse_hyphenated("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  data.password.expose() = "AbCdEfGhIjKlMnOpQrStUvWx";
  data.device_id = 3;
  // The largest value 32 bits hold; the reader tests refuse the next one, 4294967296.
  data.registration_id = 4294967295u;
  data.pni_registration_id = 17;
  // Three bytes of 0xfb encode in base64 as "+/v7", so the key's text contains both symbols
  // outside letters and digits. The 32 bytes make ten such groups and a remainder of two bytes,
  // "+/s=", 44 symbols in all.
  data.profile_key.expose().fill(0xfb);
  return data;
}

// The written text is compared whole, which pins key order, the absence of spaces, null for absent
// values and the spelling of the enums. Rows already stored have this form, so a change here
// affects whether they can still be read.
TEST(RegistrationDocument, WritesCompactAndReadsBack) {
  auto text = registration_data_write(sample());
  EXPECT_EQ(text,
            "{\"signal_servers\":\"Staging\",\"device_name\":\"ovla \\\"desk\\\"\",\"phone_number\":{\"code\":{"
            "\"value\":44,\"source\":\"plus\"},\"national\":{\"value\":72057601738828059},\"extension\":null,"
            "\"carrier\":null},\"uuid\":\"0d5a1a3c-6f5e-4c1b-9a2b-3c4d5e6f7a8b\",\"pni\":\"aaaaaaaa-bbbb-4ccc-8ddd-"
            "eeeeeeeeeeee\",\"password\":\"AbCdEfGhIjKlMnOpQrStUvWx\",\"device_id\":3,\"registration_id\":4294967295,"
            "\"pni_registration_id\":17,\"profile_key\":\"+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s=\"}");
  auto read = registration_data_read(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(*read == sample());

  // The optional fields that the sample fills are emptied here, so their nulls must read back as
  // absent rather than as zero or an empty string.
  RegistrationData bare = sample();
  bare.device_name.reset();
  bare.device_id.reset();
  bare.pni_registration_id.reset();
  auto again = registration_data_read(registration_data_write(bare));
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again == bare);
}

// Each case changes the sample's document in one respect and states either that it still reads or
// the full error with its position. The table checks only success or the message; the values of a
// few accepted variants are checked after the loop.
TEST(RegistrationDocument, ReaderRulesAndMessages) {
  std::string base = registration_data_write(sample());
  // The ordered JSON type keeps the remaining keys in the order written, so only the named key
  // differs from the base document.
  auto without = [&](const std::string& key) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(base);
    doc.erase(key);
    return doc.dump();
  };
  // An existing key keeps its place and gets the new value, while a new one such as "extra" goes
  // to the end. The value is itself parsed as JSON, so this helper can't build malformed text,
  // duplicate keys or 1e400; those cases splice strings instead.
  auto with = [&](const std::string& key, const std::string& value) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(base);
    doc[key] = nlohmann::ordered_json::parse(value);
    return doc.dump();
  };
  // `stop` is the text through which reading went when the error was found (its last occurrence;
  // none: the whole text).
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: reads
    std::optional<std::string> stop = std::nullopt;
  };
  const std::string no_slash = "\"profile_key\":\"+/";
  // The escaped slash means the same string in JSON, but the reader takes the profile key only
  // from text without escapes, so this otherwise valid key is refused.
  std::string escaped_key = base;
  escaped_key.replace(escaped_key.find(no_slash), no_slash.size(), "\"profile_key\":\"+\\/");
  // Moves uuid to the front: it is removed, then inserted just after the opening brace at index 0.
  // Key order must not matter to the reader.
  std::string last_uuid_first = without("uuid");
  last_uuid_first.insert(1, "\"uuid\":\"0d5a1a3c-6f5e-4c1b-9a2b-3c4d5e6f7a8b\",");
  // Replaces the closing brace with an extra key holding nested arrays, then closes the object
  // again. The document's own object is one level too, so 126 arrays make 127 levels and read,
  // while the 127th array opens level 128 and is refused at its bracket.
  const auto deep = [&](int levels) {
    return base.substr(0, base.size() - 1) + ",\"extra\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  // Cases without a stop expect the error at the end of the text: a missing, repeated or invalid
  // uuid, a repeated pni and an undecodable profile key are reported only once the object is
  // closed. A repeated password is reported at its second key, before the malformed text behind
  // it. A missing uuid gives way to other missing fields, so with profile_key also absent,
  // profile_key is named. Renaming a key to one of equal length removes the field and leaves an
  // unknown key, which is ignored.
  std::vector<Case> cases{
      {"whitespace around", "  \n" + base + " \r\n\t", ""},
      {"trailing value", base + " {}", "trailing characters", base + " {"},
      {"not an object", " []", "invalid type: sequence, expected struct RegistrationData", " "},
      {"no pni", without("pni"), ""},
      {"uuid first", last_uuid_first, ""},
      {"no uuid", without("uuid"), "missing field `uuid`"},
      {"no phone and no uuid",
       without("uuid").replace(without("uuid").find("\"phone_number\""), 14, "\"phone_numbeX\""),
       "missing field `phone_number`"},
      {"no profile key and no uuid",
       without("uuid").replace(without("uuid").find("\"profile_key\""), 13, "\"profile_keyX\""),
       "missing field `profile_key`"},
      {"no device id", without("device_id"), ""},
      {"duplicate uuid", base.substr(0, base.size() - 1) + ",\"uuid\":\"0d5a1a3c-6f5e-4c1b-9a2b-3c4d5e6f7a8b\"}",
       "duplicate field `uuid`"},
      {"duplicate pni", base.substr(0, base.size() - 1) + ",\"pni\":7}", "duplicate field `pni`"},
      {"uuid not a string", with("uuid", "5"), "invalid type: integer `5`, expected a formatted UUID string"},
      {"duplicate code in the phone number",
       base.substr(0, base.find("\"national\"")) + "\"code\":{\"value\":1,\"source\":\"plus\"}," +
           base.substr(base.find("\"national\"")),
       "duplicate field `code`", "\"code\""},
      {"duplicate value in the country code",
       base.substr(0, base.find("\"source\"")) + "\"value\":45," + base.substr(base.find("\"source\"")),
       "duplicate field `value`", "\"value\":44,\"value\""},
      {"duplicate password before malformed text", base.substr(0, base.size() - 1) + ",\"password\":\"x\",!!",
       "duplicate field `password`", "\"password\""},
      {"number beyond a double", base.substr(0, base.size() - 1) + ",\"extra\":1e400}", "number out of range", "1e400"},
      {"malformed unknown value", base.substr(0, base.size() - 1) + ",\"extra\":[1,}", "expected value", "[1,}"},
      {"126 levels under an unknown key", deep(126), ""},
      {"127 levels under an unknown key", deep(127), "recursion limit exceeded", ",\"extra\":" + std::string(127, '[')},
      {"lower-case servers", with("signal_servers", "\"production\""),
       "unknown variant `production`, expected `Staging` or `Production`", "\"production\""},
      {"servers on the second line", "{\n  \"signal_servers\": \"Nope\"\n}",
       "unknown variant `Nope`, expected `Staging` or `Production`", "\"Nope\""},
      {"servers as object", with("signal_servers", "{\"Production\":null}"), ""},
      {"servers as a number", with("signal_servers", "5"), "invalid type: integer `5`, expected variant identifier",
       "\"signal_servers\":5"},
      {"servers' variant with a value", with("signal_servers", "{\"Production\":1}"),
       "invalid type: integer `1`, expected unit", "{\"Production\":1"},
      {"registration id too large", with("registration_id", "4294967296"),
       "invalid value: integer `4294967296`, expected u32", "4294967296"},
      {"registration id negative", with("registration_id", "-1"), "invalid value: integer `-1`, expected u32",
       "\"registration_id\":-1"},
      {"registration id float", with("registration_id", "1.0"), "invalid type: floating point `1.0`, expected u32",
       "\"registration_id\":1.0"},
      {"device id null", with("device_id", "null"), ""},
      {"password not a string", with("password", "[]"), "invalid type: sequence, expected a string", "\"password\":"},
      {"profile key without padding", with("profile_key", "\"+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s\""),
       "Invalid padding"},
      {"profile key 31 bytes", with("profile_key", "\"+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+w==\""),
       "invalid length 31, expected 32 bytes"},
      {"profile key bad symbol", with("profile_key", "\"*/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s=\""),
       "Invalid symbol 42, offset 0."},
      {"profile key with an escape", escaped_key,
       "invalid type: string \"+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s=\", expected a borrowed string", "/s=\""},
      {"upper-case braced uuid", with("uuid", "\"{0D5A1A3C-6F5E-4C1B-9A2B-3C4D5E6F7A8B}\""), ""},
      {"urn uuid", with("uuid", "\"urn:uuid:0d5a1a3c6f5e4c1b9a2b3c4d5e6f7a8b\""),
       "UUID parsing failed: invalid UUID text of length 41"},
      {"urn uuid in mixed case", with("uuid", "\"Urn:UUID:0d5a1a3c-6f5e-4c1b-9a2b-3c4d5e6f7a8b\""), ""},
      {"uuid of 32 digits", with("uuid", "\"0d5a1a3c6f5e4c1b9a2b3c4d5e6f7a8b\""), ""},
      {"profile key of 41 symbols", with("profile_key", "\"+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+\""),
       "Invalid input length: 41"},
      {"profile key with bits in its last symbol",
       with("profile_key", "\"+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/t=\""), "Invalid last symbol 116, offset 42."},
      {"profile key with padding inside", with("profile_key", "\"+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7=/s=\""),
       "Invalid padding"},
      {"phone as array", with("phone_number", "[{\"value\":1,\"source\":\"idd\"},{\"value\":5},null,\"c\"]"), ""},
      {"phone array of three", with("phone_number", "[{\"value\":1,\"source\":\"idd\"},{\"value\":5},null]"),
       "invalid length 3, expected struct PhoneNumber with 4 elements", "null]"},
      {"phone array of five", with("phone_number", "[{\"value\":1,\"source\":\"idd\"},{\"value\":5},null,null,1]"),
       "trailing characters", "null,null,1"},
      {"code array of one", with("phone_number", "{\"code\":[1],\"national\":{\"value\":5}}"),
       "invalid length 1, expected struct Code with 2 elements", "[1]"},
      {"empty national array", with("phone_number", "{\"code\":[1,\"plus\"],\"national\":[]}"),
       "invalid length 0, expected struct NationalNumber with 1 element", "[]"},
      {"no national value", with("phone_number", "{\"code\":[1,\"plus\"],\"national\":{\"x\":1}}"),
       "missing field `value`", "{\"x\":1}"},
      {"no source before no value", with("phone_number", "{\"code\":{},\"national\":{\"value\":5}}"),
       "missing field `value`", "{\"code\":{}"},
      {"unknown source", with("phone_number", "{\"code\":{\"value\":1,\"source\":\"x\"},\"national\":{\"value\":5}}"),
       "unknown variant `x`, expected one of `plus`, `idd`, `number`, `default`", "\"source\":\"x\""},
      {"unknown keys ignored", with("extra", "{\"deep\":[1,{\"a\":null}]}"), ""},
  };
  for (const auto& c : cases) {
    auto read = registration_data_read(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.name << ": " << (read ? "" : read.error());
      continue;
    }
    // A failed ASSERT leaves the whole test, so the error below is never taken from a successful
    // read; the remaining cases don't run then.
    ASSERT_FALSE(read) << c.name;
    // The expected position is computed from the text instead of written out. For "Nope" on the
    // second line, the newline is at index 1 and the closing quote ends at 28, so the line is 2
    // and the column 28 - 1 - 1 = 26. On the first line there is no newline before, and the column
    // is simply the number of characters read.
    const std::size_t line_start = c.stop ? c.text.rfind('\n', c.text.rfind(*c.stop)) : c.text.rfind('\n');
    const std::size_t through = c.stop ? c.text.rfind(*c.stop) + c.stop->size() : c.text.size();
    const std::size_t line = 1 + std::count(c.text.begin(), c.text.begin() + through, '\n');
    const std::size_t column = line_start == std::string::npos ? through : through - line_start - 1;
    EXPECT_EQ(read.error(), c.error + " at line " + std::to_string(line) + " column " + std::to_string(column))
        << c.name;
  }
  // A document without a pni reads, and the field stays all zero instead of being reported.
  auto no_pni = registration_data_read(without("pni"));
  EXPECT_EQ(no_pni->pni, Uuid{});
  auto upper = registration_data_read(with("uuid", "\"{0D5A1A3C-6F5E-4C1B-9A2B-3C4D5E6F7A8B}\""));
  EXPECT_EQ(upper->uuid, sample().uuid);
  // In array form the phone number's parts go by position: code, national number, extension,
  // carrier. The null is thus the extension and "c" the carrier.
  auto array_phone =
      registration_data_read(with("phone_number", "[{\"value\":1,\"source\":\"idd\"},{\"value\":5},null,\"c\"]"));
  EXPECT_EQ(array_phone->phone_number.carrier, "c");
  EXPECT_EQ(array_phone->phone_number.source, CountryCodeSource::Idd);
}

using Account = StoreFixture;

// Follows one record through save, load, damage and clearing. A load has two layers: the outer one
// tells whether it worked, the inner one whether a record exists, so an empty store is a success
// without a value.
TEST_F(Account, RegistrationLoadSaveAndClear) {
  EXPECT_FALSE(*run(store->load_registration()));
  EXPECT_FALSE(run(store->is_registered()));
  // Set up before the first save, so that the check at the end also covers what saving, loading
  // and the failed parse log.
  platform::log::LogCapture logged;
  ASSERT_TRUE(run(store->save_registration(sample())));
  auto loaded = run(store->load_registration());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_TRUE(**loaded == sample());
  EXPECT_TRUE(run(store->is_registered()));
  // The value column is declared BLOB, so SQLite converts nothing on insert and typeof shows the
  // type the store bound.
  EXPECT_EQ(count("SELECT count(*) FROM kv WHERE key = 'registration' AND typeof(value) = 'text'"), 1);

  // Text and blob values read alike; trailing whitespace is allowed, other trailing text is not.
  exec("UPDATE kv SET value = CAST(value || ' \n' AS BLOB) WHERE key = 'registration'");
  EXPECT_TRUE(**run(store->load_registration()) == sample());
  // The row now ends in a space, a newline and an x. The whitespace alone was accepted, so the x
  // is what makes the load fail; the account then counts as not registered, although the row
  // exists.
  exec("UPDATE kv SET value = CAST(value AS TEXT) || 'x' WHERE key = 'registration'");
  auto broken = run(store->load_registration());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ClientStoreError::Kind::Json);
  EXPECT_FALSE(run(store->is_registered()));

  // Clearing removes the record and every protocol row of both identities, and nothing else.
  exec(
      "INSERT INTO kv VALUES ('master_key', x'01'), ('identity_keypair_aci', x'02'), ('identity_keypair_pni', x'03'), "
      "('sender_certificate', x'04');"
      "INSERT INTO sessions VALUES ('a', 1, 'aci', x'01'), ('a', 1, 'pni', x'01');"
      "INSERT INTO identities VALUES ('a', 'aci', x'05'), ('a', 'pni', x'05');"
      "INSERT INTO pre_keys VALUES (1, 'aci', x''), (1, 'pni', x'');"
      "INSERT INTO signed_pre_keys VALUES (1, 'aci', x''), (1, 'pni', x'');"
      "INSERT INTO kyber_pre_keys (id, identity, record) VALUES (1, 'aci', x''), (1, 'pni', x'');"
      "INSERT INTO sender_keys VALUES ('a', 1, 'pni', x'00', x'');"
      "INSERT INTO threads (recipient_id) VALUES (x'01');");
  ASSERT_TRUE(run(store->account_entropy_pool_store(platform::log::Secret<std::string>(std::string(64, 'z')))));
  ASSERT_TRUE(run(store->clear_registration()));
  for (const char* table : {"sessions", "identities", "pre_keys", "signed_pre_keys", "kyber_pre_keys", "sender_keys"}) {
    EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  // Six rows were in kv before: the registration, the four inserted above and the entropy pool.
  // Only the registration goes, so the identity key pairs and the sender certificate outlive a
  // clear.
  EXPECT_EQ(count("SELECT count(*) FROM kv"), 5);
  EXPECT_EQ(count("SELECT count(*) FROM threads"), 1);
  ASSERT_TRUE(run(store->clear_registration()));  // an empty store clears fine
  // Nothing of the record reached the log.
  for (const auto& line : logged.lines()) EXPECT_EQ(line.find("AbCdEfGh"), std::string::npos) << line;
}

// Clearing is all or nothing: when one table refuses, rows deleted from others must come back.
TEST_F(Account, FailedClearChangesNothing) {
  ASSERT_TRUE(run(store->save_registration(sample())));
  // The trigger fires per deleted row, so pre_keys needs a row for it to refuse anything.
  // RAISE(ABORT) undoes only the statement that failed, so keeping the registration and the
  // session depends on the store rolling back its transaction.
  exec(
      "INSERT INTO sessions VALUES ('a', 1, 'aci', x'01');"
      "CREATE TRIGGER refuse BEFORE DELETE ON pre_keys BEGIN SELECT RAISE(ABORT, 'refused'); END;"
      "INSERT INTO pre_keys VALUES (1, 'aci', x'')");
  auto failed = run(store->clear_registration());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ClientStoreError::Kind::Db);
  // The store passes on the trigger's own message unchanged.
  EXPECT_EQ(failed.error().text(), "refused");
  EXPECT_EQ(count("SELECT count(*) FROM kv WHERE key = 'registration'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM sessions"), 1);
}

// Storing nullopt deletes the pool and also succeeds when there is none; storing a value replaces
// the earlier one, leaving a single row.
TEST_F(Account, EntropyPool) {
  ASSERT_TRUE(run(store->account_entropy_pool_store(std::nullopt)));  // nothing kept: fine
  ASSERT_TRUE(run(store->account_entropy_pool_store(platform::log::Secret<std::string>(std::string(64, 'a')))));
  ASSERT_TRUE(run(store->account_entropy_pool_store(platform::log::Secret<std::string>(std::string(64, '7')))));
  // The expected text is cast because SQLite never treats a text and a blob as equal, even with
  // the same bytes.
  EXPECT_EQ(count("SELECT count(*) FROM kv WHERE key = 'account_entropy_pool' AND typeof(value) = 'blob' "
                  "AND length(value) = 64 AND value = CAST('" +
                  std::string(64, '7') + "' AS BLOB)"),
            1);
  auto kept = run(store->account_entropy_pool_load());
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->expose(), std::string(64, '7'));
  ASSERT_TRUE(run(store->account_entropy_pool_store(std::nullopt)));
  EXPECT_EQ(count("SELECT count(*) FROM kv"), 0);
  auto none = run(store->account_entropy_pool_load());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// A certificate never stored loads as a success without a value. The second one is shorter than
// the first, so the comparison also shows that no byte of the old one remains.
TEST_F(Account, SenderCertificateKeptBetweenRuns) {
  auto missing = run(store->sender_certificate_load());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  ASSERT_TRUE(run(store->sender_certificate_store({1, 2, 3})));
  ASSERT_TRUE(run(store->sender_certificate_store({4, 5})));  // a renewal replaces it
  auto kept = run(store->sender_certificate_load());
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, (std::vector<std::uint8_t>{4, 5}));
}

}  // namespace
}  // namespace quarnet
