#pragma once
// Group auth credentials by day: the range of days a fetch asks for, and the cache that keeps the
// decoded credentials of the last fetch keyed by their redemption time. The reply's
// `credentials` list is read by credential_response_decode_text (service/http/certificates.hpp).

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/signal/zkgroup/auth_credential.hpp"
#include "service/config/error.hpp"

namespace brenik {

// Start and end of the credential range in Unix seconds: 00:00 UTC of the day of `now`, and of
// the day seven days later.
std::pair<std::int64_t, std::int64_t> group_credential_days(std::chrono::system_clock::time_point now);
// The same for the real-time clock.
std::pair<std::int64_t, std::int64_t> group_credential_days();

using GroupAuthCredentialResponse = platform::signal::zkgroup::AuthCredentialWithPniResponse;

// The cache's interface; V is the decoded credential of one day.
template <class V>
class BasicCredentialsCache {
 public:
  using Map = std::unordered_map<std::uint64_t, V>;
  virtual ~BasicCredentialsCache() = default;
  // The credential of the day starting at `key`, or none.
  virtual std::expected<const V*, CredentialsCacheError> get(std::uint64_t key) const = 0;
  // Replaces the whole content with `map`.
  virtual std::expected<void, CredentialsCacheError> write(Map map) = 0;
};

// In memory for the life of the client manager; never fails.
template <class V>
class BasicMemoryCredentialsCache final : public BasicCredentialsCache<V> {
 public:
  using Map = typename BasicCredentialsCache<V>::Map;
  std::expected<const V*, CredentialsCacheError> get(std::uint64_t key) const override {
    if (map_.empty()) return nullptr;
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  std::expected<void, CredentialsCacheError> write(Map map) override {
    map_ = std::move(map);
    return {};
  }

 private:
  Map map_;
};

using CredentialsCache = BasicCredentialsCache<GroupAuthCredentialResponse>;
using MemoryCredentialsCache = BasicMemoryCredentialsCache<GroupAuthCredentialResponse>;

}  // namespace brenik
