#pragma once
// The debug rendering of messages for logs, in a compact and an alternate multi-line form:
//   TypingMessage { timestamp: Some(5), action: Some(Started), group_id: None }
// Absent fields render None, present ones Some(value); lists and byte strings as [a, b]; text in
// double quotes with escapes; enums by name, or by number when the enum does not list it; a oneof
// as Some(Member(value)). The alternate form puts every field, list element and parenthesised value
// on its own line, indented four spaces per level, each followed by a comma.
//
// Fields marked secret in the schema (keys) render as their length only: <redacted 32 bytes>.
// The log-safe form also shows fields marked personal (bodies, names, numbers) by their length
// only, <elided 12 bytes>, so a log line can show a message without what people wrote in it.
//
// With a value limit, a list or byte string shows its first that many elements and then how many
// it leaves out, [1, 2, … 8388606 more], and a text its first that many bytes, "ab"… 12 more bytes:
// what a log line shows of a message stays small however large the message. The log-safe form
// has the limit of every log line, platform::base::kHeadElements, unless it is given another.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/head.hpp"

namespace platform::proto {

class Debug {
 public:
  explicit Debug(bool alternate, bool log_safe = false)
      : Debug(alternate, log_safe, log_safe ? base::kHeadElements : SIZE_MAX) {}
  Debug(bool alternate, bool log_safe, std::size_t value_limit)
      : alternate_(alternate), log_safe_(log_safe), value_limit_(value_limit) {}

  bool log_safe() const { return log_safe_; }
  std::size_t value_limit() const { return value_limit_; }

  void open_struct(std::string_view name);
  void field(std::string_view name);
  void close_struct();
  // Name(value): Some(...), a oneof member, a payload kind.
  void open_tuple(std::string_view name);
  void close_tuple();
  void open_list();
  void item();
  void close_list();

  void text(std::string_view raw) { out_.append(raw); }
  void none() { out_.append("None"); }
  void boolean(bool v) { out_.append(v ? "true" : "false"); }
  void integer(std::int64_t v) { out_.append(std::to_string(v)); }
  void unsigned_integer(std::uint64_t v) { out_.append(std::to_string(v)); }
  void floating(double v, bool single_precision);
  void quoted(std::string_view s);
  void redacted(std::size_t len);
  void elided(std::size_t len);
  // In place of the `count` elements of a list left out.
  void more(std::size_t count);

  std::string take() { return std::move(out_); }

 private:
  enum class Kind : std::uint8_t { Struct, Tuple, List };
  struct Frame {
    Kind kind;
    std::size_t count;
  };
  void newline_indent(std::size_t depth);

  bool alternate_;
  bool log_safe_;
  std::size_t value_limit_;
  std::string out_;
  std::vector<Frame> frames_;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

// A list of `each(element)`, cut at the value limit.
template <class V, class Each>
void render_list(Debug& d, const V& v, Each&& each) {
  d.open_list();
  const std::size_t shown = std::min(v.size(), d.value_limit());
  for (std::size_t i = 0; i < shown; ++i) {
    d.item();
    each(v[i]);
  }
  if (shown < v.size()) {
    d.item();
    d.more(v.size() - shown);
  }
  d.close_list();
}

// Renders an optional as None/Some(..) and a vector as a list around `leaf` for each value.
template <class T, class Leaf>
void render_with(Debug& d, const T& v, Leaf&& leaf) {
  if constexpr (is_optional<T>::value) {
    if (!v) {
      d.none();
    } else {
      d.open_tuple("Some");
      render_with(d, *v, leaf);
      d.close_tuple();
    }
  } else if constexpr (is_vector<T>::value) {
    render_list(d, v, [&](const auto& e) { render_with(d, e, leaf); });
  } else {
    leaf(d, v);
  }
}

template <class T>
void render(Debug& d, const T& v);

struct RenderLeaf {
  template <class T>
  void operator()(Debug& d, const T& v) const {
    if constexpr (std::is_same_v<T, bool>) {
      d.boolean(v);
    } else if constexpr (std::is_floating_point_v<T>) {
      d.floating(v, std::is_same_v<T, float>);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      d.integer(v);
    } else if constexpr (std::is_integral_v<T>) {
      d.unsigned_integer(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
      d.quoted(v);
    } else {
      proto_render(d, v);  // a generated message
    }
  }
};

template <class T>
void render(Debug& d, const T& v) {
  render_with(d, v, RenderLeaf{});
}

// An enum field: the listed name, else the number. `name_of` returns std::optional<string_view>.
template <class T, class NameOf>
void render_enum(Debug& d, const T& v, NameOf name_of) {
  render_with(d, v, [&](Debug& dd, std::int32_t n) {
    if (auto name = name_of(n)) {
      dd.text(*name);
    } else {
      dd.integer(n);
    }
  });
}

// A byte string or text shown by its length only, through `shown(d, length)`.
template <class T, class Shown>
void render_length_only(Debug& d, const T& v, Shown shown) {
  if constexpr (is_optional<T>::value) {
    if (!v) {
      d.none();
    } else {
      d.open_tuple("Some");
      render_length_only(d, *v, shown);
      d.close_tuple();
    }
  } else if constexpr (is_vector<T>::value && !std::is_arithmetic_v<typename T::value_type>) {
    render_list(d, v, [&](const auto& e) { render_length_only(d, e, shown); });
  } else {
    shown(d, v.size());
  }
}

// A secret byte string or text: only its length is shown.
template <class T>
void render_redacted(Debug& d, const T& v) {
  render_length_only(d, v, [](Debug& dd, std::size_t n) { dd.redacted(n); });
}

// A personal byte string or text: as it is, or by its length only in the log-safe form.
template <class T>
void render_personal(Debug& d, const T& v) {
  if (d.log_safe()) {
    render_length_only(d, v, [](Debug& dd, std::size_t n) { dd.elided(n); });
  } else {
    render(d, v);
  }
}

}  // namespace platform::proto
