#pragma once
// JSON records (the configuration files, such as preferences.json, and the records the commands exchange
// with the pages) read and written from one description each (core/record_fields.hpp): keys in order, the
// member each fills, whether a reader may find it missing and when the writer leaves it out. The reader's
// rules: keys matched exactly, unknown keys skipped, every required key looked for before any value is
// read, a value of the wrong kind failing the whole read. Its messages name what was found, what was
// expected and where:
//   invalid type: integer, expected a string at `project_bookmarks[0].name`
//   missing field `path` at `project_bookmarks[1]`
// For the record descriptions (the *_fields.hpp headers) and the .cpp files that read or write them; not
// for widely included headers.

#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/record_fields.hpp"

namespace velkor::json_fields {

using ::velkor::records::Presence;
using ::velkor::records::Put;
using ::velkor::records::TsSide;
using Reading = std::expected<void, std::string>;

// "null", "boolean", "integer", "floating point", "string", "sequence" or "map".
inline std::string kind_of(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_integer()) return "integer";
  if (v.is_number_float()) return "floating point";
  if (v.is_string()) return "string";
  if (v.is_array()) return "sequence";
  return "map";
}

inline std::unexpected<std::string> wrong_type(const Json& v, std::string_view expected, std::string_view where) {
  return std::unexpected(fmt::format("invalid type: {}, expected {} at `{}`", kind_of(v), expected, where));
}

inline std::unexpected<std::string> missing(std::string_view key, std::string_view where) {
  if (where.empty()) return std::unexpected(fmt::format("missing field `{}`", key));
  return std::unexpected(fmt::format("missing field `{}` at `{}`", key, where));
}

inline std::string at_key(std::string_view where, std::string_view key) {
  return where.empty() ? std::string(key) : fmt::format("{}.{}", where, key);
}

struct Text {
  using V = std::string;
  static Json write(const V& v) { return v; }
  static std::string ts(TsSide) { return "string"; }
  static Reading read(const Json& j, const std::string& where, V& out) {
    if (!j.is_string()) return wrong_type(j, "a string", where);
    out = j.get<std::string>();
    return {};
  }
};

struct Flag {
  using V = bool;
  static Json write(V v) { return v; }
  static std::string ts(TsSide) { return "boolean"; }
  static Reading read(const Json& j, const std::string& where, V& out) {
    if (!j.is_boolean()) return wrong_type(j, "a boolean", where);
    out = j.get<bool>();
    return {};
  }
};

// A whole number not below zero, whether it is held unsigned (as parsed) or signed (as a value built in code,
// Json(4), holds it); `kind` names the expected type in the messages.
inline std::expected<std::uint64_t, std::string> non_negative(const Json& j, std::string_view kind,
                                                              const std::string& where) {
  if (j.is_number_unsigned()) return j.get<std::uint64_t>();
  if (!j.is_number_integer()) return wrong_type(j, kind, where);
  const auto v = j.get<std::int64_t>();
  if (v < 0) return std::unexpected(fmt::format("invalid value: integer `{}`, expected {} at `{}`", v, kind, where));
  return static_cast<std::uint64_t>(v);
}

struct U32 {
  using V = std::uint32_t;
  static Json write(V v) { return v; }
  static std::string ts(TsSide) { return "number"; }
  static Reading read(const Json& j, const std::string& where, V& out) {
    const auto v = non_negative(j, "u32", where);
    if (!v) return std::unexpected(v.error());
    if (*v > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32 at `{}`", *v, where));
    }
    out = static_cast<std::uint32_t>(*v);
    return {};
  }
};

struct U64 {
  using V = std::uint64_t;
  static Json write(V v) { return v; }
  static std::string ts(TsSide) { return "number"; }
  static Reading read(const Json& j, const std::string& where, V& out) {
    const auto v = non_negative(j, "u64", where);
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
  }
};

struct I64 {
  using V = std::int64_t;
  static Json write(V v) { return v; }
  static std::string ts(TsSide) { return "number"; }
  static Reading read(const Json& j, const std::string& where, V& out) {
    if (j.is_number_unsigned()) {
      const auto v = j.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64 at `{}`", v, where));
      }
      out = static_cast<std::int64_t>(v);
      return {};
    }
    if (!j.is_number_integer()) return wrong_type(j, "i64", where);
    out = j.get<std::int64_t>();
    return {};
  }
};

// Written only: no record read from the pages holds one.
struct U16 {
  using V = std::uint16_t;
  static Json write(V v) { return v; }
  static std::string ts(TsSide) { return "number"; }
};

// Written only, as U16.
struct U8 {
  using V = std::uint8_t;
  static Json write(V v) { return v; }
  static std::string ts(TsSide) { return "number"; }
};

// Written only, as U16.
struct I32 {
  using V = std::int32_t;
  static Json write(V v) { return v; }
  static std::string ts(TsSide) { return "number"; }
};

// Any number reads (an integer as its double).
struct F64 {
  using V = double;
  static Json write(V v) { return v; }
  static std::string ts(TsSide) { return "number"; }
  static Reading read(const Json& j, const std::string& where, V& out) {
    if (!j.is_number()) return wrong_type(j, "f64", where);
    out = j.get<double>();
    return {};
  }
};

// A float as JSON: null where it is not finite (JSON has no infinity or NaN). The one rule for every writer
// of such a float, described here or not.
inline Json finite_number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Written only: a float written by finite_number.
struct FiniteF64 {
  using V = double;
  static Json write(V v) { return finite_number(v); }
  static std::string ts(TsSide) { return "number | null"; }
};

// Any JSON value, kept as it is.
struct AnyJson {
  using V = Json;
  static Json write(const V& v) { return v; }
  static std::string ts(TsSide) { return "unknown"; }
  static Reading read(const Json& j, const std::string&, V& out) {
    out = j;
    return {};
  }
};

// Names to texts, in name order; each value at `where.name`.
struct TextMap {
  using V = std::map<std::string, std::string>;
  static Json write(const V& v) {
    Json out = Json::object();
    for (const auto& [name, value] : v) out[name] = value;
    return out;
  }
  static std::string ts(TsSide) { return "Record<string, string>"; }
  static Reading read(const Json& j, const std::string& where, V& out) {
    if (!j.is_object()) return wrong_type(j, "a map", where);
    V map;
    for (const auto& [name, value] : j.items()) {
      if (auto r = Text::read(value, at_key(where, name), map[name]); !r) return r;
    }
    out = std::move(map);
    return {};
  }
};

// A list, each item at `where[i]`.
template <typename C>
struct List {
  using V = std::vector<typename C::V>;
  static Json write(const V& v) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(C::write(item));
    return out;
  }
  static std::string ts(TsSide side) { return "Array<" + C::ts(side) + ">"; }
  static Reading read(const Json& j, const std::string& where, V& out) {
    if (!j.is_array()) return wrong_type(j, "a sequence", where);
    V list;
    list.reserve(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
      typename C::V item{};
      if (auto r = C::read(j[i], fmt::format("{}[{}]", where, i), item); !r) return r;
      list.push_back(std::move(item));
    }
    out = std::move(list);
    return {};
  }
};

// Null reads as absent, as a missing key does.
template <typename C>
struct Opt {
  using Inner = C;
  using V = std::optional<typename C::V>;
  static Json write(const V& v) { return v ? C::write(*v) : Json(nullptr); }
  static std::string ts(TsSide side) { return C::ts(side) + " | null"; }
  static Reading read(const Json& j, const std::string& where, V& out) {
    if (j.is_null()) return {};
    typename C::V value{};
    if (auto r = C::read(j, where, value); !r) return r;
    out = std::move(value);
    return {};
  }
};

// Reads the record D from `j` at `where` into `out` (which holds the defaults of what may be missing).
template <const auto& D>
Reading read_record(const Json& j, const std::string& where, typename std::decay_t<decltype(D)>::Type& out) {
  if (!j.is_object()) return wrong_type(j, D.expecting, where);
  Reading r;
  D.fields.each([&](const auto& f) {
    if (r && f.presence == Presence::Need && !j.contains(std::string(f.key))) r = missing(f.key, where);
  });
  D.fields.each([&](const auto& f) {
    if (!r) return;
    using C = typename std::decay_t<decltype(f)>::Codec;
    if (auto it = j.find(std::string(f.key)); it != j.end()) r = C::read(*it, at_key(where, f.key), out.*(f.member));
  });
  return r;
}

// Reads the record D from the list of its field values in field order, the form some readers take beside
// the map: a field past the list's end keeps its default where it may be missing (Default) and is missing
// otherwise; a list longer than the record fails the read. Values are read as read_record reads them, each
// at its key.
template <const auto& D>
Reading read_record_seq(const Json& j, const std::string& where, typename std::decay_t<decltype(D)>::Type& out) {
  if (!j.is_array()) return wrong_type(j, "a sequence", where);
  if (j.size() > D.fields.size) {
    const auto text = fmt::format("invalid length {}, expected at most {} elements", j.size(), D.fields.size);
    return std::unexpected(where.empty() ? text : fmt::format("{} at `{}`", text, where));
  }
  Reading r;
  std::size_t index = 0;
  D.fields.each([&](const auto& f) {
    const std::size_t at = index++;
    if (!r) return;
    if (at >= j.size()) {
      if (f.presence != Presence::Default) r = missing(f.key, where);
      return;
    }
    using C = typename std::decay_t<decltype(f)>::Codec;
    r = C::read(j[at], at_key(where, f.key), out.*(f.member));
  });
  return r;
}

// A described record as a field of another: written, typed and read by its own description.
template <const auto& D>
struct Record {
  using V = typename std::decay_t<decltype(D)>::Type;
  static Json write(const V& v) { return ::velkor::records::write_record<D>(v); }
  static std::string ts(TsSide side) { return ::velkor::records::ts_name<D>(side); }
  static Reading read(const Json& j, const std::string& where, V& out) { return read_record<D>(j, where, out); }
};

}  // namespace velkor::json_fields
