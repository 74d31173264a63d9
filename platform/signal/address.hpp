#pragma once
// Protocol addresses: a remote party's name (its service id text) and one of its devices.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>

namespace platform::signal {

struct DeviceIdOutOfRange {
  std::string text() const { return "device ID is out of range"; }
  bool operator==(const DeviceIdOutOfRange&) const = default;
};

class DeviceId {
 public:
  static constexpr std::uint32_t kMin = 1;
  static constexpr std::uint32_t kMax = 127;

  // Accepts 1 to 127.
  static std::expected<DeviceId, DeviceIdOutOfRange> create(std::uint32_t value);

  std::uint8_t value() const { return value_; }
  auto operator<=>(const DeviceId&) const = default;

 private:
  explicit DeviceId(std::uint8_t value) : value_(value) {}
  std::uint8_t value_;
};

class ProtocolAddress {
 public:
  ProtocolAddress(std::string name, DeviceId device_id) : name_(std::move(name)), device_id_(device_id) {}

  const std::string& name() const { return name_; }
  DeviceId device_id() const { return device_id_; }
  // The name, a full stop and the device id ("<uuid>.2").
  std::string to_string() const { return name_ + "." + std::to_string(device_id_.value()); }

  auto operator<=>(const ProtocolAddress&) const = default;

 private:
  std::string name_;
  DeviceId device_id_;
};

}  // namespace platform::signal
