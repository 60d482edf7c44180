// Error texts and the buffered tree shared by the text and tree readers.
#include <charconv>
#include <cmath>
#include <cstdio>

#include "workflow/json_read_detail.hpp"

namespace velkor::workflow {

std::string ReadError::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace detail {

namespace {

// The shortest digits that read back, in plain decimal notation (no exponent).
std::string plain_shortest(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const auto e = sci.find('e');
  std::string mant = sci.substr(0, e);
  const int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  // digits = d1 d2 ... dn, value = 0.d1..dn * 10^(exp+1)
  const int point = exp + 1;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return sign + out;
}

}  // namespace

std::string found_unsigned(std::uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string found_signed(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string found_float(double v) { return "floating point `" + plain_shortest(v) + "`"; }
std::string found_string(std::string_view s) { return "string " + quoted_text(s); }
std::string found_bool(bool b) { return std::string("boolean `") + (b ? "true" : "false") + "`"; }

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}
std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string out = "unknown variant `" + std::string(name) + "`, expected ";
  if (names.size() == 1) return out + "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return out + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

Node Node::from_json(const Json& j) {
  Node n;
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: n.type = Type::Null; break;
    case Json::value_t::boolean: n.type = Type::Bool; n.b = j.get<bool>(); break;
    case Json::value_t::number_unsigned: n.type = Type::U64; n.u = j.get<std::uint64_t>(); break;
    case Json::value_t::number_integer: {
      const auto v = j.get<std::int64_t>();
      if (v >= 0) {
        n.type = Type::U64;
        n.u = static_cast<std::uint64_t>(v);
      } else {
        n.type = Type::I64;
        n.i = v;
      }
      break;
    }
    case Json::value_t::number_float: n.type = Type::F64; n.d = j.get<double>(); break;
    case Json::value_t::string: n.type = Type::Str; n.s = j.get<std::string>(); break;
    case Json::value_t::binary: n.type = Type::Null; break;
    case Json::value_t::array:
      n.type = Type::Arr;
      n.arr.reserve(j.size());
      for (const auto& e : j) n.arr.push_back(from_json(e));
      break;
    case Json::value_t::object:
      n.type = Type::Obj;
      n.obj.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) n.obj.emplace_back(it.key(), from_json(it.value()));
      break;
  }
  return n;
}

Json Node::to_json() const {
  switch (type) {
    case Type::Null: return nullptr;
    case Type::Bool: return b;
    case Type::U64: return u;
    case Type::I64: return i;
    case Type::F64: return d;
    case Type::Str: return s;
    case Type::Arr: {
      Json out = Json::array();
      for (const auto& e : arr) out.push_back(e.to_json());
      return out;
    }
    case Type::Obj: {
      Json out = Json::object();
      for (const auto& [k, v] : obj) out[k] = v.to_json();
      return out;
    }
  }
  return nullptr;
}

std::string Node::found() const {
  switch (type) {
    case Type::Null: return "null";
    case Type::Bool: return found_bool(b);
    case Type::U64: return found_unsigned(u);
    case Type::I64: return found_signed(i);
    case Type::F64: return found_float(d);
    case Type::Str: return found_string(s);
    case Type::Arr: return "sequence";
    case Type::Obj: return "map";
  }
  return "null";
}

}  // namespace detail
}  // namespace velkor::workflow
