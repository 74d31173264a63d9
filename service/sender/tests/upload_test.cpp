#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include "service/sender/tests/sender_support.hpp"
#include "service/sender/upload.hpp"

namespace brenik::test {
namespace {

TEST(AttachmentPadding, PaddedLengths) {
    struct Case {
        std::uint64_t length, padded;
    };
    for (auto c : std::vector<Case>{{0, 541}, {1, 541}, {2, 541}, {540, 541}, {541, 541}, {542, 568}, {1000, 1020},
                                    {4096, 4201}, {1000000, 1041743}, {104857600, 107335738}})
        EXPECT_EQ(attachment_padded_length(c.length), c.padded) << c.length;
    for (std::uint64_t n = 1; n < 200000; n = n * 3 + 1) EXPECT_GE(attachment_padded_length(n), n) << n;
}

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
    std::vector<std::uint8_t> expected = {0x3F, 0x12, 0x01, 'A', 0x40, 0x00, 0x4A, 0x24};
    std::string aci = uuid_text(a.uuid);
    expected.insert(expected.end(), aci.begin(), aci.end());
    expected.insert(expected.end(), {0x60, 0x00, 0x6A, 0x10});
    expected.insert(expected.end(), a.uuid.begin(), a.uuid.end());
    EXPECT_EQ(blob, expected);
    EXPECT_TRUE(contact_details_blob({}).empty());
    // An empty name still writes field 2.
    auto empty = contact_details_blob({contact_named("", 5)});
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
    auto two = stream.next();
    ASSERT_TRUE(std::holds_alternative<Contact>(two));
    EXPECT_EQ(std::get<Contact>(two).name, "Second");
    EXPECT_TRUE(std::holds_alternative<ContactStreamEnd>(stream.next()));
}

TEST(AttachmentFile, ReadUnderTheCap) {
    std::string dir = ::testing::TempDir();
    std::string path = dir + "/sender-attachment-" + std::to_string(::getpid());
    {
        std::ofstream out(path, std::ios::binary);
        out << std::string(200000, 'x');
    }
    auto read = read_attachment_file(path, 200000);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), 200000u);
    auto over = read_attachment_file(path, 199999);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), "Could not read attachment contents");
    EXPECT_FALSE(read_attachment_file(dir));
    EXPECT_FALSE(read_attachment_file(path + ".missing"));
    std::remove(path.c_str());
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
    for (auto name : {"content_type: \"image/png\"", "length: 12", "file_name: Some(", "preview: None", "voice_note: Some(true)",
                      "borderless: None", "width: Some(3)", "height: None", "caption: None", "blur_hash: None"})
        EXPECT_NE(text.find(name), std::string::npos) << name;
}

}  // namespace
}  // namespace brenik::test
