/*
 * Turns a model and provider name into the address, key and header settings of an audio service,
 * and builds the authorization header from them. Resolution copies what it needs out of the
 * registry, so the result can outlive it. A caller has to ask auth_header_problem before
 * auth_header, because the latter joins prefix and key without checking them.
 */
#include "cloud_media/audio_service.hpp"

#include <algorithm>

#include "net/http_client.hpp"
#include "utils/utf8.hpp"

namespace velkor::cloud_media {

std::optional<AudioServiceConfig> resolve_audio_binding(const config::ModelRegistry& registry, std::string_view model,
                                                        std::string_view provider, bool require_key) {
  const std::string_view model_id = trim_white_space(model);
  const std::string_view segment_name = trim_white_space(provider);
  if (model_id.empty() || segment_name.empty()) return std::nullopt;
  const auto found = registry.find_model_for_provider(segment_name, model_id);
  if (!found) return std::nullopt;
  const config::ProviderConfig& segment = *found->provider;
  std::string_view base = trim_white_space(segment.base_url);
  if (base.empty()) return std::nullopt;
  const std::string_view key = trim_white_space(segment.api_key);
  // Without `require_key` a blank key is stored as an empty string, and the header value is then
  // the bare prefix.
  if (require_key && key.empty()) return std::nullopt;
  while (base.ends_with('/')) base.remove_suffix(1);
  return AudioServiceConfig{
      .base_url = std::string(base),
      .api_key = std::string(key),
      .model = found->model->id,
      .auth_header = segment.auth_header.empty() ? std::string("authorization") : segment.auth_header,
      .auth_prefix = segment.auth_prefix.empty() ? std::string("Bearer ") : segment.auth_prefix,
  };
}

std::optional<std::string> auth_header_problem(const AudioServiceConfig& config) {
  // Header names are ASCII tokens: "X-Key" passes, "X Key" fails on its space.
  const auto token_char = [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  if (config.auth_header.empty() || !std::all_of(config.auth_header.begin(), config.auth_header.end(), token_char)) {
    return "invalid header name '" + net::escaped_for_message(config.auth_header) + "'";
  }
  // A tab is legal inside a header value; a line break would end the header line early.
  const auto control = [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; };
  if (std::any_of(config.auth_prefix.begin(), config.auth_prefix.end(), control) ||
      std::any_of(config.api_key.begin(), config.api_key.end(), control)) {
    return "invalid value of header '" + config.auth_header + "' (a control character)";
  }
  return std::nullopt;
}

net::HttpHeader auth_header(const AudioServiceConfig& config) {
  return {config.auth_header, config.auth_prefix + config.api_key};
}

}  // namespace velkor::cloud_media
