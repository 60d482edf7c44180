/*
 * Turns YAML text into server entries and merges up to three files by server name. Each file
 * passes existence, UTF-8 and blank checks, then is parsed into a node tree that is walked by
 * hand. Faults found inside an entry are thrown as YAML exceptions carrying a position, and
 * parse_config_text turns them into error strings for its callers. One Expansion budget per
 * document is shared by all helpers of that walk.
 */
#include "mcp/config.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/utf8.hpp"

namespace velkor::mcp {
namespace {

// What the list may expand to: aliases (*name) share a node, and reading one copies it for every place it
// is named, so 218 KB of nested aliases once read as 10^8 arguments. Each text read from the tree is
// charged with its bytes and one more; the list may hold four times its own bytes, and 64 KiB more.
class Expansion {
 public:
  // A list of 1000 bytes may expand to 4000 + 65536 = 69536; the fixed part leaves room for short
  // lists that use aliases heavily.
  explicit Expansion(std::size_t text_bytes) : left_(text_bytes * 4 + (std::size_t{64} << 10)) {}
  void charge(const YAML::Node& node, std::size_t bytes) {
    constexpr std::size_t kSlot = 1;
    // Compared before subtracting, because left_ is unsigned and would wrap to a huge budget. The
    // extra slot makes even empty texts cost something, so an endless run of them still ends here.
    if (bytes + kSlot > left_) {
      throw YAML::ParserException(node.Mark(), "the server list expands past four times its size through its aliases (*name)");
    }
    left_ -= bytes + kSlot;
  }
  // A node that is no scalar, such as a mapping used as a key, makes as<std::string> throw, which
  // ends the parse like any other fault.
  std::string text(const YAML::Node& node) {
    std::string s = node.as<std::string>();
    charge(node, s.size());
    return s;
  }

 private:
  std::size_t left_;
};

// yaml-cpp quietly keeps the last of two equal keys; a repeated key in a server list is a mistake the user
// must hear about, not a silent choice.
void refuse_duplicate_keys(const YAML::Node& map, std::string_view where, Expansion& expansion) {
  std::set<std::string> seen;
  for (const auto& item : map) {
    const auto key = expansion.text(item.first);
    if (!seen.insert(key).second) {
      throw YAML::ParserException(item.first.Mark(), fmt::format("duplicate field `{}` in {}", key, where));
    }
  }
}

// Iteration yields temporary items, so the match is copied into `hold` and the pointer refers to
// that copy: it lasts only until `hold` reallocates. Null means the key is absent; a key with an
// empty value gives a null node instead, which callers test for separately. Every key passed on
// the way is charged again on each lookup.
const YAML::Node* find_key(const YAML::Node& map, std::string_view key, std::vector<YAML::Node>& hold,
                           Expansion& expansion) {
  for (const auto& item : map) {
    if (expansion.text(item.first) == key) {
      hold.push_back(item.second);
      return &hold.back();
    }
  }
  return nullptr;
}

// Fields other than the five looked up here are ignored, and an optional field that is absent or
// null keeps the default from ServerConfig.
ServerConfig read_server(const std::string& name, const YAML::Node& node, Expansion& expansion) {
  // An entry left empty reads as a mapping without keys, which then lacks its command.
  if (!node.IsNull() && !node.IsMap()) {
    throw YAML::ParserException(node.Mark(), fmt::format("servers.{}: invalid type, expected a mapping", name));
  }
  ServerConfig server;
  std::vector<YAML::Node> hold;
  // The five lookups push at most five nodes, so the vector never grows and the pointers already
  // handed out stay valid.
  hold.reserve(8);
  if (node.IsMap()) refuse_duplicate_keys(node, "servers." + name, expansion);
  const YAML::Node* command = node.IsMap() ? find_key(node, "command", hold, expansion) : nullptr;
  // Past this check the node must be a mapping, since a null one has no command; the lookups below
  // rely on that.
  if (command == nullptr || command->IsNull()) {
    throw YAML::ParserException(node.Mark(), fmt::format("servers.{}: missing field `command`", name));
  }
  if (!command->IsScalar()) {
    throw YAML::ParserException(command->Mark(), fmt::format("servers.{}.command: expected a string", name));
  }
  server.command = expansion.text(*command);
  if (const auto* args = find_key(node, "args", hold, expansion); args != nullptr && !args->IsNull()) {
    if (!args->IsSequence()) {
      throw YAML::ParserException(args->Mark(), fmt::format("servers.{}.args: expected a sequence of strings", name));
    }
    for (const auto& arg : *args) {
      // Numbers and booleans are scalars too, so `- 8080` becomes the text "8080"; a nested list
      // or an empty item is refused.
      if (!arg.IsScalar()) {
        throw YAML::ParserException(arg.Mark(), fmt::format("servers.{}.args: expected a sequence of strings", name));
      }
      server.args.push_back(expansion.text(arg));
    }
  }
  if (const auto* env = find_key(node, "env", hold, expansion); env != nullptr && !env->IsNull()) {
    if (!env->IsMap()) {
      throw YAML::ParserException(env->Mark(), fmt::format("servers.{}.env: expected a mapping of strings", name));
    }
    refuse_duplicate_keys(*env, "servers." + name + ".env", expansion);
    for (const auto& item : *env) {
      if (!item.second.IsScalar()) {
        throw YAML::ParserException(item.second.Mark(), fmt::format("servers.{}.env: expected string values", name));
      }
      server.env[expansion.text(item.first)] = expansion.text(item.second);
    }
  }
  if (const auto* timeout = find_key(node, "timeout_ms", hold, expansion); timeout != nullptr && !timeout->IsNull()) {
    const auto text = expansion.text(*timeout);
    // Signs, fractions and units such as "-1", "1.5" or "30s" are refused here with the field's
    // name; a digit string too large for 64 bits gets through and makes the conversion below
    // throw.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      throw YAML::ParserException(timeout->Mark(),
                                  fmt::format("servers.{}.timeout_ms: expected an unsigned integer", name));
    }
    server.timeout_ms = timeout->as<std::uint64_t>();
  }
  if (const auto* auto_start = find_key(node, "auto_start", hold, expansion); auto_start != nullptr && !auto_start->IsNull()) {
    server.auto_start = auto_start->as<bool>();
  }
  return server;
}

}  // namespace

std::expected<McpConfig, std::string> parse_config_text(std::string_view text) {
  McpConfig config;
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    if (!root || root.IsNull()) return config;
    if (!root.IsMap()) return std::unexpected("invalid type: expected a mapping with `servers`");
    Expansion expansion(text.size());
    refuse_duplicate_keys(root, "the document", expansion);
    std::vector<YAML::Node> hold;
    const YAML::Node* servers = find_key(root, "servers", hold, expansion);
    if (servers == nullptr || servers->IsNull()) return config;
    if (!servers->IsMap()) return std::unexpected("servers: invalid type, expected a mapping");
    refuse_duplicate_keys(*servers, "servers", expansion);
    for (const auto& item : *servers) {
      const auto name = expansion.text(item.first);
      // Names are known to be unique by now, so emplace never drops an entry.
      config.servers.emplace(name, read_server(name, item.second, expansion));
    }
  } catch (const YAML::Exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return config;
}

std::expected<std::optional<McpConfig>, std::string> parse_config_file(const std::filesystem::path& path) {
  std::error_code ec;
  // Only a clean "not there" counts as absent. If the check itself fails, for example on a folder
  // that may not be searched, the read below is still tried so that its error is reported.
  if (!std::filesystem::exists(path, ec) && !ec) return std::optional<McpConfig>{};
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(fmt::format("Failed to read {}: {}", path.string(), bytes.error().detail()));
  if (!is_valid_utf8(*bytes)) {
    return std::unexpected(fmt::format("Failed to read {}: stream did not contain valid UTF-8", path.string()));
  }
  const auto blank = std::all_of(bytes->begin(), bytes->end(),
                                 [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
  // A file holding only comments is not blank by this test; it parses to a configuration without
  // servers, which load_config merges to the same effect.
  if (blank) return std::optional<McpConfig>{};
  auto parsed = parse_config_text(*bytes);
  if (!parsed) return std::unexpected(fmt::format("Failed to parse {}: {}", path.string(), parsed.error()));
  return std::optional<McpConfig>{std::move(*parsed)};
}

ConfigPaths config_paths_in(const std::filesystem::path& plugin_root, const std::filesystem::path& data_dir) {
  ConfigPaths paths{.shared = plugin_root / "mcp" / "servers.yaml", .local = data_dir / "mcp" / "servers.local.yaml"};
  if (auto earlier = earlier_plugin_root(plugin_root)) paths.earlier = *earlier / "mcp" / "servers.yaml";
  return paths;
}

// Merge order is precedence, and entries are replaced whole, not field by field: if the shared
// list gives a server args and a timeout of 60000 and the local one gives only its command, the
// result has no args and the default 30000.
std::expected<McpConfig, std::string> load_config(const ConfigPaths& paths) {
  McpConfig merged;
  if (paths.earlier) {
    auto earlier = parse_config_file(*paths.earlier);
    if (!earlier) return std::unexpected(earlier.error());
    // Nothing has been merged yet, so the earliest list can be taken over as it is.
    if (*earlier) merged = std::move(**earlier);
  }
  auto shared = parse_config_file(paths.shared);
  if (!shared) return std::unexpected(shared.error());
  if (*shared) {
    for (auto& [name, server] : (*shared)->servers) merged.servers.insert_or_assign(name, std::move(server));
  }
  auto local = parse_config_file(paths.local);
  if (!local) return std::unexpected(local.error());
  if (*local && !(*local)->servers.empty()) {
    VLOG_INFO("[mcp] merged {} machine-local server(s) from {}", (*local)->servers.size(), paths.local.string());
    for (auto& [name, server] : (*local)->servers) merged.servers.insert_or_assign(name, std::move(server));
  }
  return merged;
}


std::string quoted_name_list(const McpConfig& config) {
  std::vector<std::string> names;
  for (const auto& [name, server] : config.servers) names.push_back(name);
  // Sorting makes the message independent of the map's order; with no servers the result is [].
  std::sort(names.begin(), names.end());
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("\"{}\"", names[i]);
  }
  return out + "]";
}

}  // namespace velkor::mcp
