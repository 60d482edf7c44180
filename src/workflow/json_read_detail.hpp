#pragma once
// Internal to the workflow readers: the error values, the buffered tree that actions are recognised on,
// and the record tables both readers (text and tree) follow. Not for use outside src/workflow/.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/json.hpp"
#include "workflow/json_read.hpp"

namespace velkor::workflow::detail {

using Err = ReadError;  // line 0 until a reader places it
using Status = std::expected<void, Err>;
template <typename T>
using Res = std::expected<T, Err>;

inline std::unexpected<Err> fail(std::string message) { return std::unexpected(Err{std::move(message), 0, 0}); }

// How a found value is named in invalid-type and invalid-value messages.
std::string found_unsigned(std::uint64_t v);
std::string found_signed(std::int64_t v);
std::string found_float(double v);
std::string found_string(std::string_view s);
std::string found_bool(bool b);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);

struct NodeEntry;

// A value held whole: numbers keep their class, objects keep every entry in document order (a key given
// twice in text stays twice, which only the text reader can produce).
struct Node {
  enum class Type { Null, Bool, U64, I64, F64, Str, Arr, Obj };
  Type type = Type::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
  std::string s;
  std::vector<Node> arr;
  std::vector<NodeEntry> obj;  // not std::pair: a pair of the class being defined is refused by some compilers

  static Node from_json(const Json& j);
  // A repeated key keeps the place of its first entry and the value of its last.
  Json to_json() const;
  // "null", "map", "sequence", "integer `5`", ...
  std::string found() const;
};

struct NodeEntry {
  std::string first;
  Node second;
};

// One field of a record table.
struct FieldDesc {
  std::string_view key;
  bool required_in_map;  // absent from an object fails with the missing-field error
  bool seq_default;      // may be missing at the end of the array form
};

struct StructDesc {
  std::string_view expecting;      // "struct Step"
  std::string_view seq_expecting;  // "struct Step with 7 elements"
  std::span<const FieldDesc> fields;
  bool allow_seq = true;  // the kinds of an action are objects only
};

struct EnumDesc {
  std::string_view expecting;  // not shown by these readers; kept for completeness of the table
  std::span<const std::string_view> names;
  // Per name: 0 no payload, 1 a string payload (newtype), 2 a record payload (struct variant).
  std::span<const int> payload;
};

constexpr std::size_t npos = static_cast<std::size_t>(-1);

inline std::size_t find_field(const StructDesc& d, std::string_view key) {
  for (std::size_t i = 0; i < d.fields.size(); ++i)
    if (d.fields[i].key == key) return i;
  return npos;
}

// Actions, conditions and operands from a buffered tree (the same rules from text and from a value).
Action read_action_node(const Node& n, bool from_value);
Res<Condition> read_condition_node(const Node& n, bool from_value);
Res<VarRef> read_var_ref_node(const Node& n, bool from_value);

}  // namespace velkor::workflow::detail
