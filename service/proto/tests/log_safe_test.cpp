// What a log line shows of each message the receive path logs: a peer's megabyte value is cut to
// its head, so the rendering stays a few KB long.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/proto/message.hpp"
#include "service/proto/content.pb.hpp"
#include "service/proto/envelope.pb.hpp"

namespace brenik::proto {
namespace {

using platform::proto::Bytes;

// Far above the 64 entries or bytes that a rendering keeps, so an uncut value cannot pass the size
// limit below.
constexpr std::size_t kMiB = 1 << 20;

// The log-safe rendering of a message that `fill` sets up.
template <class M, class Fill>
std::string rendered(Fill fill) {
  // The message starts out default-constructed, so the rendering shows just what `fill` set.
  M m;
  fill(m);
  return platform::proto::debug_log_safe(m);
}

TEST(LogSafeRendering, APeersMegabyteValueShowsItsHead) {
  // 64 elements or bytes are shown and the rest is counted: 1048576 - 64 = 1048512 more. Lists put
  // the count before the closing bracket, while text closes its quote first and counts bytes.
  const std::string bytes_head = ", 7, … " + std::to_string(kMiB - 64) + " more]";
  const std::string text_head = "kkk\"… " + std::to_string(kMiB - 64) + " more bytes";
  // Built ahead because the long value sits inside a nested message. The lambdas borrow these
  // objects by reference and run while the table is being built.
  AttachmentPointer long_type;
  long_type.content_type = std::string(kMiB, 'k');
  AttachmentPointer long_key;
  long_key.attachment_identifier = AttachmentPointer::CdnKey{std::string(kMiB, 'k')};
  BodyRange long_mention;
  long_mention.associated_value = BodyRange::MentionAci{std::string(kMiB, 'k')};
  SyncMessage_Read read;
  // Each entry is small, so only a limit on the number of entries can shorten this list: 65536 -
  // 64 = 65472 more.
  read.timestamp = 5;
  const struct {
    const char* name;
    std::string shown;
    std::string head;  // what the rendering shows of the long value
  } cases[] = {
      {"decryption-error message's ratchet key",
       rendered<DecryptionErrorMessage>([](auto& m) { m.ratchet_key = Bytes(kMiB, 7); }), bytes_head},
      {"typing message's group id", rendered<TypingMessage>([](auto& m) { m.group_id = Bytes(kMiB, 7); }), bytes_head},
      {"edited message's attachment content type",
       rendered<EditMessage>([&](auto& m) { m.data_message.emplace().attachments.push_back(long_type); }), text_head},
      {"story's attachment CDN key",
       rendered<StoryMessage>([&](auto& m) { m.attachment = StoryMessage::FileAttachment{long_key}; }), text_head},
      {"sync message's padding", rendered<SyncMessage>([](auto& m) { m.padding = Bytes(kMiB, 7); }), bytes_head},
      {"sync message's read list", rendered<SyncMessage>([&](auto& m) { m.read.resize(kMiB / 16, read); }),
       "}, … " + std::to_string(kMiB / 16 - 64) + " more]"},
      {"data message's group change",
       rendered<DataMessage>([](auto& m) { m.group_v2.emplace().group_change = Bytes(kMiB, 7); }), bytes_head},
      {"data message's mention", rendered<DataMessage>([&](auto& m) { m.body_ranges.push_back(long_mention); }),
       text_head},
      {"envelope's content", rendered<Envelope>([](auto& m) { m.content = Bytes(kMiB, 7); }), bytes_head},
      {"envelope's server GUID", rendered<Envelope>([](auto& m) { m.server_guid = std::string(kMiB, 'k'); }),
       text_head},
  };
  for (const auto& c : cases) {
    // The two checks need each other: leaving the value out would satisfy the size limit, and
    // printing it in full would break it, so the head with its count must appear as well.
    EXPECT_LT(c.shown.size(), 8192u) << c.name;
    // The failure message shows at most 2000 bytes of the rendering, so a value that was not cut
    // does not flood the test output.
    EXPECT_NE(c.shown.find(c.head), std::string::npos) << c.name << ": " << c.shown.substr(0, 2000);
  }
}

}  // namespace
}  // namespace brenik::proto
