#pragma once
// Fresh access tokens for OAuth segments: inline segments refresh through the token store
// (oauth_store.hpp), account segments through the account store (oauth_accounts.hpp).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/provider_oauth.hpp"

namespace velkor::config {

struct ConfigLocation;

namespace oauth {
// The location of a reader that belongs to no application: its own write lock, the environment's key.
// Defined in oauth_store.cpp.
const ConfigLocation& standalone_location();
// The access token of `provider`'s `oauth` table in `config_path`, refreshed when it is within 60 s of
// `now_secs` (whole seconds since the epoch); a refresh is written as an edit of `where`. Defined in
// oauth_store.cpp.
[[nodiscard]] std::expected<std::string, TokenFailure> fresh_segment_token(const ConfigLocation& where,
                                                                          const std::filesystem::path& config_path,
                                                                          std::string_view provider, std::int64_t now_secs);
// As fresh_segment_token, with the failure's text alone.
[[nodiscard]] std::expected<std::string, std::string> ensure_fresh_oauth_token_at(const ConfigLocation& where,
                                                                                  const std::filesystem::path& config_path,
                                                                                  std::string_view provider,
                                                                                  std::int64_t now_secs);
}  // namespace oauth

namespace oauth_accounts {
// The access token of the account `account_ref` in the credential store named by `oauth.credential_file`
// beside `config_path`, refreshed with the segment's own token endpoint when needed; tokens are opened and
// sealed with `vault_key`. Defined in oauth_accounts.cpp.
[[nodiscard]] std::expected<std::string, TokenFailure> fresh_account_token(const std::filesystem::path& config_path,
                                                                          std::string_view account_ref,
                                                                          const ProviderOAuth& oauth,
                                                                          const std::filesystem::path& vault_key);
}  // namespace oauth_accounts

}  // namespace velkor::config
