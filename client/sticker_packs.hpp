#pragma once
// Sticker packs installed on another device of the account: the manifest and every sticker image
// are downloaded from CDN 0, decrypted with the key derived from the pack key, and saved as one row.

#include <cstdint>
#include <expected>
#include <vector>

#include "client-store/contents.hpp"
#include "client/error.hpp"
#include "platform/runtime/task.hpp"
#include "service/http/client.hpp"

namespace quarnet {

struct StickerPack {
  std::vector<std::uint8_t> id;
  std::vector<std::uint8_t> key;  // the pack key as received, not the derived key material
  StickerPackManifest manifest;
};

// Downloads and saves one pack. A sticker that fails is logged and kept without its image; a
// manifest that fails ends the download with nothing saved.
platform::runtime::Task<std::expected<StickerPack, ClientManagerError>> manager_download_sticker_pack(
    ClientStore store, brenik::ServiceClient client, std::vector<std::uint8_t> pack_id,
    std::vector<std::uint8_t> pack_key);

// The task around the download that the receive loop starts beside itself (in the client
// manager's tasks): its outcome is only logged.
platform::runtime::Task<void> manager_sticker_pack_task(ClientStore store, brenik::ServiceClient client,
                                                        std::vector<std::uint8_t> pack_id,
                                                        std::vector<std::uint8_t> pack_key);

}  // namespace quarnet
