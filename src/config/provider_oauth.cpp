#include "config/provider_oauth.hpp"

#include <chrono>
#include <limits>

#include "config/config_loader.hpp"
#include "config/token_refresh.hpp"
#include "vault/vault.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"

namespace velkor::config {

bool ProviderOAuth::config_complete() const {
  return !trim_white_space(authorize_url).empty() && !trim_white_space(token_url).empty() &&
         !trim_white_space(client_id).empty();
}

void decrypt_credential_three_state(std::string& value, std::string_view provider, std::string_view label,
                                    const std::filesystem::path& vault_key) {
  if (std::optional<std::string> plain = vault::decrypt_secret(value, vault_key)) {
    value = std::move(*plain);
    return;
  }
  if (value.starts_with(vault::kSecretPrefix)) {
    VLOG_WARN("[config] provider '{}' 的 {} 无法解密，视为未配置（请重新配置）", provider, label);
    value.clear();
  }
}

std::expected<std::string, TokenFailure> TokenSource::resolve() const {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t now = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  return resolve_at(now);
}

std::expected<std::string, TokenFailure> TokenSource::resolve_at(std::int64_t now_secs) const {
  if (config_path) {
    const ConfigLocation& at = where ? *where : oauth::standalone_location();
    if (oauth.account_ref) return oauth_accounts::fresh_account_token(*config_path, *oauth.account_ref, oauth, at.vault_key);
    return oauth::fresh_segment_token(at, *config_path, provider_name, now_secs);
  }
  // A token is never used from memory in its last minute, nor without a known expiry.
  constexpr std::int64_t kMargin = 60;
  if (!oauth.access_token.empty() && oauth.expires_at) {
    const std::int64_t limit = *oauth.expires_at < std::numeric_limits<std::int64_t>::min() + kMargin
                                   ? std::numeric_limits<std::int64_t>::min()
                                   : *oauth.expires_at - kMargin;
    if (now_secs < limit) return oauth.access_token;
  }
  return std::unexpected(TokenFailure{.text = std::string(kTokenExpiredText), .sign_in_needed = true});
}


}  // namespace velkor::config
