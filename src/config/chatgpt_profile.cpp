/*
 * Builds the OAuth settings and the response options of ChatGPT accounts as plain values.
 * oauth_config runs oauth_config_for on a default AccountService, so both follow one set of rules.
 * Whether account_ref is present decides between registering a new client and signing in with a
 * known one.
 */
#include "config/chatgpt_profile.hpp"

namespace velkor::config::chatgpt {

ProviderOAuth oauth_config(std::string_view host_id, const std::optional<std::string>& account_ref) {
  return oauth_config_for(AccountService{}, host_id, account_ref);
}

ProviderOAuth oauth_config_for(const AccountService& service, std::string_view host_id,
                               const std::optional<std::string>& account_ref) {
  // Endpoints are formed by appending a path that begins with a slash, so the issuer must not end
  // in one.
  const std::string& issuer = service.issuer;
  ProviderOAuth o;
  o.account_ref = account_ref;
  o.credential_file = std::string(kCredentialFile);
  if (!account_ref) o.extra_authorize_params["agent_name_hint"] = "Velkor";
  o.extra_authorize_params["ext_agent_host_id"] = host_id.empty() ? std::string(kHostIdPlaceholder) : std::string(host_id);
  o.extra_authorize_params["nonce"] = "{{nonce}}";
  o.extra_authorize_params["resource"] = service.api_base;
  o.extra_token_params["resource"] = service.api_base;
  o.verify_id_token = true;
  o.jwks_url = issuer + "/.well-known/jwks.json";
  o.issuer = issuer;
  o.dynamic_client_registration = !account_ref.has_value();
  o.required_scopes = {"chatgpt.tokens.use.direct"};
  o.authorize_url = issuer + "/api/accounts/authorize";
  o.token_url = issuer + "/api/accounts/oauth/token";
  // The reference itself serves as the client id. Only its presence is tested, so an empty
  // reference still turns registration off.
  o.client_id = account_ref ? *account_ref : std::string(kRegistrationPlaceholder);
  o.scopes = "openid profile email offline_access resource.invoke chatgpt.tokens.use.direct";
  o.use_pkce = true;
  o.ca_file = service.ca_file;
  return o;
}

ResponseOptions response_options() {
  ResponseOptions r;
  r.store = false;
  r.developer_role = true;
  r.tool_namespace = "velkor";
  r.require_completed = true;
  r.forbidden_fields = {"temperature", "max_output_tokens"};
  return r;
}

}  // namespace velkor::config::chatgpt
