// What a log line shows of each message the receive path logs: a peer's megabyte value is cut to
// its head, so the rendering stays a few KB long.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/proto/message.hpp"
#include "service/proto/content.pb.hpp"
#include "service/proto/envelope.pb.hpp"

namespace brenik::proto {
namespace {

using platform::proto::Bytes;
using platform::proto::debug_log_safe;

constexpr std::size_t kMiB = 1 << 20;

TEST(LogSafeRendering, APeersMegabyteValueShowsItsHead) {
  struct Case {
    const char* name;
    std::function<std::string()> render;
    std::string shown;  // what the rendering shows of the long value
  };
  const std::string bytes_head = ", 7, … " + std::to_string(kMiB - 64) + " more]";
  const std::string text_head = "kkk\"… " + std::to_string(kMiB - 64) + " more bytes";
  const std::vector<Case> cases{
      {"decryption-error message's ratchet key",
       [] {
         DecryptionErrorMessage m;
         m.ratchet_key = Bytes(kMiB, 7);
         return debug_log_safe(m);
       },
       bytes_head},
      {"typing message's group id",
       [] {
         TypingMessage m;
         m.group_id = Bytes(kMiB, 7);
         return debug_log_safe(m);
       },
       bytes_head},
      {"edited message's attachment content type",
       [] {
         AttachmentPointer pointer;
         pointer.content_type = std::string(kMiB, 'k');
         EditMessage m;
         m.data_message.emplace().attachments.push_back(pointer);
         return debug_log_safe(m);
       },
       text_head},
      {"story's attachment CDN key",
       [] {
         AttachmentPointer pointer;
         pointer.attachment_identifier = AttachmentPointer::CdnKey{std::string(kMiB, 'k')};
         StoryMessage m;
         m.attachment = StoryMessage::FileAttachment{pointer};
         return debug_log_safe(m);
       },
       text_head},
      {"sync message's padding",
       [] {
         SyncMessage m;
         m.padding = Bytes(kMiB, 7);
         return debug_log_safe(m);
       },
       bytes_head},
      {"sync message's read list",
       [] {
         SyncMessage_Read read;
         read.timestamp = 5;
         SyncMessage m;
         m.read.resize(kMiB / 16, read);
         return debug_log_safe(m);
       },
       "}, … " + std::to_string(kMiB / 16 - 64) + " more]"},
      {"data message's group change",
       [] {
         DataMessage m;
         m.group_v2.emplace().group_change = Bytes(kMiB, 7);
         return debug_log_safe(m);
       },
       bytes_head},
      {"data message's mention",
       [] {
         BodyRange range;
         range.associated_value = BodyRange::MentionAci{std::string(kMiB, 'k')};
         DataMessage m;
         m.body_ranges.push_back(range);
         return debug_log_safe(m);
       },
       text_head},
      {"envelope's content",
       [] {
         Envelope e;
         e.content = Bytes(kMiB, 7);
         return debug_log_safe(e);
       },
       bytes_head},
      {"envelope's server GUID",
       [] {
         Envelope e;
         e.server_guid = std::string(kMiB, 'k');
         return debug_log_safe(e);
       },
       text_head},
  };
  for (const Case& c : cases) {
    const std::string shown = c.render();
    EXPECT_LT(shown.size(), 8192u) << c.name;
    EXPECT_NE(shown.find(c.shown), std::string::npos) << c.name << ": " << shown.substr(0, 2000);
  }
}

}  // namespace
}  // namespace brenik::proto
