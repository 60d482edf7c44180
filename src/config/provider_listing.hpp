#pragma once
// A provider as the models page lists it (get_supported_providers: the built-in providers, then the
// configuration's custom segments) and as a custom provider's edit answers it. Its sign-in is summarised:
// no token or key is ever part of it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace velkor::config {

struct ProviderOauthSummary {
  bool configured = false;
  bool logged_in = false;
  bool needs_login = false;
  std::optional<std::int64_t> expires_at;
  std::string scopes;
  std::string authorize_url;
  std::string token_url;
  std::string client_id;
  std::optional<std::uint16_t> redirect_port;
  bool use_pkce = true;
};

struct ProviderListing {
  std::string id;
  std::string name;
  std::string provider_type;
  std::string base_url;
  std::string default_model;
  std::string auth_header;
  std::string auth_prefix;
  // Empty for a built-in provider.
  std::string display_name;
  std::map<std::string, std::string> extra_headers;
  std::optional<ProviderOauthSummary> oauth;
};

}  // namespace velkor::config
