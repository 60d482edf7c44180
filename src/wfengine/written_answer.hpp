#pragma once
// A record of the workflow layer (a workflow list, a report, a trace, a schedule's state) as a command
// answers it: written by the layer's own to_value, under the name the command list gives the answer's type.
// Include from the .cpp files that register the commands.

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "utils/json.hpp"

namespace velkor::wfengine {

// A type's name as a template argument.
template <std::size_t N>
struct TypeName {
  char text[N];
  constexpr TypeName(const char (&name)[N]) { std::copy_n(name, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <typename T, TypeName Name>
struct Written {
  static constexpr std::string_view kCommandTypeName = Name.view();
  T value;
};

// to_value is found in T's own namespace.
template <typename T, TypeName Name>
void to_json(Json& j, const Written<T, Name>& answer) {
  j = to_value(answer.value);
}

}  // namespace velkor::wfengine
