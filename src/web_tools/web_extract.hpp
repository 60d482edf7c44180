#pragma once
// The web_extract tool: the readable text of one web page, from the first source of a fixed chain that
// yields enough of it: the bound search service's fetch API (when the model configuration binds one), a
// direct fetch with readable extraction, the managed browser when the program hands one, and last a reader
// proxy reached over HTTPS.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "config/capability_resolution.hpp"
#include "core/tool_types.hpp"
#include "web_tools/page_fetch.hpp"

namespace velkor::tools {
class ToolRegistry;
}

namespace velkor::web {

inline constexpr std::uint64_t kDefaultMaxChars = 30'000;
// Readable text shorter than this (bytes, trimmed) sends the chain on to the next source.
inline constexpr std::size_t kEnoughReadableBytes = 2000;
inline constexpr std::string_view kDefaultReaderProxy = "https://r.jina.ai";
inline constexpr std::chrono::seconds kDeepseekFetchTimeout{30};

// The bound search service: nothing, a binding, or the text that says why the binding is unusable.
using SearchBindingSource = std::function<std::expected<std::optional<config::SearchSourceBinding>, std::string>()>;
// Renders a page in a browser and answers its visible text (at most max_chars UTF-16 units) or an error.
using BrowserRender =
    std::function<std::expected<std::string, std::string>(std::string_view url, std::uint64_t max_chars, std::stop_token)>;

struct ExtractServices {
  FetchServices fetch;  // its guard also checks the URL before anything is fetched
  // The configured search source, read at each extraction; none: no configured source (the application
  // hands its settings' reading).
  SearchBindingSource search_binding;
  BrowserRender browser;  // null: no managed browser
  // The reader proxy's base address: https only (a loopback test server aside), so the page address and
  // the text that comes back cannot be read or changed on the way.
  std::string reader_proxy = std::string(kDefaultReaderProxy);
};

// What the fetch API answered: both trimmed, the content never empty.
struct FetchOutcome {
  std::string title;
  std::string content;
};

// POST {base_url}/v1/tools/fetch with the page address. Errors: "deepseek fetch request failed: {error}",
// "deepseek fetch HTTP {status}: {message}", "parse deepseek fetch json failed: {error}",
// "deepseek fetch returned empty content".
[[nodiscard]] std::expected<FetchOutcome, std::string> fetch_deepseek(const config::SearchSourceBinding& binding,
                                                                      std::string_view url,
                                                                      const FetchServices& services,
                                                                      std::stop_token stop = {});

// The chain, as the tool runs it after the handler's checks. Always a result: a success naming its source,
// or the failure that lists what each stage found.
ToolResult run_extract_chain(std::string_view url, std::uint64_t max_chars, const ExtractServices& services,
                             std::stop_token stop = {});

// The services the application uses: a shared client, the system resolver, private and loopback addresses
// refused, the binding from the model configuration, no browser, the public reader proxy.
ExtractServices default_extract_services();

// Registers web_extract over the given services (replacing the stand-in of the base tools).
void register_web_extract_tool(tools::ToolRegistry& registry, std::shared_ptr<const ExtractServices> services);

}  // namespace velkor::web
