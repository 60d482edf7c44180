/*
 * Queries the search services and turns their answers into a common list of hits. Each search
 * function builds a URL or a JSON body, fetches it through the services passed in and hands the
 * bytes to the matching parser; the parsers do no network work of their own. JSON answers go
 * through parse_answer and string_member, result pages through HtmlDocument and the small tree
 * helpers. Failures come back as text that names the source, while an answer without usable
 * entries is an empty list and not an error.
 */
#include "web_tools/search_sources.hpp"

#include <gumbo.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/bounded_json.hpp"
#include "net/url.hpp"
#include "utils/json.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"
#include "web_tools/charset.hpp"
#include "web_tools/page_text.hpp"
#include "web_tools/search_text.hpp"

namespace velkor::web {
namespace {

using Node = GumboNode;

// Keeps the count sent to a service between 1 and `most`: with a limit of 20, 0 becomes 1 and 50
// becomes 20. The parsers get the caller's count unchanged.
std::uint64_t clamp_size(std::uint64_t count, std::uint64_t most) { return std::clamp<std::uint64_t>(count, 1, most); }

std::expected<Json, std::string> parse_answer(std::string_view body, std::string_view source) {
  auto parsed = velkor::parse_json(sanitize_utf8(body));
  if (!parsed) return std::unexpected(fmt::format("parse {} json failed: {}", source, parsed.error().detail()));
  return std::move(*parsed);
}

// A member that is a JSON string, as sent; empty otherwise.
std::string string_member(const Json& object, const char* key) {
  // Anything but an object gives an empty string, so a parser may pass an array entry of any type
  // and simply skip it when the required members come back empty.
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Asks once, without resending. An error status is accepted as an answer too, so the caller sees
// the status and body; where it does not test the status, an error body fails in the parser.
// Errors are returned bare, and the callers add the source through source_failure.
std::expected<RawPage, std::string> get_json(const std::string& url, std::vector<std::pair<std::string, std::string>> headers,
                                             const SearchServices& services) {
  FetchRequest request;
  request.url = url;
  request.headers = std::move(headers);
  request.retry_send_failure = false;
  request.retry_on_busy = false;
  request.accept_any_status = true;
  request.total_timeout = kApiSearchTimeout;
  return fetch_raw(request, services.fetch, services.stop);
}

// A result page of a search engine: one resend after a failed send, the page cap, decoded by its charset.
std::expected<std::string, std::string> get_result_page(const std::string& url, std::string_view source,
                                                        const SearchServices& services) {
  FetchRequest request;
  request.url = url;
  request.headers = {{"Accept-Language", std::string(kAcceptLanguage)}};
  request.retry_on_busy = false;
  request.accept_any_status = true;
  auto page = fetch_raw(request, services.fetch, services.stop);
  // The source name is put in here, so callers pass these errors on unchanged, unlike those of
  // get_json.
  if (!page) return std::unexpected(source_failure(source, page.error()));
  if (page->truncated) return std::unexpected(fmt::format("{} result page exceeds 5 MiB byte cap; source dropped", source));
  return decode_web_body(page->bytes, page->content_type);
}

// Looks strictly between node and stop: neither of the two is tested. This confines a match to one
// result block, whatever encloses the block.
bool has_ancestor(const Node& node, const Node& stop, const std::function<bool(const Node&)>& wanted) {
  for (const Node* p = node.parent; p != nullptr && p != &stop; p = p->parent) {
    if (is_element_node(*p) && wanted(*p)) return true;
  }
  return false;
}

// The callback returns false for every node, so nothing is collected; the first match is kept on
// the side. The walk still visits the whole subtree.
const Node* first_element(const Node& root, const std::function<bool(const Node&)>& wanted) {
  const Node* found = nullptr;
  find_elements(root, [&](const Node& n) {
    if (found == nullptr && wanted(n)) found = &n;
    return false;
  });
  return found;
}

// Null gives an empty string, so the result of first_element can be passed in directly.
std::string trimmed_text(const Node* node) { return node == nullptr ? "" : std::string(trim_white_space(node_text(*node))); }

bool named(const Node& n, std::string_view tag) { return element_name(n) == tag; }

// True for CJK punctuation, ideographs and full-width forms. Kana lie outside these ranges, so a
// query in kana alone gives false. search_bing picks its market by this.
bool has_cjk(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const DecodedChar c = decode_char_at(text, i);
    if ((c.value >= 0x3000 && c.value <= 0x303F) || (c.value >= 0x3400 && c.value <= 0x4DBF) ||
        (c.value >= 0x4E00 && c.value <= 0x9FFF) || (c.value >= 0xFF00 && c.value <= 0xFFEF)) {
      return true;
    }
    i += c.length;
  }
  return false;
}

// Works on bytes and checks the whole result at the end, since one character may be spread over
// several escapes: "%E4%BD%A0" is a single one. Malformed escapes such as "%zz" stay as written,
// and so does "+". Nothing is returned when the bytes are not valid UTF-8.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
        hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      // Skips the two digits; the loop's own step skips the percent sign.
      i += 2;
    } else {
      out += text[i];
    }
  }
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace

// Replaces the fetcher's generic prefix by one with the source, so that it does not appear twice:
// for "github", "request failed: timeout" becomes "github request failed: timeout" and "read body
// failed: reset" becomes "read github response failed: reset".
std::string source_failure(std::string_view source, const std::string& error) {
  constexpr std::string_view kSend = "request failed: ";
  constexpr std::string_view kRead = "read body failed: ";
  if (error.starts_with(kRead)) return fmt::format("read {} response failed: {}", source, error.substr(kRead.size()));
  if (error.starts_with(kSend)) return fmt::format("{} request failed: {}", source, error.substr(kSend.size()));
  return fmt::format("{} request failed: {}", source, error);
}

std::string encode_query(std::string_view query) {
  std::string out;
  // Every byte outside the unreserved URL characters is escaped, so "c++ 你" becomes
  // "c%2B%2B%20%E4%BD%A0". The byte has to be unsigned, as a negative value would be formatted
  // with a minus sign.
  for (unsigned char c : query) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A tag vanishes without leaving a space, so a word that is only partly marked up stays whole:
// "<b>foo</b>bar" gives "foobar". Entities are replaced afterwards, so an escaped "&lt;b&gt;"
// survives as text.
std::string strip_html_tags(std::string_view text) {
  std::string stripped;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t gt = text[i] == '<' ? text.find('>', i + 1) : std::string_view::npos;
    if (gt != std::string_view::npos && gt > i + 1) {
      i = gt + 1;
    } else {
      stripped += text[i++];
    }
  }
  return std::string(trim_white_space(replace_common_entities(stripped)));
}

// Builds the request without sending it. The key of the binding travels in the Authorization
// header, so the endpoint should belong to the same binding. Any status is accepted, which leaves
// it to the caller to tell an error answer from a result.
FetchRequest bound_service_request(const config::SearchSourceBinding& binding, std::string endpoint, std::string body,
                                   std::chrono::milliseconds timeout) {
  FetchRequest request;
  request.method = "POST";
  request.url = std::move(endpoint);
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json"},
                     {"Authorization", "Bearer " + binding.api_key}};
  request.body = std::move(body);
  request.retry_send_failure = false;
  request.retry_on_busy = false;
  request.accept_any_status = true;
  request.total_timeout = timeout;
  return request;
}

// ---- parsers ----

SearchHits parse_github_answer(std::string_view body, std::uint64_t count) {
  auto json = parse_answer(body, "github");
  if (!json) return std::unexpected(json.error());
  // An error object without "items" ends here, while an empty array passes and gives an empty
  // list.
  if (!json->is_object() || !json->contains("items") || !(*json)["items"].is_array()) {
    return std::unexpected(std::string("github: no items in response"));
  }
  std::vector<SearchResult> hits;
  const Json& items = (*json)["items"];
  // The count bounds the entries looked at, not the hits: a skipped entry is not made up for by a
  // later one.
  for (std::size_t i = 0; i < items.size() && i < count; ++i) {
    const Json& item = items[i];
    SearchResult hit{.title = string_member(item, "full_name"), .url = string_member(item, "html_url"), .snippet = {}};
    // A title that is not empty also proves that the item is an object, which the find calls below
    // rely on.
    if (hit.title.empty() || hit.url.empty()) continue;
    std::int64_t stars = 0;
    if (auto it = item.find("stargazers_count"); it != item.end() && it->is_number_integer()) {
      // The two integer kinds are read separately. An unsigned value above INT64_MAX does not fit
      // the signed counter and is shown as 0.
      if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        stars = u <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(u) : 0;
      } else {
        stars = it->get<std::int64_t>();
      }
    }
    std::string language = "unknown";
    if (auto it = item.find("language"); it != item.end() && it->is_string()) language = it->get<std::string>();
    const std::string description = string_member(item, "description");
    // Without a description the snippet starts at the bracket, as in "[C++] ⭐120".
    hit.snippet = description.empty() ? fmt::format("[{}] ⭐{}", language, stars)
                                      : fmt::format("{} [{}] ⭐{}", description, language, stars);
    hits.push_back(std::move(hit));
  }
  return hits;
}

SearchHits parse_docs_answer(std::string_view body, std::string_view query, std::uint64_t count, std::string_view site) {
  auto json = parse_answer(body, "mdn docs");
  if (!json) return std::unexpected(json.error());
  if (!json->is_object() || !json->contains("documents") || !(*json)["documents"].is_array()) {
    return std::unexpected(std::string("mdn docs: no documents in response"));
  }
  const auto query_tokens = tokenize(query);
  std::vector<SearchResult> hits;
  for (const Json& doc : (*json)["documents"]) {
    SearchResult hit{.title = string_member(doc, "title"),
                     .url = std::string(site) + string_member(doc, "mdn_url"),
                     .snippet = string_member(doc, "summary")};
    // A document is kept only if its title shares at least one token with the query. When the
    // query yields no tokens there is nothing to compare, and every titled document passes.
    bool relevant = query_tokens.empty();
    for (const auto& t : tokenize(hit.title)) {
      if (std::find(query_tokens.begin(), query_tokens.end(), t) != query_tokens.end()) relevant = true;
    }
    if (relevant && !hit.title.empty()) hits.push_back(std::move(hit));
    // Here the count bounds the hits kept, so documents dropped as irrelevant do not use it up.
    if (hits.size() >= count) break;
  }
  return hits;
}

SearchHits parse_wikipedia_answer(std::string_view body, std::uint64_t count, std::string_view site) {
  auto json = parse_answer(body, "wikipedia");
  if (!json) return std::unexpected(json.error());
  // Points into json, which lives to the end of the function. It stays null unless "query" is an
  // object with an array "search" in it, so one test covers every wrong shape.
  const Json* results = nullptr;
  if (json->is_object()) {
    if (auto q = json->find("query"); q != json->end() && q->is_object()) {
      if (auto s = q->find("search"); s != q->end() && s->is_array()) results = &*s;
    }
  }
  if (results == nullptr) return std::unexpected(std::string("wikipedia: no search results in response"));
  std::vector<SearchResult> hits;
  for (std::size_t i = 0; i < results->size() && i < count; ++i) {
    const Json& item = (*results)[i];
    std::string title = string_member(item, "title");
    if (title.empty()) continue;
    // Page addresses use underscores for spaces, and the rest is escaped: "C++ templates" becomes
    // "C%2B%2B_templates". The hit's title keeps its spaces.
    std::string path = title;
    std::replace(path.begin(), path.end(), ' ', '_');
    hits.push_back(SearchResult{.title = title,
                                .url = fmt::format("{}/wiki/{}", site, encode_query(path)),
                                .snippet = strip_html_tags(string_member(item, "snippet"))});
  }
  return hits;
}

SearchHits parse_bing_page(std::string_view html, std::uint64_t count, std::string_view bing_host) {
  const HtmlDocument doc = HtmlDocument::parse_bounded(html);
  // Each result is an li with the class b_algo; the searches below stay inside one such block.
  const auto blocks = find_elements(doc.root(), [](const Node& n) { return named(n, "li") && has_class(n, "b_algo"); });
  std::vector<SearchResult> hits;
  for (std::size_t i = 0; i < blocks.size() && i < count; ++i) {
    const Node& block = *blocks[i];
    // Only a link under the block's h2 counts, so other links of the block cannot become the hit.
    const Node* link = first_element(block, [&](const Node& n) {
      return named(n, "a") && has_ancestor(n, block, [](const Node& p) { return named(p, "h2"); });
    });
    SearchResult hit;
    hit.title = trimmed_text(link);
    hit.url = link == nullptr ? "" : std::string(element_attribute(*link, "href").value_or(""));
    const bool redirect = hit.url.find(fmt::format("{}/redirect", bing_host)) != std::string::npos ||
                          hit.url.find(fmt::format("{}/url?", bing_host)) != std::string::npos;
    // Takes the target out of a redirect link: from "url=a%2Fb&x=1" the part up to "&" is decoded
    // to "a/b". If it does not decode to valid UTF-8, the redirect link itself stays.
    if (const std::size_t at = hit.url.find("url="); redirect && at != std::string::npos) {
      const std::string_view rest = std::string_view(hit.url).substr(at + 4);
      // The decoded target is a string of its own, so hit.url can be overwritten although rest
      // points into it.
      if (auto target = percent_decoded(rest.substr(0, rest.find('&')))) hit.url = std::move(*target);
    }
    const auto in_caption = [&](const Node& p) { return has_class(p, "b_caption"); };
    hit.snippet = trimmed_text(first_element(block, [&](const Node& n) {
      return named(n, "p") && has_ancestor(n, block, in_caption);
    }));
    // A caption without a paragraph gives its whole text instead. A hit may still have an empty
    // snippet.
    if (hit.snippet.empty()) hit.snippet = trimmed_text(first_element(block, in_caption));
    // A block without a heading link has an empty title and drops out here, as do relative and
    // script targets.
    if (!hit.title.empty() && hit.url.starts_with("http")) hits.push_back(std::move(hit));
  }
  return hits;
}

SearchHits parse_ddg_lite_page(std::string_view html, std::uint64_t count) {
  const HtmlDocument doc = HtmlDocument::parse_bounded(html);
  const auto rows = find_elements(doc.root(), [&](const Node& n) {
    return named(n, "tr") && has_ancestor(n, doc.root(), [](const Node& p) { return named(p, "table"); });
  });
  std::vector<SearchResult> hits;
  for (std::size_t i = 0; i < rows.size() && i < count; ++i) {
    const auto cells = find_elements(*rows[i], [](const Node& n) { return named(n, "td"); });
    // The link is looked for in the second cell, so rows with fewer than two cells are passed
    // over.
    if (cells.size() < 2) continue;
    const Node& cell = *cells[1];
    const Node* link = first_element(cell, [](const Node& n) { return named(n, "a"); });
    if (link == nullptr) continue;
    SearchResult hit{.title = trimmed_text(link),
                     .url = std::string(element_attribute(*link, "href").value_or("")),
                     .snippet = {}};
    if (hit.title.empty() || hit.url.empty()) continue;
    // The snippet is what stands between the first and the second line break after the link.
    const Node* top = link;
    while (top->parent != nullptr && top->parent != &cell) top = top->parent;
    // The link may sit inside other elements, so top was moved up to the direct child of the cell
    // that holds it; the loop below compares it with the cell's children.
    const GumboVector& children = cell.v.element.children;
    // The state of the scan: -1 before the link, 0 after it, 1 between the first and second break,
    // where text is collected, and 2 ends it. For link, br, "text", br, "site" the piece is
    // "text". Only breaks that are direct children of the cell are counted.
    int breaks = -1;
    std::string piece;
    for (unsigned k = 0; k < children.length; ++k) {
      const auto* child = static_cast<const Node*>(children.data[k]);
      if (breaks < 0) {
        if (child == top) breaks = 0;
        continue;
      }
      if (is_element_node(*child) && named(*child, "br")) {
        if (++breaks == 2) break;
        continue;
      }
      if (breaks == 1) piece += node_text(*child);
    }
    // With no break after the link the snippet stays empty, but the hit is kept.
    if (breaks >= 1) {
      // The page's &nbsp; reads as a plain space, as the other entities of a snippet do.
      std::string spaced;
      spaced.reserve(piece.size());
      for (std::size_t i = 0; i < piece.size(); ++i) {
        // U+00A0 is two bytes in UTF-8, so both are compared and the second is skipped. A first
        // byte followed by anything else belongs to another character and is copied.
        const bool nbsp = piece[i] == '\xC2' && i + 1 < piece.size() && piece[i + 1] == '\xA0';
        spaced += nbsp ? ' ' : piece[i];
        if (nbsp) ++i;
      }
      hit.snippet = std::string(trim_white_space(spaced));
    }
    hits.push_back(std::move(hit));
  }
  return hits;
}

SearchHits parse_deepseek_answer(std::string_view body, std::uint64_t count) {
  auto json = parse_answer(body, "deepseek search");
  if (!json) return std::unexpected(json.error());
  if (!json->is_object() || !json->contains("results") || !(*json)["results"].is_array()) {
    return std::unexpected(std::string("deepseek search: no results array in response"));
  }
  std::vector<SearchResult> hits;
  for (const Json& item : (*json)["results"]) {
    const auto member = [&](const char* key) { return std::string(trim_white_space(string_member(item, key))); };
    SearchResult hit{.title = member("title"), .url = member("url"), .snippet = member("summary")};
    // The summary is preferred; the snippet member serves only when the summary is missing or
    // blank.
    if (hit.snippet.empty()) hit.snippet = member("snippet");
    if (hit.title.empty() || hit.url.empty()) continue;
    hits.push_back(std::move(hit));
    if (hits.size() >= count) break;
  }
  return hits;
}

// ---- sources ----

SearchHits search_github(std::string_view query, std::uint64_t count, const SearchServices& services) {
  const std::string url = fmt::format("{}/search/repositories?q={}&per_page={}&sort=stars&order=desc",
                                      services.endpoints.github, encode_query(query), clamp_size(count, 20));
  VLOG_INFO("[web_search] trying GitHub: {}", url);
  std::vector<std::pair<std::string, std::string>> headers = {{"Accept", "application/vnd.github.v3+json"}};
  // The first variable that is not blank wins, and its value is trimmed before it goes into the
  // header. With neither set the request is sent without authorization.
  for (const char* name : {"GITHUB_TOKEN", "GH_TOKEN"}) {
    const auto value = services.env ? services.env(name) : std::nullopt;
    if (value && !trim_white_space(*value).empty()) {
      headers.emplace_back("Authorization", "Bearer " + std::string(trim_white_space(*value)));
      break;
    }
  }
  auto page = get_json(url, std::move(headers), services);
  if (!page) return std::unexpected(source_failure("github", page.error()));
  // Tested before parsing, because such an answer would otherwise be reported as one without
  // items. The reset value comes from the server and is shown only when it is plain readable text.
  if (page->status == 403 || page->status == 429) {
    const auto reset = net::find_header(page->headers, "x-ratelimit-reset");
    return std::unexpected(fmt::format("github rate limited (set GITHUB_TOKEN to raise the limit); reset at {}",
                                       reset && is_readable_header_value(*reset) ? *reset : "unknown"));
  }
  auto hits = parse_github_answer(page->bytes, count);
  if (hits) VLOG_INFO("[web_search] GitHub returned {} results", hits->size());
  return hits;
}

SearchHits search_docs(std::string_view query, std::uint64_t count, const SearchServices& services) {
  const std::string url = fmt::format("{}/api/v1/search?q={}&locale=en-US&size={}", services.endpoints.docs,
                                      encode_query(query), clamp_size(count, 20));
  VLOG_INFO("[web_search] trying MDN Docs: {}", url);
  auto page = get_json(url, {{"Accept", "application/json"}}, services);
  if (!page) return std::unexpected(source_failure("mdn docs", page.error()));
  // The service's own base address is passed along because the answer holds relative paths, which
  // the parser appends to it.
  auto hits = parse_docs_answer(page->bytes, query, count, services.endpoints.docs);
  if (hits) VLOG_INFO("[web_search] MDN Docs returned {} results", hits->size());
  return hits;
}

SearchHits search_wikipedia(std::string_view query, std::uint64_t count, const SearchServices& services) {
  const std::string url =
      fmt::format("{}/w/api.php?action=query&list=search&srsearch={}&format=json&srlimit={}&origin=*",
                  services.endpoints.wikipedia, encode_query(query), clamp_size(count, 20));
  VLOG_INFO("[web_search] trying Wikipedia: {}", url);
  auto page = get_json(url, {{"Accept", "application/json"}}, services);
  if (!page) return std::unexpected(source_failure("wikipedia", page.error()));
  auto hits = parse_wikipedia_answer(page->bytes, count, services.endpoints.wikipedia);
  if (hits) VLOG_INFO("[web_search] Wikipedia returned {} results", hits->size());
  return hits;
}

SearchHits search_bing(std::string_view query, std::uint64_t count, const SearchServices& services) {
  const bool chinese = has_cjk(query);
  const std::string_view market = chinese ? "zh-CN" : "en-US";
  const std::string_view language = chinese ? "zh-CN" : "en";
  const std::string url = fmt::format("{}/search?q={}&count={}&setmkt={}&setlang={}", services.endpoints.bing,
                                      encode_query(query), clamp_size(count, 20), market, language);
  VLOG_INFO("[web_search] trying Bing (mkt={}): {}", market, url);
  auto page = get_result_page(url, "bing", services);
  if (!page) return std::unexpected(page.error());
  // The host comes from the configured endpoint, so redirect links are recognised under that
  // address as well; the fixed name is used only when the endpoint cannot be parsed.
  const auto host = net::parse_url(services.endpoints.bing);
  auto hits = parse_bing_page(*page, count, host ? host->host : "www.bing.com");
  if (hits) VLOG_INFO("[web_search] Bing returned {} results", hits->size());
  return hits;
}

SearchHits search_ddg_lite(std::string_view query, std::uint64_t count, const SearchServices& services) {
  // The count is not part of this URL; the parser alone applies it.
  const std::string url = fmt::format("{}/lite/?q={}", services.endpoints.ddg_lite, encode_query(query));
  VLOG_INFO("[web_search] trying DDG Lite: {}", url);
  auto page = get_result_page(url, "ddg lite", services);
  if (!page) return std::unexpected(page.error());
  auto hits = parse_ddg_lite_page(*page, count);
  if (hits) VLOG_INFO("[web_search] DDG Lite returned {} results", hits->size());
  return hits;
}

SearchHits search_deepseek(const config::SearchSourceBinding& binding, std::string_view query, std::uint64_t count,
                           const SearchServices& services) {
  // Trimmed first, so leading white space does not use up the 128 characters, and cut by
  // characters, which keeps multi-byte ones whole. A blank query is refused before any request is
  // made.
  const std::string q(take_chars(trim_white_space(query), 128));
  if (q.empty()) return std::unexpected(std::string("deepseek search: query cannot be empty"));
  const std::string endpoint = binding.base_url + "/v1/tools/search";
  VLOG_INFO("[web_search] trying DeepSeek search: {} (count={})", endpoint, count);
  Json body = Json::object();
  body["query"] = q;
  body["count"] = clamp_size(count, 50);
  body["need_content"] = false;
  auto page = fetch_raw(bound_service_request(binding, endpoint, body.dump(), kDeepseekSearchTimeout), services.fetch,
                        services.stop);
  if (!page) return std::unexpected(source_failure("deepseek search", page.error()));
  // The request accepts any status, so errors have to be sorted out here, before the body is
  // parsed as results.
  if (page->status < 200 || page->status > 299) {
    // Stands for every status without a case below, 5xx among them.
    std::string_view message = "服务端错误";
    switch (page->status) {
      case 400: message = "请求参数不合法"; break;
      case 401: message = "鉴权失败，检查该 deepseek 段的 api_key"; break;
      case 402: message = "账户余额不足，请充值后重试"; break;
      case 403: message = "请求被安全策略拒绝"; break;
      case 404: message = "接口不存在（检查 base_url 是否为官方端点）"; break;
      case 408: message = "读取请求体超时"; break;
      case 413: message = "请求体超过大小限制"; break;
      case 429: message = "超过账号级 QPS 限制（Search 5 QPS）"; break;
      default: break;
    }
    // Cleaned before the cut, so that the 300 characters are counted on valid text; the excerpt
    // goes into the failure message next to the status.
    const std::string text = sanitize_utf8(page->bytes);
    return std::unexpected(fmt::format("deepseek search HTTP {}: {} ({})", page->status, message,
                                       trim_white_space(take_chars(text, 300))));
  }
  auto hits = parse_deepseek_answer(page->bytes, count);
  if (hits) VLOG_INFO("[web_search] DeepSeek search returned {} results", hits->size());
  return hits;
}

}  // namespace velkor::web
