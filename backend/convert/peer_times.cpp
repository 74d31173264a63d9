#include "backend/convert/peer_times.hpp"

#include <type_traits>

#include "core/store/text_forms.hpp"
#include "platform/log/log.hpp"

namespace ovla::backend {
namespace {

using core::BackendEvent;
using core::fits_stored_integer;

constexpr std::string_view kTarget = "ovla_quarnet::convert";

std::optional<std::string_view> of_message(const core::MessageRecord& m) {
  if (!fits_stored_integer(m.sent_at)) return "timestamp";
  if (m.quote && !fits_stored_integer(m.quote->sent_at)) return "quote id";
  if (m.edited_at && !fits_stored_integer(*m.edited_at)) return "edit timestamp";
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> out_of_range_time(const BackendEvent& event) {
  return std::visit(
      [](const auto& e) -> std::optional<std::string_view> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, BackendEvent::Message>) {
          return of_message(e.message);
        } else if constexpr (std::is_same_v<E, BackendEvent::Receipt>) {
          if (!fits_stored_integer(e.message.sent_at)) return "receipt timestamp";
          if (e.at && !fits_stored_integer(*e.at)) return "receipt time";
        } else if constexpr (std::is_same_v<E, BackendEvent::Reaction>) {
          if (!fits_stored_integer(e.target.sent_at)) return "reaction target timestamp";
        } else if constexpr (std::is_same_v<E, BackendEvent::Edit>) {
          if (!fits_stored_integer(e.target.sent_at)) return "edit target timestamp";
          if (!fits_stored_integer(e.edited_at)) return "edit timestamp";
        } else if constexpr (std::is_same_v<E, BackendEvent::RemoteDelete>) {
          if (!fits_stored_integer(e.target.sent_at)) return "deletion target timestamp";
        } else if constexpr (std::is_same_v<E, BackendEvent::ReadElsewhere>) {
          for (const core::MessageRef& read : e.messages) {
            if (!fits_stored_integer(read.sent_at)) return "read timestamp";
          }
        }
        return std::nullopt;
      },
      event.kind);
}

void refuse_out_of_range_times(std::vector<BackendEvent>& events) {
  std::erase_if(events, [](const BackendEvent& event) {
    auto field = out_of_range_time(event);
    if (field) OVLA_WARN(kTarget, "refused an event with a time out of range", {"field", std::string(*field)});
    return field.has_value();
  });
}

}  // namespace ovla::backend
