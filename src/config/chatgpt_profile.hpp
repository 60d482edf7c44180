#pragma once
// The fixed sign-in profile of ChatGPT accounts and the response options their models use. The loader
// needs them to read the older segment form that named only `chatgpt_account` (see migrate_legacy).

#include <optional>
#include <string>
#include <string_view>

#include "config/provider_config.hpp"
#include "config/provider_oauth.hpp"

namespace velkor::config::chatgpt {

inline constexpr std::string_view kAccountIssuer = "https://auth.openai.com";
inline constexpr std::string_view kAccountApiBase = "https://api.openai.com/v1";
inline constexpr std::string_view kCredentialFile = "chatgpt-accounts.json";
// A fixed client id that asks the service to register a new client during the sign-in.
inline constexpr std::string_view kRegistrationPlaceholder = "dynamic_registration";
inline constexpr std::string_view kHostIdPlaceholder = "{{host_id}}";

// Where the account service lives: the real service by default; tests point both at a loopback server
// (plain http is accepted only there).
struct AccountService {
  std::string issuer = std::string(kAccountIssuer);      // origin of the authorization server
  std::string api_base = std::string(kAccountApiBase);   // origin of the model API followed by /v1
  std::string ca_file;  // a CA bundle its certificates chain to instead of the system's (a test service)
  bool operator==(const AccountService&) const = default;
};

// The profile with `service`'s endpoints.
ProviderOAuth oauth_config_for(const AccountService& service, std::string_view host_id,
                               const std::optional<std::string>& account_ref);

// The OAuth profile for an account reference (absent: a first sign-in that registers a client).
// An empty host identifier keeps the "{{host_id}}" placeholder for the sign-in to fill in.
ProviderOAuth oauth_config(std::string_view host_id, const std::optional<std::string>& account_ref);

// The responses-protocol options of ChatGPT-account models.
ResponseOptions response_options();

}  // namespace velkor::config::chatgpt
