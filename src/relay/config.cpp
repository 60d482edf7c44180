#define VLOG_TARGET "velkor::relay"
#include "relay/config.hpp"

#include <cstdlib>
#include <system_error>

#include "core/strict_json.hpp"
#include "mobile/lifecycle.hpp"
#include "utils/fs.hpp"
#include "utils/json.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/utf8.hpp"
#include "utils/uuid.hpp"
#include "vault/vault.hpp"

#ifndef VELKOR_RELAY_DEFAULT_URL
#define VELKOR_RELAY_DEFAULT_URL "wss://relay.velkor.app"
#endif
#ifndef VELKOR_RELAY_DEFAULT_PUBLIC_URL
#define VELKOR_RELAY_DEFAULT_PUBLIC_URL "https://relay.velkor.app"
#endif

namespace velkor::relay {

namespace {

namespace fs = std::filesystem;

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

bool blank(std::string_view text) { return trim_white_space(text).empty(); }

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

Result<RelayClientConfig> refuse(std::string text) { return std::unexpected(VelkorError::json(std::move(text))); }

fs::path sibling(const fs::path& path, std::string_view extension) {
  return path.parent_path() / (path.filename().string() + std::string(extension));
}

}  // namespace

const RelayDefaults& build_defaults() {
  static const RelayDefaults defaults{.relay_url = VELKOR_RELAY_DEFAULT_URL,
                                      .public_url = VELKOR_RELAY_DEFAULT_PUBLIC_URL};
  return defaults;
}

fs::path config_path() { return velkor::config_dir() / "relay_client.json"; }

Result<RelayClientConfig> parse_config(std::string_view text) {
  // Any number of byte-order marks, as editors on some systems leave them.
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto parsed = parse_json_unique_keys(text);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& doc = *parsed;
  if (!doc.is_object()) return refuse("expected a JSON object");
  RelayClientConfig out;
  auto it = doc.find("enabled");
  if (it == doc.end()) return refuse("missing field `enabled`");
  if (!it->is_boolean()) return refuse("`enabled`: expected a boolean");
  out.enabled = it->get<bool>();
  struct Text {
    const char* key;
    std::string RelayClientConfig::*member;
    bool required;
  };
  for (const Text& t : {Text{"url", &RelayClientConfig::url, true}, Text{"device_id", &RelayClientConfig::device_id, true},
                        Text{"token", &RelayClientConfig::token, true},
                        Text{"caller_token", &RelayClientConfig::caller_token, true},
                        Text{"public_url", &RelayClientConfig::public_url, false}}) {
    auto found = doc.find(t.key);
    if (found == doc.end()) {
      if (t.required) return refuse(std::string("missing field `") + t.key + "`");
      continue;
    }
    if (!found->is_string()) return refuse(std::string("`") + t.key + "`: expected a string");
    out.*t.member = found->get<std::string>();
  }
  return out;
}

std::string render_config(const RelayClientConfig& config) {
  Json j = Json::object();
  j["enabled"] = config.enabled;
  j["url"] = config.url;
  j["device_id"] = config.device_id;
  j["token"] = config.token;
  j["caller_token"] = config.caller_token;
  j["public_url"] = config.public_url;
  return j.dump(2);
}

RelayClientConfig load_config(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) return {};
  auto text = read_text_file(path);
  if (!text) {
    VLOG_ERROR("[Relay] relay_client.json 读取失败: {}", text.error().detail());
    return {};
  }
  auto parsed = parse_config(*text);
  if (parsed) {
    // The tokens are kept sealed; one written before that is read as it stands and sealed by the next save.
    const fs::path key = vault::key_path_in(path.parent_path());
    for (auto [name, token] : {std::pair{"token", &parsed->token}, std::pair{"caller_token", &parsed->caller_token}}) {
      if (auto plain = vault::decrypt_secret(*token, key)) {
        *token = std::move(*plain);
      } else {
        VLOG_ERROR("[Relay] relay_client.json 的 {} 无法解密（密钥已更换或文件损坏），请重新配置", name);
        token->clear();
      }
    }
    return std::move(*parsed);
  }
  const std::string reason = parsed.error().detail();
  const fs::path broken = sibling(path, ".broken");
  fs::rename(path, broken, ec);
  if (!ec) {
    VLOG_ERROR("[Relay] relay_client.json 解析失败: {}（已备份为 {}，将重新初始化配置）", reason, broken.string());
  } else {
    VLOG_ERROR("[Relay] relay_client.json 解析失败: {}（备份失败，原文件保留）", reason);
  }
  return {};
}

std::expected<void, CodedError> save_config(const RelayClientConfig& config, const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(coded(TextCode::ConfigFolderNotMade, ec.message()));
  // The folder holds credentials and the key that seals them: for its owner alone, also when an earlier
  // version made it open to everyone.
  const auto mode = fs::status(path.parent_path(), ec).permissions();
  if (!ec && (mode & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) {
    fs::permissions(path.parent_path(), fs::perms::owner_all, ec);
    if (ec) return std::unexpected(coded(TextCode::ConfigFolderNotMade, ec.message()));
  }
  // The device token lets anyone act as this desktop on the relay: it is sealed at rest, like every
  // credential the program keeps in its settings.
  RelayClientConfig stored = config;
  const fs::path key = vault::key_path_in(path.parent_path());
  for (std::string* token : {&stored.token, &stored.caller_token}) {
    auto sealed = vault::seal_at_rest(*token, key);
    if (!sealed) return std::unexpected(coded(TextCode::RelayConfigTokenNotSealed, sealed.error().detail()));
    *token = std::move(*sealed);
  }
  const std::string text = render_config(stored);
  // The fixed temporary name beside the file; written whole with owner-only bits, then renamed over.
  const fs::path tmp = sibling(path, ".tmp");
  fs::remove(tmp, ec);
  if (auto written = write_file_atomic(tmp, text, fs::perms::owner_read | fs::perms::owner_write); !written) {
    return std::unexpected(coded(TextCode::RelayConfigNotWritten, written.error().detail()));
  }
  fs::rename(tmp, path, ec);
  if (ec) return std::unexpected(coded(TextCode::RelayConfigNotReplaced, ec.message()));
  return {};
}

std::string new_device_id() {
  std::string id = "desktop-";
  for (char c : new_uuid_v4()) {
    if (c != '-') id += c;
  }
  return id;
}

std::string token_from_environment(std::string_view variable) {
  const char* value = std::getenv(std::string(variable).c_str());
  if (value == nullptr || !is_valid_utf8(value)) return {};
  return value;
}

void ensure_default_config(const fs::path& path, const RelayDefaults& defaults) {
  RelayClientConfig config = load_config(path);
  bool changed = false;
  if (blank(config.url) && !defaults.relay_url.empty()) {
    config.url = defaults.relay_url;
    changed = true;
  }
  if (blank(config.token)) {
    if (auto value = token_from_environment(kDeviceTokenVariable); !blank(value)) {
      config.token = std::move(value);
      changed = true;
    }
  }
  if (blank(config.caller_token)) {
    if (auto value = token_from_environment(kCallerTokenVariable); !blank(value)) {
      config.caller_token = std::move(value);
      changed = true;
    }
  }
  if (blank(config.public_url) && !defaults.public_url.empty()) {
    config.public_url = defaults.public_url;
    changed = true;
  }
  const std::string old_id = trimmed(config.device_id);
  if (old_id.empty() || old_id == kLegacyDeviceId) {
    config.device_id = new_device_id();
    if (!old_id.empty()) {
      VLOG_WARN("[Relay] 检测到遗留共享 device_id「{}」（公共中继多用户撞车源），已迁移为 {}", old_id, config.device_id);
    }
  } else if (!changed) {
    return;
  }
  if (auto saved = save_config(config, path); !saved) {
    VLOG_WARN("[Relay] 初始化默认配置失败: {}", saved.error().text());
    return;
  }
  VLOG_INFO("[Relay] 已初始化官方中继默认配置（device_id={}）", config.device_id);
}

std::optional<std::string> public_tunnel_url(const RelayClientConfig& config) {
  if (!config.enabled) return std::nullopt;
  if (!blank(config.public_url)) return std::string(without_trailing_slashes(trim_white_space(config.public_url)));
  std::string_view url = without_trailing_slashes(trim_white_space(config.url));
  if (url.empty()) return std::nullopt;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = url.substr(0, sep);
  std::string out;
  if (scheme == "ws") {
    out = "http";
  } else if (scheme == "wss") {
    out = "https";
  } else {
    return std::nullopt;
  }
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find('/'));
  std::string_view host;
  if (authority.starts_with('[') && authority.find(']') != std::string_view::npos) {
    host = authority.substr(0, authority.find(']') + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return out + "://" + std::string(host) + ":" + std::to_string(kPublicPagePort);
}

std::optional<std::string> local_lan_ip() { return mobile::primary_lan_ip(kLanProbe); }

std::string url_host(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return {};
    return std::string(authority.substr(1, close - 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

bool node_url_is_safe(std::string_view url) {
  url = trim_white_space(url);
  if (url.starts_with("wss://")) return true;
  if (!url.starts_with("ws://")) return false;
  const std::string host = url_host(url);
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace velkor::relay
