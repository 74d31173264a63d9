/*
 * Keeps message contents, contacts, profile keys and sticker packs in the client store and reads
 * them back as typed values. A write first turns its value into plain columns and then runs as one
 * job, inside a transaction where several rows belong together. A read gathers raw rows in the job
 * and converts them afterwards; lists of messages and contacts are converted one by one as next()
 * is called. Saving a content also records which messages it names, and contents_naming finds
 * contents through those records. Threads get their row on the first write and are found by group
 * key or recipient.
 */
#include "client-store/contents.hpp"

#include <set>
#include <tuple>

#include <fmt/format.h>

#include "client-store/content_names.hpp"
#include "client-store/debug_texts.hpp"
#include "client-store/json_values.hpp"
#include "client-store/sql.hpp"
#include "client-store/thread_message_rows.hpp"
#include "platform/base/json_string.hpp"
#include "platform/log/log.hpp"
#include "platform/proto/message.hpp"

namespace quarnet {

namespace sqlite = platform::sqlite;
namespace proto = brenik::proto;
using boost::asio::awaitable;

namespace {

// The body as the member of a Content message.
proto::Content content_from_payload(const proto::ContentPayload& payload) {
  proto::Content content;
  std::visit(
      [&](const auto& message) {
        using M = std::decay_t<decltype(message)>;
        // The alternative's type picks the member at compile time. The decryption error is the one
        // kept as encoded bytes instead of as a message. The last branch takes whatever is left as
        // an edit, so a new alternative of the payload needs a branch of its own before it.
        if constexpr (std::is_same_v<M, proto::NullMessage>)
          content.content = proto::Content::NullMessage{message};
        else if constexpr (std::is_same_v<M, proto::DataMessage>)
          content.content = proto::Content::DataMessage{message};
        else if constexpr (std::is_same_v<M, proto::SyncMessage>)
          content.content = proto::Content::SyncMessage{message};
        else if constexpr (std::is_same_v<M, proto::CallMessage>)
          content.content = proto::Content::CallMessage{message};
        else if constexpr (std::is_same_v<M, proto::ReceiptMessage>)
          content.content = proto::Content::ReceiptMessage{message};
        else if constexpr (std::is_same_v<M, proto::TypingMessage>)
          content.content = proto::Content::TypingMessage{message};
        else if constexpr (std::is_same_v<M, proto::DecryptionErrorMessage>)
          content.content = proto::Content::DecryptionErrorMessage{platform::proto::encode(message)};
        else if constexpr (std::is_same_v<M, proto::StoryMessage>)
          content.content = proto::Content::StoryMessage{message};
        else
          content.content = proto::Content::EditMessage{message};
      },
      payload);
  return content;
}

// The thread's keys for the statements that find a thread by either of them.
struct ThreadKeys {
  // One of the two is set, by the kind of thread. The other is bound as NULL, and a comparison
  // with NULL is not true in SQL, so "group_master_key = ? OR recipient_id = ?" matches by the key
  // that is set.
  std::optional<std::vector<std::uint8_t>> group_master_key;
  std::optional<std::vector<std::uint8_t>> recipient_id;
};

ThreadKeys thread_keys(const Thread& thread) {
  ThreadKeys keys;
  if (const auto* group = thread.group_key()) keys.group_master_key.emplace(group->begin(), group->end());
  // Only the UUID is kept, not whether the id was an ACI or a PNI; thread_of_keys gives every
  // recipient back as an ACI.
  if (const auto* contact = thread.contact_id()) keys.recipient_id.emplace(contact->uuid.begin(), contact->uuid.end());
  return keys;
}

// read_thread_message reads by position, so the order of these eleven columns (0 to 10) is part of
// its contract. The selects in thread_message_names_fill and contents_naming repeat the order and
// put their extra columns from 11 on; a change here has to be made there as well.
constexpr std::string_view thread_message_select =
    "SELECT\n"
    "                ts AS \"ts: _\",\n"
    "                server_ts AS \"server_ts: _\",\n"
    "                sender_service_id,\n"
    "                sender_device_id AS \"sender_device_id: _\",\n"
    "                destination_service_id,\n"
    "                needs_receipt,\n"
    "                unidentified_sender,\n"
    "                content_body,\n"
    "                was_plaintext,\n"
    "                pni_verified,\n"
    "                arrival\n"
    "            FROM thread_messages";

// Reads the statement's current row. Only ts has to be present: an absent server_ts, pni_verified
// or arrival stays empty, and other nulls become 0, false or an empty value. Whether the result
// makes a valid content is left to content_from_thread_message.
sql::SqlResult<SqlThreadMessage> read_thread_message(sqlite::Statement& statement) {
  SqlThreadMessage row;
  auto ts = sql::read_checked_int(statement, 0, INT64_MIN, INT64_MAX);
  if (!ts) return std::unexpected(ts.error());
  if (!*ts) return std::unexpected(sql::column_error(0, "unexpected null"));
  row.ts = **ts;
  auto server_ts = sql::read_checked_int(statement, 1, INT64_MIN, INT64_MAX);
  if (!server_ts) return std::unexpected(server_ts.error());
  row.server_ts = *server_ts;
  row.sender_service_id = statement.read_text(2).value_or("");
  // This range is wider than what content_from_thread_message accepts. A stored 200 is read here
  // and refused there as an invalid device id, while 300 fails here as a column error; NULL
  // becomes 0 and is refused there too.
  auto device = sql::read_checked_int(statement, 3, 0, 255);
  if (!device) return std::unexpected(device.error());
  row.sender_device_id = device->value_or(0);
  row.destination_service_id = statement.read_text(4).value_or("");
  row.needs_receipt = statement.read_int(5).value_or(0) != 0;
  row.unidentified_sender = statement.read_int(6).value_or(0) != 0;
  row.content_body = statement.read_blob(7).value_or(sqlite::Blob{});
  row.was_plaintext = statement.read_int(8).value_or(0) != 0;
  row.pni_verified = statement.read_text(9);
  // The counter in row_arrival starts at 1, so 0 or a negative number is an error. NULL is kept as
  // none.
  auto arrival = sql::read_checked_int(statement, 10, 1, INT64_MAX);
  if (!arrival) return std::unexpected(arrival.error());
  row.arrival = *arrival;
  return row;
}

// "+", a country code and a national number: 2 to 15 digits, the first not zero.
bool is_e164(std::string_view text) {
  // The length includes the "+": "+1" has 2 characters and fails, "+12" passes, and 16 digits make
  // 17 characters and fail. The length test has to come first, because it is what makes text[0]
  // and text[1] readable.
  if (text.size() < 3 || text.size() > 16 || text[0] != '+' || text[1] == '0') return false;
  for (char c : text.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void json_optional_string(const std::optional<std::string>& text, std::string& out) {
  if (text)
    platform::base::json_string_append(out, *text);
  else
    out += "null";
}

// The left join keeps a contact that has no verification row; its columns 8 to 10 are then NULL.
// read_contact reads by position, and the callers append their own WHERE or ORDER BY.
constexpr std::string_view contact_select =
    "SELECT\n"
    "                uuid AS \"uuid: _\",\n"
    "                phone_number,\n"
    "                name,\n"
    "                profile_key,\n"
    "                expire_timer,\n"
    "                expire_timer_version,\n"
    "                inbox_position,\n"
    "                avatar,\n"
    "                destination_aci AS \"destination_aci: _\",\n"
    "                identity_key,\n"
    "                is_verified\n"
    "            FROM contacts c\n"
    "            LEFT JOIN contacts_verification_state cv ON c.uuid = cv.destination_aci";

sql::SqlResult<Contacts::Row> read_contact(sqlite::Statement& statement) {
  Contacts::Row row;
  auto uuid = statement.read_value(0);
  const auto* uuid_bytes = std::get_if<sqlite::Blob>(&uuid);
  // NULL fails here as well, since it is not a blob. Past this point the copy fills the contact's
  // UUID exactly.
  if (!uuid_bytes || uuid_bytes->size() != 16) return std::unexpected(sql::column_error(0, "expected a 16-byte UUID"));
  std::copy(uuid_bytes->begin(), uuid_bytes->end(), row.contact.uuid.begin());
  // The number is taken as text and not checked here. convert_contact checks it later, so a bad
  // number becomes the error of its own contact and not of the query.
  row.phone_text = statement.read_text(1);
  auto name = statement.read_text(2);
  if (!name) return std::unexpected(sql::column_error(2, "unexpected null"));
  row.contact.name = std::move(*name);
  row.contact.profile_key = statement.read_blob(3).value_or(sqlite::Blob{});
  for (int column : {4, 5, 6}) {
    auto value = sql::read_checked_int(statement, column, INT64_MIN, INT64_MAX);
    if (!value) return std::unexpected(value.error());
    if (!*value) return std::unexpected(sql::column_error(column, "unexpected null"));
    // Only the low 32 bits are kept, with no range error: a stored 4294967297 (2^32 + 1) becomes
    // 1, and -1 becomes 4294967295. The cast goes through uint64_t so that this is plain modular
    // arithmetic.
    auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(**value));
    (column == 4   ? row.contact.expire_timer
     : column == 5 ? row.contact.expire_timer_version
                   : row.contact.inbox_position) = low;
  }
  if (auto avatar = statement.read_blob(7)) {
    // The table keeps an avatar's bytes alone, since save_contact binds nothing else of it. Its
    // content type is therefore gone after a save, and each avatar read back gets this general
    // one.
    row.contact.avatar = ContactRecord::Avatar{"application/octet-stream", std::move(*avatar)};
  }
  // The verification row's ACI is kept as the contact's 16 UUID bytes, like contacts.uuid.
  auto aci = statement.read_value(8);
  // NULL is passed over, being what a contact without a verification row has, and so is a blob of
  // another size: both leave the record without an ACI. A value of another type is an error.
  if (const auto* aci_bytes = std::get_if<sqlite::Blob>(&aci)) {
    if (aci_bytes->size() == 16) {
      Uuid id{};
      std::copy(aci_bytes->begin(), aci_bytes->end(), id.begin());
      row.contact.verified.destination_aci = uuid_text(id);
      row.contact.verified.destination_aci_binary = *aci_bytes;
    }
  } else if (!std::holds_alternative<sqlite::Null>(aci)) {
    return std::unexpected(sql::column_error(8, "mismatched types; expected BLOB"));
  }
  row.contact.verified.identity_key = statement.read_blob(9);
  // The reverse of what save_contact writes: 1 becomes state 1, 0 becomes state 2, and NULL leaves
  // the state unset.
  if (auto verified = statement.read_int(10)) row.contact.verified.state = *verified != 0 ? 1 : 2;
  return row;
}

// Having no phone number is fine, but one that is present has to pass is_e164 before it moves into
// the contact; otherwise the whole contact is refused.
StoreResult<ContactRecord> convert_contact(Contacts::Row row) {
  const auto span = OVLA_TRACE_SPAN(data_target, "try_into", {"self", platform::log::display(sql_contact_debug(row))});
  if (row.phone_text) {
    if (!is_e164(*row.phone_text)) {
      return std::unexpected(ClientStoreError::phone_number("not a phone number with a country code"));
    }
    row.contact.phone_number = std::move(row.phone_text);
  }
  return std::move(row.contact);
}

}  // namespace

std::int64_t timestamp_millis(Timestamp timestamp) { return timestamp.time_since_epoch().count(); }

Timestamp timestamp_from_millis(std::int64_t millis) { return Timestamp(std::chrono::milliseconds(millis)); }

// Turns a raw row into a content, and is the place where stored values are held to the protocol's
// types. The checks run in order (body, sender, destination, device, verified PNI, payload) and
// the first to fail decides the error: the device has its own kind, the others give
// invalid_format.
StoreResult<ReceivedContent> content_from_thread_message(SqlThreadMessage row) {
  // The body is what people wrote: the span names it without showing it.
  const auto span = OVLA_TRACE_SPAN(
      data_target, "try_into", {"self.ts", row.ts}, {"self.sender_service_id", row.sender_service_id},
      {"self.sender_device_id", row.sender_device_id}, {"self.destination_service_id", row.destination_service_id},
      {"self.needs_receipt", row.needs_receipt}, {"self.unidentified_sender", row.unidentified_sender},
      {"self.was_plaintext", row.was_plaintext}, {"self.content_body", platform::log::display("[...]")});
  auto decoded = platform::proto::decode<proto::Content>(row.content_body);
  if (!decoded) return std::unexpected(ClientStoreError::invalid_format());
  auto sender = ServiceId::parse(row.sender_service_id);
  if (!sender) return std::unexpected(ClientStoreError::invalid_format());
  auto destination = ServiceId::parse(row.destination_service_id);
  if (!destination) return std::unexpected(ClientStoreError::invalid_format());
  // Device ids run from 1 to 127 here, which also makes the cast to uint8_t below lossless.
  if (row.sender_device_id < 1 || row.sender_device_id > 127) {
    return std::unexpected(ClientStoreError::invalid_device_id());
  }
  Metadata metadata;
  metadata.sender = *sender;
  metadata.destination = *destination;
  metadata.sender_device = static_cast<std::uint8_t>(row.sender_device_id);
  metadata.timestamp = timestamp_from_millis(row.ts);
  // A row without a server time takes the sender's time, so the metadata has a value in both
  // fields.
  metadata.server_timestamp = timestamp_from_millis(row.server_ts.value_or(row.ts));
  if (row.pni_verified) {
    auto pni = ServiceId::parse(*row.pni_verified);
    // An id that parses but is an ACI is refused too; content_columns writes nothing but a PNI
    // into this column.
    if (!pni || pni->kind != ServiceIdKind::Pni) return std::unexpected(ClientStoreError::invalid_format());
    metadata.pni_verified = *pni;
  }
  metadata.needs_receipt = row.needs_receipt;
  metadata.unidentified_sender = row.unidentified_sender;
  metadata.was_plaintext = row.was_plaintext;
  // Bytes that decode as a Content may still yield no payload, and such a row is refused like one
  // that does not decode.
  auto body = proto::content_payload_from(std::move(*decoded));
  if (!body) return std::unexpected(ClientStoreError::invalid_format());
  return ReceivedContent{metadata, std::move(*body), row.arrival};
}

// An empty optional means the end, whereas a row that cannot be converted gives an error in its
// place. The position has moved on by then, so a caller may go past the error and ask for the next
// row. Each row is moved out and handed over once.
std::optional<StoreResult<ReceivedContent>> ThreadMessages::next() {
  if (next_ >= rows_.size()) return std::nullopt;
  return content_from_thread_message(std::move(rows_[next_++]));
}

// Works like ThreadMessages::next: a contact refused for its phone number gives an error, and the
// following call goes on with the contact after it.
std::optional<StoreResult<ContactRecord>> Contacts::next() {
  if (next_ >= rows_.size()) return std::nullopt;
  return convert_contact(std::move(rows_[next_++]));
}

// The result is the group's master key or the contact's 16 UUID bytes. The bytes alone do not say
// which, so thread_message_row records the kind beside them. A thread without a group key must
// have a contact, because the contact is dereferenced with no further test.
std::vector<std::uint8_t> thread_key_bytes(const Thread& thread) {
  if (const auto* master_key = thread.group_key()) return {master_key->begin(), master_key->end()};
  const auto& uuid = thread.contact_id()->uuid;
  return {uuid.begin(), uuid.end()};
}

namespace {

// The senders are turned into text because that is the form in the named_sender column, and
// contents_naming looks them up by the same text. For a content other than an edit the list
// includes the content's own keys, so a look-up of a message finds the message itself too.
std::vector<std::pair<std::string, std::int64_t>> name_texts(const ReceivedContent& content) {
  std::vector<std::pair<std::string, std::int64_t>> names;
  for (const auto& [sender, ts] : content_named_keys(content)) names.emplace_back(sender.text(), ts);
  return names;
}

// The same name can come up twice, for instance when a message both quotes and reacts to one other
// message, or when a content is written again. OR IGNORE skips a row that would break a uniqueness
// rule, where a plain INSERT would fail the whole write.
sql::SqlResult<void> add_names(sqlite::Connection& connection, std::int64_t thread_id, std::int64_t ts,
                               const std::string& sender,
                               const std::vector<std::pair<std::string, std::int64_t>>& names) {
  for (const auto& [named_sender, named_ts] : names) {
    auto added = sql::execute(connection,
                              "INSERT OR IGNORE INTO thread_message_names\n"
                              "                (named_sender, named_ts, thread_id, ts, sender_service_id)\n"
                              "            VALUES (?, ?, ?, ?, ?)",
                              named_sender, named_ts, thread_id, ts, sender);
    if (!added) return std::unexpected(added.error());
  }
  return {};
}

}  // namespace

// Collects everything a write needs, so that write_thread_message can work from the row alone,
// without the thread or the content.
ThreadMessageRow thread_message_row(const Thread& thread, const ReceivedContent& content) {
  ThreadMessageRow row;
  row.thread_key = thread_key_bytes(thread);
  row.group = thread.group_key() != nullptr;
  row.content = content_columns(content);
  row.names = name_texts(content);
  return row;
}

// Records the names for the contents already in the table, as a job done once. A row in kv marks
// it as due, and that row is deleted in the same transaction that adds the names: a run that stops
// halfway leaves the mark uncommitted and starts over next time, and after a complete run the
// function returns at the first check.
sql::SqlResult<void> thread_message_names_fill(sqlite::Connection& connection) {
  auto unfilled = sql::fetch_optional_bytes(connection, "SELECT 1 FROM kv WHERE key = 'thread_message_names_unfilled'");
  if (!unfilled) return std::unexpected(unfilled.error());
  if (!*unfilled) return {};
  auto transaction = connection.begin();
  if (!transaction) return std::unexpected(transaction.error());
  // The rows are gathered first and the statement ends with the inner block, so that no read is
  // still under way when add_names writes on the same connection.
  std::vector<std::pair<std::int64_t, SqlThreadMessage>> rows;
  {
    // The columns read_thread_message reads, then the thread.
    auto statement = sql::prepare(connection,
                                  "SELECT ts, server_ts, sender_service_id, sender_device_id, destination_service_id,\n"
                                  "                needs_receipt, unidentified_sender, content_body, was_plaintext,\n"
                                  "                pni_verified, arrival, thread_id FROM thread_messages");
    if (!statement) return std::unexpected(statement.error());
    while (true) {
      auto step = (**statement).step();
      if (!step) return std::unexpected(step.error());
      if (!*step) break;
      auto read = read_thread_message(**statement);
      // A row that cannot be read, here or in the conversion below, is passed over and gets no
      // names. Returning its error would make ClientStore::open fail because of one bad row.
      if (!read) continue;
      rows.emplace_back((**statement).read_int(11).value_or(0), std::move(*read));
    }
  }
  for (auto& [thread_id, row] : rows) {
    // The time and the sender are taken before the conversion, which consumes the row; add_names
    // needs both as the table has them, to point back at this content.
    const std::int64_t ts = row.ts;
    const std::string sender = row.sender_service_id;
    auto content = content_from_thread_message(std::move(row));
    if (!content) continue;
    if (auto added = add_names(connection, thread_id, ts, sender, name_texts(*content)); !added) return added;
  }
  auto done = sql::execute(connection, "DELETE FROM kv WHERE key = 'thread_message_names_unfilled'");
  if (!done) return std::unexpected(done.error());
  if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
  return {};
}

// The reverse of content_from_thread_message. The arrival is absent because it depends on what the
// table holds at the moment of writing; row_arrival settles it inside the write.
ContentColumns content_columns(const ReceivedContent& content) {
  const Metadata& m = content.metadata;
  ContentColumns columns;
  columns.ts = timestamp_millis(m.timestamp);
  columns.server_ts = timestamp_millis(m.server_timestamp);
  columns.sender = m.sender.text();
  columns.device = std::int64_t{m.sender_device};
  columns.destination = m.destination.text();
  columns.needs_receipt = m.needs_receipt;
  columns.unidentified = m.unidentified_sender;
  columns.body = content_body_bytes(content.body);
  columns.plaintext = m.was_plaintext;
  // The text is rebuilt as a PNI from the UUID, whatever kind the id had, since the reader refuses
  // other kinds.
  if (m.pni_verified) columns.pni_verified = ServiceId::pni(m.pni_verified->uuid).text();
  return columns;
}

namespace {

// Where a content written now stands in the order the store took contents: a content written
// again (the same sender's, at the same time, in the same thread) keeps its place, one kept before
// places were given keeps none (NULL), and a new one comes after every place given so far. The
// places come from a counter in kv rather than the rows themselves, so that none is ever given
// twice, whatever was deleted.
sql::SqlResult<std::optional<std::int64_t>> row_arrival(sqlite::Connection& connection, std::int64_t thread_id,
                                                        const ContentColumns& content) {
  {
    // Time, thread and sender together are what marks a content as the same one; the body plays no
    // part, so a changed body under the same three keeps its place.
    auto kept = sql::prepare(connection,
                             "SELECT arrival FROM thread_messages WHERE ts = ? AND thread_id = ? "
                             "AND sender_service_id = ?",
                             content.ts, thread_id, content.sender);
    if (!kept) return std::unexpected(kept.error());
    auto found = (**kept).step();
    if (!found) return std::unexpected(found.error());
    // A kept NULL is returned as none and ends the look-up here, so writing an old content again
    // takes no number from the counter.
    if (*found) return (**kept).read_int(0);
  }
  // The first use inserts 1; each later one conflicts with the kept row, adds 1 and returns the
  // new value, giving 1, 2, 3. In save_thread_message this is in the same transaction as the
  // content, so the counter and the row that uses it are committed together.
  auto next = sql::prepare(connection,
                           "INSERT INTO kv (key, value) VALUES ('thread_message_arrival', 1) "
                           "ON CONFLICT (key) DO UPDATE SET value = value + 1 RETURNING value");
  if (!next) return std::unexpected(next.error());
  auto given = (**next).step();
  if (!given) return std::unexpected(given.error());
  if (!*given) return std::unexpected(no_rows_error());
  return (**next).read_int(0);
}

// Whether the content kept at the row's place (the same sender's, at the same time, in the thread)
// is what a deletion for everyone left of it, and the row isn't: the deletion stands for good, so a
// copy written later (the account's own message saved once its send ended, after its deletion was
// kept) doesn't bring its body back.
sql::SqlResult<bool> deletion_stands(sqlite::Connection& connection, std::int64_t thread_id,
                                     const ContentColumns& content) {
  // A deletion is recognised by its stored bytes, those of an empty NullMessage. They are the same
  // on each call, so they are encoded once and kept.
  static const std::vector<std::uint8_t> deleted = content_body_bytes(proto::NullMessage{});
  // The deletion itself has to get through, whether it replaces a body or is written again; only
  // other bodies can be held back.
  if (content.body == deleted) return false;
  auto kept = sql::fetch_aggregate(connection,
                                   "SELECT EXISTS (SELECT 1 FROM thread_messages WHERE ts = ? AND thread_id = ? "
                                   "AND sender_service_id = ? AND content_body = ?)",
                                   content.ts, thread_id, content.sender, std::span<const std::uint8_t>(deleted));
  if (!kept) return std::unexpected(kept.error());
  return kept->value_or(0) != 0;
}

}  // namespace

// Writes the thread, the content and its names on the connection it is given and starts no
// transaction, so a caller needs one around it for these to be kept together. The thread comes
// first because the rest is keyed by its id. The deletion test comes before row_arrival, so a copy
// that is dropped takes no place in the order.
sql::SqlResult<void> write_thread_message(sqlite::Connection& connection, const ThreadMessageRow& row) {
  std::int64_t thread_id = 0;
  {
    // On a conflict the update sets the key to the value it already has. That changes nothing, but
    // it makes RETURNING give the id of an existing thread as well; with DO NOTHING there would be
    // no row to read. The parameter is numbered because it is used twice and bound once.
    auto upsert =
        sql::prepare(connection,
                     row.group ? "INSERT INTO threads(recipient_id, group_master_key) VALUES (NULL, ?1)\n"
                                 "                    ON CONFLICT DO UPDATE SET group_master_key = ?1 "
                                 "RETURNING id"
                               : "INSERT INTO threads(recipient_id, group_master_key) VALUES (?1, NULL)\n"
                                 "                    ON CONFLICT DO UPDATE SET recipient_id = ?1 RETURNING id",
                     std::span<const std::uint8_t>(row.thread_key));
    if (!upsert) return std::unexpected(upsert.error());
    auto found = (**upsert).step();
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(no_rows_error());
    thread_id = (**upsert).read_int(0).value_or(0);
  }
  auto stands = deletion_stands(connection, thread_id, row.content);
  if (!stands) return std::unexpected(stands.error());
  // The dropped copy counts as a success, so a caller cannot tell from the result that nothing was
  // written.
  if (*stands) return {};
  auto arrival = row_arrival(connection, thread_id, row.content);
  if (!arrival) return std::unexpected(arrival.error());
  // OR REPLACE puts the new row in the place of one it conflicts with, so whatever is needed from
  // the old row, its arrival, has to be read before this statement.
  auto inserted =
      sql::execute(connection,
                   "INSERT OR REPLACE INTO thread_messages (\n"
                   "                ts,\n"
                   "                thread_id,\n"
                   "                sender_service_id,\n"
                   "                sender_device_id,\n"
                   "                destination_service_id,\n"
                   "                needs_receipt,\n"
                   "                unidentified_sender,\n"
                   "                content_body,\n"
                   "                was_plaintext,\n"
                   "                pni_verified,\n"
                   "                arrival\n"
                   "            )\n"
                   "            VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   row.content.ts, thread_id, row.content.sender, row.content.device, row.content.destination,
                   row.content.needs_receipt, row.content.unidentified, std::span<const std::uint8_t>(row.content.body),
                   row.content.plaintext, row.content.pni_verified, *arrival);
  if (!inserted) return std::unexpected(inserted.error());
  // The names point at the content by thread, time and sender, the three columns contents_naming
  // joins on. They have to be the values just inserted, or the content would not be found by them.
  return add_names(connection, thread_id, row.content.ts, row.content.sender, row.names);
}

awaitable<StoreResult<void>> ContentStore::save_thread_message(const Thread& thread, const ReceivedContent& content) {
  // The row is built before the job is queued and moved into it, so the job holds no reference to
  // the caller's thread or content.
  auto job = [row = thread_message_row(thread, content)](sqlite::Connection& connection) -> sql::SqlResult<void> {
    auto transaction = connection.begin();
    if (!transaction) return std::unexpected(transaction.error());
    if (auto written = write_thread_message(connection, row); !written) return written;
    if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
    return {};
  };
  auto saved = co_await store.run(std::move(job));
  if (!saved) co_return std::unexpected(ClientStoreError::db(saved.error()));
  co_return StoreResult<void>{};
}

namespace {

// The content sent at `ts` in `thread`, by `sender` when given.
awaitable<StoreResult<std::optional<ReceivedContent>>> thread_message_of(ClientStore store, const Thread& thread,
                                                                         std::int64_t ts,
                                                                         std::optional<std::string> sender) {
  auto job = [keys = thread_keys(thread), ts, sender = std::move(sender)](
                 sqlite::Connection& connection) -> sql::SqlResult<std::optional<SqlThreadMessage>> {
    // When no sender is given, NULL is bound, the comparison yields NULL and coalesce turns it
    // into true, so a message of whichever sender matches. With a sender it is an ordinary
    // comparison. Several senders may share a time in one thread; the order by rowid makes the
    // choice among them a fixed one.
    auto statement = sql::prepare(connection,
                                  std::string(thread_message_select) +
                                      "\n            WHERE ts = ? AND thread_id = (\n"
                                      "                SELECT id FROM threads WHERE group_master_key = ? OR "
                                      "recipient_id = ?)\n"
                                      "                AND coalesce(sender_service_id = ?, true)\n"
                                      "            ORDER BY rowid LIMIT 1",
                                  ts, keys.group_master_key, keys.recipient_id, sender);
    if (!statement) return std::unexpected(statement.error());
    auto row = (**statement).step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<SqlThreadMessage>{};
    auto read = read_thread_message(**statement);
    if (!read) return std::unexpected(read.error());
    return std::optional<SqlThreadMessage>(std::move(*read));
  };
  auto row = co_await store.run(std::move(job));
  if (!row) co_return std::unexpected(ClientStoreError::db(row.error()));
  if (!*row) co_return std::optional<ReceivedContent>{};
  // The conversion is done outside the job so that its errors keep their own kind; those from
  // inside the job are all reported as db errors.
  auto content = content_from_thread_message(std::move(**row));
  if (!content) co_return std::unexpected(content.error());
  co_return std::optional<ReceivedContent>(std::move(*content));
}

}  // namespace

awaitable<StoreResult<std::optional<ReceivedContent>>> ContentStore::thread_message(const Thread& thread,
                                                                                    std::int64_t ts) {
  auto read = thread_message_of(store, thread, ts, std::nullopt);
  co_return co_await std::move(read);
}

// Names the sender as well, for a thread where more than one message may carry the same time.
awaitable<StoreResult<std::optional<ReceivedContent>>> ContentStore::thread_message(const Thread& thread,
                                                                                    std::int64_t ts,
                                                                                    const ServiceId& sender) {
  auto read = thread_message_of(store, thread, ts, sender.text());
  co_return co_await std::move(read);
}

// Removes the row itself and answers whether there was one. This differs from a deletion for
// everyone, which stays in the table as an empty NullMessage: here nothing remains for
// deletion_stands to find, so a copy saved later is kept again. The job takes copies of the keys
// and the sender's text.
awaitable<StoreResult<bool>> ContentStore::delete_thread_message(const Thread& thread, std::int64_t ts,
                                                                 const ServiceId& sender) {
  auto job = [keys = thread_keys(thread), ts, sender = sender.text()](sqlite::Connection& connection) {
    return sql::execute(connection,
                        "DELETE FROM thread_messages\n            WHERE ts = ? AND thread_id = (\n"
                        "                SELECT id FROM threads WHERE group_master_key = ? OR recipient_id = ?)\n"
                        "                AND sender_service_id = ?",
                        ts, keys.group_master_key, keys.recipient_id, sender);
  };
  auto changed = co_await store.run(std::move(job));
  if (!changed) co_return std::unexpected(ClientStoreError::db(changed.error()));
  co_return *changed > 0;
}

namespace {

// A thread's row keys as read back.
struct ThreadRowKeys {
  std::optional<sqlite::Blob> group_master_key;
  std::optional<sqlite::Blob> recipient_id;
};

// The thread the keys name: none for a group key of another length; an error for a row with both
// keys or neither, or a recipient that is no UUID.
StoreResult<std::optional<Thread>> thread_of_keys(const ThreadRowKeys& keys) {
  const auto& [group, recipient] = keys;
  // Past this test exactly one key is set, so without a group key the recipient can be
  // dereferenced below.
  if ((group && recipient) || (!group && !recipient)) {
    return std::unexpected(ClientStoreError::refused("Thread table stored both group master key and recipient"));
  }
  if (group) {
    // The callers treat this none as a row to skip, whereas a recipient of the wrong size is an
    // error that ends their whole call. The size has to be tested before the copy, which writes
    // into a fixed array.
    if (group->size() != 32) return std::optional<Thread>{};
    GroupMasterKey key{};
    std::copy(group->begin(), group->end(), key.begin());
    return std::optional<Thread>(Thread::group(key));
  }
  if (recipient->size() != 16) {
    return std::unexpected(ClientStoreError::db(sql::column_error(1, "expected a 16-byte UUID")));
  }
  Uuid uuid{};
  std::copy(recipient->begin(), recipient->end(), uuid.begin());
  return std::optional<Thread>(Thread::contact(ServiceId::aci(uuid)));
}

}  // namespace

// When the message is in several threads this gives the one with the lowest thread id, because
// threads_of_message sorts by it. Threads skipped there for their group key do not count.
awaitable<StoreResult<std::optional<Thread>>> ContentStore::thread_of_message(const ServiceId& sender,
                                                                              std::int64_t ts) {
  auto threads = co_await threads_of_message(sender, ts);
  if (!threads) co_return std::unexpected(threads.error());
  if (threads->empty()) co_return std::optional<Thread>{};
  co_return std::optional<Thread>(threads->front());
}

// The same sender and time can stand in more than one thread, hence a list. The job brings back
// the raw keys alone; they are checked after it, where a bad row can be reported with the error
// thread_of_keys chooses.
awaitable<StoreResult<std::vector<Thread>>> ContentStore::threads_of_message(const ServiceId& sender, std::int64_t ts) {
  auto job = [sender = sender.text(),
              ts](sqlite::Connection& connection) -> sql::SqlResult<std::vector<ThreadRowKeys>> {
    auto statement = sql::prepare(connection,
                                  "SELECT group_master_key, recipient_id AS \"recipient_id: Uuid\" FROM threads JOIN "
                                  "thread_messages ON threads.id = thread_messages.thread_id WHERE sender_service_id "
                                  "= ? AND ts = ? ORDER BY threads.id",
                                  sender, ts);
    if (!statement) return std::unexpected(statement.error());
    std::vector<ThreadRowKeys> found;
    while (true) {
      auto row = (**statement).step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      found.push_back(ThreadRowKeys{(**statement).read_blob(0), (**statement).read_blob(1)});
    }
    return found;
  };
  auto keys = co_await store.run(std::move(job));
  if (!keys) co_return std::unexpected(ClientStoreError::db(keys.error()));
  std::vector<Thread> threads;
  for (const ThreadRowKeys& row : *keys) {
    auto thread = thread_of_keys(row);
    if (!thread) co_return std::unexpected(thread.error());
    if (*thread) threads.push_back(**thread);
  }
  co_return threads;
}

// Finds the contents that name the given messages, or are them, by going from each message through
// thread_message_names to the content and its thread. An empty list of messages runs no query and
// gives an empty result.
awaitable<StoreResult<std::vector<ContentStore::Naming>>> ContentStore::contents_naming(
    std::vector<MessageKey> messages) {
  struct Found {
    ThreadRowKeys keys;
    SqlThreadMessage row;
  };
  std::vector<std::pair<std::string, std::int64_t>> named;
  for (const auto& [sender, ts] : messages) named.emplace_back(sender.text(), ts);
  auto job = [named = std::move(named)](sqlite::Connection& connection) -> sql::SqlResult<std::vector<Found>> {
    std::vector<Found> found;
    // Each message is looked up on its own, so a content that names two of them, such as a receipt
    // with both their times, comes up twice. The set lets the first through and stops the second.
    std::set<std::tuple<std::int64_t, std::int64_t, std::string>> seen;  // thread, ts, sender
    for (const auto& [sender, ts] : named) {
      // Columns 0 to 10 are the ones read_thread_message expects; 11 and 12 are the thread's keys
      // and 13 its id. The joins are inner ones, so a name whose content or thread is gone gives
      // no row.
      auto statement = sql::prepare(
          connection,
          "SELECT m.ts, m.server_ts, m.sender_service_id, m.sender_device_id, m.destination_service_id,\n"
          "                m.needs_receipt, m.unidentified_sender, m.content_body, m.was_plaintext, m.pni_verified,\n"
          "                m.arrival, t.group_master_key, t.recipient_id, m.thread_id\n"
          "            FROM thread_message_names n\n"
          "            JOIN thread_messages m ON m.thread_id = n.thread_id AND m.ts = n.ts\n"
          "                AND m.sender_service_id = n.sender_service_id\n"
          "            JOIN threads t ON t.id = n.thread_id\n"
          "            WHERE n.named_sender = ? AND n.named_ts = ?",
          sender, ts);
      if (!statement) return std::unexpected(statement.error());
      while (true) {
        auto step = (**statement).step();
        if (!step) return std::unexpected(step.error());
        if (!*step) break;
        auto row = read_thread_message(**statement);
        if (!row) return std::unexpected(row.error());
        // The insertion fails when the triple is already there, which marks the row as a repeat.
        // It has to happen before the row is moved into Found, since it copies the sender from it.
        if (!seen.emplace((**statement).read_int(13).value_or(0), row->ts, row->sender_service_id).second) continue;
        found.push_back(
            Found{ThreadRowKeys{(**statement).read_blob(11), (**statement).read_blob(12)}, std::move(*row)});
      }
    }
    return found;
  };
  auto rows = co_await store.run(std::move(job));
  if (!rows) co_return std::unexpected(ClientStoreError::db(rows.error()));
  std::vector<Naming> naming;
  for (Found& found : *rows) {
    auto thread = thread_of_keys(found.keys);
    if (!thread) co_return std::unexpected(thread.error());
    if (!*thread) continue;
    // The outcome of the conversion is passed on as it is: a content that cannot be read is still
    // listed, with its thread and its error, and does not end the call the way a database error
    // does.
    naming.push_back(Naming{**thread, content_from_thread_message(std::move(found.row))});
  }
  co_return naming;
}

awaitable<StoreResult<ThreadMessages>> ContentStore::thread_messages(const Thread& thread, std::optional<Bound> lower,
                                                                     std::optional<Bound> upper) {
  // Splits a bound over two parameters, one for exclusive and one for inclusive, of which at most
  // one is set. An exclusive bound of 100 gives 100 and none; no bound gives none twice.
  auto side = [](const std::optional<Bound>& bound, bool inclusive) -> std::optional<std::int64_t> {
    if (!bound || bound->inclusive != inclusive) return std::nullopt;
    return bound->value;
  };
  auto job = [keys = thread_keys(thread), lower_exclusive = side(lower, false), lower_inclusive = side(lower, true),
              upper_exclusive = side(upper, false), upper_inclusive = side(upper, true)](
                 sqlite::Connection& connection) -> sql::SqlResult<std::vector<SqlThreadMessage>> {
    // coalesce takes the first comparison that is not NULL. With an exclusive lower bound of 100,
    // "ts > 100" decides and 100 is left out; with an inclusive one the first is NULL, "ts >= 100"
    // decides and 100 is included; with no bound both are NULL and true lets each row through. The
    // upper side works alike, and the newest message comes first.
    auto statement = sql::prepare(connection,
                                  std::string(thread_message_select) +
                                      "\n            WHERE thread_id = (\n"
                                      "                SELECT id FROM threads WHERE group_master_key = ? OR "
                                      "recipient_id = ?)\n"
                                      "                AND coalesce(ts > ?, ts >= ?, true)\n"
                                      "                AND coalesce(ts < ?, ts <= ?, true)\n"
                                      "            ORDER BY ts DESC",
                                  keys.group_master_key, keys.recipient_id, lower_exclusive, lower_inclusive,
                                  upper_exclusive, upper_inclusive);
    if (!statement) return std::unexpected(statement.error());
    return sql::collect_rows(**statement, read_thread_message);
  };
  auto rows = co_await store.run(std::move(job));
  if (!rows) co_return std::unexpected(ClientStoreError::db(rows.error()));
  // The rows are all in memory by now, so going through them touches no database and does not show
  // later writes.
  co_return ThreadMessages(std::move(*rows));
}

// Writes the contact, its verification row and, when given, the timer change in one transaction.
// All values are copied or converted before the job is queued, since the contact is only a
// reference to the caller's.
awaitable<StoreResult<void>> ContentStore::save_contact(const ContactRecord& contact,
                                                        std::optional<TimerSetInPassing> set) {
  std::optional<std::vector<std::uint8_t>> verified_aci;
  // The verification row joins and references contacts.uuid, so its ACI is kept in that form: the
  // 16 UUID bytes of the record's ACI text. A text that is no UUID writes no verification row.
  if (contact.verified.destination_aci && contact.verified.identity_key) {
    if (auto uuid = uuid_parse_hyphenated(*contact.verified.destination_aci))
      verified_aci.emplace(uuid->begin(), uuid->end());
  }
  // A state other than 1 or 2 leaves this empty, so the column is written as NULL, apart from the
  // 0 that stands for state 2.
  std::optional<std::int64_t> is_verified;
  if (contact.verified.state == 1) is_verified = 1;
  if (contact.verified.state == 2) is_verified = 0;
  std::optional<std::vector<std::uint8_t>> avatar;
  if (contact.avatar) avatar = contact.avatar->bytes;
  auto job = [contact, verified_aci = std::move(verified_aci), is_verified, avatar = std::move(avatar),
              set = std::move(set)](sqlite::Connection& connection) -> sql::SqlResult<void> {
    auto transaction = connection.begin();
    if (!transaction) return std::unexpected(transaction.error());
    // The statement names no columns, so the eight values have to stand in the table's own order,
    // and a change to the table's columns needs a change here.
    auto saved = sql::execute(connection, "INSERT OR REPLACE INTO contacts\n            VALUES(?, ?, ?, ?, ?, ?, ?, ?)",
                              std::span<const std::uint8_t>(contact.uuid), contact.phone_number, contact.name,
                              std::span<const std::uint8_t>(contact.profile_key), contact.expire_timer,
                              contact.expire_timer_version, contact.inbox_position, avatar);
    if (!saved) return std::unexpected(saved.error());
    // The verification row refers to the contact, and the store enforces foreign keys, so the
    // contact has to be written first.
    if (verified_aci) {
      auto verified = sql::execute(connection,
                                   "INSERT OR REPLACE INTO contacts_verification_state(\n"
                                   "                    destination_aci, identity_key, is_verified\n"
                                   "                ) VALUES(?, ?, ?)",
                                   std::span<const std::uint8_t>(*verified_aci),
                                   std::span<const std::uint8_t>(*contact.verified.identity_key), is_verified);
      if (!verified) return std::unexpected(verified.error());
    }
    // Sharing the transaction keeps the contact's timer and the record of its change in step:
    // neither is committed without the other. The thread key is the contact's UUID, the same one
    // its direct thread has.
    if (set) {
      const auto thread_key = thread_key_bytes(Thread::contact(ServiceId::aci(contact.uuid)));
      if (auto written = timer_set_in_passing_write(connection, thread_key, *set); !written) {
        return std::unexpected(written.error());
      }
    }
    if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
    return {};
  };
  auto done = co_await store.run(std::move(job));
  if (!done) co_return std::unexpected(ClientStoreError::db(done.error()));
  co_return StoreResult<void>{};
}

// Lists the UUIDs of the direct threads; group threads have no recipient and are left out by the
// query. A recipient that is not 16 bytes becomes none in the job and is dropped below, where
// thread_of_keys would have made it an error.
awaitable<StoreResult<std::vector<Uuid>>> ContentStore::direct_thread_peers() {
  auto job = [](sqlite::Connection& connection) -> sql::SqlResult<std::vector<std::optional<Uuid>>> {
    auto statement = sql::prepare(connection, "SELECT recipient_id FROM threads WHERE recipient_id IS NOT NULL");
    if (!statement) return std::unexpected(statement.error());
    return sql::collect_rows(**statement, [](sqlite::Statement& row) -> std::optional<Uuid> {
      const auto blob = row.read_blob(0);
      if (!blob || blob->size() != 16) return std::nullopt;
      Uuid uuid{};
      std::copy(blob->begin(), blob->end(), uuid.begin());
      return uuid;
    });
  };
  auto rows = co_await store.run(std::move(job));
  if (!rows) co_return std::unexpected(ClientStoreError::db(rows.error()));
  std::vector<Uuid> peers;
  for (const auto& uuid : *rows)
    if (uuid) peers.push_back(*uuid);
  co_return peers;
}

// A column that cannot be read fails in the query, while a phone number that is refused shows only
// when next() reaches that contact.
awaitable<StoreResult<Contacts>> ContentStore::contacts() {
  auto job = [](sqlite::Connection& connection) -> sql::SqlResult<std::vector<Contacts::Row>> {
    auto statement = sql::prepare(connection, std::string(contact_select) + "\n            ORDER BY c.inbox_position");
    if (!statement) return std::unexpected(statement.error());
    return sql::collect_rows(**statement, read_contact);
  };
  auto rows = co_await store.run(std::move(job));
  if (!rows) co_return std::unexpected(ClientStoreError::db(rows.error()));
  co_return Contacts(std::move(*rows));
}

// Only the UUID is compared, not the kind of id. An unknown contact is an empty optional, and a
// known one with a refused phone number is an error.
awaitable<StoreResult<std::optional<ContactRecord>>> ContentStore::contact_by_id(const ServiceId& id) {
  auto job = [uuid = id.uuid](sqlite::Connection& connection) -> sql::SqlResult<std::optional<Contacts::Row>> {
    auto statement = sql::prepare(connection, std::string(contact_select) + "\n            WHERE c.uuid = ?",
                                  std::span<const std::uint8_t>(uuid));
    if (!statement) return std::unexpected(statement.error());
    auto row = (**statement).step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<Contacts::Row>{};
    auto read = read_contact(**statement);
    if (!read) return std::unexpected(read.error());
    return std::optional<Contacts::Row>(std::move(*read));
  };
  auto row = co_await store.run(std::move(job));
  if (!row) co_return std::unexpected(ClientStoreError::db(row.error()));
  if (!*row) co_return std::optional<ContactRecord>{};
  auto contact = convert_contact(std::move(**row));
  if (!contact) co_return std::unexpected(contact.error());
  co_return std::optional<ContactRecord>(std::move(*contact));
}

awaitable<StoreResult<std::optional<std::array<std::uint8_t, 32>>>> ContentStore::profile_key(const ServiceId& id) {
  auto job = [uuid = id.uuid](sqlite::Connection& connection) {
    return sql::fetch_optional_bytes(connection, "SELECT key FROM profile_keys WHERE uuid = ?",
                                     std::span<const std::uint8_t>(uuid));
  };
  auto bytes = co_await store.run(std::move(job));
  if (!bytes) co_return std::unexpected(ClientStoreError::db(bytes.error()));
  // A kept key of another length is answered like no key at all, not as an error; the test also
  // guards the copy into the fixed array below.
  if (!*bytes || (*bytes)->size() != 32) co_return std::optional<std::array<std::uint8_t, 32>>{};
  std::array<std::uint8_t, 32> key{};
  std::copy((*bytes)->begin(), (*bytes)->end(), key.begin());
  co_return std::optional<std::array<std::uint8_t, 32>>(key);
}

// OR REPLACE counts as a change even when the same key was already kept, so true says that a row
// was written and not that the key is new.
awaitable<StoreResult<bool>> ContentStore::upsert_profile_key(const Uuid& uuid,
                                                              const std::array<std::uint8_t, 32>& key) {
  auto job = [uuid, key](sqlite::Connection& connection) {
    return sql::execute(connection, "INSERT OR REPLACE INTO profile_keys (uuid, key) VALUES (?, ?)",
                        std::span<const std::uint8_t>(uuid), std::span<const std::uint8_t>(key));
  };
  auto changed = co_await store.run(std::move(job));
  if (!changed) co_return std::unexpected(ClientStoreError::db(changed.error()));
  co_return *changed > 0;
}

// The join gives the profile only when the key passed in is the one now kept for the UUID. Asked
// with another key, the answer is none even if a profile row exists.
awaitable<StoreResult<std::optional<Profile>>> ContentStore::profile(const Uuid& uuid,
                                                                     const std::array<std::uint8_t, 32>& key) {
  auto job = [uuid, key](sqlite::Connection& connection) -> sql::SqlResult<std::optional<Profile>> {
    auto statement = sql::prepare(connection,
                                  "SELECT\n"
                                  "                p.given_name,\n"
                                  "                p.family_name,\n"
                                  "                p.about,\n"
                                  "                p.about_emoji,\n"
                                  "                p.avatar,\n"
                                  "                p.unrestricted_unidentified_access\n"
                                  "            FROM profile_keys pk\n"
                                  "            INNER JOIN profiles p ON p.uuid = pk.uuid\n"
                                  "            WHERE pk.uuid = ? AND pk.key = ?",
                                  std::span<const std::uint8_t>(uuid), std::span<const std::uint8_t>(key));
    if (!statement) return std::unexpected(statement.error());
    auto row = (**statement).step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<Profile>{};
    Profile profile;
    // The given name decides whether there is a name at all: a family name without one is not
    // returned.
    if (auto given = (**statement).read_text(0))
      profile.name = Profile::Name{std::move(*given), (**statement).read_text(1)};
    profile.about = (**statement).read_text(2);
    profile.about_emoji = (**statement).read_text(3);
    profile.avatar = (**statement).read_text(4);
    profile.unrestricted_unidentified_access = (**statement).read_int(5).value_or(0) != 0;
    return std::optional<Profile>(std::move(profile));
  };
  auto profile = co_await store.run(std::move(job));
  if (!profile) co_return std::unexpected(ClientStoreError::db(profile.error()));
  co_return std::move(*profile);
}

// Writes every member, with null for one that is missing. The bytes become an array of decimal
// numbers: the two bytes 1 and 255 give [1,255], an empty sticker gives [] and missing bytes give
// null, so the last two stay apart.
void sticker_json_write(const ManifestSticker& sticker, std::string& out) {
  out += "{\"id\":";
  out += std::to_string(sticker.id);
  out += ",\"emoji\":";
  json_optional_string(sticker.emoji, out);
  out += ",\"content_type\":";
  json_optional_string(sticker.content_type, out);
  out += ",\"bytes\":";
  if (!sticker.bytes) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < sticker.bytes->size(); ++i) {
      if (i) out += ',';
      out += std::to_string((*sticker.bytes)[i]);
    }
    out += ']';
  }
  out += '}';
}

// Builds the manifest text in a fixed order of members. Title and author go through the string
// writer, which has to quote them, and the cover is a whole sticker object or null. No stickers
// gives an empty array.
std::string sticker_pack_manifest_json(const StickerPackManifest& manifest) {
  std::string out;
  out.reserve(128);
  out += "{\"title\":";
  platform::base::json_string_append(out, manifest.title);
  out += ",\"author\":";
  platform::base::json_string_append(out, manifest.author);
  out += ",\"cover\":";
  if (manifest.cover)
    sticker_json_write(*manifest.cover, out);
  else
    out += "null";
  out += ",\"stickers\":[";
  for (std::size_t i = 0; i < manifest.stickers.size(); ++i) {
    if (i) out += ',';
    sticker_json_write(manifest.stickers[i], out);
  }
  out += "]}";
  return out;
}

awaitable<StoreResult<void>> ContentStore::save_sticker_pack(const std::vector<std::uint8_t>& id,
                                                             const std::vector<std::uint8_t>& key,
                                                             const StickerPackManifest& manifest) {
  // The manifest is turned into text before the job is queued, so the job carries the finished
  // text and its own copies of id and key.
  auto job = [id, key, text = sticker_pack_manifest_json(manifest)](sqlite::Connection& connection) {
    return sql::execute(connection, "INSERT OR REPLACE INTO sticker_packs(id, key, manifest) VALUES(?, ?, ?)",
                        std::span<const std::uint8_t>(id), std::span<const std::uint8_t>(key), text);
  };
  auto done = co_await store.run(std::move(job));
  if (!done) co_return std::unexpected(ClientStoreError::db(done.error()));
  co_return StoreResult<void>{};
}

// The number of deleted rows is not looked at, so removing a pack that is not kept succeeds as
// well.
awaitable<StoreResult<void>> ContentStore::remove_sticker_pack(const std::vector<std::uint8_t>& id) {
  auto job = [id](sqlite::Connection& connection) {
    return sql::execute(connection, "DELETE FROM sticker_packs WHERE id = ?", std::span<const std::uint8_t>(id));
  };
  auto done = co_await store.run(std::move(job));
  if (!done) co_return std::unexpected(ClientStoreError::db(done.error()));
  co_return StoreResult<void>{};
}

// Both the writing of contents and the search for a standing deletion use this encoding.
// deletion_stands compares bodies byte for byte, so a body stored by some other route might not be
// recognised.
std::vector<std::uint8_t> content_body_bytes(const proto::ContentPayload& body) {
  return platform::proto::encode(content_from_payload(body));
}

}  // namespace quarnet
