/*
 * Reads version and latest-release text into values and writes them back. Both number readers
 * demand plain ASCII digits first and then let from_chars apply the 64-bit range, and a failed
 * step ends the whole parse with an empty optional. A release record is cut at its first space:
 * the left side goes through the version reader, the right side through the signed reader.
 */
#include "app/versions/version.hpp"

#include <charconv>
#include <vector>

#include "platform/text/properties.hpp"
#include "platform/text/simple.hpp"

namespace ovla::app {
namespace {

using platform::text::trim_white_space;

bool all_digits(std::string_view text) {
  // Refusing empty text is what rejects "1..2" and "1.2.", whose missing part arrives here as an
  // empty view.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::uint64_t> version_part(std::string_view text) {
  if (!all_digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Version> version_parse(std::string_view text) {
  text = trim_white_space(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    // After the last dot, npos - start is a huge count that substr clamps to the end of the text.
    const std::optional<std::uint64_t> part = version_part(text.substr(start, dot - start));
    if (!part) return std::nullopt;
    parts.push_back(*part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  return Version{parts[0], parts[1], parts[2]};
}

std::string version_fmt(const Version& version) {
  return std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
}

bool version_newer(const Version& a, const Version& b) { return a > b; }

std::optional<std::int64_t> signed_decimal_parse(std::string_view text) {
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // One sign at most has been removed, so "+-5" fails here. A plus is not put back because
  // from_chars does not accept one.
  if (!all_digits(text)) return std::nullopt;
  // Read with the sign in place so that the most negative value fits.
  std::string signed_text = negative ? "-" : "";
  signed_text += text;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (error != std::errc{} || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

std::optional<Release> latest_release_parse(std::string_view text) {
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::optional<Version> version = version_parse(text.substr(0, space));
  if (!version) return std::nullopt;
  // A space at the very end is still a valid substr position; it gives empty text, which the
  // number reader refuses.
  const std::optional<std::int64_t> published = signed_decimal_parse(trim_white_space(text.substr(space + 1)));
  if (!published) return std::nullopt;
  return Release{*version, *published};
}

std::string latest_release_fmt(const Release& release) {
  return version_fmt(release.version) + " " + std::to_string(release.published_at);
}

}  // namespace ovla::app
