/*
 * Filters a list of events in place so that the times checked here fit the stores' signed 64-bit
 * integers. refuse_out_of_range_times first trims the parts an event can stand without, a
 * message's quote and single read marks, and then erases the events in which out_of_range_time
 * still finds a time that doesn't fit. The trimming has to come first: the second pass judges a
 * whole event, so an untrimmed quote or read mark would cost the message or the other marks.
 * Nothing is kept between calls.
 */
#include "backend/convert/peer_times.hpp"

#include <variant>

#include "platform/base/overloaded.hpp"
#include "platform/base/peer_time.hpp"
#include "platform/log/log.hpp"

namespace ovla::backend {
namespace {

using core::BackendEvent;
using platform::base::peer_time_fits;

// The log target stands in front of the text of each WARN below, and the tests match the two
// together, so changing it breaks them.
constexpr std::string_view kTarget = "ovla_quarnet::convert";

// Stops at the first time that doesn't fit, so a message whose send time and edit time are both
// too large is reported as "timestamp".
std::optional<std::string_view> of_message(const core::MessageRecord& m) {
  // (The quote is dropped before, by refuse_out_of_range_times: a message stands without it; so
  // are the read marks out of range.)
  if (!peer_time_fits(m.sent_at)) return "timestamp";
  // Matters for a direct call of out_of_range_time with an event whose quote wasn't dropped
  // beforehand.
  if (m.quote && !peer_time_fits(m.quote->sent_at)) return "quote id";
  if (m.edited_at && !peer_time_fits(*m.edited_at)) return "edit timestamp";
  return std::nullopt;
}

}  // namespace

// The returned name views a string literal, so it stays valid after the event is gone.
std::optional<std::string_view> out_of_range_time(const BackendEvent& event) {
  using Field = std::optional<std::string_view>;
  // One check per event kind and no default: a new kind does not compile until someone decides
  // which of its times the store must hold.
  return std::visit(platform::base::overloaded{
                        [](const BackendEvent::Message& e) -> Field { return of_message(e.message); },
                        [](const BackendEvent::Receipt& e) -> Field {
                          if (!peer_time_fits(e.message.sent_at)) return "receipt timestamp";
                          // The receipt's own time is optional, and a missing one passes.
                          if (e.at && !peer_time_fits(*e.at)) return "receipt time";
                          return std::nullopt;
                        },
                        [](const BackendEvent::Reaction& e) -> Field {
                          if (!peer_time_fits(e.target.sent_at)) return "reaction target timestamp";
                          return std::nullopt;
                        },
                        [](const BackendEvent::Edit& e) -> Field {
                          if (!peer_time_fits(e.target.sent_at)) return "edit target timestamp";
                          if (!peer_time_fits(e.edited_at)) return "edit timestamp";
                          return std::nullopt;
                        },
                        [](const BackendEvent::RemoteDelete& e) -> Field {
                          if (!peer_time_fits(e.target.sent_at)) return "deletion target timestamp";
                          return std::nullopt;
                        },
                        [](const BackendEvent::ReadElsewhere& e) -> Field {
                          // An empty list passes here, which is why refuse_out_of_range_times has
                          // to look for one itself.
                          for (const core::MessageRef& read : e.messages) {
                            if (!peer_time_fits(read.sent_at)) return "read timestamp";
                          }
                          return std::nullopt;
                        },
                        [](const BackendEvent::LocalDelete& e) -> Field {
                          // One time that doesn't fit refuses the whole deletion, since the
                          // trimming pass touches read marks but not these messages.
                          for (const core::MessageRef& deleted : e.messages) {
                            if (!peer_time_fits(deleted.sent_at)) return "deleted message timestamp";
                          }
                          return std::nullopt;
                        },
                        [](const BackendEvent::ChangeState& e) -> Field {
                          if (!peer_time_fits(e.target.sent_at)) return "changed message timestamp";
                          return std::nullopt;
                        },
                        [](const BackendEvent::ReactionRefused& e) -> Field {
                          if (!peer_time_fits(e.target.sent_at)) return "reaction target timestamp";
                          return std::nullopt;
                        },
                        // These carry no time.
                        [](const BackendEvent::Connection&) -> Field { return std::nullopt; },
                        [](const BackendEvent::Typing&) -> Field { return std::nullopt; },
                        [](const BackendEvent::Contact&) -> Field { return std::nullopt; },
                        [](const BackendEvent::Group&) -> Field { return std::nullopt; },
                        [](const BackendEvent::Error&) -> Field { return std::nullopt; },
                    },
                    event.kind);
}

void refuse_out_of_range_times(std::vector<BackendEvent>& events) {
  for (BackendEvent& event : events) {
    auto* message = std::get_if<BackendEvent::Message>(&event.kind);
    if (message && message->message.quote && !peer_time_fits(message->message.quote->sent_at)) {
      OVLA_WARN(kTarget, "dropped a quote naming a time out of range");
      message->message.quote.reset();
    }
    // A read mark names one message of many: the others stand without it.
    if (auto* read = std::get_if<BackendEvent::ReadElsewhere>(&event.kind);
        read && std::erase_if(read->messages, [](const core::MessageRef& m) { return !peer_time_fits(m.sent_at); })) {
      // Logged once per event, however many of its marks were erased: the condition above is the
      // number erased, and 0 skips the WARN.
      OVLA_WARN(kTarget, "dropped read marks naming a time out of range");
    }
  }
  // The predicate also logs; std::erase_if applies it once to each element, so a refused event
  // gives one WARN. The events kept stay in order.
  std::erase_if(events, [](const BackendEvent& event) {
    const auto* read = std::get_if<BackendEvent::ReadElsewhere>(&event.kind);
    // An event that arrived without marks goes here too, and then without a WARN, as nothing was
    // erased from it.
    if (read && read->messages.empty()) return true;  // every mark was out of range
    auto field = out_of_range_time(event);
    if (field) OVLA_WARN(kTarget, "refused an event with a time out of range", {"field", std::string(*field)});
    return field.has_value();
  });
}

}  // namespace ovla::backend
