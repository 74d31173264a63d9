#include "core/store/db/schema_without_scan.hpp"

#include <string>
#include <vector>

namespace ovla::core {
namespace {

using platform::sqlite::Connection;
using platform::sqlite::Error;

constexpr std::string_view add_column = "ALTER TABLE messages ADD COLUMN ";
constexpr std::string_view create_index = "CREATE INDEX ";
constexpr std::string_view on_messages = " ON messages ";
// A history this small has its indexes built at once: its rows are read in a few milliseconds.
constexpr std::int64_t small_history = 10'000;

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \n\t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \n\t") - first + 1);
}

// The script's statements, each without its ";".
std::vector<std::string_view> statements(std::string_view script) {
  std::vector<std::string_view> out;
  while (!script.empty()) {
    const auto end = script.find(";\n");
    const auto statement = trimmed(script.substr(0, end));
    if (!statement.empty()) out.push_back(statement);
    if (end == std::string_view::npos) break;
    script.remove_prefix(end + 2);
  }
  return out;
}

// An index of the messages the script creates: its name, and whether its condition holds for no
// stored row (it asks for one of the columns the script adds to be set).
struct MessagesIndex {
  std::string_view statement;
  std::string_view name;
  bool of_new_columns = false;
};

std::vector<MessagesIndex> messages_indexes(const std::vector<std::string_view>& all) {
  std::vector<std::string> added;
  for (auto statement : all) {
    if (statement.starts_with(add_column)) {
      auto column = statement.substr(add_column.size());
      added.emplace_back(column.substr(0, column.find(' ')));
    }
  }
  std::vector<MessagesIndex> out;
  for (auto statement : all) {
    if (!statement.starts_with(create_index) || statement.find(on_messages) == std::string_view::npos) continue;
    MessagesIndex index{statement, statement.substr(create_index.size())};
    index.name = index.name.substr(0, index.name.find(' '));
    // Only a condition every stored row fails: one that asks a column added here (NULL in every
    // stored row) to be set, equal to or above a value, and nothing else instead.
    const auto where = statement.find(" WHERE ");
    if (where == std::string_view::npos || statement.find(" OR ", where) != std::string_view::npos) {
      out.push_back(index);
      continue;
    }
    for (const auto& column : added) {
      for (const char* test : {" IS NOT NULL", " > ", " >= ", " = "}) {
        index.of_new_columns =
            index.of_new_columns || statement.find(" " + column + test, where) != std::string_view::npos;
      }
    }
    out.push_back(index);
  }
  return out;
}

std::expected<std::string, Error> read_text(Connection& connection, std::string_view sql, std::string_view bound = {}) {
  auto stmt = connection.prepare_uncached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (!bound.empty()) stmt->bind(1, bound);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return *row ? stmt->read_text(0).value_or("") : std::string();
}

std::expected<void, Error> run(Connection& connection, std::string_view sql, std::string_view first,
                               std::string_view second = {}) {
  auto stmt = connection.prepare_uncached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, first);
  if (!second.empty()) stmt->bind(2, second);
  return stmt->run();
}

// The messages table's definition with the columns added, as ALTER TABLE would write it: the
// columns added to an empty copy of the table (a temporary one, whose definition SQLite stores in
// the same form).
std::expected<std::string, Error> definition_with(Connection& connection,
                                                  const std::vector<std::string_view>& columns) {
  auto definition = read_text(connection, "SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = 'messages'");
  if (!definition) return definition;
  constexpr std::string_view create_table = "CREATE TABLE ";
  if (!definition->starts_with(create_table))
    return std::unexpected(Error::of_caller("the messages table's definition"));
  std::string copy = "CREATE TEMP TABLE " + definition->substr(create_table.size());
  for (auto column : columns) copy += ";\nALTER TABLE temp.messages ADD COLUMN " + std::string(column);
  if (auto made = connection.execute(copy); !made) return std::unexpected(made.error());
  auto shaped = read_text(connection, "SELECT sql FROM temp.sqlite_schema WHERE type = 'table' AND name = 'messages'");
  if (auto dropped = connection.execute("DROP TABLE temp.messages"); !dropped) return std::unexpected(dropped.error());
  return shaped;
}

std::expected<void, Error> build_now(Connection& connection, const MessagesIndex& index) {
  return connection.execute(index.statement);
}

}  // namespace

std::expected<void, Error> messages_migrate_without_scan(Connection& connection, std::string_view script) {
  const auto all = statements(script);
  std::vector<std::string_view> columns;
  for (auto statement : all) {
    if (statement.starts_with(add_column)) columns.push_back(statement.substr(add_column.size()));
  }
  const auto indexes = messages_indexes(all);

  // The columns and the empty indexes: the schema's rows written directly, the schema's version
  // moved on so that every connection reads them anew (SQLite's own way for changes that leave
  // the stored rows as they are).
  auto definition = definition_with(connection, columns);
  if (!definition) return std::unexpected(definition.error());
  auto version = read_text(connection, "PRAGMA schema_version");
  if (!version) return std::unexpected(version.error());
  if (auto source = connection.execute("CREATE TABLE empty_index_source (x)"); !source) return source;
  int made = 0;
  for (const auto& index : indexes) {
    if (!index.of_new_columns) continue;
    const std::string placeholder = "empty_index_" + std::to_string(made++);
    if (auto created = connection.execute("CREATE INDEX " + placeholder + " ON empty_index_source (x)"); !created) {
      return created;
    }
  }
  if (auto on = connection.execute("PRAGMA writable_schema = ON"); !on) return on;
  auto written =
      run(connection, "UPDATE sqlite_schema SET sql = ?1 WHERE type = 'table' AND name = 'messages'", *definition);
  made = 0;
  for (const auto& index : indexes) {
    if (!written || !index.of_new_columns) continue;
    const std::string placeholder = "empty_index_" + std::to_string(made++);
    written =
        run(connection,
            "UPDATE sqlite_schema SET name = ?1, tbl_name = 'messages', sql = ?2 WHERE name = '" + placeholder + "'",
            index.name, index.statement);
  }
  if (written) {
    written = connection.execute("PRAGMA schema_version = " + std::to_string(std::stoll(*version) + 1));
  }
  if (auto off = connection.execute("PRAGMA writable_schema = OFF"); !off && written) written = off;
  if (!written) return written;
  if (auto dropped = connection.execute("DROP TABLE empty_index_source"); !dropped) return dropped;

  for (auto statement : all) {
    if (statement.starts_with(add_column)) continue;
    if (statement.starts_with(create_index) && statement.find(on_messages) != std::string_view::npos) continue;
    if (auto ran = connection.execute(statement); !ran) return ran;
  }

  auto largest = read_text(connection, "SELECT coalesce(max(id), 0) FROM messages");
  if (!largest) return std::unexpected(largest.error());
  if (std::stoll(*largest) > small_history) return {};
  for (const auto& index : indexes) {
    if (index.of_new_columns) continue;
    if (auto built = build_now(connection, index); !built) return built;
  }
  return {};
}

std::expected<bool, Error> messages_build_later_index(Connection& connection, std::string_view script) {
  for (const auto& index : messages_indexes(statements(script))) {
    auto exists =
        read_text(connection, "SELECT count(*) FROM sqlite_schema WHERE type = 'index' AND name = ?1", index.name);
    if (!exists) return std::unexpected(exists.error());
    if (*exists != "0") continue;
    if (auto built = build_now(connection, index); !built) return std::unexpected(built.error());
    return true;
  }
  return false;
}

std::expected<void, Error> messages_index_unless_made(Connection& connection, std::string_view script) {
  for (;;) {
    auto built = messages_build_later_index(connection, script);
    if (!built) return std::unexpected(built.error());
    if (!*built) return {};
  }
}

}  // namespace ovla::core
