/*
 * Encodes and decodes the protobuf wire format. The Writer appends keys and payloads to one
 * buffer, while the Reader moves a single position forward through a view of the input and hands
 * out one field per next() call. Groups are checked and skipped rather than returned with their
 * content. A malformed field sets a sticky failure flag that ends reading.
 */
#include "platform/signal/wire.hpp"

namespace platform::signal::wire {

void Writer::varint(std::uint64_t value) {
  // Emits seven bits at a time, lowest first, with the top bit set on every byte but the last. For
  // 300 this writes 0xAC, then 0x02.
  while (value >= 0x80) {
    out_.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(value));
}

void Writer::varint_field(std::uint32_t field, std::uint64_t value) {
  if (value == 0) return;
  key(field, Varint);
  varint(value);
}

void Writer::bytes_field(std::uint32_t field, ByteView value) {
  if (value.empty()) return;
  message_field(field, value);
}

void Writer::fixed64_field(std::uint32_t field, std::uint64_t value) {
  if (value == 0) return;
  key(field, Fixed64);
  // Fixed-width values are little-endian on the wire, whatever the host's byte order.
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void Writer::message_field(std::uint32_t field, ByteView encoded) {
  key(field, Length);
  varint(encoded.size());
  out_.insert(out_.end(), encoded.begin(), encoded.end());
}

std::optional<std::uint64_t> Reader::read_varint() {
  std::uint64_t value = 0;
  // Shifts run from 0 to 63, so at most ten bytes are read, and the tenth can supply only bit 63.
  for (int shift = 0; shift < 70; shift += 7) {
    if (pos_ >= data_.size()) return std::nullopt;
    std::uint8_t b = data_[pos_++];
    if (shift == 63 && b > 1) return std::nullopt;  // more than 64 bits
    value |= std::uint64_t{static_cast<std::uint8_t>(b & 0x7f)} << shift;
    if ((b & 0x80) == 0) return value;
  }
  return std::nullopt;
}

std::optional<Field> Reader::next() {
  auto fail = [this]() -> std::optional<Field> {
    failed_ = true;
    return std::nullopt;
  };
  // The end of input returns nothing without setting failed_, so a caller must check failed()
  // after its loop to tell a complete message from a malformed one.
  if (done()) return std::nullopt;
  auto key = read_varint();
  if (!key || *key > 0xffffffffu) return fail();
  Field f;
  f.number = static_cast<std::uint32_t>(*key >> 3);
  auto type = static_cast<std::uint8_t>(*key & 7);
  if (type > 5 || f.number == 0) return fail();
  f.type = static_cast<WireType>(type);
  switch (f.type) {
    case Varint: {
      auto v = read_varint();
      if (!v) return fail();
      f.value = *v;
      break;
    }
    case Fixed64:
    case Fixed32: {
      std::size_t n = f.type == Fixed64 ? 8 : 4;
      // pos_ never passes the end, so the subtraction cannot wrap.
      if (data_.size() - pos_ < n) return fail();
      for (std::size_t i = 0; i < n; ++i) f.value |= std::uint64_t{data_[pos_ + i]} << (8 * i);
      pos_ += n;
      break;
    }
    case Length: {
      auto len = read_varint();
      // Comparing with the remaining size, instead of adding len to pos_, keeps a huge length from
      // overflowing.
      if (!len || *len > data_.size() - pos_) return fail();
      // The field is a view into the input, so the input must outlive it.
      f.bytes = data_.subspan(pos_, static_cast<std::size_t>(*len));
      pos_ += static_cast<std::size_t>(*len);
      break;
    }
    case StartGroup:
      // The caller gets the group's number and type with an empty payload, and reading resumes
      // after its end key.
      if (!skip_group(f.number, 1)) return fail();
      break;
    case EndGroup:
      return fail();  // an end without a start
  }
  return f;
}

// Expects the group's start key to be consumed already and returns true just past the matching end
// key. The outermost group has depth 1, so a budget of 100 admits 100 nested levels and rejects
// the next, which bounds the recursion.
bool Reader::skip_group(std::uint32_t number, int depth) {
  if (depth > budget_) return false;
  while (pos_ < data_.size()) {
    auto key = read_varint();
    if (!key || *key > 0xffffffffu) return false;
    auto field = static_cast<std::uint32_t>(*key >> 3);
    auto type = static_cast<std::uint8_t>(*key & 7);
    if (type > 5 || field == 0) return false;
    switch (type) {
      case Varint:
        if (!read_varint()) return false;
        break;
      case Fixed64:
      case Fixed32: {
        std::size_t n = type == Fixed64 ? 8 : 4;
        if (data_.size() - pos_ < n) return false;
        pos_ += n;
        break;
      }
      case Length: {
        auto len = read_varint();
        if (!len || *len > data_.size() - pos_) return false;
        pos_ += static_cast<std::size_t>(*len);
        break;
      }
      case StartGroup:
        if (!skip_group(field, depth + 1)) return false;
        break;
      case EndGroup:
        // An end key closes only the innermost open group, so a different number means bad
        // nesting.
        return field == number;
    }
  }
  return false;  // no end group
}

}  // namespace platform::signal::wire
