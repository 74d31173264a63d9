/*
 * Pins the exact wording of the error texts, which callers and log readers see. Each case builds
 * an error through its builder or default constructor and compares text() with a literal, so a
 * change of wording has to be made here as well. Durations get a table of their own because their
 * format has several special cases.
 */
#include <gtest/gtest.h>

#include "service/config/error.hpp"

using namespace brenik;
using namespace std::chrono_literals;

TEST(ServiceErrorText, DurationsInTheRateLimitText) {
  struct Case {
    std::optional<RetryDuration> span;
    const char* text;
  };
  // The rows cover the edges of the duration format: 3600s stays in seconds and does not become an
  // hour, 123ns needs all nine decimals, zero has the form P0D of its own, and the minus sign
  // stands before the P.
  const Case cases[] = {
      {std::nullopt, "Rate limit exceeded: retry after unspecified"},
      {30s, "Rate limit exceeded: retry after PT30S"},
      {1500ms, "Rate limit exceeded: retry after PT1.5S"},
      {3600s, "Rate limit exceeded: retry after PT3600S"},
      {123ns, "Rate limit exceeded: retry after PT0.000000123S"},
      {0s, "Rate limit exceeded: retry after P0D"},
      {-1500ms, "Rate limit exceeded: retry after -PT1.5S"},
  };
  for (const auto& c : cases) EXPECT_EQ(ServiceError::rate_limit(c.span).text(), c.text);
}

TEST(ServiceErrorText, FixedAndCarriedTexts) {
  EXPECT_EQ(ServiceError::unhandled(500, "x").text(), "Unexpected response: HTTP 500 Internal Server Error: x");
  EXPECT_EQ(ServiceError::unhandled(599, "").text(), "Unexpected response: HTTP 599 <unknown status code>: ");
  EXPECT_EQ(ServiceError::device_limit(5, 6).text(), "Device limit reached: 5 out of 6 devices.");
  // The inner text is left out of text() for this kind. A caller who needs "disk on fire" has to
  // read detail().
  EXPECT_EQ(ServiceError::io("disk on fire").text(), "i/o error");
  EXPECT_EQ(ServiceError::simple(ServiceErrorKind::Padding).text(), "Invalid padding: Padding error");
  EXPECT_EQ(ServiceError::invalid_address_type(ServiceIdKind::Pni).text(), "wrong address type: PNI");
  EXPECT_EQ(ServiceError::invalid_address_type(ServiceIdKind::Aci).text(), "wrong address type: ACI");
  EXPECT_EQ(ServiceError::unknown_cdn(7).text(), "Unknown CDN version 7");
  EXPECT_EQ(ServiceError::invalid_frame("no attachment identifier in pointer").text(),
            "Invalid frame: no attachment identifier in pointer");
  EXPECT_EQ(ServiceError::simple(ServiceErrorKind::Unauthorized).text(), "Authorization failed");
  EXPECT_EQ(ServiceError::simple(ServiceErrorKind::NotFoundError).text(), "Not found.");
  EXPECT_EQ(ServiceError::simple(ServiceErrorKind::DeprecatedVersion).text(),
            "client version too old; upgrade required");
  EXPECT_EQ(ServiceError::simple(ServiceErrorKind::ServerRejected).text(), "request rejected by the server");
  EXPECT_EQ(ServiceError::padding_version(3).text(), "unknown padding version 3");
  // A default-built error has the kind IoError and no inner service error, so this is the text for
  // contents that could not be read.
  EXPECT_EQ(AttachmentUploadError{}.text(), "Could not read attachment contents");
  EXPECT_EQ(attachment_cipher_error_text(AttachmentCipherError::MacError), "MAC verification error");
  EXPECT_EQ(attachment_cipher_error_text(AttachmentCipherError::PaddingError), "Padding verification error");
}
