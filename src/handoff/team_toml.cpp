#include "handoff/team_toml.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <toml++/toml.h>

#include "core/texts.hpp"
#include "handoff/agent_dir.hpp"
#include "core/toml_json.hpp"
#include "text/unicode.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::handoff {
namespace fs = std::filesystem;
namespace {

bool bare_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
bool bare_key(std::string_view key) { return !key.empty() && std::all_of(key.begin(), key.end(), bare_key_char); }

// The agent key of a header line: `[name]` after leading white space, then only white space or a comment.
std::optional<std::string> agent_header_key(std::string_view line) {
  const std::string_view rest = text::trim_start(line);
  if (rest.empty() || rest.front() != '[') return std::nullopt;
  const auto close = rest.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view name = rest.substr(1, close - 1);
  if (!bare_key(name)) return std::nullopt;
  const std::string_view after = text::trim_start(rest.substr(close + 1));
  if (!after.empty() && after.front() != '#') return std::nullopt;
  return std::string(name);
}

bool printable_for_literal(std::string_view text) {
  // Every character printable, a tab or a line feed: no control characters and no DEL.
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t' && c != '\n') || u == 0x7f;
  });
}

std::string basic_escaped(std::string_view text, bool keep_newlines) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += keep_newlines ? "\n" : "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) out += fmt::format("\\u{:04X}", u);
        else out += c;
      }
    }
  }
  return out;
}

// A key of an inline table: bare when it can be, else a basic string.
std::string inline_key(std::string_view key) {
  if (bare_key(key)) return std::string(key);
  return "\"" + basic_escaped(sanitize_utf8(key), false) + "\"";
}


std::expected<toml::table, std::string> parse_toml(std::string_view text) {
  // toml++ itself overflows the stack on keys of many thousand parts: such text is not handed to it.
  if (!toml_text_nesting_within(text, 2 * kMaxTomlNesting)) {
    return std::unexpected(fmt::format("tables nest more than {} levels deep", 2 * kMaxTomlNesting));
  }
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return std::unexpected(fmt::format("{} (line {}, column {})", e.description(), at.line, at.column));
  }
}

std::string string_or(const Json& object, const char* key, std::string fallback) {
  auto it = object.find(key);
  if (it != object.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

std::int64_t integer_or_120(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it != object.end() && it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return 120;
    return it->get<std::int64_t>();
  }
  return 120;
}

const char* type_of_mode(std::string_view mode) {
  if (mode == "standalone") return "desktop";
  if (mode == "web") return "web-ui";
  return "terminal";
}

bool windows_absolute(std::string_view value) {
  if (value.size() >= 2 && value[1] == ':' && ((value[0] >= 'a' && value[0] <= 'z') || (value[0] >= 'A' && value[0] <= 'Z'))) {
    return true;
  }
  return value.starts_with("\\\\");
}

}  // namespace

TeamTomlDoc split_doc(std::string_view text) {
  TeamTomlDoc doc;
  std::optional<AgentBlock> current;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    at = end == std::string_view::npos ? text.size() : end + 1;
    if (auto key = agent_header_key(line)) {
      if (current) doc.blocks.push_back(std::move(*current));
      current = AgentBlock{std::move(*key), std::string(line)};
    } else if (current) {
      current->text += '\n';
      current->text += line;
    } else {
      doc.preamble += line;
      doc.preamble += '\n';
    }
  }
  if (current) doc.blocks.push_back(std::move(*current));
  return doc;
}

std::string join_doc(const TeamTomlDoc& doc) {
  std::string out = doc.preamble;
  for (const auto& block : doc.blocks) {
    out += block.text;
    out += '\n';
  }
  return out;
}

std::string toml_lit(std::string_view text) {
  const bool literal = text.find('\\') != std::string_view::npos && printable_for_literal(text) &&
                       text.find("'''") == std::string_view::npos && !text.ends_with('\'');
  if (literal) {
    if (text.find('\n') != std::string_view::npos) return "'''\n" + std::string(text) + "'''";
    if (text.find('\'') != std::string_view::npos) return "'''" + std::string(text) + "'''";
    return "'" + std::string(text) + "'";
  }
  if (text.find('\n') != std::string_view::npos) return "\"\"\"\n" + basic_escaped(text, true) + "\"\"\"";
  return "\"" + basic_escaped(text, false) + "\"";
}

std::string toml_inline_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return value.dump();
    case Json::value_t::string: return toml_lit(sanitize_utf8(value.get_ref<const std::string&>()));
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& v : value) {
        if (v.is_null()) continue;  // TOML has no null: left out, so the file reads again
        if (!first) out += ", ";
        first = false;
        out += toml_inline_value(v);
      }
      return out + "]";
    }
    case Json::value_t::object: return toml_inline_table(value);
    default: return "\"\"";  // null where a value must stand (a bare null step value): an empty text
  }
}

std::string toml_inline_table(const Json& value) {
  if (!value.is_object()) return toml_inline_value(value);
  std::string out = "{ ";
  bool first = true;
  for (const auto& [k, v] : value.items()) {
    if (v.is_null()) continue;  // TOML has no null: the member is left out
    if (!first) out += ", ";
    first = false;
    out += inline_key(k) + " = " + toml_inline_value(v);
  }
  return out + " }";
}

std::mutex& team_toml_lock() {
  static std::mutex lock;
  return lock;
}

std::expected<std::optional<std::string>, std::string> read_file_if_present(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(bytes.error().to_string());
  return std::move(*bytes);
}

fs::path team_toml_path(const fs::path& plugin_root) { return plugin_root / "team.toml"; }

std::expected<Json, std::string> read_team_toml(const fs::path& plugin_root) {
  auto text = read_file_if_present(team_toml_path(plugin_root));
  if (!text) return std::unexpected(render(TextCode::HandoffTeamUnread, {text.error()}));
  if (!*text) return Json::object();
  return parse_team_toml_text(**text);
}

std::expected<Json, std::string> parse_team_toml_text(std::string_view text) {
  auto parsed = parse_toml(text);
  if (!parsed) return std::unexpected(render(TextCode::HandoffTeamUnparsed, {parsed.error()}));
  if (const std::size_t depth = toml_nesting(*parsed); depth > kMaxTomlNesting) {
    return std::unexpected(
        render(TextCode::HandoffTeamUnparsed, {fmt::format("tables nest {} levels deep, more than {}", depth, kMaxTomlNesting)}));
  }
  return toml_to_json(*parsed);
}

std::expected<void, std::string> atomic_write(const fs::path& path, std::string_view text) {
  const fs::path tmp = path.parent_path() / "team.toml.tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(render(TextCode::HandoffTeamTmpNotWritten, {std::strerror(errno)}));
  const int write_errno = write_all(fd, text);
  if (::close(fd) != 0 || write_errno != 0) {
    return std::unexpected(render(TextCode::HandoffTeamTmpNotWritten, {std::strerror(write_errno != 0 ? write_errno : errno)}));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(render(TextCode::HandoffTeamNotReplaced, {std::strerror(errno)}));
  return {};
}

std::expected<std::string, std::string> localize_icon_field(std::string_view key, std::string_view icon, const fs::path& icons_dir) {
  if (!windows_absolute(icon)) return std::string(icon);
  std::string lower(icon);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.find("\\icons\\") != std::string::npos || lower.find("/icons/") != std::string::npos) return std::string(icon);
  const fs::path source{std::string(icon)};
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) return std::unexpected(render(TextCode::HandoffIconSourceMissing, {icon}));
  const std::string ext = source.has_extension() && is_valid_utf8(source.extension().native()) ? source.extension().native() : ".png";
  create_data_dirs(icons_dir, ec);
  if (ec) return std::unexpected(render(TextCode::HandoffIconDirNotMade, {ec.message()}));
  const fs::path target = icons_dir / (std::string(key) + ext);
  if (!fs::equivalent(source, target, ec)) {
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(render(TextCode::HandoffIconNotCopied, {ec.message()}));
  }
  return path_text(target);
}

std::expected<bool, std::string> upsert_external_agent_at(const fs::path& plugin_root, const fs::path& icons_dir, const Json& agent) {
  if (!agent.is_object()) return std::unexpected(render(TextCode::HandoffAgentNameEmpty));
  const std::string key = string_or(agent, "key", "");
  if (auto refused = validate_agent(key)) return std::unexpected(*refused);
  const fs::path path = team_toml_path(plugin_root);
  std::lock_guard lock(team_toml_lock());
  auto read = read_file_if_present(path);
  if (!read) return std::unexpected(render(TextCode::HandoffTeamUnread, {read.error()}));
  const std::string text = read->value_or("");
  std::optional<toml::table> parsed;
  if (!text::trim(text).empty()) {
    auto table = parse_toml(text);
    if (!table) return std::unexpected(render(TextCode::HandoffTeamBrokenNotRewritten, {table.error()}));
    parsed = std::move(*table);
  }
  TeamTomlDoc doc = split_doc(text);
  auto existing = std::find_if(doc.blocks.begin(), doc.blocks.end(), [&](const AgentBlock& b) { return b.key == key; });
  const bool is_new = existing == doc.blocks.end();
  std::string stored_note;
  if (!is_new && parsed) {
    if (auto* note = (*parsed)[key]["note"].as_string()) stored_note = note->get();
  }

  std::string mode = "embedded";
  if (auto it = agent.find("mode"); it != agent.end() && it->is_string()) {
    mode = it->get<std::string>();
    if (mode != "background" && mode != "embedded" && mode != "standalone" && mode != "web") {
      return std::unexpected(render(TextCode::HandoffModeInvalid, {mode}));
    }
  }
  const auto text_of = [&](const char* name) { return sanitize_utf8(string_or(agent, name, "")); };
  std::string display_name = text_of("display_name");
  if (display_name.empty()) display_name = key;
  std::string icon = text_of("icon");
  if (icon.empty()) icon = "bot";
  std::string note = stored_note;
  if (auto it = agent.find("note"); it != agent.end() && it->is_string()) note = sanitize_utf8(it->get<std::string>());

  if (auto localized = localize_icon_field(key, icon, icons_dir)) {
    icon = *localized;
  } else {
    VLOG_WARN("[team] {} 图标本地化失败（保留原路径）: {}", key, localized.error());
  }

  std::string block = "[" + key + "]\n";
  const auto put = [&block](std::string_view name, std::string_view value) {
    block += fmt::format("{} = {}\n", name, toml_lit(value));
  };
  put("type", type_of_mode(mode));
  put("mode", mode);
  put("display_name", display_name);
  put("icon", icon);
  for (const char* name : {"open", "args", "process", "description", "dir"}) {
    if (auto v = text_of(name); !v.empty()) put(name, v);
  }
  if (!note.empty()) put("note", note);
  for (const char* name : {"launch", "window_hint"}) {
    if (auto v = text_of(name); !v.empty()) put(name, v);
  }
  for (const char* name : {"cooldown_secs", "await_timeout_secs"}) {
    if (const auto v = integer_or_120(agent, name); v != 0) block += fmt::format("{} = {}\n", name, v);
  }
  for (const char* name : {"timeout_action", "timeout_script", "auto_approve", "auto_approve_script"}) {
    if (auto v = text_of(name); !v.empty()) put(name, v);
  }
  if (auto it = agent.find("confirm_keywords"); it != agent.end() && it->is_array()) {
    std::vector<std::string> words;
    for (const auto& w : *it) {
      if (w.is_string()) words.push_back(toml_lit(sanitize_utf8(w.get<std::string>())));
    }
    if (!words.empty()) block += fmt::format("confirm_keywords = [{}]\n", fmt::join(words, ", "));
  }
  if (auto it = agent.find("dispatch_steps"); it != agent.end() && it->is_array()) {
    for (const auto& step : *it) {
      block += "[[" + key + ".dispatch_steps]]\n";
      if (step.is_object()) {
        if (auto tool = step.find("tool"); tool != step.end() && tool->is_string()) {
          put("tool", sanitize_utf8(tool->get<std::string>()));
        }
        if (auto with = step.find("with"); with != step.end() && !with->is_null()) {
          block += "with = " + toml_inline_table(*with) + "\n";
        }
      }
      block += "\n";
    }
  }
  // The block keeps its last line feed: with the one the join adds, an empty line follows it.
  if (is_new) doc.blocks.push_back(AgentBlock{key, std::move(block)});
  else existing->text = std::move(block);
  if (auto written = atomic_write(path, join_doc(doc)); !written) return std::unexpected(written.error());
  return is_new;
}

}  // namespace velkor::handoff
