#pragma once
// The Signal backend's errors: the BackendFailure every Backend operation reports, made from the
// errors of the client layer.

#include <string>
#include <string_view>
#include <variant>

#include "client-store/error.hpp"
#include "client/error.hpp"
#include "core/model/backend_failure.hpp"
#include "service/config/error.hpp"

namespace ovla::backend {

// A service error as an operation's failure: connection troubles (a closed, reset or refused
// connection, TLS, a time-out) and the service's passing failures (HTTP 5xx but 508, and 408) are
// Network, a rate limit (413 and 429, and a challenge the service asks) RateLimited (whole seconds
// of the retry-after, rounded toward zero; none when negative), Unauthorized is Unlinked, anything
// else Protocol. Texts are the service error's own.
core::BackendFailure core_error_from_service(const brenik::ServiceError& error);

// A client store error as Storage with the store error's own text.
core::BackendFailure core_error_from_store(const quarnet::ClientStoreError& error);

// A service error known only by its text (as the client manager's error carries it) as an
// operation's failure, by the same rules as core_error_from_service: the kind is told from the
// service error's fixed texts, the retry-after from its written form.
core::BackendFailure core_error_from_service_text(std::string_view text);

// A client manager error as an operation's failure: I/O, an interrupted pipe and time-outs are
// Network, an unregistered or unlinked device is Unlinked, an unknown group or recipient NotFound,
// a store error Storage with the store's own text, a service error by its kind (a sender's failure
// too, by the service error it carries, but that a refusal keeps the sender's text), anything else
// Protocol with the manager's text.
core::BackendFailure core_error_from_manager(const quarnet::ClientManagerError& error);

}  // namespace ovla::backend
