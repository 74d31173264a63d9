#pragma once
// Small protobuf wire helpers for the hand-written record codecs. Each record keeps its codec
// in its own file so it can move to generated code without touching its users.

#include <cstdint>
#include <optional>

#include "platform/signal/bytes.hpp"

namespace platform::signal::wire {

enum WireType : std::uint8_t { Varint = 0, Fixed64 = 1, Length = 2, StartGroup = 3, EndGroup = 4, Fixed32 = 5 };

class Writer {
 public:
  void varint(std::uint64_t value);
  void key(std::uint32_t field, WireType type) { varint((std::uint64_t{field} << 3) | type); }
  // Proto3 rules: zero and empty values are left out.
  void varint_field(std::uint32_t field, std::uint64_t value);
  void bytes_field(std::uint32_t field, ByteView value);
  void fixed64_field(std::uint32_t field, std::uint64_t value);
  // An embedded message or a repeated/present byte string: written even when empty.
  void message_field(std::uint32_t field, ByteView encoded);

  Bytes& bytes() { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

struct Field {
  std::uint32_t number = 0;
  WireType type = Varint;
  std::uint64_t value = 0;  // varint, fixed64 or fixed32 payload
  ByteView bytes;           // length-delimited payload
};

// Reads fields one by one. Malformed input (a key wider than 32 bits, wire type 6 or 7, field
// number 0, a truncated value, a varint over 10 bytes, groups nested deeper than the budget)
// makes next() return nothing and sets failed().
class Reader {
 public:
  explicit Reader(ByteView data, int group_budget = 100) : data_(data), budget_(group_budget) {}

  bool done() const { return failed_ || pos_ >= data_.size(); }
  bool failed() const { return failed_; }
  std::optional<Field> next();

 private:
  std::optional<std::uint64_t> read_varint();
  bool skip_group(std::uint32_t number, int depth);
  ByteView data_;
  std::size_t pos_ = 0;
  int budget_;
  bool failed_ = false;
};

}  // namespace platform::signal::wire
