#pragma once
// Records of the model configuration with every field set, the optional ones included, for the tests that
// write and read them.

#include "config/provider_config.hpp"
#include "config/provider_oauth.hpp"

namespace velkor::config::testing {

// Every field of the sign-in record set, the optional ones included.
inline ProviderOAuth full_oauth() {
  ProviderOAuth o;
  o.account_ref = "acct-9";
  o.credential_file = "oauth_accounts.json";
  o.extra_authorize_params = {{"audience", "api"}, {"prompt", "consent"}};
  o.extra_token_params = {{"resource", "https://api.example"}};
  o.verify_id_token = true;
  o.jwks_url = "https://id.example/jwks";
  o.issuer = "https://id.example";
  o.dynamic_client_registration = true;
  o.required_scopes = {"openid", "offline_access"};
  o.authorize_url = "https://id.example/authorize";
  o.token_url = "https://id.example/token";
  o.client_id = "client-1";
  o.scopes = "openid offline_access";
  o.use_pkce = false;
  o.redirect_port = 1455;
  o.access_token = "enc:access";
  o.refresh_token = "enc:refresh";
  o.expires_at = 1'900'000'000;
  return o;
}

}  // namespace velkor::config::testing
