#include "hooks/hook_file.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <charconv>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "utils/fs.hpp"

namespace velkor::hooks {

namespace {

struct ScriptKey {
  std::string_view name;
  std::optional<std::filesystem::path> HookConfig::*member;
};

constexpr std::array kScriptKeys = {
    ScriptKey{"pre_tool_call", &HookConfig::pre_tool_call},
    ScriptKey{"post_tool_call", &HookConfig::post_tool_call},
    ScriptKey{"session_start", &HookConfig::session_start},
    ScriptKey{"session_end", &HookConfig::session_end},
};

VelkorError invalid(const YAML::Node& node, std::string_view what) {
  const YAML::Mark mark = node.Mark();
  if (mark.is_null()) return VelkorError::config(std::string(what));
  return VelkorError::config(fmt::format("line {}: {}", mark.line + 1, what));
}

std::optional<std::string> scalar_text(const YAML::Node& node) {
  if (!node.IsScalar()) return std::nullopt;
  return node.Scalar();
}

}  // namespace

Result<HookConfig> parse_hook_config(std::string_view text, const std::filesystem::path& base_dir) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return std::unexpected(VelkorError::config(fmt::format("line {}: {}", e.mark.line + 1, e.msg)));
  } catch (const std::exception& e) {
    return std::unexpected(VelkorError::config(e.what()));
  }
  HookConfig config;
  if (!root || root.IsNull()) return config;
  if (!root.IsMap()) return std::unexpected(invalid(root, "expected a mapping of hook points to script paths"));

  std::set<std::string> seen;
  try {
    for (const auto& item : root) {
      const std::optional<std::string> key = scalar_text(item.first);
      if (!key) return std::unexpected(invalid(item.first, "a key must be plain text"));
      if (!seen.insert(*key).second) return std::unexpected(invalid(item.first, fmt::format("duplicate key `{}`", *key)));
      const YAML::Node& value = item.second;

      bool known = false;
      for (const ScriptKey& k : kScriptKeys) {
        if (*key != k.name) continue;
        known = true;
        const std::optional<std::string> path = scalar_text(value);
        if (!path || path->empty()) {
          return std::unexpected(invalid(value, fmt::format("`{}` must be the path of a script", *key)));
        }
        const std::filesystem::path script(*path);
        config.*k.member = script.is_absolute() ? script : base_dir / script;
      }
      if (known) continue;

      if (*key == "timeout_ms") {
        const std::string raw = scalar_text(value).value_or("");
        long long ms = 0;
        const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), ms);
        if (raw.empty() || ec != std::errc() || end != raw.data() + raw.size() || ms < 1 || ms > kMaxHookTimeout.count()) {
          return std::unexpected(invalid(value, fmt::format("`timeout_ms` must be a whole number from 1 to {}", kMaxHookTimeout.count())));
        }
        config.timeout = std::chrono::milliseconds(ms);
      } else if (*key == "veto_when_unavailable") {
        const std::optional<std::string> raw = scalar_text(value);
        if (raw == "true") {
          config.veto_when_unavailable = true;
        } else if (raw == "false") {
          config.veto_when_unavailable = false;
        } else {
          return std::unexpected(invalid(value, "`veto_when_unavailable` must be true or false"));
        }
      } else {
        return std::unexpected(invalid(item.first, fmt::format("unknown key `{}`", *key)));
      }
    }
  } catch (const YAML::Exception& e) {
    return std::unexpected(VelkorError::config(fmt::format("line {}: {}", e.mark.line + 1, e.msg)));
  }
  return config;
}

Result<HookConfig> load_hook_config(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return HookConfig{};
  auto text = read_text_file(path);
  if (!text) return std::unexpected(VelkorError::config(fmt::format("{}: {}", path.string(), text.error().to_string())));
  auto config = parse_hook_config(*text, path.parent_path());
  if (!config) return std::unexpected(VelkorError::config(fmt::format("{}: {}", path.string(), config.error().detail())));
  return config;
}

}  // namespace velkor::hooks
