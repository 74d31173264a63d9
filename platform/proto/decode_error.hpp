#pragma once
// The one error of every protobuf decoder: a kind with a fixed text and the (message, field) pairs
// of the fields it happened in, innermost first.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proto/wire.hpp"

namespace platform::proto {

enum class DecodeErrorKind : std::uint8_t {
  LengthDelimiterTooLarge,
  InvalidVarint,
  RecursionLimitReached,
  InvalidWireTypeValue,  // carries the wire type number
  InvalidKeyValue,       // carries the key
  InvalidTag,
  UnexpectedWireType,  // carries the actual and the expected wire type
  BufferUnderflow,
  DelimitedLengthExceeded,
  UnexpectedEndGroupTag,
  InvalidString,
  MessageTooLargeWhenDecoded,  // the decoded values would cost far more memory than the input's size
};

struct DecodeContext {
  std::string_view message;  // the schema's message name without parents, e.g. "Offer"
  std::string_view field;    // the field's name, or the oneof's name for a oneof member

  bool operator==(const DecodeContext&) const = default;
};

class DecodeError {
 public:
  explicit DecodeError(DecodeErrorKind kind, std::uint64_t value = 0) : kind_(kind), value_(value) {}
  static DecodeError wrong_wire_type(WireType actual, WireType expected);

  DecodeErrorKind kind() const { return kind_; }
  // The number an InvalidWireTypeValue or InvalidKeyValue error carries.
  std::uint64_t value() const { return value_; }
  WireType actual() const { return actual_; }
  WireType expected() const { return expected_; }
  // Innermost first.
  const std::vector<DecodeContext>& context() const { return context_; }

  // Adds the pair of an enclosing field; names must be string literals (they are not copied).
  void push(std::string_view message, std::string_view field) { context_.push_back({message, field}); }

  // The kind's own text, e.g. "invalid wire type: Varint (expected LengthDelimited)".
  std::string description() const;
  // "failed to decode Protobuf message: " then "Message.field: " per pair, then the description.
  std::string text() const;

 private:
  DecodeErrorKind kind_;
  WireType actual_ = WireType::Varint;
  WireType expected_ = WireType::Varint;
  std::uint64_t value_ = 0;
  std::vector<DecodeContext> context_;
};

// Services name it after the message decoding that failed.
using MessageDecodeError = DecodeError;

using Status = std::expected<void, DecodeError>;

inline std::unexpected<DecodeError> fail(DecodeErrorKind kind, std::uint64_t value = 0) {
  return std::unexpected(DecodeError(kind, value));
}

// Pushes the pair of the field that failed and passes the error on.
inline std::unexpected<DecodeError> fail_in(Status&& status, std::string_view message, std::string_view field) {
  DecodeError error = std::move(status.error());
  error.push(message, field);
  return std::unexpected(std::move(error));
}

}  // namespace platform::proto
