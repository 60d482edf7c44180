#pragma once
// JSON as it was written: every object keeps its members in order with names that occur twice kept twice,
// and numbers keep whether they were written as integers. Readers of records with strict shapes walk it,
// so one reader serves both text (where a member can be named twice) and an already parsed value.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor {

struct JsonMember;

struct JsonTree {
  enum class Type : std::uint8_t { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::int64_t integer = 0;    // Integer: a negative number written without fraction or exponent
  std::uint64_t unsigned_ = 0; // Unsigned: a non-negative one
  double number = 0;           // Float; also set for Integer and Unsigned
  std::string text;            // String
  std::vector<JsonTree> elements;                      // Array
  std::vector<JsonMember> members;  // Object, in written order, repeats kept

  bool is_number() const { return type == Type::Integer || type == Type::Unsigned || type == Type::Float; }
};

struct JsonMember {
  std::string name;
  JsonTree value;
};

// Reads JSON text within the bounded reader's limits (size, depth, no NUL); an error is a JSON error.
[[nodiscard]] Result<JsonTree> parse_json_tree(std::string_view text);

// The tree of a parsed value (which cannot repeat a member name).
JsonTree json_tree_of(const Json& value);

}  // namespace velkor
