// The renderings of websocket frames in log lines: a frame the service sends may be megabytes
// long, and each of its texts and its header list show their heads.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/websocket/debug.hpp"

namespace brenik {
namespace {

TEST(FrameRendering, LongTextsAndHeaderListsShowTheirHeads) {
  const std::string mib(1 << 20, 'k');
  const std::string head = "kkk\"… " + std::to_string(mib.size() - 256) + " more bytes";
  proto::WebSocketResponseMessage long_message;
  long_message.message = mib;
  proto::WebSocketResponseMessage many_headers;
  many_headers.headers.assign(10000, "x-a:b");
  proto::WebSocketResponseMessage long_headers;
  long_headers.headers = {"x-long:" + mib, "Authorization:" + mib};
  proto::WebSocketMessage long_path;
  long_path.request.emplace().path = mib;
  const struct {
    const char* name;
    std::string shown;
    std::string expected;
  } cases[] = {
      {"a response's message", websocket_response_debug(long_message), head + "), headers: []"},
      {"many headers", websocket_response_debug(many_headers), "\"x-a:b\", … 9936 more]"},
      {"a long header", websocket_response_debug(long_headers),
       "kkk\"… " + std::to_string(mib.size() + 7 - 256) + " more bytes, \"Authorization:[redacted]\"]"},
      {"a request's path", websocket_message_debug(long_path), head + "), body: None"},
  };
  for (const auto& c : cases) {
    EXPECT_LT(c.shown.size(), 4096u) << c.name;
    EXPECT_NE(c.shown.find(c.expected), std::string::npos) << c.name << ": " << c.shown.substr(0, 2000);
  }
}

}  // namespace
}  // namespace brenik
