#pragma once
// The tree builder behind the program's JSON readers (a SAX handler for nlohmann's reader). nlohmann's own
// builder puts each member in through the ordered map's insert, which scans every member before it: an
// object of n members cost n² key comparisons (a 1 MB body took minutes). Here members are appended as
// read, and a name given twice is settled once, when its object closes, as nlohmann settles it: the first
// place, the last value.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.hpp"

namespace velkor::json_reading {

// The value types nlohmann's reader hands a handler.
struct SaxTypes {
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;
};

// What a name given twice in one object does: settled as nlohmann settles it, or refused.
enum class RepeatedNames { Settle, Refuse };

class TreeBuilder : public SaxTypes {
 public:
  // With RepeatedNames::Refuse and a `settled_member`, the object that is the root object's member of that
  // name settles its repeats instead.
  explicit TreeBuilder(Json& root, RepeatedNames repeated = RepeatedNames::Settle, std::string_view settled_member = {})
      : root_(root), repeated_(repeated), settled_member_(settled_member) {}

  bool null() { return put(nullptr), true; }
  bool boolean(bool v) { return put(v), true; }
  bool number_integer(number_integer_t v) { return put(v), true; }
  bool number_unsigned(number_unsigned_t v) { return put(v), true; }
  bool number_float(number_float_t v, const string_t&) { return put(v), true; }
  bool string(string_t& v) { return put(std::move(v)), true; }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))), true; }
  bool start_object(std::size_t);
  bool key(string_t& name);
  bool end_object();
  bool start_array(std::size_t) { return open_.push_back(put(Json::array())), true; }
  bool end_array() { return open_.pop_back(), true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  // The reader's message when it stopped on a syntax error; empty otherwise.
  const std::string& error() const { return error_; }
  // With RepeatedNames::Refuse, the name that stopped the reading: of the names an object gave twice, the
  // one whose second mention came first.
  const std::optional<std::string>& repeated_name() const { return repeated_name_; }

 private:
  using Members = std::vector<Json::object_t::value_type>;
  static Members& members_of(Json& object) { return object.get_ref<Json::object_t&>(); }

  // Where a value goes: the root, the end of the open array, or the member whose name was read last. A
  // pointer into an open container stays valid, as nothing is added to its parent until it closes.
  Json* put(Json&& value);

  Json& root_;
  RepeatedNames repeated_;
  std::string settled_member_;
  const Json* settled_object_ = nullptr;  // the open object named by settled_member_, while it is open
  std::optional<std::string> repeated_name_;
  std::vector<Json*> open_;
  Json* member_ = nullptr;
  std::string error_;
};

}  // namespace velkor::json_reading
