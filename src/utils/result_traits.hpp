#pragma once
// Glue for code that runs user callables elsewhere (a pool, a coroutine) and hands the outcome back.

#include <exception>
#include <type_traits>

#include "utils/error.hpp"

namespace velkor {

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<std::expected<T, VelkorError>> : std::true_type {};

// Result<T> for a plain T; a Result stays as it is, so a fallible task does not nest two layers.
template <typename T>
using AsResult = std::conditional_t<IsResult<T>::value, T, Result<T>>;

// The error value of a task that threw: I/O kind for system errors, the exception's text otherwise.
VelkorError error_from_exception(std::exception_ptr error);

}  // namespace velkor
