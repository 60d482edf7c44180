#pragma once
// The web_search tool: the search service bound in the model configuration when there is one, else (or
// when it fails or finds nothing) five free sources asked at once, their hits weighted by how rare each
// query term is among them, ranked and de-duplicated by canonical address. `source` restricts a call to one
// free source.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/tool_types.hpp"
#include "web_tools/search_sources.hpp"
#include "web_tools/web_extract.hpp"

namespace velkor::tools {
class ToolRegistry;
}

namespace velkor::web {

inline constexpr std::uint64_t kDefaultSearchCount = 5;

enum class SourceFailure { Retryable, Permanent };

struct SourceFailureEntry {
  std::string source;
  std::string message;
  SourceFailure kind = SourceFailure::Permanent;
};

struct AggregateOutcome {
  std::vector<SearchResult> hits;
  std::vector<SourceFailureEntry> failures;
};

// The free sources, replaceable as a whole (tests swap single sources for ones that fail or throw).
struct FreeSources {
  std::function<SearchHits(std::string_view, std::uint64_t, const SearchServices&)> github = search_github;
  std::function<SearchHits(std::string_view, std::uint64_t, const SearchServices&)> docs = search_docs;
  std::function<SearchHits(std::string_view, std::uint64_t, const SearchServices&)> wikipedia = search_wikipedia;
  std::function<SearchHits(std::string_view, std::uint64_t, const SearchServices&)> bing = search_bing;
  std::function<SearchHits(std::string_view, std::uint64_t, const SearchServices&)> ddg_lite = search_ddg_lite;
};

struct WebSearchServices {
  SearchServices search;
  // The configured search source, read at each search; none: only the free sources (the application
  // hands its settings' reading).
  SearchBindingSource search_binding;
  FreeSources sources;
};

// The five free sources at once (count clamped to 1..20; each asked for max(10, 2 x count)), merged.
AggregateOutcome aggregate_web_search(std::string_view query, std::uint64_t count, const SearchServices& services,
                                      const FreeSources& sources = {});

// What the model reads when the merge found nothing.
std::string describe_aggregate_failure(const std::vector<SourceFailureEntry>& failures);

// {"query", "count", "results": [{"title", "url", "snippet"}]}, two-space indented.
std::string build_tool_result_body(std::string_view query, const std::vector<SearchResult>& hits);

// The tool's body after the handler's checks: a named source, or the bound service then the free sources.
ToolResult run_web_search(std::string_view source, std::string_view query, std::uint64_t count,
                          const WebSearchServices& services);

// The services the application uses: the given fetch services, the public endpoints, the process's
// environment, the binding from the model configuration.
WebSearchServices default_web_search_services(FetchServices fetch);

// Registers web_search over the given services (replacing the stand-in of the base tools).
void register_web_search_tool(tools::ToolRegistry& registry, std::shared_ptr<const WebSearchServices> services);

}  // namespace velkor::web
