/*
 * Turns manifest.json bytes into a PluginManifest and, as a separate step, decides whether its
 * values are acceptable. parse_manifest checks form only: syntax, member types, duplicates and
 * required members. It walks the parsed tree together with offsets from a second scan of the same
 * bytes, paired by member index, to give errors a position. validate_manifest then checks the
 * values, such as id, paths, permissions and host version, and expects a manifest that is already
 * parsed. read_manifest does the first step alone, so its result can hold values that validation
 * would refuse.
 */
#include "plugins/manifest.hpp"
#include "plugins/plugin_fields.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "core/bounded_json.hpp"
#include "core/json_tree.hpp"
#include "core/texts.hpp"
#include "mobile/files.hpp"
#include "utils/ascii.hpp"
#include "utils/fs.hpp"

namespace velkor::plugins {
namespace {

// Byte offsets of the top-level object's member names, in written order, and the offset just past the
// object, so that a member-level error can name a line and column as a syntax error does.
struct MemberOffsets {
  // One entry per top-level member, duplicates included, each the offset just past the name's
  // closing quote. parse_manifest uses the tree's member index to look up here, so none may be
  // skipped.
  std::vector<std::size_t> after_key;
  std::size_t end = 0;
};

// A light scan that relies on the text having parsed already; it tracks strings and nesting and
// checks nothing. For {"id":"a"} it gives after_key = [5] and end = 10.
MemberOffsets scan_members(std::string_view text) {
  MemberOffsets out;
  int depth = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      // Strings are passed over whole, so brackets inside them do not change the depth. A
      // backslash skips two bytes, which keeps an escaped quote from ending the string.
      std::size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, text.size());
      if (depth == 1) {
        std::size_t k = j;
        while (k < text.size() && (text[k] == ' ' || text[k] == '\t' || text[k] == '\n' || text[k] == '\r')) ++k;
        // At depth 1 the colon tells a member name from a string value, or from an element of a
        // top-level array.
        if (k < text.size() && text[k] == ':') out.after_key.push_back(j);
      }
      i = j;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      --depth;
      if (depth == 0) out.end = i + 1;
    }
    ++i;
  }
  // A top-level number, string or literal has no closing bracket, so errors about it point at the
  // end of the text.
  if (out.end == 0) out.end = text.size();
  return out;
}

std::string at_position(std::string_view text, std::size_t offset, std::string_view what) {
  offset = std::min(offset, text.size());
  const auto head = text.substr(0, offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
  const auto nl = head.rfind('\n');
  const std::size_t column = nl == std::string_view::npos ? offset : offset - nl - 1;
  return fmt::format("{} at line {} column {}", what, line, column);
}

// nlohmann writes "[json.exception.parse_error.101] parse error at line L, column C: <what>".
std::string syntax_error_text(std::string_view message) {
  // Finds `key` from `pos` on and reads the number right after it. Success moves `pos` past the
  // digits, so the calls must follow the message's order, line before column; failure leaves it
  // alone.
  auto number_after = [&](std::string_view key, std::size_t& pos) -> std::optional<std::size_t> {
    const auto at = message.find(key, pos);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t value = 0;
    const char* first = message.data() + at + key.size();
    auto [ptr, ec] = std::from_chars(first, message.data() + message.size(), value);
    if (ec != std::errc{}) return std::nullopt;
    pos = static_cast<std::size_t>(ptr - message.data());
    return value;
  };
  std::size_t pos = 0;
  const auto line = number_after("at line ", pos);
  const auto column = line ? number_after("column ", pos) : std::nullopt;
  if (line && column && message.substr(pos).starts_with(": ")) {
    return fmt::format("{} at line {} column {}", message.substr(pos + 2), *line, *column);
  }
  if (auto bracket = message.find("] "); message.starts_with("[") && bracket != std::string_view::npos) {
    message.remove_prefix(bracket + 2);
  }
  return fmt::format("{} at line 1 column 0", message);
}

std::string found_text(const JsonTree& v) {
  switch (v.type) {
    case JsonTree::Type::Null: return "null";
    case JsonTree::Type::Boolean: return fmt::format("boolean `{}`", v.boolean ? "true" : "false");
    case JsonTree::Type::Integer: return fmt::format("integer `{}`", v.integer);
    case JsonTree::Type::Unsigned: return fmt::format("integer `{}`", v.unsigned_);
    case JsonTree::Type::Float: return fmt::format("floating point `{}`", v.number);
    // Going through dump() quotes the text and escapes quotes and control characters, so the
    // message stays on one line.
    case JsonTree::Type::String: return fmt::format("string {}", Json(v.text).dump());
    case JsonTree::Type::Array: return "sequence";
    case JsonTree::Type::Object: return "map";
  }
  return "value";
}

// The number 5 where a string belongs gives "invalid type: integer `5`, expected a string";
// at_position adds the place.
std::string invalid_type(const JsonTree& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found_text(v), expected);
}

// Used for `sidecar`, whose shape is not checked. Unlike at the manifest's top level, a name
// repeated inside it is no error: the later value replaces the earlier one.
Json tree_to_json(const JsonTree& v) {
  switch (v.type) {
    case JsonTree::Type::Null: return nullptr;
    case JsonTree::Type::Boolean: return v.boolean;
    case JsonTree::Type::Integer: return v.integer;
    case JsonTree::Type::Unsigned: return v.unsigned_;
    case JsonTree::Type::Float: return v.number;
    case JsonTree::Type::String: return v.text;
    case JsonTree::Type::Array: {
      Json out = Json::array();
      for (const auto& e : v.elements) out.push_back(tree_to_json(e));
      return out;
    }
    case JsonTree::Type::Object: {
      Json out = Json::object();
      for (const auto& m : v.members) out[m.name] = tree_to_json(m.value);
      return out;
    }
  }
  return nullptr;
}

// The order matters twice: parse_manifest's switch uses these positions as case numbers, and the
// first four are the required members. A new optional member belongs at the end, with a case of
// its own.
constexpr std::array<std::string_view, 13> kFields = {"id",       "name",     "version",  "entry",   "icon",
                                                      "description", "author", "homepage", "category", "sample",
                                                      "minHost",  "permissions", "sidecar"};

// Empty input is refused, which is what makes "1..2" fail as a version.
bool digits_only(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Empty parts are kept: "a//b" gives "a", "" and "b", and an empty string gives one empty part.
// The callers' checks for empty segments depend on this. The parts are views into `s`, so its text
// must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return parts;
}

// Stricter in form than compare_versions: "1.2.3" passes, while "1.2" and "+1.2.3" do not. The
// length of each number is not limited here.
bool valid_version(std::string_view v) {
  const auto parts = split(v, '.');
  return parts.size() == 3 && std::all_of(parts.begin(), parts.end(), digits_only);
}

}  // namespace

bool PluginManifest::has_permission(std::string_view name) const {
  return std::find(permissions.begin(), permissions.end(), name) != permissions.end();
}

Json manifest_to_json(const PluginManifest& m) { return ::velkor::records::write_record<plugin_fields::kManifestRec>(m); }
void to_json(Json& j, const PluginManifest& m) { j = manifest_to_json(m); }

// Members are handled in written order and the first error ends the read. Missing members are
// looked for last, so a mistyped member is reported ahead of an absent one.
std::expected<PluginManifest, std::string> parse_manifest(std::string_view bytes) {
  auto tree = parse_json_tree(bytes);
  // Syntax errors carry their position in the parser's message, and returning here means that the
  // scan below gets well-formed text.
  if (!tree) return std::unexpected(syntax_error_text(tree.error().detail()));
  const MemberOffsets offsets = scan_members(bytes);
  if (tree->type != JsonTree::Type::Object) {
    return std::unexpected(at_position(bytes, offsets.end, invalid_type(*tree, "struct PluginManifest")));
  }
  PluginManifest m;
  std::array<bool, kFields.size()> seen{};
  for (std::size_t i = 0; i < tree->members.size(); ++i) {
    const auto& [name, value] = tree->members[i];
    // The tree and the scan list the same members in the same order, so the index pairs them; the
    // object's end serves if the scan found fewer.
    const std::size_t where = i < offsets.after_key.size() ? offsets.after_key[i] : offsets.end;
    const auto field = std::find(kFields.begin(), kFields.end(), name);
    // Unknown members are ignored, even when repeated, so a manifest with additional fields still
    // parses.
    if (field == kFields.end()) continue;
    const auto index = static_cast<std::size_t>(field - kFields.begin());
    if (seen[index]) return std::unexpected(at_position(bytes, where, fmt::format("duplicate field `{}`", name)));
    seen[index] = true;
    auto wrong = [&](std::string_view expected) {
      return std::unexpected(at_position(bytes, where, invalid_type(value, expected)));
    };
    auto required = [&](std::string& out) -> bool {
      if (value.type != JsonTree::Type::String) return false;
      out = value.text;
      return true;
    };
    // An explicit null counts as a value given, but leaves the field empty as if it were absent.
    auto optional = [&](std::optional<std::string>& out) -> bool {
      if (value.type == JsonTree::Type::Null) return true;
      if (value.type != JsonTree::Type::String) return false;
      out = value.text;
      return true;
    };
    bool ok = true;
    // Case numbers are positions in kFields. Cases that expect something other than a string
    // return their own error; the string cases set `ok` and share the one after the switch.
    switch (index) {
      case 0: ok = required(m.id); break;
      case 1: ok = required(m.name); break;
      case 2: ok = required(m.version); break;
      case 3: ok = required(m.entry); break;
      case 4: ok = optional(m.icon); break;
      case 5: ok = optional(m.description); break;
      case 6: ok = optional(m.author); break;
      case 7: ok = optional(m.homepage); break;
      case 8: ok = optional(m.category); break;
      case 9:
        if (value.type != JsonTree::Type::Boolean) return wrong("a boolean");
        m.sample = value.boolean;
        break;
      case 10: ok = optional(m.min_host); break;
      case 11:
        // Null is not accepted in place of a list; leaving the member out gives an empty one.
        if (value.type != JsonTree::Type::Array) return wrong("a sequence");
        for (const auto& e : value.elements) {
          if (e.type != JsonTree::Type::String) return wrong("a string");
          m.permissions.push_back(e.text);
        }
        break;
      case 12:
        // Taken in any shape here, since validate_manifest refuses every manifest that has one.
        // Null counts as absent.
        if (value.type != JsonTree::Type::Null) m.sidecar = tree_to_json(value);
        break;
      default: break;
    }
    if (!ok) return wrong("a string");
  }
  for (std::size_t i = 0; i < 4; ++i) {
    if (!seen[i]) return std::unexpected(at_position(bytes, offsets.end, fmt::format("missing field `{}`", kFields[i])));
  }
  return m;
}

std::optional<PluginManifest> read_manifest(const std::filesystem::path& dir) {
  // Larger than any manifest an install accepts, yet a bound on what a hand-edited file makes us read.
  constexpr std::size_t kMost = std::size_t{1} << 20;
  // The reason for a failure is dropped: list_plugins needs only to know whether there is a
  // manifest to show, and falls back to the registry entry otherwise.
  auto bytes = read_regular_file(dir / "manifest.json", kMost);
  if (!bytes) return std::nullopt;
  auto parsed = parse_manifest(*bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

bool valid_plugin_id(std::string_view id) { return mobile::valid_plugin_id(id); }

// "assets/a.js" and "./index.html" pass; "/a", "a//b", "a/" and "a/../b" do not, the middle two
// because split yields an empty segment.
bool valid_entry_path(std::string_view path) {
  if (path.empty()) return false;
  std::string p(path);
  // Done before the other tests, so that "\a" and "a\..\b" are caught by the same rules as their
  // "/" forms.
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.front() == '/') return false;
  for (auto seg : split(p, '/')) {
    if (seg.empty() || seg == "..") return false;
  }
  return true;
}

// Compares numbers, not text, so 1.10.0 is greater than 1.9.0. The arrays compare from the first
// part on, and a later part counts only when those before it are equal.
std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b) {
  auto read = [](std::string_view v) -> std::optional<std::array<std::uint64_t, 3>> {
    const auto parts = split(v, '.');
    if (parts.size() != 3) return std::nullopt;
    std::array<std::uint64_t, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) {
      auto part = parts[i];
      // One sign is removed; a second one then fails digits_only, as does a "+" with nothing after
      // it.
      if (part.starts_with('+')) part.remove_prefix(1);
      if (!digits_only(part)) return std::nullopt;
      auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), out[i]);
      // A part beyond 64 bits, such as 18446744073709551616, sets an error code and makes the
      // version incomparable instead of wrapping to a small number.
      if (ec != std::errc{} || ptr != part.data() + part.size()) return std::nullopt;
    }
    return out;
  };
  const auto x = read(a);
  const auto y = read(b);
  if (!x || !y) return std::nullopt;
  return *x <=> *y;
}

std::expected<void, std::string> validate_manifest(const PluginManifest& m) {
  if (!valid_plugin_id(m.id)) return std::unexpected(render(TextCode::PluginManifestIdInvalid, {m.id}));
  if (!valid_version(m.version)) return std::unexpected(render(TextCode::PluginManifestVersionInvalid, {m.version}));
  if (!valid_entry_path(m.entry)) return std::unexpected(render(TextCode::PluginEntryPathInvalid, {m.entry}));
  // Optional when parsing but required here, and tested before the two checks below that
  // dereference it.
  if (!m.icon) return std::unexpected(render(TextCode::PluginIconMissing));
  if (!valid_entry_path(*m.icon)) return std::unexpected(render(TextCode::PluginIconPathInvalid, {*m.icon}));
  // Compared in lower case, so "Icon.SVG" is accepted.
  if (!ascii::lower(*m.icon).ends_with(".svg")) return std::unexpected(render(TextCode::PluginIconNotSvg, {*m.icon}));
  // A permission has to be in this list to be installable; a new constant in the header has no
  // effect until it is added here.
  constexpr std::array<std::string_view, 5> kKnown = {kPermissionKv, kPermissionNotify, kPermissionTheme,
                                                      kPermissionChat, kPermissionWorkflow};
  for (const auto& p : m.permissions) {
    if (std::find(kKnown.begin(), kKnown.end(), p) == kKnown.end()) {
      return std::unexpected(render(TextCode::PluginPermissionUnknown, {p}));
    }
  }
  if (m.sidecar) return std::unexpected(render(TextCode::PluginSidecarUnsupported));
  if (m.min_host) {
    // kPluginHostVersion is itself comparable, so an empty result means that min_host is
    // malformed. Against host 1.0.0, a min_host of 1.0.0 is accepted and 1.0.1 is refused.
    const auto order = compare_versions(*m.min_host, kPluginHostVersion);
    if (!order) return std::unexpected(render(TextCode::PluginMinHostInvalid, {*m.min_host}));
    if (*order == std::strong_ordering::greater) {
      return std::unexpected(render(TextCode::PluginHostTooOld, {*m.min_host, kPluginHostVersion}));
    }
  }
  return {};
}

}  // namespace velkor::plugins
