/*
 * Builds the start-up error and renders it as a message, a debug form and a chain of causes. Each
 * factory sets the kind together with the one payload that belongs to it, and the renderers pick
 * the payload by kind. A Store or Signal error without its payload renders with an empty string in
 * its place.
 */
#include "backend/start/backend_error.hpp"

#include <fmt/format.h>

namespace ovla::backend {

BackendError BackendError::store_error(quarnet::ClientStoreError error) {
  BackendError out;
  out.kind = Kind::Store;
  out.store = std::move(error);
  return out;
}

BackendError BackendError::private_error(std::string io_text) {
  BackendError out;
  out.kind = Kind::Private;
  out.io = std::move(io_text);
  return out;
}

BackendError BackendError::signal_error(quarnet::ClientManagerError error) {
  BackendError out;
  out.kind = Kind::Signal;
  // Copies of the error share this one immutable object.
  out.signal = std::make_shared<const quarnet::ClientManagerError>(std::move(error));
  return out;
}

std::string BackendError::text() const {
  switch (kind) {
    case Kind::NotLinked: return "this computer isn't linked to a Signal account yet: run `ovla link`";
    case Kind::Store: return "quarnet's database: " + (store ? store->text() : std::string());
    case Kind::Private: return "making quarnet's database private: " + io;
    case Kind::Signal: return signal ? signal->text() : std::string();
  }
  return {};
}

std::string BackendError::debug() const {
  switch (kind) {
    case Kind::NotLinked: return "NotLinked";
    case Kind::Store: return fmt::format("Store({})", store ? store->text() : std::string());
    case Kind::Private: return fmt::format("Private({:?})", io);
    case Kind::Signal: return fmt::format("Signal({})", signal ? signal->debug() : std::string());
  }
  return {};
}

platform::runtime::ErrorChain BackendError::chain() const {
  using platform::runtime::ErrorChain;
  if (kind == Kind::Store && store) return ErrorChain(store->text()).context(text());
  // A cause is added only when the manager error carries inner text: "invalid Signal username:
  // Name cannot be empty" sits over "Name cannot be empty".
  if (kind == Kind::Signal && signal && !signal->inner.empty()) return ErrorChain(signal->inner).context(text());
  return ErrorChain(text());
}

}  // namespace ovla::backend
