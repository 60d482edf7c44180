#pragma once
// One callable from several lambdas, for std::visit over a variant: one lambda per alternative.

namespace velkor {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out: aggregate deduction from a pack of bases is not in every compiler the code meets.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace velkor
