#pragma once
// What both exports share: visiting a step's action with one lambda per kind.

namespace velkor::workflow::export_detail {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace velkor::workflow::export_detail
