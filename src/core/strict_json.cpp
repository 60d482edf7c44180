#include "core/strict_json.hpp"

#include "core/bounded_json.hpp"
#include "core/json_builder.hpp"

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace velkor {
namespace {

// The readers' tree builder, refusing a member an object names twice: one set of seen names per open
// object (arrays need none, keys occur only in objects). nlohmann's parse with a callback would do the same
// but looks through the enclosing array again after every value it ends, so a list of n records cost n².
class UniqueMembers {
 public:
  explicit UniqueMembers(Json& out) : tree_(out) {}

  bool null() { return tree_.null(); }
  bool boolean(bool v) { return tree_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return tree_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return tree_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& text) { return tree_.number_float(v, text); }
  bool string(Json::string_t& v) { return tree_.string(v); }
  bool binary(Json::binary_t& v) { return tree_.binary(v); }
  bool start_object(std::size_t n) {
    open_.emplace_back();
    return tree_.start_object(n);
  }
  bool key(Json::string_t& name) {
    if (!open_.back().insert(name).second) {
      duplicate_ = name;
      return false;
    }
    return tree_.key(name);
  }
  bool end_object() {
    open_.pop_back();
    return tree_.end_object();
  }
  bool start_array(std::size_t n) { return tree_.start_array(n); }
  bool end_array() { return tree_.end_array(); }
  bool parse_error(std::size_t at, const std::string& token, const nlohmann::detail::exception& e) {
    return tree_.parse_error(at, token, e);
  }

  const std::optional<std::string>& duplicate() const { return duplicate_; }
  const std::string& error() const { return tree_.error(); }

 private:
  json_reading::TreeBuilder tree_;
  std::vector<std::unordered_set<std::string>> open_;
  std::optional<std::string> duplicate_;
};

}  // namespace

Result<Json> parse_json_unique_keys(std::string_view text) {
  if (auto bounded = check_json_bounds(text); !bounded) return fail(bounded.error());
  Json out;
  UniqueMembers reader(out);
  try {
    if (Json::sax_parse(text, &reader)) return out;
  } catch (const nlohmann::json::exception& e) {
    return fail(VelkorError::json(e.what()));
  }
  if (reader.duplicate()) return fail(VelkorError::json("duplicate member \"" + *reader.duplicate() + "\""));
  if (!reader.error().empty()) return fail(VelkorError::json(reader.error()));
  return fail(VelkorError::json("the JSON text could not be read"));
}

}  // namespace velkor
