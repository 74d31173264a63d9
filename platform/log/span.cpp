/*
 * Builds the text of a whole span chain up front and shares it as an immutable string, so copying
 * a span copies only a pointer.
 */
#include "platform/log/span.hpp"

#include <span>

#include "platform/log/escape.hpp"
#include "platform/log/format.hpp"

namespace platform::log {

namespace {

// The spans are formatted once, when made, so each event only copies the finished prefix.
std::shared_ptr<const std::string> make_prefix(std::string_view parent, std::string_view name,
                                               std::initializer_list<Field> fields) {
  // A parent's prefix already ends with ":", so "outer{a=1}:" and the name "inner" give
  // "outer{a=1}:inner:"; an empty parent gives a root span.
  std::string prefix(parent);
  detail::append_escaped(prefix, name, false);
  if (fields.size() != 0) {
    prefix.push_back('{');
    append_fields(prefix, std::span<const Field>(fields.begin(), fields.size()));
    prefix.push_back('}');
  }
  prefix.push_back(':');
  return std::make_shared<const std::string>(std::move(prefix));
}

}  // namespace

Span::Span(std::string_view name, std::initializer_list<Field> fields) : prefix_(make_prefix({}, name, fields)) {}

Span Span::child(std::string_view name, std::initializer_list<Field> fields) const {
  Span span;
  // The parent's text is copied in, so the child doesn't need the parent to stay alive.
  span.prefix_ = make_prefix(prefix(), name, fields);
  return span;
}

}  // namespace platform::log
