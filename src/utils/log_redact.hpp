#pragma once
// Last line of defence so that credentials never reach a log line: every message, field and span value
// passes through here before any output sees it. Callers still should not log secrets in the first place.

#include <string>
#include <string_view>

namespace velkor::log {

// Masks with "***": the user-info part of URLs ("https://***@host/"), the token after "Bearer "/"Basic ",
// the value after credential-like names ("api_key=", "\"password\": \"...\"", "x-api-key:"), "sk-" style
// API keys and JSON web tokens.
std::string redact_secrets(std::string_view text);

}  // namespace velkor::log
