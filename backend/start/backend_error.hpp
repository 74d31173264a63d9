#pragma once
// The error of the Signal side's start-up steps: opening the client store, loading the registered
// device, the ids subcommand.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client-store/error.hpp"
#include "client/error.hpp"
#include "platform/runtime/error_chain.hpp"

namespace ovla::backend {

struct BackendError {
  enum class Kind : std::uint8_t { NotLinked, Store, Private, Signal };

  Kind kind = Kind::NotLinked;
  std::optional<quarnet::ClientStoreError> store;             // Store
  std::string io;                                             // Private: the I/O error's text
  std::shared_ptr<const quarnet::ClientManagerError> signal;  // Signal

  static BackendError not_linked() { return {}; }
  static BackendError store_error(quarnet::ClientStoreError error);
  static BackendError private_error(std::string io_text);
  static BackendError signal_error(quarnet::ClientManagerError error);

  // "this computer isn't linked to a Signal account yet: run `ovla link`", "quarnet's database: …",
  // "making quarnet's database private: …", or the client manager's own text.
  std::string text() const;
  // "NotLinked", or the kind's name and its payload's debug rendering in parentheses.
  std::string debug() const;
  // The text with its cause: the store error for Store, the client manager error's carried text for
  // Signal, none for the others.
  platform::runtime::ErrorChain chain() const;
};

}  // namespace ovla::backend
