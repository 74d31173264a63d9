/*
 * Turns failures and capability flags into fixed English text, with the failure text borrowing the
 * capability name when an operation is unsupported.
 */
#include "core/model/backend_failure.hpp"

#include <array>

#include "platform/base/overloaded.hpp"

namespace ovla::core {

using platform::base::overloaded;

std::string_view backend_capability_name(BackendCapability capability) {
  // Indexed by the enumerator's value, with no range check: the order here must stay that of
  // BackendCapability, and a new capability needs a name at its own place.
  constexpr std::array<std::string_view, 3> names = {"Edit", "DeleteForEveryone", "Attachments"};
  return names[static_cast<std::size_t>(capability)];
}

std::string backend_capabilities_display(BackendCapabilities capabilities) {
  std::string out;
  // The set can't be iterated, so each flag is asked for in turn and a new one must be listed here
  // too. Edit and Attachments give "Edit, Attachments"; an empty set gives an empty string.
  for (auto c : {BackendCapability::Edit, BackendCapability::DeleteForEveryone, BackendCapability::Attachments}) {
    if (!capabilities.contains(c)) continue;
    if (!out.empty()) out += ", ";
    out += backend_capability_name(c);
  }
  return out;
}

std::string BackendFailure::text() const {
  using F = BackendFailure;
  // A new failure kind won't compile until it has a handler. The handlers must all return the same
  // type, hence the std::string around plain literals.
  return std::visit(overloaded{
                        [](const F::Network& f) { return "network error: " + f.text; },
                        [](const F::Unlinked&) { return std::string("this device is not linked to a Signal account"); },
                        [](const F::RateLimited&) { return std::string("rate limited by the Signal server"); },
                        [](const F::Protocol& f) { return "protocol error: " + f.text; },
                        [](const F::Storage& f) { return "storage error: " + f.text; },
                        [](const F::NotFound&) { return std::string("not found"); },
                        [](const F::Unsupported& f) {
                          return "not supported by this backend: " + std::string(backend_capability_name(f.capability));
                        },
                        [](const F::NotAllowed&) { return std::string("blocked: not on the allowlist"); },
                    },
                    kind);
}

}  // namespace ovla::core
