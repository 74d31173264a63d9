#pragma once
// Cryptographically secure random bytes (the operating system's generator, through libsodium).

#include <cstddef>
#include <span>

#include "platform/signal/bytes.hpp"

namespace platform::signal {

// Initialises libsodium once; every entry point that uses it calls this first.
void ensure_sodium();

void random_fill(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t n);

}  // namespace platform::signal
