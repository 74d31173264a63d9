/*
 * Turns the allowlist file into a core::Allowlist, or into an error saying why it can't be used.
 * allowlist_read loads the file, insists on UTF-8 and hands the text to allowlist_parse, which
 * parses it as TOML and converts each listed string to a service id or a group id. Checking stops
 * at the first problem, and a partly filled allowlist is never returned. allowlist_read adds the
 * file's path to whatever went wrong.
 */
#include "main/startup/allowlist_file.hpp"

#include <fmt/format.h>

#include "main/startup/config.hpp"
#include "main/startup/dirs.hpp"
#include "main/startup/files.hpp"
#include "platform/base/os_error.hpp"
#include "platform/text/utf8.hpp"

namespace ovla::startup {
namespace {

std::optional<core::GroupId> group_id_parse(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  core::GroupId id{};
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    // Two digits make one byte, the high half first: "1f" gives 1 * 16 + 15 = 31. The length check
    // above keeps the index 2 * i + 1 at 63 or less.
    const int high = digit(text[2 * i]), low = digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return id;
}

}  // namespace

std::expected<core::Allowlist, std::string> allowlist_parse(std::string_view text) {
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error& error) {
    return std::unexpected("not valid TOML: " + config_parse_problem(text, error));
  }
  core::Allowlist allowlist;
  // Taking the keys in file order means the problem reported is the first one in the file. Both
  // keys are optional, so an empty document gives an empty allowlist.
  for (const auto& [key, item] : entries_in_order(document)) {
    if (key != "people" && key != "groups")
      return std::unexpected(fmt::format("unknown key `{}` (expected `people` and `groups`)", escape_controls(key)));
    const toml::array* array = item->as_array();
    // A `[[people]]` header also parses as an array, so the second test is needed to refuse it.
    if (!array || !is_document_value(*item)) return std::unexpected(fmt::format("`{}` must be a list of strings", key));
    for (const toml::node& element : *array) {
      const auto* text_value = element.as_string();
      if (!text_value) return std::unexpected(fmt::format("`{}` must be a list of strings", key));
      const std::string& entry = text_value->get();
      if (key == "people") {
        std::optional<core::Uuid> uuid;
        bool pni = entry.starts_with("PNI:");
        // The prefix is four characters long and matched in capitals only; an entry without it is
        // read as an ACI.
        uuid = core::uuid_parse(pni ? std::string_view(entry).substr(4) : std::string_view(entry));
        if (!uuid)
          return std::unexpected(
              fmt::format("`{}` in `people` isn't a Signal service ID (an ACI UUID)", escape_controls(entry)));
        allowlist.people.insert(pni ? core::ServiceId::pni(*uuid) : core::ServiceId::aci(*uuid));
      } else {
        auto id = group_id_parse(entry);
        if (!id)
          return std::unexpected(
              fmt::format("`{}` in `groups` isn't a group ID (64 hex digits)", escape_controls(entry)));
        allowlist.groups.insert(*id);
      }
    }
  }
  return allowlist;
}

std::expected<core::Allowlist, platform::runtime::ErrorChain> allowlist_read(const std::filesystem::path& path) {
  const std::string context = fmt::format("reading the allowlist {}", path.string());
  auto text = read_text_file(path);
  if (!text)
    return std::unexpected(
        platform::runtime::ErrorChain(context, platform::base::os_error_text_numbered(text.error())));
  if (!platform::text::utf8_valid(*text))
    return std::unexpected(platform::runtime::ErrorChain(context, "stream did not contain valid UTF-8"));
  auto parsed = allowlist_parse(*text);
  if (!parsed) return std::unexpected(platform::runtime::ErrorChain(context, parsed.error()));
  return std::move(*parsed);
}

}  // namespace ovla::startup
