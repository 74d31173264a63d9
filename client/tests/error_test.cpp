// Texts and debug forms of the client manager's errors and of threads.

#include <gtest/gtest.h>

#include "client/error.hpp"

namespace quarnet {
namespace {

using K = ClientManagerError::Kind;

TEST(ClientManagerError, TextsAndDebugForms) {
  struct Case {
    ClientManagerError error;
    std::string text;
    std::string debug;
  };
  // The text and the debug form are checked apart because they keep different parts of an error. A
  // profile cipher error's text drops the wrapped detail, while its debug form shows
  // InputNameTooLong. Where no separate debug detail is given to wrapping, the debug form repeats
  // the wrapped text, as with "Authorization failed".
  const Case cases[] = {
      {ClientManagerError::timeout(), "timeout: deadline has elapsed", "Timeout(Elapsed(()))"},
      {ClientManagerError::wrapping(K::ProfileCipherError, "Input name too long", "InputNameTooLong"),
       "profile cipher error", "ProfileCipherError(InputNameTooLong)"},
      {ClientManagerError::wrapping(K::ProfileManagerError, "Input name too long"), "brenik error: Input name too long",
       "ProfileManagerError(Input name too long)"},
      {ClientManagerError::wrapping(K::ServiceError, "Authorization failed"), "brenik error: Authorization failed",
       "ServiceError(Authorization failed)"},
      {ClientManagerError::missing_key(""), "missing key  in config DB", "MissingKeyError(\"\")"},
      {ClientManagerError::missing_key("registration"), "missing key registration in config DB",
       "MissingKeyError(\"registration\")"},
      {ClientManagerError::invalid_thread(ThreadParseError::InvalidGroupMasterKey),
       "Invalid thread: invalid group master key", "InvalidThread(InvalidGroupMasterKey)"},
      {ClientManagerError::wrapping(K::AttachmentCipherError, "MAC verification error", "MacError"),
       "failed to decrypt attachment: MAC verification error", "AttachmentCipherError(MacError)"},
      {ClientManagerError::plain(K::UnknownGroup), "unknown group", "UnknownGroup"},
      {ClientManagerError::plain(K::CaptchaRequired),
       "captcha from https://signalcaptchas.org/registration/generate.html required", "CaptchaRequired"},
      {ClientManagerError::plain(K::InvalidDeviceId), "invalid device ID (out of bounds)", "InvalidDeviceId"},
      {ClientManagerError::store(ClientStoreError::invalid_format()), "store error: conversation error",
       "Store(conversation error)"},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT, so one wrong form doesn't hide the results of the cases after it.
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(ClientManagerError, ThreadTexts) {
  GroupMasterKey key{};
  // Bytes chosen to show the format: lower-case hex without padding, so 0x0a prints as a and 0x00
  // as 0.
  key[0] = 0x0a;
  key[1] = 0xff;
  key[2] = 0x00;
  key[3] = 0x7c;
  // A fifth byte that must not appear, since the text shows just the first four bytes of the key.
  key[4] = 0x99;
  EXPECT_EQ(thread_text(Thread::group(key)), "Thread(group=[a, ff, 0, 7c])");
  EXPECT_EQ(thread_text(Thread::group(GroupMasterKey{})), "Thread(group=[0, 0, 0, 0])");
  // One UUID serves both kinds of id, so the two texts differ only in the PNI: prefix. An ACI is
  // printed bare.
  auto uuid = *uuid_parse_hyphenated("6da8b0aa-9373-4576-b39c-641625c92b81");
  EXPECT_EQ(thread_text(Thread::contact(ServiceId::aci(uuid))), "Thread(contact=6da8b0aa-9373-4576-b39c-641625c92b81)");
  EXPECT_EQ(thread_text(Thread::contact(ServiceId::pni(uuid))),
            "Thread(contact=PNI:6da8b0aa-9373-4576-b39c-641625c92b81)");
}

}  // namespace
}  // namespace quarnet
