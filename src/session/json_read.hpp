/*
 * Every getter looks its key up through `find`, settles absence first, then the type, then (for
 * numbers) the range, and answers with the value or with an error that carries the path. Callers
 * ask `ok()` before reading fields and return `error()` if it is false: a lookup in a non-object
 * finds nothing, so each required key would be reported as missing and hide the real problem.
 * Strings, lists, numbers and `required_any` are copied out, while `required_array` and
 * `required_object` hand back pointers into the caller's document.
 */
#pragma once
// Field-by-field reading of one JSON object into a record, with errors that name where the bad value sits
// ("messages[3].content[0].type: missing key"). Missing keys, nulls and wrong types are told apart so each
// record can say which of them it tolerates.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor::session {

class ObjectReader {
 public:
  ObjectReader(const Json& j, std::string_view where) : j_(j), where_(where) {}

  bool ok() const { return j_.is_object(); }
  // Meant for when `ok()` is false; on a real object the text would contradict itself.
  std::unexpected<VelkorError> error() const {
    return fail(VelkorError::json(fmt::format("{}: expected an object, found {}", where_, j_.type_name())));
  }

  // For a value of the right type whose content is refused. It gives the bare error, so a caller
  // returning a Result wraps it in `fail`. With `where_` "messages[3]" and key "role" the text
  // starts "messages[3].role: ".
  VelkorError bad_value(std::string_view key, std::string_view what) const {
    return VelkorError::json(fmt::format("{}.{}: {}", where_, key, what));
  }

  // A null pointer means the key is absent; a JSON null gives a valid pointer to a null value. The
  // getters rely on that difference. The pointer refers into the document and lasts only as long
  // as the element there does.
  const Json* find(std::string_view key) const {
    auto it = j_.find(key);
    return it == j_.end() ? nullptr : &*it;
  }

  // A JSON null counts as present here. The whole subtree is copied, so the result may outlive the
  // document.
  [[nodiscard]] Result<Json> required_any(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) return fail(missing(key));
    return *v;
  }

  [[nodiscard]] Result<std::string> required_string(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) return fail(missing(key));
    if (!v->is_string()) return fail(wrong_type(key, "a string", *v));
    return v->get<std::string>();
  }

  // Missing or null gives nothing.
  [[nodiscard]] Result<std::optional<std::string>> optional_string(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return fail(wrong_type(key, "a string or null", *v));
    return std::optional<std::string>(v->get<std::string>());
  }

  // Unlike `optional_string`, null is a wrong type here: only an absent key gives `fallback`.
  [[nodiscard]] Result<std::string> string_or(std::string_view key, std::string fallback) const {
    const Json* v = find(key);
    if (v == nullptr) return fallback;
    if (!v->is_string()) return fail(wrong_type(key, "a string", *v));
    return v->get<std::string>();
  }

  // An empty array passes, and the elements are left for the caller to check.
  [[nodiscard]] Result<const Json*> required_array(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) return fail(missing(key));
    if (!v->is_array()) return fail(wrong_type(key, "an array", *v));
    return v;
  }

  [[nodiscard]] Result<const Json*> required_object(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) return fail(missing(key));
    if (!v->is_object()) return fail(wrong_type(key, "an object", *v));
    return v;
  }

  [[nodiscard]] Result<std::vector<std::string>> required_string_list(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) return fail(missing(key));
    return string_list(key, *v);
  }

  // Missing gives the empty list.
  [[nodiscard]] Result<std::vector<std::string>> string_list_or_empty(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) return std::vector<std::string>{};
    return string_list(key, *v);
  }

  // Nothing is converted: 0, 1 and "true" are wrong types.
  [[nodiscard]] Result<bool> required_bool(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) return fail(missing(key));
    if (!v->is_boolean()) return fail(wrong_type(key, "a boolean", *v));
    return v->get<bool>();
  }

  // Missing gives `fallback`; null is a wrong type.
  [[nodiscard]] Result<bool> optional_bool(std::string_view key, bool fallback) const {
    const Json* v = find(key);
    if (v == nullptr) return fallback;
    if (!v->is_boolean()) return fail(wrong_type(key, "a boolean", *v));
    return v->get<bool>();
  }

  // `max` itself is accepted, and the default leaves only the type check.
  [[nodiscard]] Result<std::uint64_t> required_unsigned(std::string_view key,
                                          std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) const {
    const Json* v = find(key);
    if (v == nullptr) return fail(missing(key));
    return unsigned_value(key, *v, max);
  }

  // Missing gives `fallback`; null is a wrong type.
  [[nodiscard]] Result<std::uint64_t> unsigned_or(std::string_view key, std::uint64_t fallback,
                                    std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) const {
    const Json* v = find(key);
    // The fallback is returned as given, without being compared with `max`.
    if (v == nullptr) return fallback;
    return unsigned_value(key, *v, max);
  }

  // Missing or null gives nothing.
  [[nodiscard]] Result<std::optional<std::uint64_t>> optional_unsigned(
      std::string_view key, std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) const {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>{};
    auto n = unsigned_value(key, *v, max);
    // The error is wrapped again because the two Result types hold different values.
    if (!n) return fail(n.error());
    return std::optional<std::uint64_t>(*n);
  }

  [[nodiscard]] Result<std::int64_t> required_signed(std::string_view key, std::int64_t min, std::int64_t max) const {
    const Json* v = find(key);
    if (v == nullptr) return fail(missing(key));
    return signed_value(key, *v, min, max);
  }

  // Missing gives `fallback`; null is a wrong type.
  [[nodiscard]] Result<std::int64_t> signed_or(std::string_view key, std::int64_t fallback, std::int64_t min,
                                 std::int64_t max) const {
    const Json* v = find(key);
    // As in `unsigned_or`, the range is not applied to the fallback.
    if (v == nullptr) return fallback;
    return signed_value(key, *v, min, max);
  }

  // The key stays out of the path, since no value sits there: "messages[3]: missing key "role"".
  VelkorError missing(std::string_view key) const {
    return VelkorError::json(fmt::format("{}: missing key \"{}\"", where_, key));
  }

  VelkorError wrong_type(std::string_view key, std::string_view expected, const Json& found) const {
    return VelkorError::json(fmt::format("{}.{}: expected {}, found {}", where_, key, expected, found.type_name()));
  }

 private:
  // All or nothing: the first item that is not a string fails the whole list. An empty array gives
  // an empty list, and null is refused.
  [[nodiscard]] Result<std::vector<std::string>> string_list(std::string_view key, const Json& v) const {
    if (!v.is_array()) return fail(wrong_type(key, "an array of strings", v));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      // The error names the key without an index, but the type found is the item's: ["a", 3]
      // reports "found number".
      if (!item.is_string()) return fail(wrong_type(key, "an array of strings", item));
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  [[nodiscard]] Result<std::uint64_t> unsigned_value(std::string_view key, const Json& v, std::uint64_t max) const {
    // Values built in code hold non-negative numbers as signed; parsed text holds them as unsigned.
    const bool non_negative = v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
    // Both -1 and 1.5 end here, as a wrong type rather than out of range.
    if (!non_negative) return fail(wrong_type(key, "an unsigned integer", v));
    const auto n = v.get<std::uint64_t>();
    if (n > max) return fail(bad_value(key, fmt::format("{} is out of range (at most {})", n, max)));
    return n;
  }

  [[nodiscard]] Result<std::int64_t> signed_value(std::string_view key, const Json& v, std::int64_t min, std::int64_t max) const {
    // True for either way of storing an integer, but not for a float, so 2.0 is refused.
    if (!v.is_number_integer()) return fail(wrong_type(key, "an integer", v));
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      // Compared as unsigned before narrowing: 9223372036854775808 cast first would turn negative
      // and slip under `max`.
      if (u > static_cast<std::uint64_t>(max)) {
        return fail(bad_value(key, fmt::format("{} is out of range ({} to {})", u, min, max)));
      }
      return static_cast<std::int64_t>(u);
    }
    // Only values stored as signed get this far, such as negative numbers from parsed text.
    const auto n = v.get<std::int64_t>();
    if (n < min || n > max) return fail(bad_value(key, fmt::format("{} is out of range ({} to {})", n, min, max)));
    return n;
  }

  // Neither the document nor the path text is copied, so both must outlive the reader; a temporary
  // string passed as `where` would leave later errors reading freed memory.
  const Json& j_;
  std::string_view where_;
};

}  // namespace velkor::session
