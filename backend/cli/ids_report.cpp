/*
 * Builds the whole report as one string. While it writes the username and group lines it gathers
 * the matching allowlist entries, which it then appends as two TOML arrays. Names and titles pass
 * through ids_escape once, and that text serves both places.
 */
#include "backend/cli/ids_report.hpp"

#include <cstdio>

#include "platform/text/utf8.hpp"

namespace ovla::backend {
namespace {

void append_escape(std::string& out, unsigned code) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u{%x}", code);
  out += buffer;
}

// The last line gets no line break; the caller adds it, so an empty list leaves one blank line
// between the brackets.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::string ids_escape(std::string_view text) {
  // Repairing the text first lets the loop below work on bytes and copy longer sequences
  // unchanged.
  const std::string valid = platform::text::utf8_valid(text) ? std::string(text) : platform::text::utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (c < 0x20 || c == 0x7f) {
      append_escape(out, c);
    } else if (c == 0xc2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(valid[i + 1]) <= 0x9f) {
      append_escape(out, static_cast<unsigned char>(valid[i + 1]));  // a C1 control
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string ids_report_text(const IdsReport& report) {
  std::string out = "This account: " + core::service_id_display(report.account) + "\n";

  std::vector<std::string> people;
  for (const auto& [username, id] : report.usernames) {
    const std::string name = ids_escape(username);
    if (id) {
      const std::string text = core::service_id_display(*id);
      out += "Username " + name + ": " + text + "\n";
      // Only usernames that were found get an entry. The comma stands before the # so that it is
      // not part of the comment.
      people.push_back("  \"" + text + "\", # " + name);
    } else {
      out += "Username " + name + ": not found\n";
    }
  }

  std::vector<std::string> groups;
  if (report.groups.empty()) {
    out += "No groups known yet. Send a message in the group from your phone, then run this again.\n";
  }
  for (const auto& [title, id] : report.groups) {
    const std::string name = ids_escape(title);
    const std::string hex = core::group_id_hex_display(id);
    out += "Group \"" + name + "\": " + hex + "\n";
    groups.push_back("  \"" + hex + "\", # " + name);
  }

  out += "\nAn allowlist file looks like this (keep only who ovla may talk to):\n\n";
  out += "people = [\n" + joined(people) + "\n]\n";
  out += "groups = [\n" + joined(groups) + "\n]\n";
  return out;
}

}  // namespace ovla::backend
