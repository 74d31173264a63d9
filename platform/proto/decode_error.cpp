/*
 * Turns a decode error into readable text. The kind selects a fixed phrase, completed for some
 * kinds by the stored number or the two wire types, and the field pairs gathered while the error
 * passed outward go in front of it.
 */
#include "platform/proto/decode_error.hpp"

namespace platform::proto {

std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  // Reached only by a value that matches no case above, so the function still returns a printable
  // name.
  return "Unknown";
}

// The constructor leaves both wire types at Varint, so an UnexpectedWireType error built without
// this function would report Varint for each.
DecodeError DecodeError::wrong_wire_type(WireType actual, WireType expected) {
  DecodeError error(DecodeErrorKind::UnexpectedWireType);
  error.actual_ = actual;
  error.expected_ = expected;
  return error;
}

std::string DecodeError::description() const {
  switch (kind_) {
    case DecodeErrorKind::LengthDelimiterTooLarge: return "length delimiter exceeds maximum usize value";
    case DecodeErrorKind::InvalidVarint: return "invalid varint";
    case DecodeErrorKind::RecursionLimitReached: return "recursion limit reached";
    case DecodeErrorKind::InvalidWireTypeValue: return "invalid wire type value: " + std::to_string(value_);
    case DecodeErrorKind::InvalidKeyValue: return "invalid key value: " + std::to_string(value_);
    // The zero is part of the fixed text; value_ is not read for this kind.
    case DecodeErrorKind::InvalidTag: return "invalid tag value: 0";
    case DecodeErrorKind::UnexpectedWireType:
      return "invalid wire type: " + std::string(wire_type_name(actual_)) + " (expected " +
             std::string(wire_type_name(expected_)) + ")";
    case DecodeErrorKind::BufferUnderflow: return "buffer underflow";
    case DecodeErrorKind::DelimitedLengthExceeded: return "delimited length exceeded";
    case DecodeErrorKind::UnexpectedEndGroupTag: return "unexpected end group tag";
    case DecodeErrorKind::InvalidString: return "invalid string value: data is not UTF-8 encoded";
    case DecodeErrorKind::MessageTooLargeWhenDecoded: return "message too large when decoded";
  }
  return "unknown decode error";
}

std::string DecodeError::text() const {
  std::string text = "failed to decode Protobuf message: ";
  // Pairs print in push order: pushing ("Inner", "id") and then ("Outer", "inner") on a
  // BufferUnderflow error ends the text with "Inner.id: Outer.inner: buffer underflow". Without
  // pairs, the description follows the prefix directly.
  for (const DecodeContext& pair : context_) {
    text.append(pair.message).append(".").append(pair.field).append(": ");
  }
  return text + description();
}

}  // namespace platform::proto
