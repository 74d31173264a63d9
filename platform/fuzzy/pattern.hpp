#pragma once
// A fuzzy query parsed into atoms. Atoms are separated by spaces ("\ " is a literal space) and
// must all hold. Each atom is fuzzy (its characters occur in order), a substring, a prefix, a
// suffix or the whole label (exact), and may be negated (the label must not match it):
//
//   foo      fuzzy            !foo     must not contain "foo"
//   'foo     substring        !^foo    must not start with "foo"
//   ^foo     prefix           !foo$    must not end with "foo"
//   foo$     suffix           \!foo    fuzzy "!foo" (likewise \^ \' and a trailing \$)
//   ^foo$    exact            'foo$    exact
//
// An atom without an upper-case letter ignores case; one with an upper-case letter matches case
// exactly. Letters with diacritics in the label match their base letters unless the atom itself
// holds such a letter.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::fuzzy {

enum class AtomKind : std::uint8_t { Fuzzy, Substring, Prefix, Suffix, Exact };

struct Atom {
  std::u32string text;  // the characters to find, lower-cased when `ignore_case`
  AtomKind kind = AtomKind::Fuzzy;
  bool negated = false;
  bool ignore_case = true;   // the atom has no upper-case letter
  bool fold_accents = true;  // the atom has no letter that accent folding would change
  // Derived from `text` by parse, for quick refusals: its characters below U+0080 as a set
  // (character c as bit c mod 64). Zero refuses nothing.
  std::uint64_t ascii_set = 0;

  bool operator==(const Atom&) const = default;
};

struct Pattern {
  std::vector<Atom> atoms;

  // Parses a query. Empty atoms (from repeated spaces, or "!" or "^" alone) are dropped. The
  // caller trims the query if it wants leading and trailing white space ignored.
  static Pattern parse(std::string_view query);

  bool empty() const { return atoms.empty(); }
  bool operator==(const Pattern&) const = default;
};

}  // namespace platform::fuzzy
