#pragma once
// Waits on several sources at once and takes one item from the first that is ready.
//
//   auto event = co_await select(input_rx, backend_rx, frame_interval, signals);
//   switch (event.index()) {
//     case 0: ... std::get<0>(event) ...  // std::optional<Key>: nullopt when the channel closed
//     ...
//   }
//
// Fair: each turn looks at the sources starting from a random one, so a busy source cannot starve
// the others. Nothing is lost: only the winning source gives up an item; the others are merely
// watched and keep theirs for a later turn.
//
// A source is anything with
//   using select_type = ...;                         // what it yields
//   std::optional<select_type> try_select();         // take an item if one is ready now
//   void watch(detail::WaitLink& link);              // wake link's waiter when it may be ready
// as channel receivers, `Notify`, `Interval` and `SignalStream` have. The sources are borrowed: they
// must outlive the select.

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "platform/runtime/detail/waiter.hpp"
#include "platform/runtime/task.hpp"

namespace platform::runtime {

template <typename S>
concept SelectSource = requires(S& source, detail::WaitLink& link) {
  typename S::select_type;
  { source.try_select() } -> std::same_as<std::optional<typename S::select_type>>;
  source.watch(link);
};

namespace detail {

// A uniformly drawn index below `count` (count > 0).
std::size_t random_index(std::size_t count);

template <std::size_t I, typename Result, typename Source>
bool try_take(Source& source, std::optional<Result>& result) {
  auto item = source.try_select();
  if (!item) return false;
  result.emplace(std::in_place_index<I>, std::move(*item));
  return true;
}

template <std::size_t I, typename Source>
void pass_on_unless(Source& source, std::size_t winner) {
  if constexpr (requires { source.pass_on(); }) {
    if (winner != I) source.pass_on();
  }
}

}  // namespace detail

// What `select(a, b, ...)` returns: index i holds source i's item.
template <typename... Sources>
using SelectResult = std::variant<typename Sources::select_type...>;

template <SelectSource... Sources>
requires(sizeof...(Sources) > 0) Task<SelectResult<Sources...>> select(Sources&... sources) {
  using Result = SelectResult<Sources...>;
  constexpr std::size_t count = sizeof...(Sources);
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    std::optional<Result> result;
    const std::size_t start = detail::random_index(count);
    for (std::size_t step = 0; step < count && !result; ++step) {
      const std::size_t which = (start + step) % count;
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((which == I && detail::try_take<I>(sources, result)) || ...);
      }
      (std::index_sequence_for<Sources...>{});
    }
    if (result) {
      // A source may have woken this select for an item it now keeps (a Notify's permit): let it
      // wake its next waiter, who would otherwise sleep on a permit nobody takes.
      [&]<std::size_t... I>(std::index_sequence<I...>) { (detail::pass_on_unless<I>(sources, result->index()), ...); }
      (std::index_sequence_for<Sources...>{});
      co_return std::move(*result);
    }

    detail::Waiter waiter(executor);
    std::array<detail::WaitLink, count> links;
    for (auto& link : links) link.set_waiter(waiter);
    [&]<std::size_t... I>(std::index_sequence<I...>) { (sources.watch(links[I]), ...); }
    (std::index_sequence_for<Sources...>{});
    co_await waiter.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace platform::runtime
