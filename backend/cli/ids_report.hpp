#pragma once
// The report of `ovla ids`: the account's own id, the ids behind the usernames asked for, the
// known groups, and a ready-made allowlist file to copy from.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/ids.hpp"

namespace ovla::backend {

// What the lookup of the ids subcommand found.
struct IdsReport {
  core::ServiceId account;
  // One per requested username, in the order asked: the username as typed and its id, if found.
  std::vector<std::pair<std::string, std::optional<core::ServiceId>>> usernames;
  // Title and group id of every group the account knows.
  std::vector<std::pair<std::string, core::GroupId>> groups;
};

// Text with control characters (line breaks included; C0, DEL and C1) written as \u{..} and
// ill-formed UTF-8 replaced, so that a name or title chosen by someone else can neither break the
// lines of the allowlist file (it is pasted into a TOML file, titles into comments) nor reach the
// terminal as a control sequence.
std::string ids_escape(std::string_view text);

// The whole report as printed: account line, username lines, group lines or the hint that no
// group is known, the allowlist sentence and the example file. Titles and usernames escaped.
std::string ids_report_text(const IdsReport& report);

}  // namespace ovla::backend
