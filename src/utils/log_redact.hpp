#pragma once
// Last line of defence so that credentials never reach a log line: every message, field and span value
// passes through here before any output sees it. Callers still should not log secrets in the first place.

#include <string>
#include <string_view>

namespace velkor::log {

// Masks with "***": the user-info part of URLs ("https://***@host/", the password as typed, '/', '?', '#'
// and '@' included) and of the schemeless "user:password@host" form, the token after "Bearer "/"Basic ",
// the value after a credential name in any spelling ("api_key=", "api_key%3D", "\"password\": \"...\"",
// "x-api-key:", "accessToken:"), the bodies of PEM private keys, JSON web tokens, and the key formats of
// the providers the program talks to ("sk-", "AIza", "ghp_", "glpat-", "xoxb-", sealed "enc:" values...).
std::string redact_secrets(std::string_view text);

// Whether a field or parameter name names a credential ("password", "OPENAI_API_KEY", "clientSecret").
bool is_secret_name(std::string_view name);

// A log field's value: all of it masked under a credential name, otherwise `redact_secrets`.
std::string redact_field(std::string_view name, std::string_view value);

}  // namespace velkor::log
