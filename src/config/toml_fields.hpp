#pragma once
// The strict record reader over a parsed TOML tree. toml++ only parses; the rules of our records live
// here: keys matched exactly, absent keys left at their defaults, unknown keys skipped, a value of the
// wrong kind or range failing the whole read, and every record also accepted as an inline array whose
// items fill its keys in declared order.
//
// Messages name what was found, what was expected and where:
//   invalid type: string, expected u64 for key `providers[0].timeout_secs` at line 5 column 16
// String contents are never echoed: a misplaced credential must not end up in a log line or a dialog.
//
// Include only from .cpp files: it pulls in toml++.

#include <toml++/toml.h>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor::config::toml_fields {

// A reader's failure: the message text, without the "parse config failed: " prefix.
template <typename T>
using Read = std::expected<T, std::string>;
using Done = std::expected<void, std::string>;

// Where a value sits: "providers[0].models[1].max_tokens"; empty for the root.
std::string join_key(std::string_view parent, std::string_view key);
std::string join_index(std::string_view parent, std::size_t index);

// " for key `path` at line L column C" (the key part only when `path` is not empty).
std::string locate(const toml::node& node, std::string_view path);

// What a node holds, for messages: "string", "integer `5`", "floating point `20.5`", "boolean `true`",
// "sequence", "map", "date", "time", "date-time".
std::string describe(const toml::node& node);

std::unexpected<std::string> invalid_type(const toml::node& node, std::string_view expected, std::string_view path);
std::unexpected<std::string> invalid_value(const toml::node& node, std::string_view expected, std::string_view path);
std::unexpected<std::string> unknown_variant(const toml::node& node, std::string_view text,
                                             std::span<const std::string_view> accepted, std::string_view path);

Read<std::string> read_string(const toml::node& node, std::string_view path);
Read<bool> read_bool(const toml::node& node, std::string_view path);
Read<std::uint64_t> read_u64(const toml::node& node, std::string_view path);
Read<std::uint32_t> read_u32(const toml::node& node, std::string_view path);
Read<std::uint16_t> read_u16(const toml::node& node, std::string_view path);
Read<std::int64_t> read_i64(const toml::node& node, std::string_view path);
// An integer is taken as the same number.
Read<double> read_f64(const toml::node& node, std::string_view path);
// An array whose items are all strings; a single string is refused.
Read<std::vector<std::string>> read_string_list(const toml::node& node, std::string_view path);
// A table whose values are all strings (kept sorted by key).
Read<std::map<std::string, std::string>> read_string_map(const toml::node& node, std::string_view path);

// One of a closed set of texts, matched exactly; anything else names the text and lists the set.
template <typename E, typename FromId>
Read<E> read_variant(const toml::node& node, std::string_view path, std::span<const std::string_view> ids,
                     FromId from_id) {
  auto text = read_string(node, path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (std::optional<E> kind = from_id(*text)) return *kind;
  return unknown_variant(node, *text, ids, path);
}

// The fields of one record, given as a table (exact keys) or as an inline array (by position).
class RecordFields {
 public:
  // Fails when `node` is neither a table nor an array, or an array has more items than `keys`.
  static Read<RecordFields> open(const toml::node& node, std::span<const std::string_view> keys,
                                 std::string_view record_name, std::string path);

  // The value given for `key`, or null when absent.
  const toml::node* get(std::string_view key) const;
  std::string path_of(std::string_view key) const { return join_key(path_, key); }
  const std::string& path() const { return path_; }
  const toml::node& node() const { return *node_; }

  std::unexpected<std::string> missing(std::string_view key) const;

  // The readers below chain: after the first failure the later ones do nothing, and `done()` reports it.
  // Reads `key` into `out` when present; `out` keeps its default otherwise.
  template <typename T, typename Reader>
  RecordFields& field(std::string_view key, T& out, Reader reader) {
    if (error_) return *this;
    if (const toml::node* value = get(key)) {
      auto got = reader(*value, path_of(key));
      if (got) out = std::move(*got);
      else error_ = std::move(got.error());
    }
    return *this;
  }

  // Fails the chain with "missing field" for the first of `keys` that is absent. Called after the
  // fields are read, so a value of the wrong kind is reported before a missing key.
  RecordFields& require(std::initializer_list<std::string_view> keys) {
    for (const auto key : keys) {
      if (error_) break;
      if (get(key) == nullptr) error_ = missing(key).error();
    }
    return *this;
  }

  // Nothing, or the first failure of the chain.
  Done done() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  RecordFields(const toml::node& node, std::span<const std::string_view> keys, std::string path)
      : node_(&node), keys_(keys), path_(std::move(path)) {}
  const toml::node* node_;
  std::span<const std::string_view> keys_;
  std::string path_;
  std::optional<std::string> error_;
};

}  // namespace velkor::config::toml_fields
