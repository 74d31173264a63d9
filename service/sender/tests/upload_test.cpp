/*
 * Checks the bytes that attachments and contact lists are turned into for an upload. Padded sizes,
 * contact blobs and whole-file reads are compared with fixed values, while the streaming reader is
 * compared with the same content padded and encrypted in memory in one go. Helpers generate
 * repeatable file contents and drain a reader until it yields zero bytes, with plain reads or with
 * a prepare awaited before each read. Opening a reader fixes the length it expects; after reading
 * to the end it can be rewound for a second pass, unless it has failed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "service/sender/tests/sender_support.hpp"
#include "platform/test_support/temp_dir.hpp"
#include "service/sender/upload.hpp"

namespace brenik::test {
namespace {

TEST(AttachmentPadding, PaddedLengths) {
  struct Case {
    std::uint64_t length, padded;
  };
  // Lengths up to 541 share one padded size, so tiny files cannot be told apart by it. Above that
  // the size moves in steps of about 5 percent: 541 still fits the first step, while 542 goes up
  // to 568.
  for (auto c : std::vector<Case>{{0, 541},
                                  {1, 541},
                                  {2, 541},
                                  {540, 541},
                                  {541, 541},
                                  {542, 568},
                                  {1000, 1020},
                                  {4096, 4201},
                                  {1000000, 1041743},
                                  {104857600, 107335738}})
    EXPECT_EQ(attachment_padded_length(c.length), c.padded) << c.length;
  // Visits 1, 4, 13, 40 and so on up to 88573. Padding must never come out shorter than the
  // content, or the end of the file would not fit.
  for (std::uint64_t n = 1; n < 200000; n = n * 3 + 1) EXPECT_GE(attachment_padded_length(n), n) << n;
}

// Other fields keep their defaults, so the blob of such a contact starts with the name and carries
// no phone number or avatar.
Contact contact_named(std::string name, std::uint8_t seed) {
  Contact c;
  c.name = std::move(name);
  c.uuid = uuid_of(seed);
  return c;
}

TEST(ContactsBlob, OneContactByteForByte) {
  Contact a = contact_named("A", 5);
  auto blob = contact_details_blob({a});
  ASSERT_EQ(blob.size(), 64u);
  // The first byte is the length of the record after it: 0x3F is 63, giving 64 in total. Then come
  // protobuf tags, (field << 3) | wire type: 0x12 is field 2 as a string of length 1, 0x40 is
  // field 8 as the number 0, and 0x4A is field 9 with the 36 (0x24) characters of the UUID text.
  std::vector<std::uint8_t> expected = {0x3F, 0x12, 0x01, 'A', 0x40, 0x00, 0x4A, 0x24};
  std::string aci = uuid_text(a.uuid);
  expected.insert(expected.end(), aci.begin(), aci.end());
  // Field 12 is written although it is 0, then field 13 holds the UUID again as 16 raw bytes.
  expected.insert(expected.end(), {0x60, 0x00, 0x6A, 0x10});
  expected.insert(expected.end(), a.uuid.begin(), a.uuid.end());
  EXPECT_EQ(blob, expected);
  // No contacts means no bytes at all, not even a length prefix.
  EXPECT_TRUE(contact_details_blob({}).empty());
  // An empty name still writes field 2.
  auto empty = contact_details_blob({contact_named("", 5)});
  // Index 0 is the length prefix, so the name's tag is at 1 and its zero length at 2.
  EXPECT_EQ(empty[1], 0x12);
  EXPECT_EQ(empty[2], 0x00);
}

TEST(ContactsBlob, ReadsBackThroughTheContactsStream) {
  Contact first = contact_named("First", 1);
  first.phone_number = 4915112345678ull;
  first.expire_timer = 3600;
  first.expire_timer_version = 2;
  auto avatar = std::make_shared<const std::vector<std::uint8_t>>(1000, 0xAB);
  first.avatar = ContactAvatar{"image/jpeg", AvatarBytes{avatar, 0, 1000}};
  Contact second = contact_named("Second", 2);
  auto blob = contact_details_blob({first, second});
  // The phone number field comes first, with its "+".
  EXPECT_EQ(blob[1], 0x0A);
  // Index 0 is the record length, 1 the tag, 2 the string length and 3 its first character. This
  // holds only while the record length is below 128 and fits one byte, so the 1000 avatar bytes
  // cannot be counted in it.
  EXPECT_EQ(blob[3], '+');

  ContactDetailsStream stream(blob);
  auto one = stream.next();
  ASSERT_TRUE(std::holds_alternative<Contact>(one));
  const auto& c1 = std::get<Contact>(one);
  EXPECT_EQ(c1.name, "First");
  EXPECT_EQ(c1.uuid, first.uuid);
  EXPECT_EQ(c1.phone_number, first.phone_number);
  EXPECT_EQ(c1.expire_timer, 3600u);
  EXPECT_EQ(c1.expire_timer_version, 2u);
  ASSERT_TRUE(c1.avatar);
  EXPECT_EQ(c1.avatar->content_type, "image/jpeg");
  auto bytes = c1.avatar->bytes.bytes();
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), *avatar);
  // The second contact is found only if the stream has stepped over exactly the first one's avatar
  // bytes.
  auto two = stream.next();
  ASSERT_TRUE(std::holds_alternative<Contact>(two));
  EXPECT_EQ(std::get<Contact>(two).name, "Second");
  EXPECT_TRUE(std::holds_alternative<ContactStreamEnd>(stream.next()));
}

TEST(AttachmentFile, ReadUnderTheCap) {
  std::string dir = ::testing::TempDir();
  // The process id keeps test processes running side by side from sharing a file in the common
  // directory.
  std::string path = dir + "/sender-attachment-" + std::to_string(::getpid());
  {
    // The inner scope closes the stream, which flushes the content to disk before it is read back.
    std::ofstream out(path, std::ios::binary);
    out << std::string(200000, 'x');
  }
  auto read = read_attachment_file(path, 200000);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 200000u);
  // The cap is inclusive: 200000 bytes pass with a cap of 200000 and fail with one of 199999.
  auto over = read_attachment_file(path, 199999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "Could not read attachment contents");
  EXPECT_FALSE(read_attachment_file(dir));
  EXPECT_FALSE(read_attachment_file(path + ".missing"));
  ASSERT_EQ(::mkfifo((path + ".fifo").c_str(), 0600), 0);
  EXPECT_FALSE(read_attachment_file(path + ".fifo"));  // refused, not waited on
  std::remove((path + ".fifo").c_str());
  std::remove(path.c_str());
}

std::string file_bytes(std::size_t n) {
  std::string s(n, '\0');
  // The values wrap at 256: index 0 gives 7, index 8 gives 255 and index 9 gives 30. Depending
  // only on the index, they let a test write a file and rebuild the same content later for
  // comparison.
  for (std::size_t i = 0; i < n; ++i) s[i] = char(i * 31 + 7);
  return s;
}

// Everything the reader yields, in pieces of `piece` bytes.
std::expected<std::vector<std::uint8_t>, std::string> drain(AttachmentFileReader& reader, std::size_t piece) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buffer(piece);
  for (;;) {
    auto got = reader.read(buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return out;
    // A read may fill less than the buffer, and what lies beyond the returned count is left over
    // from earlier rounds.
    out.insert(out.end(), buffer.begin(), buffer.begin() + std::ptrdiff_t(*got));
  }
}

// The streamed ciphertext is the in-place ciphertext of the padded file, whatever the piece size,
// across the 64 KiB file chunks, and again after a rewind.
TEST(AttachmentFileReader, StreamsThePaddedCiphertext) {
  platform::test_support::TempDir dir("sender-reader");
  AttachmentKey key;
  AttachmentIv iv;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(i + 1);
  for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = std::uint8_t(200 + i);
  struct Case {
    std::size_t length;
    std::size_t piece;
  };
  // The lengths sit on the edges: empty, both sides of the 541 padding step, exactly one 64 KiB
  // chunk, and 200000, which ends 3392 bytes into the fourth chunk.
  for (auto c : std::vector<Case>{
           {0, 7}, {1, 64 * 1024}, {541, 100}, {542, 1}, {64 * 1024, 4096}, {200'000, 65'536}, {200'000, 1000}}) {
    auto path = dir / ("file-" + std::to_string(c.length));
    platform::test_support::write_file(path, file_bytes(c.length));
    auto opened = AttachmentFileReader::open(path, iv, key);
    ASSERT_TRUE(opened) << c.length;
    auto& reader = **opened;
    EXPECT_EQ(reader.file_length(), c.length);
    EXPECT_EQ(reader.padded_length(), attachment_padded_length(c.length));

    auto plain = file_bytes(c.length);
    std::vector<std::uint8_t> expected(plain.begin(), plain.end());
    // The zeros must be added before encrypting, because the padding is part of the ciphertext.
    // For 542 bytes that is 26 zeros, up to 568.
    expected.resize(attachment_padded_length(c.length), 0);
    attachment_encrypt_in_place(iv, key, expected);
    EXPECT_EQ(reader.size(), expected.size()) << c.length;

    auto first = drain(reader, c.piece);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, expected) << c.length << " in pieces of " << c.piece;
    ASSERT_TRUE(reader.rewind());
    // A different piece size moves the read boundaries, so the second pass cannot match merely by
    // repeating the first pass's splits.
    auto again = drain(reader, c.piece + 3);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, expected) << c.length << " after a rewind";
  }
}

// The length declared for the upload is the file's length when opened: a file that changes it
// while it is read (growing past the cap or within it, or shrinking) fails the read and says so.
TEST(AttachmentFileReader, AFileChangingItsLengthWhileReadIsRefused) {
  platform::test_support::TempDir dir("sender-reader");
  AttachmentKey key{};
  AttachmentIv iv{};
  const std::uint64_t cap = 100'000;
  struct Case {
    const char* name;
    std::size_t appended;  // bytes appended after the first piece (0: truncated instead)
    std::string_view why;
  };
  // From 90000 bytes, the file goes to 120000, beyond the cap of 100000, then to 90010, still
  // below it, then down to 70000. Both kinds of growth give the same reason, so the opened length
  // decides and not the cap.
  for (auto c : std::vector<Case>{{"grows past the cap", 30'000, "the file grew while it was read"},
                                  {"grows within the cap", 10, "the file grew while it was read"},
                                  {"shrinks", 0, "the file shrank while it was read"}}) {
    auto path = dir / "changing";
    // Written anew in each round, since the round before left the file with another length.
    platform::test_support::write_file(path, file_bytes(90'000));
    auto opened = AttachmentFileReader::open(path, iv, key, cap);
    ASSERT_TRUE(opened) << c.name;
    auto& reader = **opened;
    std::vector<std::uint8_t> piece(1000);
    // One piece is read first so that the change happens in the middle of the stream and not
    // before it starts.
    ASSERT_TRUE(reader.read(piece)) << c.name;
    if (c.appended > 0)
      std::ofstream(path, std::ios::binary | std::ios::app) << file_bytes(c.appended);
    else
      std::filesystem::resize_file(path, 70'000);
    auto rest = drain(reader, 64 * 1024);
    ASSERT_FALSE(rest) << c.name;
    EXPECT_EQ(rest.error(), c.why) << c.name;
    ASSERT_TRUE(reader.failure()) << c.name;
    // A failed reader stays failed.
    EXPECT_FALSE(reader.read(piece)) << c.name;
    // Rewinding does not clear the failure, so this reader cannot be used for another attempt.
    EXPECT_FALSE(reader.rewind()) << c.name;
  }
}

TEST(AttachmentFileReader, OpensOnlyARegularFileUnderTheCap) {
  platform::test_support::TempDir dir("sender-reader");
  auto path = dir / "file";
  platform::test_support::write_file(path, file_bytes(1000));
  AttachmentKey key{};
  AttachmentIv iv{};
  EXPECT_TRUE(AttachmentFileReader::open(path, iv, key, 1000));
  // A FIFO is refused at once, not waited on for a writer.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // In order: one byte over the cap, a directory, a missing path and a FIFO. They share one error
  // text, so a caller cannot tell the causes apart by it.
  for (const auto& refused :
       {AttachmentFileReader::open(path, iv, key, 999), AttachmentFileReader::open(dir.path(), iv, key),
        AttachmentFileReader::open(dir / "missing", iv, key), AttachmentFileReader::open(dir / "fifo", iv, key)}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Could not read attachment contents");
  }
}

// Bytes this thread has read through system calls so far (its rchar).
std::uint64_t thread_read_bytes() {
  // On Linux this path describes the calling thread alone, so reads made by pool threads are not
  // counted here.
  std::ifstream io("/proc/thread-self/io");
  std::string key;
  std::uint64_t value = 0;
  // Each line is a name with its colon followed by a number, which is why the two are extracted as
  // a pair.
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// Everything the reader yields when each read is prepared first, as an upload does.
boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> drain_prepared(
    AttachmentFileReader& reader, std::size_t piece) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buffer(piece);
  for (;;) {
    // The size prepared equals the buffer size, so the read that follows asks for no more than was
    // made ready. The awaitable can only be moved, hence the std::move when it is awaited.
    auto preparing = reader.prepare(piece);
    auto ready = co_await std::move(preparing);
    if (!ready) co_return std::unexpected(ready.error());
    auto got = reader.read(buffer);
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) co_return out;
    out.insert(out.end(), buffer.begin(), buffer.begin() + std::ptrdiff_t(*got));
  }
}

// Prepared reads do the file's reading, padding and encryption on the blocking pool: the loop
// thread itself reads less than the file, the bytes are those of the in-place ciphertext (again
// after a rewind), and a file that grows meanwhile still fails with its reason.
TEST(AttachmentFileReader, PreparedReadsRunOffTheLoopThread) {
  platform::test_support::TempDir dir("sender-reader");
  AttachmentKey key;
  AttachmentIv iv;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(i + 9);
  for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = std::uint8_t(i);
  const std::size_t length = 1'000'000;
  auto path = dir / "large";
  platform::test_support::write_file(path, file_bytes(length));
  auto plain = file_bytes(length);
  std::vector<std::uint8_t> expected(plain.begin(), plain.end());
  expected.resize(attachment_padded_length(length), 0);
  attachment_encrypt_in_place(iv, key, expected);

  auto opened = AttachmentFileReader::open(path, iv, key);
  ASSERT_TRUE(opened);
  auto& reader = **opened;
  // Sampled after open, so that only the reads made while draining are counted.
  const std::uint64_t before = thread_read_bytes();
  auto first = run(drain_prepared(reader, 64 * 1024));
  const std::uint64_t read_here = thread_read_bytes() - before;
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, expected);
  // The limit is a quarter of the file, 250000 bytes, and not zero, because sampling the counter
  // itself reads a little on this thread.
  EXPECT_LT(read_here, length / 4);
  ASSERT_TRUE(reader.rewind());
  // 5000 does not divide 64 KiB, so some pieces straddle two file chunks.
  auto again = run(drain_prepared(reader, 5000));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, expected);

  auto growing = AttachmentFileReader::open(path, iv, key);
  ASSERT_TRUE(growing);
  // Preparing before the file grows leaves data ready from the old state, and the growth must
  // still be noticed later. drain_prepared passes on the reason whether prepare or read reports
  // it.
  auto ready = run((*growing)->prepare(1000));
  ASSERT_TRUE(ready) << ready.error();
  std::ofstream(path, std::ios::binary | std::ios::app) << file_bytes(10);
  auto rest = run(drain_prepared(**growing, 64 * 1024));
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error(), "the file grew while it was read");
  EXPECT_TRUE((*growing)->failure());
}

TEST(AttachmentSpecDebug, NamesEveryFieldWithoutPersonalTexts) {
  AttachmentSpec spec;
  spec.content_type = "image/png";
  spec.length = 12;
  spec.file_name = "secret.png";
  spec.voice_note = true;
  spec.width = 3;
  auto text = spec.debug();
  EXPECT_EQ(text.find("secret"), std::string::npos);
  // Optional fields print as Some(...) or None, while content_type and length print bare. The
  // file_name entry stops at the open bracket because only its presence is checked; the name
  // itself must not appear.
  for (auto name :
       {"content_type: \"image/png\"", "length: 12", "file_name: Some(", "preview: None", "voice_note: Some(true)",
        "borderless: None", "width: Some(3)", "height: None", "caption: None", "blur_hash: None"})
    EXPECT_NE(text.find(name), std::string::npos) << name;
}

}  // namespace
}  // namespace brenik::test
