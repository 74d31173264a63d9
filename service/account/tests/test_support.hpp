/*
 * Converts hex text to bytes and back, and gives each store test a database of its own in a new
 * temporary folder. SetUp opens the database and builds the aci and pni handles over it, so both
 * work on one file. TearDown goes the other way: handles, store, folder.
 */
#pragma once
// Hex helpers, running coroutines to their end, and an empty client store in a temporary folder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <optional>
#include <string>

#include "client-store/client_store.hpp"
#include "client-store/protocol_store.hpp"
#include "platform/base/hex.hpp"
#include "platform/signal/bytes.hpp"
#include "platform/test_support/run.hpp"

namespace brenik::account_testing {

inline platform::signal::Bytes from_hex(std::string_view text) {
  platform::signal::Bytes out;
  // A last digit without a partner is dropped: "abc" gives the single byte 0xab.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(std::uint8_t(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

inline std::string to_hex(platform::signal::ByteView bytes) { return platform::base::hex_encode(bytes); }

using platform::test_support::run;

class StoreTest : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  std::optional<quarnet::ClientStore> store;
  std::optional<quarnet::ClientProtocolStore> aci;
  std::optional<quarnet::ClientProtocolStore> pni;

  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "ovla-account-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs a string it may change.
    dir = ::mkdtemp(pattern.data());
    auto opened = run(quarnet::ClientStore::open(dir / "quarnet.db"));
    ASSERT_TRUE(opened) << opened.error().text();
    store.emplace(std::move(*opened));
    aci.emplace(*store, quarnet::StoreIdentity::Aci);
    pni.emplace(*store, quarnet::StoreIdentity::Pni);
  }
  void TearDown() override {
    aci.reset();
    pni.reset();
    // Still empty if opening failed, as TearDown runs even then.
    if (store) run(store->close());
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

}  // namespace brenik::account_testing
