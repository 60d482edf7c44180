#pragma once
// The search sources: each turns one query into hits from one outside service. Five free ones (the code
// host's repository search API, the documentation site's search API, the encyclopedia's search API, and
// two search engines' result pages) and the search service bound in the model configuration. Each source
// is a parser of its service's answer (pure, so it can be fuzzed and tested over saved answers) and a
// fetcher that asks the service and hands the answer to the parser. A source that finds nothing answers an
// empty list; only an unreachable service or an answer of the wrong shape is an error.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/capability_resolution.hpp"
#include "web_tools/page_fetch.hpp"

namespace velkor::web {

struct SearchResult {
  std::string title;
  std::string url;
  std::string snippet;
  bool operator==(const SearchResult&) const = default;
};

using SearchHits = std::expected<std::vector<SearchResult>, std::string>;

// Where the free sources live (scheme and host, no trailing "/"): settings, so tests point them at
// loopback servers.
struct SearchEndpoints {
  std::string github = "https://api.github.com";
  std::string docs = "https://developer.mozilla.org";
  std::string wikipedia = "https://en.wikipedia.org";
  std::string bing = "https://www.bing.com";
  std::string ddg_lite = "https://lite.duckduckgo.com";
};

struct SearchServices {
  FetchServices fetch;
  SearchEndpoints endpoints;
  // An environment variable's value (GITHUB_TOKEN, GH_TOKEN), read at every call.
  std::function<std::optional<std::string>(const char* name)> env;
  std::stop_token stop;
};

inline constexpr std::chrono::seconds kApiSearchTimeout{10};
inline constexpr std::chrono::seconds kDeepseekSearchTimeout{20};

// The query as a URL query value: every byte but ASCII letters, digits and "-._~" as %XX.
std::string encode_query(std::string_view query);
// Tags removed ("<[^>]+>"), the common entities replaced (&amp; first), white space trimmed.
std::string strip_html_tags(std::string_view text);

// The text of a fetch failure (fetch_raw's) under the source's own words: "{source} request failed: ..." for a
// failed exchange, "read {source} response failed: ..." for a body that could not be read.
std::string source_failure(std::string_view source, const std::string& error);
// A JSON POST to the bound search service with its key: any status answered, no retries.
FetchRequest bound_service_request(const config::SearchSourceBinding& binding, std::string endpoint, std::string body,
                                   std::chrono::milliseconds timeout);

// ---- parsers of the services' answers ----
SearchHits parse_github_answer(std::string_view body, std::uint64_t count);
SearchHits parse_docs_answer(std::string_view body, std::string_view query, std::uint64_t count,
                             std::string_view site);
SearchHits parse_wikipedia_answer(std::string_view body, std::uint64_t count, std::string_view site);
// `bing_host` marks the engine's own redirect links ("www.bing.com").
SearchHits parse_bing_page(std::string_view html, std::uint64_t count, std::string_view bing_host);
SearchHits parse_ddg_lite_page(std::string_view html, std::uint64_t count);
SearchHits parse_deepseek_answer(std::string_view body, std::uint64_t count);

// ---- the sources ----
SearchHits search_github(std::string_view query, std::uint64_t count, const SearchServices& services);
SearchHits search_docs(std::string_view query, std::uint64_t count, const SearchServices& services);
SearchHits search_wikipedia(std::string_view query, std::uint64_t count, const SearchServices& services);
SearchHits search_bing(std::string_view query, std::uint64_t count, const SearchServices& services);
SearchHits search_ddg_lite(std::string_view query, std::uint64_t count, const SearchServices& services);
SearchHits search_deepseek(const config::SearchSourceBinding& binding, std::string_view query, std::uint64_t count,
                           const SearchServices& services);

}  // namespace velkor::web
