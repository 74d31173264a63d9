/*
 * Fixes the texts of the record enums, failures and capabilities, together with small rules on the
 * records themselves. Status texts are checked in both directions, written and parsed back, while
 * failures are compared with their complete display text. The tests build their values in place
 * and share no state.
 */
#include "core/model/backend_failure.hpp"
#include "core/model/records.hpp"

#include <gtest/gtest.h>

namespace ovla::core {
namespace {

TEST(MessageStatus, TextsRoundTripAndParseIsExact) {
  for (auto s : {MessageStatus::Sending, MessageStatus::Sent, MessageStatus::Delivered, MessageStatus::Read,
                 MessageStatus::Failed}) {
    EXPECT_EQ(message_status_parse(message_status_text(s)), s);
  }
  EXPECT_EQ(message_status_text(MessageStatus::Delivered), "delivered");
  // Parsing neither folds case nor trims blanks, and an unknown or empty text gives nothing
  // instead of a default status.
  EXPECT_EQ(message_status_parse("Sent"), std::nullopt);
  EXPECT_EQ(message_status_parse("sent "), std::nullopt);
  EXPECT_EQ(message_status_parse(""), std::nullopt);
}

TEST(MessageRecord, StatusMakesItOutgoing) {
  MessageRecord m;
  // A fresh record has no status and so counts as incoming; setting a status, even Failed, makes
  // it outgoing.
  EXPECT_FALSE(m.is_outgoing());
  m.status = MessageStatus::Failed;
  EXPECT_TRUE(m.is_outgoing());
}

TEST(AttachmentAndTranscript, Texts) {
  EXPECT_EQ(attachment_status_text(AttachmentStatus::remote()), "remote");
  // The path is not part of the text. The query for downloaded files in expiry.cpp compares with
  // this same word.
  EXPECT_EQ(attachment_status_text(AttachmentStatus::downloaded("/x")), "downloaded");
  EXPECT_EQ(attachment_status_text(AttachmentStatus::failed()), "failed");
  EXPECT_EQ(transcript_source_text(TranscriptSource::Demo), "demo");
  EXPECT_EQ(transcript_source_parse("remote"), TranscriptSource::Remote);
  EXPECT_EQ(transcript_source_parse("Local"), std::nullopt);
}

TEST(BackendFailure, DisplayTexts) {
  using F = BackendFailure;
  // Network, Protocol and Storage append their detail; the wait of 3 seconds in RateLimited does
  // not show in its text.
  const std::pair<F, std::string> cases[] = {
      {F{F::Network{"timed out"}}, "network error: timed out"},
      {F{F::Unlinked{}}, "this device is not linked to a Signal account"},
      {F{F::RateLimited{std::chrono::seconds(3)}}, "rate limited by the Signal server"},
      {F{F::Protocol{"bad mac"}}, "protocol error: bad mac"},
      {F{F::Storage{"disk full"}}, "storage error: disk full"},
      {F{F::NotFound{}}, "not found"},
      {F{F::Unsupported{BackendCapability::Edit}}, "not supported by this backend: Edit"},
      {F{F::Unsupported{BackendCapability::DeleteForEveryone}}, "not supported by this backend: DeleteForEveryone"},
      {F{F::NotAllowed{}}, "blocked: not on the allowlist"},
  };
  for (const auto& [failure, text] : cases) EXPECT_EQ(failure.text(), text);
}

TEST(BackendCapabilities, SetOperations) {
  BackendCapabilities caps{BackendCapability::Attachments, BackendCapability::Edit};
  EXPECT_TRUE(caps.contains(BackendCapability::Edit));
  EXPECT_FALSE(caps.contains(BackendCapability::DeleteForEveryone));
  // Attachments was given first but Edit is shown first, so the display order does not follow the
  // order of insertion.
  EXPECT_EQ(backend_capabilities_display(caps), "Edit, Attachments");
  caps.remove(BackendCapability::Edit);
  EXPECT_EQ(backend_capabilities_display(caps), "Attachments");
  EXPECT_TRUE(BackendCapabilities{}.empty());
}

}  // namespace
}  // namespace ovla::core
