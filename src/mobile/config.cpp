/*
 * Reads, checks and writes the phone server's settings. The token is plain in the records callers
 * handle and sealed in the file: load_config unseals it after parse_config, and save_config seals
 * a copy before render_config. Loading and saving take no lock themselves; update_config holds the
 * file lock around both, so changes based on the current record belong there.
 */
#include "mobile/config.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "core/strict_json.hpp"
#include "core/texts.hpp"
#include "utils/file_lock.hpp"
#include "utils/fs.hpp"
#include "utils/json.hpp"
#include "utils/log.hpp"
#include "vault/vault.hpp"
#include "utils/paths.hpp"
#include "utils/uuid.hpp"

namespace velkor::mobile {

namespace {

Result<MobileServerConfig> fail_config(std::string text) { return std::unexpected(VelkorError::json(std::move(text))); }

}  // namespace

std::filesystem::path config_path() { return velkor::config_dir() / "mobile_server.json"; }

// Stops at the first problem and ignores unknown keys. The token comes back exactly as the text
// has it, possibly still sealed; unsealing is left to load_config.
Result<MobileServerConfig> parse_config(std::string_view text) {
  auto parsed = parse_json_unique_keys(text);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& doc = *parsed;
  if (!doc.is_object()) return fail_config("expected a JSON object");
  MobileServerConfig out;
  // The pointer refers into the parsed document and is valid only while that lives. A key present
  // with null is found here and then fails its type check.
  auto need = [&](const char* key) -> Result<const Json*> {
    auto it = doc.find(key);
    if (it == doc.end()) return std::unexpected(VelkorError::json(std::string("missing field `") + key + "`"));
    return &*it;
  };
  auto enabled = need("enabled");
  if (!enabled) return std::unexpected(enabled.error());
  if (!(*enabled)->is_boolean()) return fail_config("`enabled`: expected a boolean");
  out.enabled = (*enabled)->get<bool>();
  auto port = need("port");
  if (!port) return std::unexpected(port.error());
  // Negative numbers, fractions and non-numbers stop here, before the unsigned read below could
  // turn -1 into a huge value.
  if (!(*port)->is_number_unsigned() && !((*port)->is_number_integer() && (*port)->get<std::int64_t>() >= 0)) {
    return fail_config("`port`: expected an unsigned 16-bit integer");
  }
  // The range is checked before narrowing to 16 bits, where 65536 would wrap to 0.
  if (!(*port)->is_number_integer() || (*port)->get<std::uint64_t>() > 65535) {
    return fail_config("`port`: expected an unsigned 16-bit integer");
  }
  out.port = static_cast<std::uint16_t>((*port)->get<std::uint64_t>());
  auto token = need("token");
  if (!token) return std::unexpected(token.error());
  if (!(*token)->is_string()) return fail_config("`token`: expected a string");
  out.token = (*token)->get<std::string>();
  // When the key is absent the hash stays empty; a null or any other non-string is an error.
  if (auto it = doc.find("password_hash"); it != doc.end()) {
    if (!it->is_string()) return fail_config("`password_hash`: expected a string");
    out.password_hash = it->get<std::string>();
  }
  return out;
}

// Writes the token as given, so anything bound for disk must have it sealed first.
std::string render_config(const MobileServerConfig& config) {
  Json j = Json::object();
  j["enabled"] = config.enabled;
  j["port"] = config.port;
  j["token"] = config.token;
  j["password_hash"] = config.password_hash;
  return j.dump(2);
}

MobileServerConfig load_config(const std::filesystem::path& path) {
  std::error_code ec;
  // Only a definite "not there" is silent. If the check itself fails, the read below is tried and
  // its error logged.
  if (!std::filesystem::exists(path, ec) && !ec) return {};
  auto bytes = read_text_file(path);
  if (!bytes) {
    VLOG_ERROR("[Mobile] mobile_server.json 读取失败（回退默认值）: {}", bytes.error().detail());
    return {};
  }
  std::string_view text = *bytes;
  // Removes a UTF-8 byte order mark so that parsing starts at the JSON itself.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  auto parsed = parse_config(text);
  if (!parsed) {
    VLOG_ERROR("[Mobile] mobile_server.json 解析失败（回退默认值，原文件保留）: {}", parsed.error().detail());
    return {};
  }
  // The token is kept sealed; one written before that is read as it stands and sealed by the next save.
  if (auto plain = vault::decrypt_secret(parsed->token, vault::key_path_in(path.parent_path()))) {
    parsed->token = std::move(*plain);
  } else {
    VLOG_ERROR("[Mobile] mobile_server.json 的 token 无法解密（密钥已更换或文件损坏），手机需要重新配对");
    // Only the token is lost; the enabled flag, port and password hash are still returned.
    parsed->token.clear();
  }
  return *parsed;
}

std::expected<void, std::string> save_config(const MobileServerConfig& config, const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    if (auto made = create_data_dirs(path.parent_path()); !made) {
      return std::unexpected(render(TextCode::ConfigFolderNotMade, {made.error().detail()}));
    }
  }
  // The token opens every phone route: sealed at rest, like every credential in the settings.
  MobileServerConfig stored = config;
  // The key is looked up from the file's own folder, as in load_config, so a file moved without
  // its key cannot be unsealed. A sealing failure returns before anything is written, leaving the
  // old file in place.
  auto sealed = vault::seal_at_rest(config.token, vault::key_path_in(path.parent_path()));
  if (!sealed) return std::unexpected(render(TextCode::PhoneConfigTokenNotSealed, {sealed.error().detail()}));
  stored.token = std::move(*sealed);
  if (auto written = write_file_atomic(path, render_config(stored), std::filesystem::perms::owner_read |
                                                                        std::filesystem::perms::owner_write);
      !written) {
    return std::unexpected(render(TextCode::PhoneConfigNotWritten, {written.error().detail()}));
  }
  return {};
}

std::expected<MobileServerConfig, std::string> update_config(const std::function<void(MobileServerConfig&)>& change,
                                                             const std::filesystem::path& path) {
  // The folder is made before locking because the lock lives beside the file.
  if (path.has_parent_path()) {
    if (auto made = create_data_dirs(path.parent_path()); !made) {
      return std::unexpected(render(TextCode::ConfigFolderNotMade, {made.error().detail()}));
    }
  }
  auto lock = SharedFileLock::acquire(path);
  if (!lock) return std::unexpected(render(TextCode::PhoneConfigNotWritten, {lock.error().detail()}));
  // Loading has to follow the lock: a record read earlier could miss another writer's save and
  // then overwrite it. The callback runs with the lock held and sees the plain token.
  auto config = load_config(path);
  change(config);
  if (auto saved = save_config(config, path); !saved) return std::unexpected(saved.error());
  // Still holds the plain token, since save_config sealed only its own copy.
  return config;
}

// Dropping the four hyphens from the 36-character UUID leaves 32 digits. Version 4 fixes 6 of the
// 128 bits, so 122 are random. PairCodes::issue uses the same generator for its codes.
std::string generate_token() {
  std::string id = new_uuid_v4();
  std::string out;
  out.reserve(32);
  for (char c : id) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

}  // namespace velkor::mobile
