#include "platform/log/format.hpp"

#include <iterator>

#include <fmt/format.h>

#include "platform/log/escape.hpp"

namespace platform::log {

void append_timestamp(std::string& out, std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto micros = time_point_cast<microseconds>(time);
    const auto day = floor<days>(micros);
    const year_month_day date{day};
    const hh_mm_ss clock{micros - day};
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                   clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

namespace {

void append_value(std::string& out, const Value& value) {
    auto to = std::back_inserter(out);
    switch (value.kind()) {
        case Value::Kind::Signed: fmt::format_to(to, "{}", value.as_signed()); return;
        case Value::Kind::Unsigned: fmt::format_to(to, "{}", value.as_unsigned()); return;
        case Value::Kind::Float: fmt::format_to(to, "{}", value.as_float()); return;
        case Value::Kind::Bool: out += value.as_bool() ? "true" : "false"; return;
        case Value::Kind::Text: detail::append_escaped(out, value.text(), true); return;
        case Value::Kind::Display: detail::append_escaped(out, value.text(), false); return;
        case Value::Kind::Redacted: out += "[redacted]"; return;
    }
}

}  // namespace

void append_fields(std::string& out, std::span<const Field> fields) {
    bool first = true;
    for (const Field& field : fields) {
        if (!first) out.push_back(' ');
        first = false;
        detail::append_escaped(out, field.name, false);
        out.push_back('=');
        append_value(out, field.value);
    }
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, const Span& span,
                        std::string_view target, std::string_view message, std::span<const Field> fields) {
    std::string out;
    out.reserve(96 + span.prefix().size() + target.size() + message.size() + 24 * fields.size());
    append_timestamp(out, time);
    fmt::format_to(std::back_inserter(out), " {:>5} ", level_name(level));
    if (!span.empty()) {
        out += span.prefix();
        out.push_back(' ');
    }
    out += target;
    out += ": ";
    detail::append_escaped(out, message, false);
    if (!fields.empty()) {
        if (!message.empty()) out.push_back(' ');
        append_fields(out, fields);
    }
    out.push_back('\n');
    return out;
}

}  // namespace platform::log
