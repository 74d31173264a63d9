#pragma once
// A zone of the time-zone database by its name, for tests that need a zone other than the
// machine's own.

#include <string_view>

#include <date/tz.h>

#include "platform/base/time_zone.hpp"

namespace ovla::app::views {

class NamedZone final : public platform::base::TimeZone {
 public:
  explicit NamedZone(std::string_view name) : zone_(date::locate_zone(name)) {}
  std::chrono::seconds utc_offset(std::chrono::sys_seconds instant) const override {
    return zone_->get_info(instant).offset;
  }

 private:
  const date::time_zone* zone_;
};

}  // namespace ovla::app::views
