#pragma once
// What the benchmarks of the Signal side share when they set up: running a coroutine to its end,
// and a device's pre-keys saved in its store and offered as a bundle. Header only: a benchmark that
// includes it links the Signal library through the library it measures.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/signal/session.hpp"

namespace ovla_bench {

// Runs `task` on `io` until the loop has nothing left to do and returns its value; an exception
// that escapes the task is rethrown.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> result;
  io.restart();
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return std::move(*result);
}

// The same on a loop of its own.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return run(io, std::move(task));
}

// A signed pre-key (id 1) and a Kyber pre-key (id 2) of `identity`, saved in `store`, offered as
// the bundle of the device without a one-time pre-key.
template <class Store>
platform::signal::PreKeyBundle pre_key_bundle(boost::asio::io_context& io,
                                              const platform::signal::IdentityKeyPair& identity, Store& store,
                                              std::uint32_t registration_id, std::uint32_t device_id) {
  namespace sig = platform::signal;
  const auto& key = identity.private_key();
  auto signed_pair = sig::KeyPair::generate();
  auto signed_sig = key.calculate_signature(signed_pair.public_key.serialize());
  (void)run(io, store.save_signed_pre_key(1, sig::SignedPreKeyRecord(1, 1, signed_pair, signed_sig)));
  auto kyber = *sig::KemKeyPair::generate();
  auto kyber_sig = key.calculate_signature(kyber.public_key().serialize());
  (void)run(io, store.save_kyber_pre_key(2, sig::KyberPreKeyRecord(2, 1, kyber, kyber_sig)));
  return sig::PreKeyBundle{
      .registration_id = registration_id,
      .device_id = device_id,
      .pre_key = std::nullopt,
      .signed_pre_key_id = 1,
      .signed_pre_key = signed_pair.public_key,
      .signed_pre_key_signature = sig::Bytes(signed_sig.begin(), signed_sig.end()),
      .identity_key = identity.identity_key(),
      .kyber_pre_key_id = 2,
      .kyber_pre_key = kyber.public_key(),
      .kyber_pre_key_signature = sig::Bytes(kyber_sig.begin(), kyber_sig.end()),
  };
}

}  // namespace ovla_bench
