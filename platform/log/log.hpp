#pragma once
// Logging macros. The target is the module path of the code that logs; the message is a text;
// fields follow as {"name", value} pairs (see field.hpp):
//
//   OVLA_INFO("ovla::config", "settings reloaded", {"path", path_text}, {"problems", n});
//   OVLA_WARN_IN(span, "quarnet::manager", fmt::format("retrying in {}s", delay));
//
// The target must be a constant (a literal or a constexpr std::string_view); for a target known
// only at run time use log::event (logger.hpp). The *_IN forms take the enclosing Span first. When the level is filtered out for the target,
// the arguments are not evaluated at all (the cost is one atomic load and a compare), so building
// the message with fmt::format inside the call is fine.

#include "platform/log/field.hpp"
#include "platform/log/level.hpp"
#include "platform/log/logger.hpp"
#include "platform/log/span.hpp"

#define OVLA_LOG_EVENT(level, span, target, message, ...)                                                  \
  do {                                                                                                     \
    static constinit ::platform::log::CallSite ovla_log_site_{(target), (level)};                          \
    if (ovla_log_site_.enabled()) ::platform::log::emit(ovla_log_site_, (span), (message), {__VA_ARGS__}); \
  } while (false)

#define OVLA_TRACE(target, ...) \
  OVLA_LOG_EVENT(::platform::log::Level::Trace, ::platform::log::no_span, target, __VA_ARGS__)
#define OVLA_DEBUG(target, ...) \
  OVLA_LOG_EVENT(::platform::log::Level::Debug, ::platform::log::no_span, target, __VA_ARGS__)
#define OVLA_INFO(target, ...) \
  OVLA_LOG_EVENT(::platform::log::Level::Info, ::platform::log::no_span, target, __VA_ARGS__)
#define OVLA_WARN(target, ...) \
  OVLA_LOG_EVENT(::platform::log::Level::Warn, ::platform::log::no_span, target, __VA_ARGS__)
#define OVLA_ERROR(target, ...) \
  OVLA_LOG_EVENT(::platform::log::Level::Error, ::platform::log::no_span, target, __VA_ARGS__)

// A span whose opening is itself an event (see open_span): the empty span, with the fields never
// evaluated, when the level is filtered out for the target.
//
//   auto span = OVLA_TRACE_SPAN("quarnet_store_sqlite::data", "try_into", {"self", log::display(row_text())});
#define OVLA_LOG_SPAN(level, target, name, ...)                                   \
  ([&]() -> ::platform::log::Span {                                               \
    static constinit ::platform::log::CallSite ovla_log_site_{(target), (level)}; \
    if (!ovla_log_site_.enabled()) return {};                                     \
    return ::platform::log::open_span(ovla_log_site_, (name), {__VA_ARGS__});     \
  }())

#define OVLA_TRACE_SPAN(target, name, ...) OVLA_LOG_SPAN(::platform::log::Level::Trace, target, name, __VA_ARGS__)

#define OVLA_TRACE_IN(span, target, ...) OVLA_LOG_EVENT(::platform::log::Level::Trace, span, target, __VA_ARGS__)
#define OVLA_DEBUG_IN(span, target, ...) OVLA_LOG_EVENT(::platform::log::Level::Debug, span, target, __VA_ARGS__)
#define OVLA_INFO_IN(span, target, ...) OVLA_LOG_EVENT(::platform::log::Level::Info, span, target, __VA_ARGS__)
#define OVLA_WARN_IN(span, target, ...) OVLA_LOG_EVENT(::platform::log::Level::Warn, span, target, __VA_ARGS__)
#define OVLA_ERROR_IN(span, target, ...) OVLA_LOG_EVENT(::platform::log::Level::Error, span, target, __VA_ARGS__)
