/*
 * Turns a parsed TOML tree into JSON and measures nesting in two ways, on the parsed tree and on
 * raw text. toml_to_json calls itself once per level, so its stack use grows with depth.
 * toml_nesting walks the same tree with a heap-held list instead, and the text scan needs no parse
 * at all. The three functions share no state.
 */
#include "core/toml_json.hpp"

#include <algorithm>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

namespace velkor {

Json toml_to_json(const toml::node& node) {
  if (const auto* t = node.as_table()) {
    Json out = Json::object();
    // The ordered map's own insert scans the members before it, which made a table of n names cost n²
    // (a 1 MB team file took minutes).
    auto& members = static_cast<std::vector<Json::object_t::value_type>&>(out.get_ref<Json::object_t&>());
    members.reserve(t->size());
    // Appending directly skips the duplicate-key check, which holds because a TOML table has each
    // key once.
    for (const auto& [key, value] : *t) members.emplace_back(std::string(key.str()), toml_to_json(value));
    return out;
  }
  if (const auto* a = node.as_array()) {
    Json out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(a->size());
    for (const auto& item : *a) items.push_back(toml_to_json(item));
    return out;
  }
  if (const auto* s = node.as_string()) return s->get();
  if (const auto* i = node.as_integer()) return i->get();
  if (const auto* f = node.as_floating_point()) return f->get();
  if (const auto* b = node.as_boolean()) return b->get();
  // JSON has no date type, so dates and times become their streamed text. A node matching no type
  // gives an empty string.
  std::ostringstream text;
  if (const auto* d = node.as_date()) text << d->get();
  else if (const auto* tm = node.as_time()) text << tm->get();
  else if (const auto* dt = node.as_date_time()) text << dt->get();
  return std::move(text).str();
}

// Counts nested tables and arrays, including the root: a table holding a = [1] gives 2, a lone
// scalar 0.
std::size_t toml_nesting(const toml::node& node) {
  std::size_t deepest = 0;
  std::vector<std::pair<const toml::node*, std::size_t>> pending{{&node, 0}};
  while (!pending.empty()) {
    // Copied, not referenced, because pop_back destroys the entry.
    const auto [at, depth] = pending.back();
    pending.pop_back();
    if (const auto* t = at->as_table()) {
      deepest = std::max(deepest, depth + 1);
      for (const auto& [key, value] : *t) pending.emplace_back(&value, depth + 1);
    } else if (const auto* a = at->as_array()) {
      deepest = std::max(deepest, depth + 1);
      for (const auto& item : *a) pending.emplace_back(&item, depth + 1);
    }
  }
  return deepest;
}

bool toml_text_nesting_within(std::string_view text, std::size_t limit) {
  std::vector<std::size_t> open;  // per open inline table or array: the dots of the member key inside it
  std::size_t inner = 0;          // their sum
  std::size_t top = 0;            // the dots of this line's top-level key
  std::size_t header = 0;         // the dots of the last [table] header
  std::size_t key = 0;            // the dots of the key being read
  bool in_header = false;
  bool line_start = true;
  // Needs an open container. Subtracting the old dots first cannot underflow, as inner already
  // includes them.
  const auto set_member = [&](std::size_t dots) {
    inner = inner - open.back() + dots;
    open.back() = dots;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      // Strings are skipped whole: basic ones with their escapes, multi-line ones across lines.
      const bool triple = text.substr(i, 3) == std::string_view(c == '"' ? "\"\"\"" : "'''");
      const std::size_t quote_length = triple ? 3 : 1;
      std::size_t at = i + quote_length;
      while (at < text.size()) {
        if (text[at] == c && (!triple || text.substr(at, 3) == text.substr(i, 3))) break;
        if (!triple && text[at] == '\n') break;
        if (c == '"' && text[at] == '\\') ++at;
        ++at;
      }
      // Stops on the closing quote's last character, since the loop adds one; the min covers text
      // that ends inside a string.
      i = std::min(at + quote_length, text.size()) - 1;
      line_start = false;
      continue;
    }
    if (c == '#') {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
      continue;
    }
    if (c == '\n') {
      key = top = 0;
      line_start = true;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') continue;
    const bool starts_line = std::exchange(line_start, false);
    // Elsewhere, or inside an open value, a bracket starts an array.
    if (c == '[' && starts_line && open.empty()) {
      in_header = true;
      header = 0;
      if (i + 1 < text.size() && text[i + 1] == '[') ++i;
      continue;
    }
    if (in_header) {
      if (c == ']') in_header = false;
      else if (c == '.' && ++header > limit) return false;
      continue;
    }
    switch (c) {
      case '.': ++key; break;
      case '=':
        if (open.empty()) top = key;
        else set_member(key);
        key = 0;
        break;
      case ',':
        // The finished member's dots no longer count towards the next one.
        if (!open.empty()) set_member(0);
        key = 0;
        break;
      case '{':
      case '[':
        open.push_back(0);
        key = 0;
        break;
      case '}':
      case ']':
        // The second bracket closing a [[name]] header arrives here with nothing open.
        if (!open.empty()) {
          inner -= open.back();
          open.pop_back();
        }
        key = 0;
        break;
      default: break;
    }
    // With header [a.b], the line c.d = [{e.f = 1}] peaks at 1 + 1 + 1 + 2 = 5, so limit 5 passes
    // and 4 fails.
    if (header + top + inner + open.size() + key > limit) return false;
  }
  return true;
}

}  // namespace velkor
