#pragma once
// The one error type of the Backend interface and the capability flags a backend reports.
// No Asio here, so the pure app layer can show and match failures.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ovla::core {

// Optional features a backend may offer.
enum class BackendCapability : std::uint8_t { Edit = 0, DeleteForEveryone = 1, Attachments = 2 };

// "Edit", "DeleteForEveryone", "Attachments".
std::string_view backend_capability_name(BackendCapability capability);

// A set of BackendCapability flags.
class BackendCapabilities {
 public:
  constexpr BackendCapabilities() = default;
  constexpr BackendCapabilities(std::initializer_list<BackendCapability> list) {
    for (auto c : list) insert(c);
  }
  static constexpr BackendCapabilities all() {
    return {BackendCapability::Edit, BackendCapability::DeleteForEveryone, BackendCapability::Attachments};
  }

  constexpr bool contains(BackendCapability c) const { return bits_ & bit(c); }
  constexpr void insert(BackendCapability c) { bits_ |= bit(c); }
  constexpr void remove(BackendCapability c) { bits_ &= static_cast<std::uint8_t>(~bit(c)); }
  constexpr bool empty() const { return bits_ == 0; }

  constexpr bool operator==(const BackendCapabilities&) const = default;

 private:
  static constexpr std::uint8_t bit(BackendCapability c) {
    return static_cast<std::uint8_t>(1u << static_cast<unsigned>(c));
  }
  std::uint8_t bits_ = 0;
};

// The names of the set's capabilities joined by ", ", in declaration order (for logs).
std::string backend_capabilities_display(BackendCapabilities capabilities);

// Why a backend operation failed. The variant index is the failure's tag.
struct BackendFailure {
  struct Network {
    std::string text;
    bool operator==(const Network&) const = default;
  };
  struct Unlinked {
    bool operator==(const Unlinked&) const = default;
  };
  struct RateLimited {
    std::optional<std::chrono::milliseconds> retry_after;
    bool operator==(const RateLimited&) const = default;
  };
  struct Protocol {
    std::string text;
    bool operator==(const Protocol&) const = default;
  };
  struct Storage {
    std::string text;
    bool operator==(const Storage&) const = default;
  };
  struct NotFound {
    bool operator==(const NotFound&) const = default;
  };
  struct Unsupported {
    BackendCapability capability = BackendCapability::Edit;
    bool operator==(const Unsupported&) const = default;
  };
  // Raised only by the allowlist guard.
  struct NotAllowed {
    bool operator==(const NotAllowed&) const = default;
  };

  std::variant<Network, Unlinked, RateLimited, Protocol, Storage, NotFound, Unsupported, NotAllowed> kind;

  // The failure's fixed display text, e.g. "network error: timed out".
  std::string text() const;
  bool operator==(const BackendFailure&) const = default;
};

}  // namespace ovla::core
