#include "config/toml_fields.hpp"

#include <fmt/format.h>

#include <limits>

namespace velkor::config::toml_fields {

std::string join_key(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return fmt::format("{}.{}", parent, key);
}

std::string join_index(std::string_view parent, std::size_t index) { return fmt::format("{}[{}]", parent, index); }

std::string locate(const toml::node& node, std::string_view path) {
  const auto& begin = node.source().begin;
  std::string where;
  if (!path.empty()) where = fmt::format(" for key `{}`", path);
  if (begin.line > 0) where += fmt::format(" at line {} column {}", begin.line, begin.column);
  return where;
}

std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

std::unexpected<std::string> invalid_type(const toml::node& node, std::string_view expected, std::string_view path) {
  return std::unexpected(fmt::format("invalid type: {}, expected {}{}", describe(node), expected, locate(node, path)));
}

std::unexpected<std::string> invalid_value(const toml::node& node, std::string_view expected,
                                           std::string_view path) {
  return std::unexpected(fmt::format("invalid value: {}, expected {}{}", describe(node), expected, locate(node, path)));
}

std::unexpected<std::string> unknown_variant(const toml::node& node, std::string_view text,
                                             std::span<const std::string_view> accepted, std::string_view path) {
  std::string list;
  for (const auto id : accepted) {
    if (!list.empty()) list += ", ";
    list += fmt::format("`{}`", id);
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}{}", text, list, locate(node, path)));
}

Read<std::string> read_string(const toml::node& node, std::string_view path) {
  if (const auto* s = node.as_string()) return s->get();
  return invalid_type(node, "a string", path);
}

Read<bool> read_bool(const toml::node& node, std::string_view path) {
  if (const auto* b = node.as_boolean()) return b->get();
  return invalid_type(node, "a boolean", path);
}

namespace {

template <typename T>
Read<T> read_integer(const toml::node& node, std::string_view path, std::string_view name) {
  const auto* i = node.as_integer();
  if (i == nullptr) return invalid_type(node, name, path);
  const std::int64_t v = i->get();
  if constexpr (std::is_unsigned_v<T>) {
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) {
      return invalid_value(node, name, path);
    }
  }
  return static_cast<T>(v);
}

}  // namespace

Read<std::uint64_t> read_u64(const toml::node& node, std::string_view path) {
  return read_integer<std::uint64_t>(node, path, "u64");
}
Read<std::uint32_t> read_u32(const toml::node& node, std::string_view path) {
  return read_integer<std::uint32_t>(node, path, "u32");
}
Read<std::uint16_t> read_u16(const toml::node& node, std::string_view path) {
  return read_integer<std::uint16_t>(node, path, "u16");
}
Read<std::int64_t> read_i64(const toml::node& node, std::string_view path) {
  return read_integer<std::int64_t>(node, path, "i64");
}

Read<double> read_f64(const toml::node& node, std::string_view path) {
  if (const auto* f = node.as_floating_point()) return f->get();
  if (const auto* i = node.as_integer()) return static_cast<double>(i->get());
  return invalid_type(node, "f64", path);
}

Read<std::vector<std::string>> read_string_list(const toml::node& node, std::string_view path) {
  const auto* arr = node.as_array();
  if (arr == nullptr) return invalid_type(node, "a sequence", path);
  std::vector<std::string> out;
  out.reserve(arr->size());
  for (std::size_t i = 0; i < arr->size(); ++i) {
    auto item = read_string(*arr->get(i), join_index(path, i));
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

Read<std::map<std::string, std::string>> read_string_map(const toml::node& node, std::string_view path) {
  const auto* table = node.as_table();
  if (table == nullptr) return invalid_type(node, "a map", path);
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : *table) {
    auto item = read_string(value, join_key(path, key.str()));
    if (!item) return std::unexpected(std::move(item.error()));
    out.emplace(std::string(key.str()), std::move(*item));
  }
  return out;
}

Read<RecordFields> RecordFields::open(const toml::node& node, std::span<const std::string_view> keys,
                                      std::string_view record_name, std::string path) {
  if (const auto* arr = node.as_array()) {
    if (arr->size() > keys.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected struct {} with at most {} elements{}",
                                         arr->size(), record_name, keys.size(), locate(node, path)));
    }
  } else if (!node.is_table()) {
    return invalid_type(node, fmt::format("struct {}", record_name), path);
  }
  return RecordFields(node, keys, std::move(path));
}

const toml::node* RecordFields::get(std::string_view key) const {
  if (const auto* table = node_->as_table()) return table->get(key);
  const auto* arr = node_->as_array();
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) return i < arr->size() ? arr->get(i) : nullptr;
  }
  return nullptr;
}

std::unexpected<std::string> RecordFields::missing(std::string_view key) const {
  return std::unexpected(fmt::format("missing field `{}`{}", key, locate(*node_, path_)));
}

}  // namespace velkor::config::toml_fields
