/*
 * Copies and moves field values so that an owned text is viewed in the new object.
 */
#include "platform/log/field.hpp"

namespace platform::log {

Value::Value(const Value& other) : kind_(other.kind_), owns_(other.owns_), text_(other.text_), owned_(other.owned_) {
  switch (kind_) {
    case Kind::Signed: signed_ = other.signed_; break;
    case Kind::Unsigned: unsigned_ = other.unsigned_; break;
    case Kind::Float: float_ = other.float_; break;
    case Kind::Bool: bool_ = other.bool_; break;
    default: break;
  }
  // The copied view still points into the other value's string and would dangle after it; a
  // borrowed text keeps its view.
  if (owns_) text_ = owned_;
}

Value::Value(Value&& other) noexcept
    : kind_(other.kind_), owns_(other.owns_), text_(other.text_), owned_(std::move(other.owned_)) {
  switch (kind_) {
    case Kind::Signed: signed_ = other.signed_; break;
    case Kind::Unsigned: unsigned_ = other.unsigned_; break;
    case Kind::Float: float_ = other.float_; break;
    case Kind::Bool: bool_ = other.bool_; break;
    default: break;
  }
  // Moving a short string may relocate its characters, so the view is renewed here too.
  if (owns_) text_ = owned_;
}

}  // namespace platform::log
