#pragma once
// The visitor that combines lambdas for std::visit:
//   std::visit(platform::base::overloaded{[](const A&) {...}, [](const B&) {...}}, value);

namespace platform::base {

template <class... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
overloaded(Fs...) -> overloaded<Fs...>;

}  // namespace platform::base
