/*
 * Parses a typed query in two passes: it is cut at unescaped spaces, then each piece loses its
 * markers and is decoded into an atom's code points. Escaped spaces keep their backslash through
 * the first pass and become plain spaces only in the second.
 */
#include "platform/fuzzy/pattern.hpp"

#include <optional>

#include "platform/fuzzy/chars.hpp"
#include "platform/text/fold.hpp"
#include "platform/text/utf8.hpp"

namespace platform::fuzzy {
namespace {

// The query cut at spaces that no backslash escapes; "\ " stays in the pieces as written.
std::vector<std::string> split_atoms(std::string_view query) {
  // Starts with one piece so that back() is valid; "a  b" gives "a", "" and "b", and parse_atom
  // drops the empty one.
  std::vector<std::string> pieces(1);
  for (std::size_t i = 0; i < query.size(); ++i) {
    if (query[i] == '\\' && i + 1 < query.size() && query[i + 1] == ' ') {
      pieces.back() += "\\ ";
      ++i;
    } else if (query[i] == ' ') {
      pieces.emplace_back();
    } else {
      pieces.back() += query[i];
    }
  }
  return pieces;
}

bool starts_with_escaped(const std::string& s, char c) { return s.size() >= 2 && s[0] == '\\' && s[1] == c; }

std::optional<Atom> parse_atom(std::string raw) {
  Atom atom;
  if (raw.starts_with('!')) {
    atom.negated = true;
    raw.erase(0, 1);
  } else if (starts_with_escaped(raw, '!')) {
    // In "\!^a" the bared '!' now comes first, so the '^' stays text.
    raw.erase(0, 1);
  }
  if (raw.starts_with('^')) {
    atom.kind = AtomKind::Prefix;
    raw.erase(0, 1);
  } else if (raw.starts_with('\'')) {
    atom.kind = AtomKind::Substring;
    raw.erase(0, 1);
  } else if (starts_with_escaped(raw, '^') || starts_with_escaped(raw, '\'')) {
    raw.erase(0, 1);
  }
  if (raw.ends_with("\\$")) {
    raw.erase(raw.size() - 2, 1);
  } else if (raw.ends_with('$')) {
    raw.pop_back();
    atom.kind = atom.kind == AtomKind::Fuzzy ? AtomKind::Suffix : AtomKind::Exact;
  }
  // Runs after the '$' test, so "!a$" stays a Suffix while "!a" becomes a Substring.
  if (atom.negated && atom.kind == AtomKind::Fuzzy) atom.kind = AtomKind::Substring;

  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == ' ') {
      atom.text += U' ';
      i += 2;
      continue;
    }
    const text::Decoded d = text::decode_at(raw, i);
    atom.text += d.code_point;
    i += d.length;
  }
  if (atom.text.empty()) return std::nullopt;
  // Must precede lower-casing, which would erase the upper-case letters looked for here.
  for (char32_t c : atom.text) {
    if (detail::is_upper(c)) atom.ignore_case = false;
    if (text::accent_folds(c)) atom.fold_accents = false;
  }
  if (atom.ignore_case) {
    for (char32_t& c : atom.text) c = detail::to_lower(c);
  }
  // 'a' (97) sets bit 33; a character beyond ASCII shifts a zero and sets nothing.
  for (const char32_t c : atom.text) atom.ascii_set |= std::uint64_t{c < 0x80} << (c & 63);
  return atom;
}

}  // namespace

Pattern Pattern::parse(std::string_view query) {
  Pattern pattern;
  for (std::string& raw : split_atoms(query)) {
    if (std::optional<Atom> atom = parse_atom(std::move(raw))) pattern.atoms.push_back(std::move(*atom));
  }
  return pattern;
}

}  // namespace platform::fuzzy
