/*
 * Turns a pack id and a pack key into a stored sticker pack. One key derivation serves every
 * download of the pack: the manifest comes first, because the sticker ids in it are needed to
 * build the image paths, then the images one after another, and last a single write to the store.
 * A failed derivation, manifest or write ends the work with an error, while a failed image costs
 * only that image. The outer task reduces the outcome to a log line.
 */
#include "client/sticker_packs.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "client/error.hpp"
#include "client/log_target.hpp"
#include "platform/base/hex.hpp"
#include "platform/log/log.hpp"
#include "platform/proto/message.hpp"
#include "platform/signal/hash.hpp"
#include "service/attachments/attachment_cipher.hpp"
#include "service/http/cdn.hpp"
#include "service/proto/sticker_pack.pb.hpp"

namespace quarnet {

namespace {

namespace proto = brenik::proto;

// AES and HMAC keys of the attachment cipher, from the pack key.
std::expected<brenik::AttachmentKey, ClientManagerError> pack_key_material(const std::vector<std::uint8_t>& pack_key) {
  static constexpr std::string_view info = "Sticker Pack";
  // The 64 bytes requested here must fit in AttachmentKey, because the copy below is bounded only
  // by the derived length.
  auto derived = platform::signal::hkdf_sha256(
      pack_key, {}, platform::signal::ByteView(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()), 64);
  if (!derived) {
    return std::unexpected(
        ClientManagerError::wrapping(ClientManagerError::Kind::ProtocolError, derived.error().text()));
  }
  brenik::AttachmentKey key{};
  std::copy(derived->begin(), derived->end(), key.begin());
  return key;
}

// One encrypted body from CDN 0, decrypted.
platform::runtime::Task<std::expected<std::vector<std::uint8_t>, ClientManagerError>> fetch_decrypted(
    const brenik::ServiceClient& client, std::string path, const brenik::AttachmentKey& key, std::string_view trace) {
  // client, key and trace are borrowed while this coroutine is suspended, so the caller has to
  // keep them alive until it finishes; the pack download awaits each fetch while its own client
  // and key are still in scope.
  auto request = brenik::cdn_get(client, 0, std::move(path));
  auto download = co_await std::move(request);
  if (!download) co_return std::unexpected(manager_error_from_service(download.error()));
  std::vector<std::uint8_t> body(download->body.begin(), download->body.end());
  OVLA_TRACE(target, trace, {"size_bytes", body.size()});
  auto decrypted = brenik::attachment_decrypt_in_place(key, body);
  if (!decrypted) {
    // Each cipher error other than MacError is labelled PaddingError.
    co_return std::unexpected(ClientManagerError::wrapping(
        ClientManagerError::Kind::AttachmentCipherError,
        std::string(brenik::attachment_cipher_error_text(decrypted.error())),
        decrypted.error() == brenik::AttachmentCipherError::MacError ? "MacError" : "PaddingError"));
  }
  co_return body;
}

// Copies the description only and leaves the image bytes unset for the download loop to fill. A
// sticker without an id gets 0, so its image is requested from the path ending in /full/0.
ManifestSticker sticker_entry(const proto::Pack_Sticker& sticker) {
  ManifestSticker entry;
  entry.id = sticker.id.value_or(0);
  entry.emoji = sticker.emoji;
  entry.content_type = sticker.content_type;
  return entry;
}

}  // namespace

platform::runtime::Task<std::expected<StickerPack, ClientManagerError>> manager_download_sticker_pack(
    ClientStore store, brenik::ServiceClient client, std::vector<std::uint8_t> pack_id,
    std::vector<std::uint8_t> pack_key) {
  OVLA_DEBUG(target, "downloading sticker pack");
  auto key = pack_key_material(pack_key);
  if (!key) co_return std::unexpected(key.error());
  // Encoded once, while pack_id still holds its bytes; it is moved from at the end.
  const std::string id_text = platform::base::hex_encode(pack_id);

  auto manifest_request = fetch_decrypted(client, "/stickers/" + id_text + "/manifest.proto", *key,
                                          "downloaded encrypted sticker pack manifest");
  auto manifest_bytes = co_await std::move(manifest_request);
  if (!manifest_bytes) co_return std::unexpected(manifest_bytes.error());
  auto pack = platform::proto::decode<proto::Pack>(*manifest_bytes);
  if (!pack) {
    co_return std::unexpected(ClientManagerError::wrapping(ClientManagerError::Kind::ProvisioningError,
                                                           "Protobuf decoding error: " + pack.error().text()));
  }

  StickerPackManifest manifest;
  manifest.title = pack->title.value_or("");
  manifest.author = pack->author.value_or("");
  // The cover keeps its id, emoji and content type; no image is fetched for it separately.
  if (pack->cover) manifest.cover = sticker_entry(*pack->cover);
  // Each image is awaited before the next is requested, so a manifest with 20 stickers leads to 21
  // downloads in sequence, counting its own.
  for (const auto& sticker : pack->stickers) {
    auto entry = sticker_entry(sticker);
    auto request = fetch_decrypted(client, "/stickers/" + id_text + "/full/" + std::to_string(entry.id), *key,
                                   "downloaded encrypted sticker");
    auto image = co_await std::move(request);
    if (image) {
      OVLA_DEBUG(target, "downloaded sticker", {"id", entry.id});
      entry.bytes = std::move(*image);
    } else {
      OVLA_ERROR(target, "failed to download sticker", {"sticker.id", entry.id}, {"error", image.error().text()});
    }
    // Reached after a failed image too, so the saved entries match the manifest in number and
    // order.
    manifest.stickers.push_back(std::move(entry));
  }

  // pack_id and pack_key are empty from here on. The write reads from saved, which must stay in
  // place until the await ends and is then returned.
  StickerPack saved{std::move(pack_id), std::move(pack_key), std::move(manifest)};
  ContentStore contents{store};
  auto write = contents.save_sticker_pack(saved.id, saved.key, saved.manifest);
  auto written = co_await std::move(write);
  if (!written) co_return std::unexpected(ClientManagerError::store(written.error()));
  co_return saved;
}

// Takes its arguments by value and moves them on, so it needs nothing from the frame that started
// it.
platform::runtime::Task<void> manager_sticker_pack_task(ClientStore store, brenik::ServiceClient client,
                                                        std::vector<std::uint8_t> pack_id,
                                                        std::vector<std::uint8_t> pack_key) {
  auto download =
      manager_download_sticker_pack(std::move(store), std::move(client), std::move(pack_id), std::move(pack_key));
  auto pack = co_await std::move(download);
  if (pack) {
    OVLA_DEBUG(target, "downloaded sticker pack: " + pack->manifest.title + " made by " + pack->manifest.author);
  } else {
    OVLA_ERROR(target, "failed to download sticker pack", {"error", pack.error().text()});
  }
}

}  // namespace quarnet
