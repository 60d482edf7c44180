/*
 * Turns JSON into a JsonTree by two routes: text passes a bounds check and then a SAX parse whose
 * events a builder puts in place, and an already parsed Json value is copied node by node. The
 * builder keeps a stack of open containers, and the innermost one decides where the next value
 * lands. Both routes type numbers by the same rule, so a reader of the tree need not know which
 * one made it.
 */
#include "core/json_tree.hpp"

#include "core/bounded_json.hpp"

namespace velkor {
namespace {

// Builds the tree from nlohmann's SAX events. The depth check before parsing bounds the stack of open
// containers and every later recursive walk.
class TreeBuilder final : public nlohmann::json_sax<Json> {
 public:
  JsonTree root;
  std::string error;

  bool null() override { return put(JsonTree{}); }
  bool boolean(bool v) override {
    JsonTree t;
    t.type = JsonTree::Type::Boolean;
    t.boolean = v;
    return put(std::move(t));
  }
  bool number_integer(number_integer_t v) override {
    JsonTree t;
    // The sign of the value picks the type, not the event: "-0" arrives here as 0 and becomes
    // Unsigned, while -5 stays Integer and leaves unsigned_ at 0.
    t.type = v < 0 ? JsonTree::Type::Integer : JsonTree::Type::Unsigned;
    t.integer = v;
    t.unsigned_ = v < 0 ? 0 : static_cast<std::uint64_t>(v);
    t.number = static_cast<double>(v);
    return put(std::move(t));
  }
  bool number_unsigned(number_unsigned_t v) override {
    JsonTree t;
    t.type = JsonTree::Type::Unsigned;
    t.unsigned_ = v;
    // The double rounds above 2^53: 9007199254740993 becomes 9007199254740992, so exact readers
    // take unsigned_.
    t.number = static_cast<double>(v);
    return put(std::move(t));
  }
  bool number_float(number_float_t v, const string_t&) override {
    JsonTree t;
    // nlohmann also sends integers here that fit no 64-bit type, so 18446744073709551616 becomes a
    // Float.
    t.type = JsonTree::Type::Float;
    t.number = v;
    return put(std::move(t));
  }
  bool string(string_t& v) override {
    JsonTree t;
    t.type = JsonTree::Type::String;
    t.text = std::move(v);
    return put(std::move(t));
  }
  bool binary(binary_t&) override {
    error = "binary values are not JSON text";
    return false;
  }
  bool start_object(std::size_t) override {
    JsonTree t;
    t.type = JsonTree::Type::Object;
    return open(std::move(t));
  }
  bool key(string_t& name) override {
    // The member starts as Null and the value event that follows fills it through slot().
    // Appending without a search is what keeps repeated names.
    open_.back()->members.push_back(JsonMember{std::move(name), JsonTree{}});
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    JsonTree t;
    t.type = JsonTree::Type::Array;
    return open(std::move(t));
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  // Where the next value goes: the root, the last named member of an open object, or a new array element.
  JsonTree* slot() {
    // For {"a":[1,2]} the object takes root, the array takes the value of member "a", and 1 and 2
    // become new elements of that array.
    if (open_.empty()) return &root;
    JsonTree* top = open_.back();
    if (top->type == JsonTree::Type::Array) return &top->elements.emplace_back();
    return &top->members.back().value;
  }
  bool put(JsonTree value) {
    *slot() = std::move(value);
    return true;
  }
  bool open(JsonTree container) {
    // The place is taken before the push, while the parent is still innermost; afterwards slot()
    // would answer with a place inside the new container.
    JsonTree* at = slot();
    *at = std::move(container);
    open_.push_back(at);
    return true;
  }
  // Pointers into the tree stay valid: a container's own vector only grows while it is the innermost one.
  std::vector<JsonTree*> open_;
};

}  // namespace

Result<JsonTree> parse_json_tree(std::string_view text) {
  if (auto bounded = check_json_bounds(text); !bounded) return fail(bounded.error());
  TreeBuilder builder;
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &builder);
  } catch (const nlohmann::json::exception& e) {
    return fail(VelkorError::json(e.what()));
  }
  if (!ok) return fail(VelkorError::json(builder.error.empty() ? "invalid JSON" : builder.error));
  // root is a member of the builder, so without the move the whole tree would be copied.
  return std::move(builder.root);
}

JsonTree json_tree_of(const Json& value) {
  JsonTree t;
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: break;
    case Json::value_t::boolean:
      t.type = JsonTree::Type::Boolean;
      t.boolean = value.get<bool>();
      break;
    case Json::value_t::number_integer: {
      const auto v = value.get<std::int64_t>();
      t.type = v < 0 ? JsonTree::Type::Integer : JsonTree::Type::Unsigned;
      t.integer = v;
      t.unsigned_ = v < 0 ? 0 : static_cast<std::uint64_t>(v);
      t.number = static_cast<double>(v);
      break;
    }
    case Json::value_t::number_unsigned:
      t.type = JsonTree::Type::Unsigned;
      t.unsigned_ = value.get<std::uint64_t>();
      t.number = static_cast<double>(t.unsigned_);
      break;
    case Json::value_t::number_float:
      t.type = JsonTree::Type::Float;
      t.number = value.get<double>();
      break;
    case Json::value_t::string:
      t.type = JsonTree::Type::String;
      t.text = value.get<std::string>();
      break;
    case Json::value_t::array:
      t.type = JsonTree::Type::Array;
      for (const auto& e : value) t.elements.push_back(json_tree_of(e));
      break;
    case Json::value_t::object:
      t.type = JsonTree::Type::Object;
      for (const auto& [k, v] : value.items()) t.members.push_back(JsonMember{k, json_tree_of(v)});
      break;
    // Becomes Null here, whereas the builder refuses a binary value with an error.
    case Json::value_t::binary: t.type = JsonTree::Type::Null; break;
  }
  return t;
}

}  // namespace velkor
