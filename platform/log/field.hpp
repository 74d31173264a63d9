#pragma once
// Typed name=value fields of log events and spans, and the helpers that keep secrets out.
//
//   OVLA_INFO(target, "message sent", {"conversation", id_text}, {"attachments", n},
//             {"key", log::redacted()});
//
// Integers, floating-point numbers and flags are written as they are; texts are written quoted
// with escapes ("a \"b\""); log::display(x) writes x unquoted (through fmt); secrets are written
// as [redacted]. A Field refers to the caller's text without copying it: build fields inside the
// log call.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace platform::log {

// Stands in for a secret; always written as "[redacted]".
struct Redacted {};

// Marks a field whose value must never be logged: {"profile_key", log::redacted()}.
// The argument form documents what is hidden without touching it: log::redacted(password).
constexpr Redacted redacted() { return {}; }
template <class T>
constexpr Redacted redacted(const T&) {
  return {};
}

// A value that may only be read on purpose: it logs and formats as "[redacted]", so passing it to
// a log field or fmt::format by mistake leaks nothing.
template <class T>
class Secret {
 public:
  Secret() = default;
  explicit Secret(T value) : value_(std::move(value)) {}
  const T& expose() const { return value_; }
  T& expose() { return value_; }

 private:
  T value_{};
};

// A value written without quotes: the caller's text as it is, or anything fmt can format.
struct Display {
  std::string_view borrowed;  // the caller's text, when not owned
  std::string owned;          // the formatted or handed-over text
  bool owns = false;
};

inline Display display(std::string_view text) { return Display{text, {}, false}; }
inline Display display(const char* text) { return Display{text, {}, false}; }
inline Display display(std::string&& text) { return Display{{}, std::move(text), true}; }
template <class T>
requires(!std::convertible_to<const T&, std::string_view>) Display display(const T& value) {
  return Display{{}, fmt::format("{}", value), true};
}

// The value of one field.
class Value {
 public:
  enum class Kind : std::uint8_t { Signed, Unsigned, Float, Bool, Text, Display, Redacted };

  template <std::signed_integral T>
  Value(T v) : kind_(Kind::Signed), signed_(v) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T v) : kind_(Kind::Unsigned), unsigned_(v) {}
  template <std::floating_point T>
  Value(T v) : kind_(Kind::Float), float_(static_cast<double>(v)) {}
  Value(bool v) : kind_(Kind::Bool), bool_(v) {}
  Value(const char* text) : kind_(Kind::Text), text_(text) {}
  Value(std::string_view text) : kind_(Kind::Text), text_(text) {}
  Value(const std::string& text) : kind_(Kind::Text), text_(text) {}
  // A temporary text is kept, so fields built from function results stay valid.
  Value(std::string&& text) : kind_(Kind::Text), owns_(true), owned_(std::move(text)) { text_ = owned_; }
  Value(Display d) : kind_(Kind::Display), owns_(d.owns), owned_(std::move(d.owned)) {
    text_ = owns_ ? std::string_view(owned_) : d.borrowed;
  }
  Value(Redacted) : kind_(Kind::Redacted) {}
  template <class T>
  Value(const Secret<T>&) : kind_(Kind::Redacted) {}

  // A value that keeps its own text refers to it, so copies re-point it.
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value&) = delete;
  Value& operator=(Value&&) = delete;

  Kind kind() const { return kind_; }
  std::int64_t as_signed() const { return signed_; }
  std::uint64_t as_unsigned() const { return unsigned_; }
  double as_float() const { return float_; }
  bool as_bool() const { return bool_; }
  std::string_view text() const { return text_; }

 private:
  Kind kind_ = Kind::Redacted;
  union {
    std::int64_t signed_ = 0;
    std::uint64_t unsigned_;
    double float_;
    bool bool_;
  };
  bool owns_ = false;  // text_ refers to owned_
  std::string_view text_;
  std::string owned_;
};

struct Field {
  std::string_view name;
  Value value;
};

}  // namespace platform::log

template <class T>
struct fmt::formatter<platform::log::Secret<T>> : fmt::formatter<std::string_view> {
  auto format(const platform::log::Secret<T>&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("[redacted]", ctx);
  }
};
