/*
 * Builds the headers and model-list URLs for the settings' own requests to a provider's server.
 * segment_headers settles the credential header and the extra headers; for_key then joins them
 * with a key. model_list_url gives the first page, and a caller goes on by handing each answer to
 * next_model_page_after and the id it returns to model_page_url, until no id comes back. No state
 * is kept between calls.
 */
#include "llm/providers/segment_headers.hpp"

#include <variant>

#include "config/oauth_login.hpp"
#include "config/provider_config.hpp"
#include "llm/providers/opencode_session.hpp"
#include "llm/providers/provider.hpp"
#include "llm/transports/anthropic.hpp"

namespace velkor::llm {

namespace {

// Goes by the provider's default transport, not by anything the segment configures.
bool speaks_messages(const Provider& provider) { return provider.default_transport() == TransportKind::Anthropic; }

}  // namespace

std::vector<std::pair<std::string, std::string>> SegmentHeaders::for_key(std::string_view key) const {
  return credential_and_extra_headers(auth_header, auth_prefix, key, extra);
}

SegmentHeaders segment_headers(const Provider& provider, const config::ProviderConfig* segment,
                               const OpencodeSession* session) {
  SegmentHeaders h{.auth_header = std::string(provider.auth_header()),
                   .auth_prefix = std::string(provider.auth_prefix()),
                   .extra = {}};
  if (speaks_messages(provider)) h.extra.emplace_back("anthropic-version", kAnthropicVersion);
  if (segment != nullptr) {
    // The credential header the provider's own transport sends for the segment: only some providers
    // (a relay, a local server) take the segment's header and prefix; the others keep their own.
    if (const TransportConfig spoken = provider.transport_config(*segment, {});
        const auto* chat = std::get_if<ChatCompletionsConfig>(&spoken)) {
      h.auth_header = chat->auth_header;
      h.auth_prefix = chat->auth_prefix;
    }
    for (const auto& [name, value] : segment->extra_headers) h.extra.emplace_back(name, value);
  }
  if (session != nullptr && provider.kind() == ProviderKind::OpencodeGo) h.extra.emplace_back(kOpencodeSessionHeader, session->id());
  return h;
}

std::string model_list_url(const Provider& provider, std::string_view base_url) {
  if (speaks_messages(provider)) return anthropic::models_endpoint(base_url);
  std::string url(base_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/models";
}

std::optional<std::string> next_model_page_after(const Json& page) {
  // Anything but a true "has_more" with a non-empty string "last_id" ends the paging, so an answer
  // of another shape counts as the last page.
  if (!page.is_object()) return std::nullopt;
  const auto more = page.find("has_more");
  const auto last = page.find("last_id");
  if (more == page.end() || !more->is_boolean() || !more->get<bool>()) return std::nullopt;
  if (last == page.end() || !last->is_string() || last->get_ref<const std::string&>().empty()) return std::nullopt;
  return last->get<std::string>();
}

// Takes the first page's URL, not the previous page's, since the id is appended: a URL without a
// query gains "?after_id=m20", one with a query "&after_id=m20".
std::string model_page_url(std::string_view list_url, std::string_view after_id) {
  std::string url(list_url);
  url += list_url.find('?') == std::string_view::npos ? '?' : '&';
  url += "after_id=";
  url += config::oauth::form_encode(after_id);
  return url;
}

}  // namespace velkor::llm
