#pragma once
// A command's answer that is a described record (core/record_fields.hpp): the value, written by its
// description and named to the command list by the record's own name, so a handler answering
// RecordAnswer<kSomeRec> is held to a declared answer of that name. For the command areas' .cpp files.

#include <string_view>
#include <type_traits>

#include "core/record_fields.hpp"
#include "utils/json.hpp"

namespace velkor::shell {

template <const auto& D>
struct RecordAnswer {
  static constexpr std::string_view kCommandTypeName = D.name;
  typename std::decay_t<decltype(D)>::Type value;

  friend void to_json(Json& j, const RecordAnswer& a) { j = ::velkor::records::write_record<D>(a.value); }
};

}  // namespace velkor::shell
