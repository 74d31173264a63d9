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

namespace interop {

using Bytes = std::vector<std::uint8_t>;
using Args = std::vector<std::string>;

inline Bytes unhex(const std::string& text) {
  Bytes out;
  if (text == "-") return out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

inline std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  if (bytes.empty()) return "-";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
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
