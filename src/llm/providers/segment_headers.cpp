#include "llm/providers/segment_headers.hpp"

#include "config/provider_config.hpp"
#include "llm/providers/opencode_session.hpp"
#include "llm/providers/provider.hpp"

namespace velkor::llm {

std::vector<std::pair<std::string, std::string>> SegmentHeaders::for_key(std::string_view key) const {
  return credential_and_extra_headers(auth_header, auth_prefix, key, extra);
}

SegmentHeaders segment_headers(const Provider& provider, const config::ProviderConfig* segment,
                               const OpencodeSession* session) {
  SegmentHeaders h{.auth_header = std::string(provider.auth_header()),
                   .auth_prefix = std::string(provider.auth_prefix()),
                   .extra = {}};
  if (segment != nullptr) {
    if (!segment->auth_header.empty()) h.auth_header = segment->auth_header;
    if (!segment->auth_prefix.empty()) h.auth_prefix = segment->auth_prefix;
    for (const auto& [name, value] : segment->extra_headers) h.extra.emplace_back(name, value);
  }
  if (session != nullptr && provider.kind() == ProviderKind::OpencodeGo) h.extra.emplace_back(kOpencodeSessionHeader, session->id());
  return h;
}

}  // namespace velkor::llm
