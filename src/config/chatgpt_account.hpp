#pragma once
// ChatGPT accounts as model providers: the account service's protocol beyond the generic login attempt
// (model catalogue, refresh with its resource, revocation), the accounts kept in the account token store
// (chatgpt-accounts.json beside the model configuration), and one custom provider segment per account
// whose model list follows the account's catalogue. Every operation blocks (files, locks, network):
// callers run them on the blocking pool. Failures are fixed English texts.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/chatgpt_profile.hpp"
#include "config/config_loader.hpp"
#include "config/oauth_accounts.hpp"
#include "config/oauth_login.hpp"

namespace velkor::config::chatgpt {

using oauth::OAuthValue;

struct Model {
  std::string slug;
  std::string display_name;
  bool operator==(const Model&) const = default;
};
void to_json(Json& j, const Model& model);

struct AccountInfo {
  std::string account_id;
  std::string provider;
  std::string label;
  bool logged_in = false;
  bool operator==(const AccountInfo&) const = default;
};
void to_json(Json& j, const AccountInfo& info);

// "custom-chatgpt-" and 24 hex digits of the account id's SHA-256.
std::string provider_name(std::string_view account_id);
AccountInfo info_of(const oauth_accounts::Account& account);

// The catalogue's listed models (the fuzz target's entry reads the document with it).
[[nodiscard]] OAuthValue<std::vector<Model>> read_catalogue(const Json& document);
[[nodiscard]] OAuthValue<std::vector<Model>> models(const AccountService& service, std::string_view access_token);
[[nodiscard]] OAuthValue<oauth::Tokens> refresh(const AccountService& service, std::string_view client_id,
                                                std::string_view refresh_token);
// True only when the service's own revocation endpoint answered 200.
bool revoke(const AccountService& service, std::string_view client_id, std::string_view refresh_token);

// The configuration the account operations work on.
struct AccountFiles {
  const ConfigLocation& where;
  std::filesystem::path config_path;
  AccountService service = {};
};

[[nodiscard]] OAuthValue<oauth::LoginAttempt> prepare_login(const AccountFiles& files, std::uint16_t port,
                                                            const std::optional<std::string>& account_id);
[[nodiscard]] OAuthValue<AccountInfo> finish_login(const AccountFiles& files, const oauth::LoginAttempt& attempt,
                                                   const oauth::QueryParams& params,
                                                   const std::atomic<bool>& cancelled);
[[nodiscard]] OAuthValue<std::vector<AccountInfo>> accounts(const AccountFiles& files);
[[nodiscard]] OAuthValue<std::vector<Model>> sync_models(const AccountFiles& files, std::string_view account_id);
// Whether the refresh token was revoked (true also when there was none).
[[nodiscard]] OAuthValue<bool> logout(const AccountFiles& files, std::string_view account_id);

}  // namespace velkor::config::chatgpt
