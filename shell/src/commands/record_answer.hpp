#pragma once
// A command's answer that is a described record (core/record_fields.hpp): the value, written by its
// description and named to the command list by the record's own name, so a handler answering
// RecordAnswer<kSomeRec> is held to a declared answer of that name. For the command areas' .cpp files.

#include <expected>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/record_fields.hpp"
#include "utils/json.hpp"

namespace velkor::shell {

template <const auto& D>
struct RecordAnswer {
  static constexpr std::string_view kCommandTypeName = D.name;
  typename std::decay_t<decltype(D)>::Type value;

  friend void to_json(Json& j, const RecordAnswer& a) { j = ::velkor::records::write_record<D>(a.value); }
};

// A handler's result with its value answered as the record D.
template <const auto& D, typename T, typename E>
std::expected<RecordAnswer<D>, E> as_record(std::expected<T, E> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return RecordAnswer<D>{std::move(*result)};
}

// Rows answered as a list of the record D.
template <const auto& D, typename T>
std::vector<RecordAnswer<D>> as_records(std::vector<T> rows) {
  std::vector<RecordAnswer<D>> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(RecordAnswer<D>{std::move(row)});
  return out;
}

}  // namespace velkor::shell
