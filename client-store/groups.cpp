/*
 * Saves and loads group records in the groups table, turning the access control and member lists
 * into JSON text and back. A save derives the group's id, builds the JSON and binds it all in one
 * statement. A load goes through read_group, which checks and decodes the columns of group_select,
 * and then convert_group, which checks the master key's length. The writers and readers of a
 * record must agree on field names, and the name arrays must follow the order of their enums,
 * because stored names are turned back into enum values by position.
 */
#include "client-store/groups.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <vector>

#include "client-store/debug_texts.hpp"
#include "client-store/json_values.hpp"
#include "client-store/sql.hpp"
#include "platform/base/json_string.hpp"
#include "platform/log/log.hpp"
#include "platform/signal/zkgroup/group_params.hpp"

namespace quarnet {

namespace sqlite = platform::sqlite;
using boost::asio::awaitable;

namespace {

namespace json = platform::base::json;
using json::into;
using json::Read;
using json::Reader;
using json::ReadError;
using json::RecordForm;

// ---- writing ----

class Writer {
 public:
  // The opening brace is written here and the closing one only by close(), so a chain that doesn't
  // end in close() leaves broken JSON. Text "role" = "Default" followed by number "timestamp" = 5
  // gives {"role":"Default","timestamp":5}.
  explicit Writer(std::string& out) : out_(out) { out_ += '{'; }
  // The comma goes before each name but the first, so fields can be chained without knowing which
  // is last. The caller must append exactly one value after this.
  Writer& key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    platform::base::json_string_append(out_, name);
    out_ += ':';
    return *this;
  }
  Writer& text(std::string_view name, std::string_view value) {
    key(name);
    platform::base::json_string_append(out_, value);
    return *this;
  }
  // An absent value is still written, as null, so the record has the same set of fields either
  // way.
  Writer& optional_text(std::string_view name, const std::optional<std::string>& value) {
    key(name);
    if (value)
      platform::base::json_string_append(out_, *value);
    else
      out_ += "null";
    return *this;
  }
  Writer& number(std::string_view name, std::uint64_t value) {
    key(name);
    out_ += std::to_string(value);
    return *this;
  }
  // The key is nested as an object with a "bytes" array of decimal numbers, the shape
  // profile_key_value reads back.
  Writer& profile_key(const std::array<std::uint8_t, 32>& bytes) {
    key("profile_key");
    out_ += "{\"bytes\":[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i) out_ += ',';
      out_ += std::to_string(bytes[i]);
    }
    out_ += "]}";
    return *this;
  }
  void close() { out_ += '}'; }

 private:
  std::string& out_;
  // Belongs to one object: each list item gets a new Writer on the same string, so its first field
  // again has no comma.
  bool first_ = true;
};

// The callback appends straight to the shared string and must add exactly one JSON value, as the
// commas between items are placed here. An empty list gives [].
template <class T, class F>
std::string list_json(const std::vector<T>& items, F write) {
  std::string out;
  out.reserve(128);
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    write(items[i], out);
  }
  out += ']';
  return out;
}

// ---- reading ----

using Fail = std::unexpected<ReadError>;

// An account identity: its plain hyphenated UUID text, written without escapes.
Read<Uuid> aci_value(Reader& reader) {
  auto text = json::borrowed_string_value(reader);
  if (!text) return Fail(text.error());
  auto uuid = uuid_parse_hyphenated(*text);
  if (!uuid) return Fail(reader.error("invalid ACI string"));
  return *uuid;
}

// The 32 bytes of the "bytes" array, neither fewer nor more.
Read<std::array<std::uint8_t, 32>> key_bytes(Reader& reader) {
  // Looking at the next character first lets a value of another kind be reported as a wrong type,
  // before any of it is consumed.
  const auto c = reader.peek();
  if (!c) return Fail(reader.peek_error("EOF while parsing a value"));
  if (c != '[') return Fail(reader.invalid_type("an array of length 32"));
  if (auto r = reader.begin_array(); !r) return Fail(r.error());
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    auto more = reader.next_element();
    if (!more) return Fail(more.error());
    // The index equals the number of bytes read so far, so [1,2] fails at i = 2 with "invalid
    // length 2, expected an array of length 32".
    if (!*more) return Fail(reader.error("invalid length " + std::to_string(i) + ", expected an array of length 32"));
    auto byte = json::unsigned_value(reader, 255, "u8");
    if (!byte) return Fail(byte.error());
    key[i] = static_cast<std::uint8_t>(*byte);
  }
  // After 32 bytes the array has to close here, which is what refuses a 33rd element.
  if (auto r = reader.end_array(); !r) return Fail(r.error());
  return key;
}

Read<std::array<std::uint8_t, 32>> profile_key_value(Reader& reader) {
  static const RecordForm form{"ProfileKey", {"bytes"}};
  std::array<std::uint8_t, 32> key{};
  auto read = json::read_record(reader, form, [&](std::size_t) { return into(key_bytes(reader), key); });
  if (!read) return Fail(read.error());
  return key;
}

// Fields the callback isn't called for keep the defaults of AccessControl: Member for
// member_label, Unknown for the other three.
Read<AccessControl> access_control_value(Reader& reader) {
  static const RecordForm form{
      "AccessControl", {"attributes", "members", "add_from_invite_link", "member_label"}, {"member_label"}, true, 3};
  AccessControl access;
  // The pointers must stand in the order of the form's field names, since read_record's field
  // number picks the target. Field 2 is add_from_invite_link in both.
  AccessLevel* targets[] = {&access.attributes, &access.members, &access.add_from_invite_link, &access.member_label};
  auto read = json::read_record(reader, form, [&](std::size_t field) -> Read<void> {
    // The result is a position in access_level_names, cast directly to the enum: "Administrator"
    // is at 3 there, and AccessLevel::Administrator is 3. Inserting a name or enum value in only
    // one of them would shift the meaning of stored data.
    auto level = json::unit_variant(reader, access_level_names);
    if (!level) return Fail(level.error());
    *targets[field] = static_cast<AccessLevel>(*level);
    return {};
  });
  if (!read) return Fail(read.error());
  return access;
}

// Shares the position rule of the access levels but has its own array, in which "Administrator" is
// at 2, so the two kinds of names can't be swapped.
Read<MemberRole> role_value(Reader& reader) {
  auto role = json::unit_variant(reader, member_role_names);
  if (!role) return Fail(role.error());
  return static_cast<MemberRole>(*role);
}

// The case numbers are positions in the form's field list, with default standing for the last,
// label_emoji. A field added to the list needs its own case, or it would be read as an emoji
// label.
Read<GroupMember> member_value(Reader& reader) {
  static const RecordForm form{"Member",
                               {"aci", "role", "profile_key", "joined_at_revision", "label", "label_emoji"},
                               {"label", "label_emoji"},
                               true,
                               {},
                               {{"uuid", "aci"}}};
  GroupMember member;
  auto read = json::read_record(reader, form, [&](std::size_t field) -> Read<void> {
    switch (field) {
      case 0: return into(aci_value(reader), member.aci);
      case 1: return into(role_value(reader), member.role);
      case 2: return into(profile_key_value(reader), member.profile_key);
      case 3: {
        // The upper limit makes the cast below lossless: 4294967295 is accepted, 4294967296 is an
        // error and not a wrapped 0.
        auto revision = json::unsigned_value(reader, UINT32_MAX, "u32");
        if (!revision) return Fail(revision.error());
        member.joined_at_revision = static_cast<std::uint32_t>(*revision);
        return {};
      }
      case 4: return into(json::optional_string_value(reader), member.label);
      default: return into(json::optional_string_value(reader), member.label_emoji);
    }
  });
  if (!read) return Fail(read.error());
  return member;
}

// Here too the cases follow the form's list and default is the last field, timestamp, which may
// use the full 64-bit range. The member's own uuid and the account that added it go through
// different readers, though pending_members_json writes both with uuid_text.
Read<PendingMember> pending_value(Reader& reader) {
  static const RecordForm form{"PendingMember",
                               {"uuid", "service_id_type", "role", "added_by_aci", "timestamp"},
                               {"service_id_type"},
                               true,
                               {},
                               {{"added_by_uuid", "added_by_aci"}}};
  PendingMember member;
  auto read = json::read_record(reader, form, [&](std::size_t field) -> Read<void> {
    switch (field) {
      case 0: return into(json_values::uuid_value(reader), member.uuid);
      case 1: {
        auto type = json::unit_variant(reader, service_id_type_names);
        if (!type) return Fail(type.error());
        member.service_id_type = static_cast<ServiceIdType>(*type);
        return {};
      }
      case 2: return into(role_value(reader), member.role);
      case 3: return into(aci_value(reader), member.added_by_aci);
      default: return into(json::unsigned_value(reader, UINT64_MAX, "u64"), member.timestamp);
    }
  });
  if (!read) return Fail(read.error());
  return member;
}

Read<RequestingMember> requesting_value(Reader& reader) {
  static const RecordForm form{"RequestingMember", {"aci", "profile_key", "timestamp"}, {}, true, {},
                               {{"uuid", "aci"}}};
  RequestingMember member;
  auto read = json::read_record(reader, form, [&](std::size_t field) -> Read<void> {
    switch (field) {
      case 0: return into(aci_value(reader), member.aci);
      case 1: return into(profile_key_value(reader), member.profile_key);
      default: return into(json::unsigned_value(reader, UINT64_MAX, "u64"), member.timestamp);
    }
  });
  if (!read) return Fail(read.error());
  return member;
}

// A column's list: a JSON array of records, each read by `read`.
template <class T, class F>
std::expected<std::vector<T>, std::string> list_read(std::string_view text, F read) {
  // The first record that can't be read fails the whole list, so callers get either all members or
  // an error, not a shortened list.
  return json::read_document<std::vector<T>>(text, [&](Reader& reader) -> Read<std::vector<T>> {
    std::vector<T> out;
    auto listed = json::sequence(reader, [&]() -> Read<void> {
      auto record = read(reader);
      if (!record) return Fail(record.error());
      out.push_back(std::move(*record));
      return {};
    });
    if (!listed) return Fail(listed.error());
    return out;
  });
}

// A JSON column: TEXT only (NULL is `null_ok` or the empty text); the cause of a failure names
// the column.
template <class T, class F>
sql::SqlResult<std::optional<T>> json_column(sqlite::Statement& statement, int column, bool null_ok, F read) {
  sqlite::Value value = statement.read_value(column);
  std::string text;
  if (std::holds_alternative<sqlite::Null>(value)) {
    // This is the only way to an empty optional. A caller that passes null_ok as false may
    // therefore dereference a successful result twice without checking, as read_group does for the
    // member lists.
    if (null_ok) return std::optional<T>{};
  } else if (const auto* t = std::get_if<std::string>(&value)) {
    text = *t;
  } else {
    const char* found = std::holds_alternative<sqlite::Blob>(value) ? "BLOB" : "INTEGER";
    return std::unexpected(sql::column_error(column, std::string("mismatched types; expected TEXT, found ") + found));
  }
  auto decoded = read(text);
  // The reader's message is tied to the column number here, since the JSON readers don't know
  // which column their text came from.
  if (!decoded) return std::unexpected(sql::column_error(column, decoded.error()));
  return std::optional<T>(std::move(*decoded));
}

// The order of these columns is a contract with read_group, which reads them by number from 0
// (master_key) to 10 (the timer). A column added in the middle means renumbering there. The text
// ends after the table name so that group_where can append its condition, while groups() runs it
// as it is.
constexpr std::string_view group_select =
    "SELECT\n"
    "                master_key,\n"
    "                title,\n"
    "                revision AS \"revision: _\",\n"
    "                invite_link_password,\n"
    "                access_control AS \"access_control: _\",\n"
    "                avatar,\n"
    "                description,\n"
    "                members AS \"members: _\",\n"
    "                pending_members AS \"pending_members: _\",\n"
    "                requesting_members AS \"requesting_members: _\",\n"
    "                disappearing_messages_timer\n"
    "            FROM groups";

// How NULL is treated depends on the column. Title, revision and avatar must be present, or the
// row is refused; access control, description and timer become absent optionals; master key and
// invite password become empty bytes. The columns are read in order and the first failure returns,
// so the error names the lowest failing column.
sql::SqlResult<Groups::Row> read_group(sqlite::Statement& statement) {
  Groups::Row row;
  row.master_key = statement.read_blob(0).value_or(sqlite::Blob{});
  auto title = statement.read_text(1);
  if (!title) return std::unexpected(sql::column_error(1, "unexpected null"));
  row.group.title = std::move(*title);
  // Checked against the 32-bit range first, so the cast below can't change the number. The outer
  // result is a failed check, the inner optional a NULL, and each gets its own error.
  auto revision = sql::read_checked_int(statement, 2, 0, UINT32_MAX);
  if (!revision) return std::unexpected(revision.error());
  if (!*revision) return std::unexpected(sql::column_error(2, "unexpected null"));
  row.group.revision = static_cast<std::uint32_t>(**revision);
  row.group.invite_link_password = statement.read_blob(3).value_or(sqlite::Blob{});
  auto access = json_column<AccessControl>(statement, 4, true, access_control_json_read);
  if (!access) return std::unexpected(access.error());
  row.group.access_control = *access;
  auto avatar = statement.read_text(5);
  if (!avatar) return std::unexpected(sql::column_error(5, "unexpected null"));
  row.group.avatar = std::move(*avatar);
  row.group.description = statement.read_text(6);
  auto members = json_column<std::vector<GroupMember>>(statement, 7, false, group_members_json_read);
  if (!members) return std::unexpected(members.error());
  row.group.members = std::move(**members);
  auto pending = json_column<std::vector<PendingMember>>(statement, 8, false, pending_members_json_read);
  if (!pending) return std::unexpected(pending.error());
  row.group.pending_members = std::move(**pending);
  auto requesting = json_column<std::vector<RequestingMember>>(statement, 9, false, requesting_members_json_read);
  if (!requesting) return std::unexpected(requesting.error());
  row.group.requesting_members = std::move(**requesting);
  auto timer = sql::read_checked_int(statement, 10, INT64_MIN, INT64_MAX);
  if (!timer) return std::unexpected(timer.error());
  if (*timer)
    row.group.disappearing_messages_timer = GroupTimer{static_cast<std::uint32_t>(static_cast<std::uint64_t>(**timer))};
  return row;
}

// Takes the row by value so that the record, with its lists, is moved out and not copied.
GroupItem convert_group(Groups::Row row) {
  const auto span = OVLA_TRACE_SPAN(data_target, "into_group", {"self", platform::log::display(sql_group_debug(row))});
  // The length has to be checked before the copy: the target holds exactly 32 bytes, so a longer
  // blob would be written past its end, and a shorter one would leave zeros that pass for part of
  // the key.
  if (row.master_key.size() != 32) return std::unexpected(ClientStoreError::invalid_format());
  GroupMasterKey key{};
  std::copy(row.master_key.begin(), row.master_key.end(), key.begin());
  return std::pair{key, std::move(row.group)};
}

}  // namespace

// The enum value is used as an index without a range check, so it must be one of the declared
// levels. A default AccessControl gives "Unknown" for the first three fields and "Member" for
// member_label.
std::string access_control_json(const AccessControl& access) {
  std::string out;
  out.reserve(128);
  Writer(out)
      .text("attributes", access_level_names[static_cast<std::size_t>(access.attributes)])
      .text("members", access_level_names[static_cast<std::size_t>(access.members)])
      .text("add_from_invite_link", access_level_names[static_cast<std::size_t>(access.add_from_invite_link)])
      .text("member_label", access_level_names[static_cast<std::size_t>(access.member_label)])
      .close();
  return out;
}

// The names written here have to be those in the form of member_value; renaming one on one side
// alone makes saved groups unreadable or loses the field.
std::string group_members_json(const std::vector<GroupMember>& members) {
  return list_json(members, [](const GroupMember& m, std::string& out) {
    Writer(out)
        .text("aci", uuid_text(m.aci))
        .text("role", member_role_names[static_cast<std::size_t>(m.role)])
        .profile_key(m.profile_key)
        .number("joined_at_revision", m.joined_at_revision)
        .optional_text("label", m.label)
        .optional_text("label_emoji", m.label_emoji)
        .close();
  });
}

// Paired with pending_value in the same way. The timestamp is written as a bare decimal number,
// and the reader accepts the whole unsigned 64-bit range, so every value survives the round trip.
std::string pending_members_json(const std::vector<PendingMember>& members) {
  return list_json(members, [](const PendingMember& m, std::string& out) {
    Writer(out)
        .text("uuid", uuid_text(m.uuid))
        .text("service_id_type", service_id_type_names[static_cast<std::size_t>(m.service_id_type)])
        .text("role", member_role_names[static_cast<std::size_t>(m.role)])
        .text("added_by_aci", uuid_text(m.added_by_aci))
        .number("timestamp", m.timestamp)
        .close();
  });
}

std::string requesting_members_json(const std::vector<RequestingMember>& members) {
  return list_json(members, [](const RequestingMember& m, std::string& out) {
    Writer(out).text("aci", uuid_text(m.aci)).profile_key(m.profile_key).number("timestamp", m.timestamp).close();
  });
}

std::expected<AccessControl, std::string> access_control_json_read(std::string_view text) {
  return json::read_document<AccessControl>(text, access_control_value);
}

std::expected<std::vector<GroupMember>, std::string> group_members_json_read(std::string_view text) {
  return list_read<GroupMember>(text, member_value);
}

std::expected<std::vector<PendingMember>, std::string> pending_members_json_read(std::string_view text) {
  return list_read<PendingMember>(text, pending_value);
}

std::expected<std::vector<RequestingMember>, std::string> requesting_members_json_read(std::string_view text) {
  return list_read<RequestingMember>(text, requesting_value);
}

GroupId group_id_of(const GroupMasterKey& master_key) {
  return platform::signal::zkgroup::GroupSecretParams::derive_from_master_key(master_key).group_id();
}

// Only rows without an id are selected, so running this again leaves filled rows alone. No
// transaction is opened here: whether updates made before a failure are kept is up to the caller.
std::expected<void, sqlite::Error> groups_fill_ids(sqlite::Connection& connection) {
  auto query = sql::prepare(connection, "SELECT master_key FROM groups WHERE group_id IS NULL");
  if (!query) return std::unexpected(query.error());
  // All keys are collected before the first update, because the updates change group_id, the
  // column the query filters on, and would otherwise alter the set of rows while it is being read.
  auto keys = sql::collect_rows(**query, [](sqlite::Statement& row) -> sql::SqlResult<sqlite::Blob> {
    return row.read_blob(0).value_or(sqlite::Blob{});
  });
  if (!keys) return std::unexpected(keys.error());
  for (const auto& bytes : *keys) {
    // Such a row keeps its NULL id, so it is selected and skipped again on each later run.
    if (bytes.size() != 32) continue;
    GroupMasterKey key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    const GroupId id = group_id_of(key);
    auto filled = sql::execute(connection, "UPDATE groups SET group_id = ? WHERE master_key = ?",
                               std::span<const std::uint8_t>(id), std::span<const std::uint8_t>(key));
    if (!filled) return std::unexpected(filled.error());
  }
  return {};
}

// The position moves on even if the conversion fails, so one bad row doesn't block the rest. With
// three rows, the second having a 31-byte key, the calls return a group, an error, a group and
// then nothing. The row is moved out, so it can be taken only once.
std::optional<GroupItem> Groups::next() {
  if (next_ >= rows_.size()) return std::nullopt;
  return convert_group(std::move(rows_[next_++]));
}

namespace {

// The statement that saves a group, with the group's row values bound.
auto sql_group_from_group(const GroupMasterKey& master_key, const GroupRecord& group) {
  const auto span = OVLA_TRACE_SPAN(data_target, "from_group",
                                    {"master_key", platform::log::display(group_master_key_debug(master_key))},
                                    {"group", platform::log::display(group_debug(group))});
  // An absent access control or timer stays an empty optional, to be stored as NULL, which
  // read_group turns back into an absent value.
  std::optional<std::string> access;
  if (group.access_control) access = access_control_json(*group.access_control);
  std::optional<std::int64_t> timer;
  if (group.disappearing_messages_timer) timer = group.disappearing_messages_timer->duration;
  // The job owns copies of everything it binds, with the JSON and the id already worked out, so it
  // doesn't depend on the caller's key and record while it waits to run. Since the id is derived
  // at each save, it can't drift from the master key.
  return [master_key, group_id = group_id_of(master_key), title = group.title, revision = group.revision,
          password = group.invite_link_password, access = std::move(access), avatar = group.avatar,
          description = group.description, members = group_members_json(group.members),
          pending = pending_members_json(group.pending_members),
          requesting = requesting_members_json(group.requesting_members), timer](sqlite::Connection& connection) {
    // REPLACE deletes the old row and inserts a new one, so a column left out of this list falls
    // back to its default on every save and isn't kept. A new column must be added to the list,
    // the placeholders and the arguments, in the same place in each.
    return sql::execute(connection,
                        "INSERT OR REPLACE INTO groups (master_key, title, revision, invite_link_password,\n"
                        "                access_control, avatar, description, members, pending_members,\n"
                        "                requesting_members, disappearing_messages_timer, group_id)\n"
                        "            VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        std::span<const std::uint8_t>(master_key), title, revision,
                        std::span<const std::uint8_t>(password), access, avatar, description, members, pending,
                        requesting, timer, std::span<const std::uint8_t>(group_id));
  };
}

// The group whose `column` (the master key, or the id beside it) holds `value`.
awaitable<StoreResult<std::optional<GroupRecord>>> group_where(ClientStore& store, std::string_view column,
                                                               std::array<std::uint8_t, 32> value) {
  // A column name can't be a bound parameter, so it becomes part of the SQL text, while the value
  // is bound. Both callers pass string literals; the job holds only a view of the name, so a
  // temporary string would not live long enough.
  auto job = [column, value](sqlite::Connection& connection) -> sql::SqlResult<std::optional<Groups::Row>> {
    auto statement =
        sql::prepare(connection, fmt::format("{}\n            WHERE {} = ?\n            LIMIT 1", group_select, column),
                     std::span<const std::uint8_t>(value));
    if (!statement) return std::unexpected(statement.error());
    auto row = (**statement).step();
    if (!row) return std::unexpected(row.error());
    // No match is a success with an empty optional, which the caller sees as distinct from a
    // database error.
    if (!*row) return std::optional<Groups::Row>{};
    auto read = read_group(**statement);
    if (!read) return std::unexpected(read.error());
    return std::optional<Groups::Row>(std::move(*read));
  };
  auto row = co_await store.run(std::move(job));
  if (!row) co_return std::unexpected(ClientStoreError::db(row.error()));
  if (!*row) co_return std::optional<GroupRecord>{};
  // A row found by its id may still have a master key of the wrong length, and that is returned as
  // an error, not as an absent group. The key itself is dropped, only the record goes back.
  auto item = convert_group(std::move(**row));
  if (!item) co_return std::unexpected(item.error());
  co_return std::optional<GroupRecord>(std::move(item->second));
}

}  // namespace

awaitable<StoreResult<void>> GroupStore::save_group(const GroupMasterKey& master_key, const GroupRecord& group) {
  // Both references are last read here, before the co_await; from then on the job's copies are
  // used.
  auto job = sql_group_from_group(master_key, group);
  auto done = co_await store.run(std::move(job));
  if (!done) co_return std::unexpected(ClientStoreError::db(done.error()));
  co_return StoreResult<void>{};
}

awaitable<StoreResult<std::optional<GroupRecord>>> GroupStore::group(const GroupMasterKey& master_key) {
  // The key is passed on by value, but the store by reference, so this GroupStore must outlive the
  // awaited read.
  auto read = group_where(store, "master_key", master_key);
  co_return co_await std::move(read);
}

// Finds only rows whose group_id has been filled, by save_group or groups_fill_ids; a row still
// holding NULL there matches no id.
awaitable<StoreResult<std::optional<GroupRecord>>> GroupStore::group_by_id(const GroupId& group_id) {
  auto read = group_where(store, "group_id", group_id);
  co_return co_await std::move(read);
}

// Errors come at two levels. A row that read_group refuses, for example for broken JSON, fails the
// whole call, whereas a master key of the wrong length shows up later, as the one failed item from
// Groups::next. The query sets no order, so callers must not count on one.
awaitable<StoreResult<Groups>> GroupStore::groups() {
  auto job = [](sqlite::Connection& connection) -> sql::SqlResult<std::vector<Groups::Row>> {
    auto statement = sql::prepare(connection, group_select);
    if (!statement) return std::unexpected(statement.error());
    return sql::collect_rows(**statement, read_group);
  };
  auto rows = co_await store.run(std::move(job));
  if (!rows) co_return std::unexpected(ClientStoreError::db(rows.error()));
  co_return Groups(std::move(*rows));
}

}  // namespace quarnet
