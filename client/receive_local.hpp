#pragma once
// What the files of the receive stream share: the parts of a content they read,
// when a kept content is given up, and the acknowledgement and the answers to sync requests.

#include <cstdint>
#include <string_view>
#include <vector>

#include "client-store/received_envelopes.hpp"
#include "client/log_target.hpp"
#include "client/receive.hpp"
#include "client/thread.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/task_group.hpp"

namespace quarnet::receive_local {

namespace proto = brenik::proto;
namespace rt = platform::runtime;

inline const proto::SyncMessage* sync_of(const ReceivedContent& content) {
  return std::get_if<proto::SyncMessage>(&content.body);
}

template <class Part>
const Part* sync_part(const proto::SyncMessage& sync) {
  if (!sync.content) return nullptr;
  return std::get_if<Part>(&*sync.content);
}

// The key a content's thread is kept under (empty: the content names no usable thread).
inline std::vector<std::uint8_t> kept_thread_key(const ReceivedContent& content) {
  auto thread = thread_of_content(content);
  return thread ? thread_key_bytes(*thread) : std::vector<std::uint8_t>{};
}

// When a kept content that waits for a check that can't be made for now (its group can't be
// fetched, the message it revises isn't there) is given up: after 5 tries and a week of the
// account's time online since it began to wait. It is tried once on each connection until then.
// One whose handling fails because the store does is never given up: it waits for the store.
inline constexpr GiveUpRule give_up_rule{5, std::chrono::days(7)};

inline void acknowledge(brenik::MessagePipeEnvelope& delivered) {
  if (auto acked = delivered.ack.acknowledge(); !acked) {
    OVLA_WARN(target, "could not acknowledge a message; the service will deliver it again",
              {"error", acked.error().text()});
  }
}

// Starts `task` beside the loop, in the manager's tasks; its failure is logged as `warning`.
inline void spawn_answer(const platform::runtime::TaskGroup& tasks, SyncAnswers::Result task,
                         const rt::Executor& executor, std::string_view warning) {
  auto run = [task = std::move(task), warning]() mutable -> rt::Task<void> {
    auto done = co_await std::move(task);
    if (!done) OVLA_WARN(target, warning, {"error", done.error()});
  };
  if (!tasks.spawn(executor, std::move(run)))
    OVLA_DEBUG(target, "the client is stopping; a sync request goes unanswered");
}

}  // namespace quarnet::receive_local
