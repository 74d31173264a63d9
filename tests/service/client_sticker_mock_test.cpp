// Sticker packs from the CDN: manifest and images decrypted with the pack's key and saved.

#include <gtest/gtest.h>

#include "client-store/tests/test_support.hpp"
#include "client/sticker_packs.hpp"
#include "platform/log/capture.hpp"
#include "platform/proto/message.hpp"
#include "platform/signal/hash.hpp"
#include "service/attachments/attachment_cipher.hpp"
#include "service/proto/sticker_pack.pb.hpp"
#include "tests/service/mock_service.hpp"

namespace quarnet {
namespace {

namespace proto = brenik::proto;

// Puts encrypted sticker packs on a mock CDN, downloads them into a client store and checks both
// the returned pack and the sticker_packs table. Uploads and downloads share one id and one key:
// the id bytes de ad 01 give the dead01 in each CDN path, so a changed id needs changed paths too.
// A test must put its files before it calls download, which reads what the mock holds at that
// moment.
const std::vector<std::uint8_t> pack_id{0xde, 0xad, 0x01};
const std::vector<std::uint8_t> pack_key(32, 0x42);

std::string base64(const std::vector<std::uint8_t>& bytes) { return brenik::base64_encode(bytes.data(), bytes.size()); }

// Expands the pack key with HKDF into 64 bytes that fill the attachment key, then encrypts the
// by-value copy in place and returns it. The info string must match the one the download derives
// with, or the MAC check would refuse the file.
std::vector<std::uint8_t> encrypted(std::vector<std::uint8_t> plain) {
  static constexpr std::string_view info = "Sticker Pack";
  auto derived = *platform::signal::hkdf_sha256(
      pack_key, {}, platform::signal::ByteView(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()), 64);
  brenik::AttachmentKey key{};
  std::copy(derived.begin(), derived.end(), key.begin());
  brenik::AttachmentIv iv{};
  iv.fill(9);
  brenik::attachment_encrypt_in_place(iv, key, plain);
  return plain;
}

class StickerPacks : public testing::StoreFixture {
 protected:
  brenik::testing::MockService mock;

  void put(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    mock.call("cdn_put", {{"path", path}, {"base64", base64(bytes)}});
  }
  void put_manifest(const proto::Pack& pack) {
    put("/stickers/dead01/manifest.proto", encrypted(platform::proto::encode(pack)));
  }
  std::expected<StickerPack, ClientManagerError> download() {
    return testing::run(manager_download_sticker_pack(*store, mock.client(), pack_id, pack_key));
  }
};

TEST_F(StickerPacks, ImagesThatFailAreKeptWithoutBytes) {
  ASSERT_TRUE(mock.ok());
  proto::Pack pack;
  pack.title = "Cats";
  // The cover shares id 1 with the first sticker, whose image is on the CDN, yet its bytes are
  // expected to stay unset.
  pack.cover.emplace().id = 1;
  auto& first = pack.stickers.emplace_back();
  first.id = 1;
  first.emoji = "🐱";
  pack.stickers.emplace_back().id = 2;  // never put on the CDN
  put_manifest(pack);
  put("/stickers/dead01/full/1", encrypted({'G', 'I', 'F'}));

  // Capture has to start before the download, which logs the failed sticker.
  platform::log::LogCapture logged;
  auto saved = download();
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->manifest.title, "Cats");
  EXPECT_EQ(saved->manifest.author, "");
  ASSERT_TRUE(saved->manifest.cover);
  EXPECT_FALSE(saved->manifest.cover->bytes);
  ASSERT_EQ(saved->manifest.stickers.size(), 2u);
  EXPECT_EQ(saved->manifest.stickers[0].bytes, (std::vector<std::uint8_t>{'G', 'I', 'F'}));
  EXPECT_FALSE(saved->manifest.stickers[1].bytes);
  EXPECT_TRUE(logged.contains("failed to download sticker"));
  EXPECT_EQ(saved->key, pack_key);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sticker_packs"), 1);

  // Installing it again replaces the row.
  ASSERT_TRUE(download());
  EXPECT_EQ(count("SELECT COUNT(*) FROM sticker_packs"), 1);
}

TEST_F(StickerPacks, AManifestThatFailsSavesNothing) {
  ASSERT_TRUE(mock.ok());
  auto missing = download();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("brenik error: ")) << missing.error().text();

  // These bytes decrypt correctly but are no protobuf: each 0xff says that another varint byte
  // follows, and the data ends first.
  put("/stickers/dead01/manifest.proto", encrypted({0xff, 0xff, 0xff}));
  auto garbled = download();
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().text().starts_with("failed to provision device: Protobuf decoding error: "))
      << garbled.error().text();

  auto wrong_key = encrypted({});
  // The key is unchanged; one flipped bit in the encrypted bytes is enough to fail the MAC.
  wrong_key[20] ^= 1;
  put("/stickers/dead01/manifest.proto", wrong_key);
  auto refused = download();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "failed to decrypt attachment: MAC verification error");
  // Counted after all three failures, so none of them may leave a row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sticker_packs"), 0);
}

}  // namespace
}  // namespace quarnet
