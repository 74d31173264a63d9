#include "platform/base/uuid.hpp"

#include "platform/base/hex.hpp"

namespace platform::base {

namespace {
constexpr bool hyphen_slot(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }
}  // namespace

std::string uuid_text(std::span<const std::uint8_t, 16> bytes) {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        hex_append(out, bytes[i]);
    }
    return out;
}

std::optional<UuidBytes> uuid_parse_hyphenated(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    UuidBytes out{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (hyphen_slot(i)) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int hi = hex_value(text[i]);
        const int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[n++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return out;
}

}  // namespace platform::base
