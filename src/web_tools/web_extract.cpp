/*
 * Takes one page address through up to four sources and returns at the first that yields usable
 * text. The tool handler checks the arguments and the address, then run_extract_chain moves from
 * the bound service to a direct fetch, a browser and a reader proxy. Each stage that gives nothing
 * leaves its reason in a local variable, and the closing failure message is put together from
 * those reasons. The services are shared and read-only here, so one call leaves nothing behind in
 * them for the next.
 */
#include "web_tools/web_extract.hpp"

#include <fmt/format.h>

#include "core/bounded_json.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "tools/builtin/registrations.hpp"
#include "tools/registry.hpp"
#include "utils/json.hpp"
#include "utils/log.hpp"
#include "utils/url_userinfo.hpp"
#include "utils/utf8.hpp"
#include "web_tools/readable.hpp"
#include "web_tools/search_sources.hpp"
#include "web_tools/tool_args.hpp"

namespace velkor::web {
namespace {

// Asked only for statuses outside 200..299. A status without its own case, such as 500, takes the
// default text.
std::string_view deepseek_fetch_message(int status) {
  switch (status) {
    case 400: return "请求参数不合法（URL 为空 / 非 http(s) / 携带用户密码）";
    case 401: return "鉴权失败，检查该 deepseek 段的 api_key";
    case 402: return "账户余额不足，请充值后重试";
    case 403: return "抓取被安全策略拒绝";
    case 404: return "未能获取可用网页内容（URL 不可用 / 被站点拦截 / 无可提取正文）";
    case 408: return "读取请求体超时";
    case 413: return "请求体超过大小限制";
    case 429: return "超过账号级 QPS 限制（Fetch 5 QPS）";
    case 504: return "下游请求超时";
    default: return "服务端错误";
  }
}

// The note begins with its own blank line, so callers can append it straight after the text; a
// page that was read whole adds nothing.
std::string cap_note(bool truncated) {
  return truncated ? "\n\n[Truncated: response exceeds 5 MiB byte cap; tail omitted]" : "";
}

// The reader proxy is reached over https; plain http only on loopback, where nothing lies on the way.
std::expected<void, std::string> check_reader_proxy(std::string_view base) {
  auto parts = net::parse_url(base);
  if (!parts) return std::unexpected(fmt::format("reader proxy address '{}' is invalid: {}", base, parts.error()));
  if (parts->scheme == "https") return {};
  const bool loopback = parts->host == "localhost" || parts->host == "::1" || parts->host.starts_with("127.");
  if (parts->scheme == "http" && loopback) return {};
  return std::unexpected(fmt::format("reader proxy must be reached over https, not '{}'", base));
}

// A user name or password in the address is a login to the page's own host: neither the bound search
// service nor the public reader proxy is handed it.
constexpr std::string_view kLoginKept = "not tried: the address holds a user name or password, which only its own host is sent";

bool holds_login(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  return scheme_end != std::string_view::npos && url_userinfo_end(url.substr(scheme_end + 3)).has_value();
}

// What stage 2 leaves for the later stages. Either body is set (the page came, but its text was
// too short) or error is set (the fetch failed), not both; an empty error therefore means that the
// host did answer.
struct DirectOutcome {
  std::optional<FetchedBody> body;
  std::string error;
};

}  // namespace

std::expected<FetchOutcome, std::string> fetch_deepseek(const config::SearchSourceBinding& binding,
                                                        std::string_view url, const FetchServices& services,
                                                        std::stop_token stop) {
  const std::string endpoint = binding.base_url + "/v1/tools/fetch";
  VLOG_INFO("[web_extract] trying DeepSeek fetch: {}", endpoint);
  auto page = fetch_raw(bound_service_request(binding, endpoint, Json{{"url", std::string(url)}}.dump(), kDeepseekFetchTimeout),
                        services, stop);
  if (!page) return std::unexpected(source_failure("deepseek fetch", page.error()));
  // The status is looked at before the body is parsed, so a refused request is reported by its
  // status even when its body is not JSON.
  if (page->status < 200 || page->status > 299) {
    return std::unexpected(fmt::format("deepseek fetch HTTP {}: {}", page->status, deepseek_fetch_message(page->status)));
  }
  // Bytes that are not valid UTF-8 are dealt with before parsing, because one of them could make
  // the JSON parser reject an otherwise readable answer.
  auto parsed = parse_json(sanitize_utf8(page->bytes));
  if (!parsed) return std::unexpected(fmt::format("parse deepseek fetch json failed: {}", parsed.error().detail()));
  const Json answer = std::move(*parsed);
  // Turns each odd shape into an empty string: an answer that is no object, a missing key, or a
  // value that is not a string. The type test must come before get_ref, which throws on another
  // type.
  const auto text_member = [&](const char* key) -> std::string {
    if (!answer.is_object()) return {};
    auto it = answer.find(key);
    return it != answer.end() && it->is_string() ? std::string(trim_white_space(it->get_ref<const std::string&>())) : "";
  };
  FetchOutcome out{.title = text_member("title"), .content = text_member("content")};
  // Only the content is required. A missing title is accepted, and the caller then leaves the
  // heading out.
  if (out.content.empty()) return std::unexpected(std::string("deepseek fetch returned empty content"));
  return out;
}

// Expects a non-blank address that has already passed check_ssrf, as the handler sees to. Stage 1
// depends on that, since it passes the address to the search service without checking it again.
ToolResult run_extract_chain(std::string_view url, std::uint64_t max_chars, const ExtractServices& services,
                             std::stop_token stop) {
  // Stage 1: the bound search service's fetch API.
  std::optional<std::string> deepseek_note;
  if (services.search_binding) {
    // Two layers to tell apart: an error means the binding is unusable and becomes a note, while
    // an empty optional means that none is configured, which skips the stage without a note.
    auto binding = services.search_binding();
    if (!binding) {
      VLOG_WARN("[web_extract] web_search_source binding invalid: {}", binding.error());
      deepseek_note = binding.error();
    } else if (*binding && holds_login(url)) {
      deepseek_note = std::string(kLoginKept);
    } else if (*binding) {
      auto fetched = fetch_deepseek(**binding, url, services.fetch, stop);
      if (fetched) {
        // The heading brings its own blank line, so an untitled page leaves no gap in the result.
        const std::string title = fetched->title.empty() ? "" : "\n\n# " + fetched->title;
        return tools::success_result(fmt::format("Fetched {}\n\n[via DeepSeek Fetch]{}\n\n{}", url, title, fetched->content));
      }
      VLOG_WARN("[web_extract] deepseek fetch failed, falling back: {}", fetched.error());
      deepseek_note = fetched.error();
    }
  }

  // Stage 2: the page itself.
  DirectOutcome direct;
  if (auto fetched = fetch_direct(url, services.fetch, stop)) {
    std::string text = extract_readable(fetched->body, max_chars);
    // Counts bytes after trimming, not characters: 700 three-byte characters make 2100 and are
    // enough, while 600 make 1800 and send the chain on.
    const std::size_t n = trim_white_space(text).size();
    if (n >= kEnoughReadableBytes) {
      return tools::success_result(fmt::format("Fetched {}\n\n{}{}", url, text, cap_note(fetched->truncated)));
    }
    VLOG_INFO("[web_extract] direct content too short ({} chars), trying CDP browser fallback", n);
    // Kept so that the final failure can say how much text the direct fetch gave; the later stages
    // do not build on it.
    direct.body = std::move(*fetched);
  } else {
    VLOG_WARN("[web_extract] direct fetch failed: {}", fetched.error());
    direct.error = std::move(fetched.error());
  }

  // Stage 3: the managed browser. Where the guard refused the direct fetch (a redirect to a refused address,
  // say) the browser would be sent to the same place: it is not started.
  std::string browser_failure = "failed";
  {
    // Starts out as an error, so that a missing browser takes the same path below as one that
    // failed.
    std::expected<std::string, std::string> rendered = std::unexpected(std::string("browser client unavailable"));
    // The error is empty when the direct fetch got a page, so this branch is for a refusal by the
    // guard and not for a short page.
    if (is_address_refusal(direct.error)) {
      rendered = std::unexpected("not tried: " + direct.error);
    } else if (services.browser) {
      VLOG_INFO("[web_extract] launching CDP browser for: {}", url);
      // The browser is handed only the address, not the guard, so the check is made here, just
      // before it starts. Name resolution may also answer differently by now than it did for the
      // handler.
      if (auto allowed = check_ssrf(url, services.fetch.guard, services.fetch.resolver); !allowed) {
        rendered = std::unexpected(allowed.error());
      } else {
        rendered = services.browser(url, max_chars, stop);
      }
    }
    // The bare "failed" stays in two cases: no browser was given and the guard refused nothing, or
    // the browser ran and returned blank text. Otherwise the reason is added.
    if (!rendered && (services.browser || is_address_refusal(direct.error))) browser_failure = "failed: " + rendered.error();
    if (rendered && !trim_white_space(*rendered).empty()) {
      return tools::success_result(fmt::format("Fetched {}\n\n[via CDP browser render]\n\n{}", url, *rendered));
    }
    if (rendered) {
      VLOG_WARN("[web_extract] browser returned empty content");
    } else {
      VLOG_WARN("[web_extract] browser fetch failed: {}", rendered.error());
    }
  }

  // Stage 4: the reader proxy. The page keeps its own scheme, so an https page is fetched over https.
  VLOG_INFO("[web_extract] trying Jina AI mirror for: {}", url);
  // The empty error is a placeholder; each of the three branches below replaces it.
  std::expected<FetchedBody, std::string> mirrored = std::unexpected(std::string());
  if (auto usable = check_reader_proxy(services.reader_proxy); !usable) {
    mirrored = std::unexpected(usable.error());
  } else if (holds_login(url)) {
    mirrored = std::unexpected(std::string(kLoginKept));
  } else {
    std::string base = services.reader_proxy;
    while (base.ends_with('/')) base.pop_back();
    mirrored = fetch_direct(base + "/" + std::string(url), services.fetch, stop);
  }
  if (!mirrored) {
    // Runs the extraction of the short page once more, on this failure path only, to report its
    // size. Without a stored body the fetch error is shown instead.
    const std::string direct_line =
        direct.body ? fmt::format("HTTP content ({} chars)", extract_readable(direct.body->body, max_chars).size())
                    : "HTTP error: " + direct.error;
    return ToolResult::failure(fmt::format("Failed to extract content from {}:\n- Direct: {}\n- Browser: {}\n- Jina mirror: {}{}",
                                           url, direct_line, browser_failure, mirrored.error(),
                                           deepseek_note ? "\n- DeepSeek Fetch: " + *deepseek_note : ""));
  }
  std::string text;
  const std::string& body = mirrored->body;
  // The answer may be HTML or plain text. HTML goes through the same extraction as a direct page,
  // which takes the limit itself; plain text is cut here, so 45000 characters with a limit of
  // 30000 end in "[Truncated: 45000 chars total, 30000 returned]".
  if (looks_like_html(body)) {
    text = extract_readable(body, max_chars);
  } else if (const std::size_t total = char_count(body); total > max_chars) {
    text = fmt::format("{}\n\n[Truncated: {} chars total, {} returned]", take_chars(body, static_cast<std::size_t>(max_chars)),
                       total, max_chars);
  } else {
    text = std::string(trim_white_space(body));
  }
  // Differs from the failure above: here the proxy did answer, but nothing except white space was
  // left of its text.
  if (trim_white_space(text).empty()) {
    return ToolResult::failure(fmt::format("All methods failed for {} (direct/browser/mirror all returned empty){}", url,
                                           deepseek_note ? "; deepseek fetch: " + *deepseek_note : ""));
  }
  return tools::success_result(fmt::format("Fetched {}\n\n{}[via Jina AI mirror]\n\n{}{}", url,
                                           deepseek_note ? "[deepseek fetch failed: " + *deepseek_note + "]\n\n" : "",
                                           text, cap_note(mirrored->truncated)));
}

// Sets only the HTTP client. The binding source and the browser stay null, so those two stages do
// no work until the caller fills them in; the proxy address keeps its default.
ExtractServices default_extract_services() {
  ExtractServices services;
  services.fetch.client = std::make_shared<const net::HttpClient>();
  return services;
}

// The handler holds its own reference to the services, so they live as long as the registered tool
// does.
void register_web_extract_tool(tools::ToolRegistry& registry, std::shared_ptr<const ExtractServices> services) {
  registry.register_tool(tools::defined_tool(
      "web_extract", ToolCategory::WebSearch,
      [services](const Json& arguments, const tools::ToolCtx& ctx) -> tools::ToolOutcome {
        // An absent url becomes an empty string, so one blank test covers both cases.
        const std::string url = string_argument(arguments, "url").value_or("");
        const std::uint64_t max_chars = count_argument(arguments, "max_chars").value_or(kDefaultMaxChars);
        if (trim_white_space(url).empty()) return ToolResult::failure("url cannot be empty");
        // Must come before the chain, whose first stage hands the address to another service
        // without looking at it.
        if (auto allowed = check_ssrf(url, services->fetch.guard, services->fetch.resolver); !allowed) {
          return ToolResult::failure(allowed.error());
        }
        return run_extract_chain(url, max_chars, *services, ctx.stop);
      }));
}

}  // namespace velkor::web
