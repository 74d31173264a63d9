/*
 * Saves one setting into the config text by trying edits in turn: replace the value in place, turn
 * a commented template line into an assignment, insert a new line or section, and last add the key
 * to its table. The edits work on raw text, guided by parser positions or the look of lines, so an
 * edited text is parsed again and accepted once the key reads back as the wanted value. A writer
 * task takes saves one at a time and does the file work on the blocking pool.
 */
#include "main/startup/config_write.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "main/startup/config.hpp"
#include "main/startup/dirs.hpp"
#include "main/startup/files.hpp"
#include "platform/base/os_error.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text/properties.hpp"
#include "platform/text/simple.hpp"
#include "platform/text/utf8.hpp"

namespace ovla::startup {
namespace fs = std::filesystem;
namespace rt = platform::runtime;

namespace {

// Cuts at the last dot: "a.b.c" gives section "a.b" and name "c". Without a dot the section is
// empty, which stands for the top level.
std::pair<std::string_view, std::string_view> split_key(std::string_view key) {
  const auto dot = key.rfind('.');
  if (dot == std::string_view::npos) return {{}, key};
  return {key.substr(0, dot), key.substr(dot + 1)};
}

// Unicode White_Space at the start of `text`, as a byte count.
std::size_t leading_space(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      ++at;
      continue;
    }
    if (c < 0x80) break;
    auto decoded = platform::text::decode_at(text, at);
    if (!decoded.valid || !platform::text::is_white_space(decoded.code_point)) break;
    at += decoded.length;
  }
  return at;
}

std::string_view trim_start(std::string_view text) { return text.substr(leading_space(text)); }

// The text cut after every line feed, each line keeping its line feed.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The pieces joined give the text back, so summed line sizes serve as byte offsets below. An
  // empty text gives no lines.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// Goes by the look of the line alone, without parsing; a wrong guess is left to the caller's
// check, which parses the edited text again.
bool is_header_line(std::string_view line) {
  const std::string_view t = trim_start(line);
  if (t.starts_with("[[")) return true;
  return t.starts_with("[") && t.find(']', 1) != std::string_view::npos;
}

// The key's present item: the root's `name`, or the `name` of the section's table.
const toml::node* present_item(const toml::table& document, std::string_view key) {
  auto [section, name] = split_key(key);
  if (section.empty()) return document.get(name);
  const toml::node* table = document.get(section);
  if (!table || !table->is_table()) return nullptr;
  return table->as_table()->get(name);
}

// Types must match as well as values: the text "5" isn't equal to the integer 5. TOML integers are
// signed 64-bit, so the unsigned number is widened before comparing.
bool item_equals(const toml::node* item, const app::SettingValue& value) {
  if (!item || !is_document_value(*item)) return false;
  if (const auto* text = std::get_if<std::string>(&value.value)) {
    const auto* s = item->as_string();
    return s && s->get() == *text;
  }
  if (const auto* flag = std::get_if<bool>(&value.value)) {
    const auto* b = item->as_boolean();
    return b && b->get() == *flag;
  }
  if (const auto* number = std::get_if<std::uint32_t>(&value.value)) {
    const auto* i = item->as_integer();
    return i && i->get() == static_cast<std::int64_t>(*number);
  }
  return false;
}

// The byte offset of a parser position (1-based line and column, columns counted in characters).
std::optional<std::size_t> offset_of(std::string_view text, toml::source_position position) {
  if (!position) return std::nullopt;
  std::size_t at = 0;
  for (std::uint32_t line = 1; line < position.line; ++line) {
    const auto nl = text.find('\n', at);
    if (nl == std::string_view::npos) return std::nullopt;
    at = nl + 1;
  }
  for (std::uint32_t column = 1; column < position.column; ++column) {
    if (at >= text.size()) return std::nullopt;
    auto decoded = platform::text::decode_at(text, at);
    at += decoded.length == 0 ? 1 : decoded.length;
  }
  return at;
}

bool candidate_passes(const std::string& candidate, const SettingSave& save) {
  try {
    const toml::table document = toml::parse(candidate);
    return item_equals(present_item(document, save.key), save.value);
  } catch (const toml::parse_error&) {
    return false;
  }
}

// Candidate B for a top-level key: above the comment block of the first table.
std::string insert_top_level(std::string_view text, std::string_view name, std::string_view value_text) {
  // A key below a table header would belong to that table, so the line goes above the first
  // header. Adding b = 2 to "a = 1\n\n# ui\n[ui]\n" finds the header at index 3, steps back over
  // its comment to 2 and splits at byte 7, where a blank line already separates the parts.
  const std::vector<std::string_view> lines = lines_of(text);
  std::optional<std::size_t> header;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (is_header_line(lines[i])) {
      header = i;
      break;
    }
  const std::string line = std::string(name) + " = " + std::string(value_text);
  if (!header) {
    std::string out(text);
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out + line + "\n";
  }
  std::size_t block = *header;
  while (block > 0 && trim_start(lines[block - 1]).starts_with("#")) --block;
  std::size_t split = 0;
  for (std::size_t i = 0; i < block; ++i) split += lines[i].size();
  const std::string_view before = text.substr(0, split);
  const std::string_view after = text.substr(split);
  const std::string separator = (before.empty() || before.ends_with("\n\n")) ? "" : "\n";
  return std::string(before) + separator + line + "\n\n" + std::string(after);
}

// Candidate B for a key whose section is absent: the table appended after a blank line.
std::string append_section(std::string_view text, std::string_view section, std::string_view name,
                           std::string_view value_text) {
  std::string out(text);
  if (!out.empty() && out.back() != '\n') out += '\n';
  if (!text.empty()) out += '\n';
  return out + "[" + std::string(section) + "]\n" + std::string(name) + " = " + std::string(value_text) + "\n";
}

// Step 6: the key added to its existing table, after the table's last key.
std::expected<std::string, std::string> set_in_table(std::string_view text, const toml::table& document,
                                                     std::string_view section, std::string_view name,
                                                     std::string_view value_text) {
  const toml::node* item = document.get(section);
  if (!item) {
    std::string out(text);
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out + "[" + std::string(section) + "]\n" + std::string(name) + " = " + std::string(value_text) + "\n";
  }
  if (!item->is_table()) return std::unexpected(fmt::format("{} in the config file isn't a table", section));
  const toml::table& table = *item->as_table();
  // An inline table can't be extended from outside its braces, so the entry goes in before the
  // closing one. The parser's end lies one past that brace, which is checked before it is relied
  // on.
  if (table.is_inline()) {
    auto end = offset_of(text, table.source().end);
    if (!end || *end == 0 || text[*end - 1] != '}')
      return std::unexpected(fmt::format("{} in the config file isn't a table", section));
    const std::size_t close = *end - 1;
    const std::string entry = (table.empty() ? " " : ", ") + std::string(name) + " = " + std::string(value_text) + " ";
    std::string out(text);
    // Stepping back over blanks puts the comma right after the last value: in { a = 1 } it follows
    // the 1. An empty table takes the entry without a comma.
    std::size_t insert_at = close;
    while (insert_at > 0 && (out[insert_at - 1] == ' ' || out[insert_at - 1] == '\t')) --insert_at;
    out.insert(insert_at, table.empty() ? entry : entry.substr(0, entry.size() - 1) + " ");
    return out;
  }
  // The line after the table's last value (or after its header when it has none).
  std::uint32_t after_line = table.source().begin.line;
  // Set when the table's last key was written with the section as a dotted prefix; the new key
  // then needs the same prefix, or it would land in whatever table that line stands in.
  bool dotted = false;
  for (const auto& [key, node] : table) {
    const std::uint32_t last = std::max(node.source().end.line, key.source().begin.line);
    if (last >= after_line) {
      after_line = last;
      dotted = false;
      const auto key_offset = offset_of(text, key.source().begin);
      if (key_offset) {
        std::size_t line_start = text.rfind('\n', *key_offset);
        line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
        dotted = trim_start(text.substr(line_start)).starts_with(std::string(section) + ".");
      }
    }
  }
  const std::vector<std::string_view> lines = lines_of(text);
  std::size_t split = 0;
  // Since after_line counts from 1, it is also the number of lines to keep above the new one: with
  // 5, the first five stay.
  for (std::size_t i = 0; i < lines.size() && i < after_line; ++i) split += lines[i].size();
  std::string out(text.substr(0, split));
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += (dotted ? std::string(section) + "." : std::string()) + std::string(name) + " = " + std::string(value_text) +
         "\n";
  out += text.substr(split);
  return out;
}

}  // namespace

// Walks the lines while tracking the section they stand in, rewrites the first commented
// assignment of the name and copies the rest unchanged. With name size and value 8, "# size = 4"
// becomes "size = 8"; what followed the equals sign is dropped.
std::optional<std::string> template_line_uncomment(std::string_view text, std::string_view section,
                                                   std::string_view name, std::string_view value_text) {
  std::string out;
  out.reserve(text.size() + value_text.size());
  std::string current;  // the section of the lines seen so far
  // Set after a [[...]] header, whose lines belong to an array element rather than a plain
  // section, until the next single-bracket header.
  bool current_matches_nothing = false;
  bool replaced = false;
  for (std::string_view line : lines_of(text)) {
    const std::string_view start = trim_start(line);
    if (start.starts_with("[[")) {
      current_matches_nothing = true;
    } else if (start.starts_with("[") && start.find(']', 1) != std::string_view::npos) {
      current = std::string(platform::text::trim_white_space(start.substr(1, start.find(']') - 1)));
      current_matches_nothing = false;
    } else if (!replaced && !current_matches_nothing && current == section && start.starts_with("#")) {
      std::string_view rest = trim_start(start.substr(1));
      if (rest.starts_with(name)) {
        rest = trim_start(rest.substr(name.size()));
        // Requiring the equals sign next keeps the name size from matching a commented size_max =
        // 1, which passes the prefix test above.
        if (rest.starts_with("=")) {
          const std::string_view indent = line.substr(0, line.size() - start.size());
          std::string_view ending;
          // Keeps the line's own ending, CRLF included; a last line without one gets none.
          if (line.ends_with("\r\n"))
            ending = "\r\n";
          else if (line.ends_with("\n"))
            ending = "\n";
          out += indent;
          out += name;
          out += " = ";
          out += value_text;
          out += ending;
          replaced = true;
          continue;
        }
      }
    }
    out += line;
  }
  if (!replaced) return std::nullopt;
  return out;
}

std::expected<std::string, std::string> config_text_with(std::string_view text, const SettingSave& save) {
  toml::table document;
  try {
    // A text that doesn't parse is refused before editing, since the positions and lookups below
    // need a valid document.
    document = toml::parse(text);
  } catch (const toml::parse_error& error) {
    return std::unexpected(fmt::format("the config file has an error ({})", config_parse_problem(text, error)));
  }
  const std::string value_text = app::setting_value_display(save.value);
  auto [section, name] = split_key(save.key);

  // A value in place: replaced where it stands, keeping what surrounds it.
  if (const toml::node* item = present_item(document, save.key); item && is_document_value(*item)) {
    // Handing back identical text tells config_write_blocking that an existing file needs no
    // write.
    if (item_equals(item, save.value)) return std::string(text);
    const auto begin = offset_of(text, item->source().begin);
    const auto end = offset_of(text, item->source().end);
    // Just the bytes of the value are swapped, so in size = 4 # mine the comment stays. Unusable
    // positions or a rejected result fall through to the next attempts.
    if (begin && end && *begin <= *end) {
      std::string out(text.substr(0, *begin));
      out += value_text;
      out += text.substr(*end);
      if (candidate_passes(out, save)) return out;
    }
  }

  // Tried before inserting, so the setting takes the place the template set aside for it instead
  // of standing apart from it.
  if (auto candidate = template_line_uncomment(text, section, name, value_text);
      candidate && candidate_passes(*candidate, save))
    return *candidate;
  if (section.empty()) {
    std::string candidate = insert_top_level(text, name, value_text);
    if (candidate_passes(candidate, save)) return candidate;
  } else if (!document.get(section)) {
    std::string candidate = append_section(text, section, name, value_text);
    if (candidate_passes(candidate, save)) return candidate;
  }

  // Through the document: the key added to its table.
  std::expected<std::string, std::string> edited;
  // Appending at the end suits a top-level key when no table header comes before it; otherwise the
  // key would fall into the last table and the check below rejects it.
  if (section.empty()) {
    std::string out(text);
    if (!out.empty() && out.back() != '\n') out += '\n';
    edited = out + std::string(name) + " = " + value_text + "\n";
  } else {
    edited = set_in_table(text, document, section, name, value_text);
  }
  if (!edited) return edited;
  if (!candidate_passes(*edited, save))
    return std::unexpected(fmt::format("couldn't place {} in the config file", save.key));
  return edited;
}

std::expected<void, std::string> config_write_blocking(const fs::path& path, const SettingSave& save) {
  bool exists = true;
  std::string text;
  if (auto read = read_text_file(path)) {
    text = std::move(*read);
  } else if (read.error() == std::errc::no_such_file_or_directory) {
    // A missing file starts from the full template, so the first save writes that whole text with
    // the setting in it.
    exists = false;
    text = config_template_full();
  } else {
    return std::unexpected(
        fmt::format("couldn't read {}: {}", path.string(), platform::base::os_error_text_numbered(read.error())));
  }
  if (exists && !platform::text::utf8_valid(text))
    return std::unexpected(fmt::format("couldn't read {}: {}", path.string(), "stream did not contain valid UTF-8"));
  auto updated = config_text_with(text, save);
  if (!updated) return std::unexpected(updated.error());
  // Skips the write for a file that exists; a missing one is still created even when the template
  // already holds the value.
  if (exists && *updated == text) return {};
  if (!exists) {
    const fs::path parent = path.parent_path();
    if (!parent.empty()) {
      if (auto error = create_private_dirs(parent))
        return std::unexpected(
            fmt::format("couldn't create {}: {}", parent.string(), platform::base::os_error_text_numbered(error)));
    }
    if (auto error = create_new_file(path, ""))
      return std::unexpected(
          fmt::format("couldn't create {}: {}", path.string(), platform::base::os_error_text_numbered(error)));
  }
  if (auto error = replace_file(path, *updated))
    return std::unexpected(
        fmt::format("couldn't write {}: {}", path.string(), platform::base::os_error_text_numbered(error)));
  return {};
}

// The job owns its path and save because it runs on another thread. Two results come back: the
// outer tells whether the job ran, the inner how the write went.
rt::Task<std::expected<void, std::string>> config_write(fs::path path, SettingSave save) {
  auto job = [path = std::move(path), save = std::move(save)] { return config_write_blocking(path, save); };
  auto result = co_await rt::spawn_blocking(std::move(job));
  if (!result) co_return std::unexpected("saving the setting failed: " + result.error());
  co_return std::move(*result);
}

loop::ConfigWriterHandle config_writer_spawn(const rt::Executor& executor, fs::path path,
                                             rt::UnboundedSender<app::AppEvent> events) {
  auto [sender, receiver] = rt::unbounded_channel<SettingSave>(executor);
  auto task = [path = std::move(path), receiver = std::move(receiver),
               events = std::move(events)]() mutable -> rt::Task<void> {
    // Each write is awaited before the next save is taken. Two saves running together could both
    // read the old text, and the later write would undo the earlier.
    while (auto save = co_await receiver.recv()) {
      const std::string key = save->key;
      auto write = config_write(path, std::move(*save));
      auto written = co_await std::move(write);
      // A success sends nothing. A failure doesn't end the loop, so later saves still run.
      if (!written) {
        OVLA_WARN("ovla::config", "saving a setting failed", {"error", written.error()}, {"setting", key});
        (void)events.send(app::event::SettingSaveResult{app::AppError(written.error())});
      }
    }
  };
  auto handle = rt::spawn(executor, std::move(task));
  return loop::ConfigWriterHandle{std::move(sender), std::move(handle)};
}

}  // namespace ovla::startup
