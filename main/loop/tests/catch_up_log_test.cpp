/*
 * Checks the log lines written around the start-up catch-up, by capturing the log and searching
 * each line for its level, text and fields.
 */
#include <gtest/gtest.h>

#include "main/loop/catch_up_log.hpp"
#include "platform/log/capture.hpp"

namespace ovla::loop {
namespace {

TEST(CatchUpLog, CapabilitiesInDebugForm) {
  EXPECT_EQ(capabilities_debug(core::BackendCapabilities::all()), "Capabilities(7)");
  // The set prints as a number with one bit for each capability: none gives 0, Attachments alone
  // 4, and the full set 7.
  EXPECT_EQ(capabilities_debug({}), "Capabilities(0)");
  EXPECT_EQ(capabilities_debug({core::BackendCapability::Attachments}), "Capabilities(4)");
}

TEST(CatchUpLog, TheThreeReports) {
  platform::log::LogCapture logged;
  core::Uuid uuid{};
  // One non-zero byte shows up as the leading "ab" of the account id, so the byte order in the log
  // is checked too.
  uuid[0] = 0xab;
  backend_ready_log(core::ServiceId::aci(uuid), 0, 0, core::BackendCapabilities::all());
  catch_up_done_log(12);
  catch_up_failed_log("network error: offline");
  const auto lines = logged.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(
      lines[0].find("INFO ovla::app: backend ready account=ab000000-0000-0000-0000-000000000000 contacts=0 groups=0 "
                    "capabilities=Capabilities(7)"),
      std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("caught up with what the backend kept events=12"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("WARN ovla::app: reading what the backend kept failed"), std::string::npos) << lines[2];
}

}  // namespace
}  // namespace ovla::loop
