#pragma once
// The headers a request to a configured provider segment carries, as the segment's model clients send
// them: for the settings' own requests to the same server (its model list, the image probe).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/json.hpp"

namespace velkor::config {
struct ProviderConfig;
}

namespace velkor::llm {

class OpencodeSession;
class Provider;

struct SegmentHeaders {
  std::string auth_header;  // as the provider's transport sends it for the segment
  std::string auth_prefix;  // likewise
  // The protocol's version header for a provider speaking the messages protocol, the segment's extra
  // headers (in its order), then an OpenCode Go segment's session.
  std::vector<std::pair<std::string, std::string>> extra;

  // The credential header for `key` (none for a blank key), then the extra headers but those named as
  // the credential header, which the key always fills.
  std::vector<std::pair<std::string, std::string>> for_key(std::string_view key) const;
};

// `segment`: null for a segment not configured, which sends only the provider's credential header (and
// the session, for OpenCode Go). `session`: null when none is kept.
SegmentHeaders segment_headers(const Provider& provider, const config::ProviderConfig* segment,
                               const OpencodeSession* session);

// Where the provider's server under `base_url` lists its models: beside the messages for a provider speaking
// the messages protocol (llm/transports/anthropic.hpp), else "/models" after the base's trailing '/'.
std::string model_list_url(const Provider& provider, std::string_view base_url);

// A model list may come in pages: Anthropic's answers 20 models a page with "has_more" true and the page's
// "last_id", and the next page is asked with "after_id". A server whose pages never end (or which ignores
// "after_id") is followed no further than this many pages.
inline constexpr std::size_t kMaxModelListPages = 50;
// The id the page after `page` begins after: its "last_id" when it says "has_more"; none on the last page.
std::optional<std::string> next_model_page_after(const Json& page);
// `list_url` asking for the page after the model `after_id`.
std::string model_page_url(std::string_view list_url, std::string_view after_id);

}  // namespace velkor::llm
