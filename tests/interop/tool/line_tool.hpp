#pragma once
// The C++ side of the interop harness: a tool reads one request per line from standard input
// ("<op> <arg> <arg> ...", byte strings in hex, "-" for an empty one) and writes one answer line
// per request to standard output. The Node scripts drive it (tests/interop/lib/harness.mjs).

#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/hex.hpp"

namespace interop {

using Bytes = std::vector<std::uint8_t>;
using Args = std::vector<std::string>;

// Hex digits of either case up to the first pair that is not two digits ("-": no bytes).
inline Bytes unhex(const std::string& text) {
  Bytes out;
  if (text == "-") return out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = platform::base::hex_value(text[i]);
    const int lo = platform::base::hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// Lower-case hex digits ("-" for no bytes).
inline std::string hex(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return "-";
  return platform::base::hex_encode(bytes);
}

// Handlers get the words after the op and return the answer line.
using Handler = std::function<std::string(const Args&)>;

inline int run_line_tool(const std::map<std::string, Handler>& handlers) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    std::istringstream words(line);
    std::string op;
    words >> op;
    Args args;
    for (std::string w; words >> w;) args.push_back(w);
    auto it = handlers.find(op);
    std::string answer = it == handlers.end() ? "error unknown-op" : it->second(args);
    std::cout << answer << '\n';
  }
  std::cout.flush();
  return 0;
}

}  // namespace interop
