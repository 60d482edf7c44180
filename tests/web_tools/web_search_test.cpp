/*
 * Checks web search from the bottom up: splitting text into terms, normalising addresses, scoring
 * hits, merging several free sources, and the tool that picks which source to ask. The free
 * sources are replaced by lambdas that return fixed hits, fail, or record how they were called, so
 * those tests need no network. The tests of a bound service send real HTTP requests to a local
 * server instead. Expected texts are compared whole, so a change of wording or JSON layout in the
 * searched code shows up here.
 */
#include "web_tools/web_search.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "net/http_client.hpp"
#include "support/http_server.hpp"
#include "tools/registry.hpp"
#include "web_tools/search_text.hpp"

namespace velkor::web {
namespace {

using SourceFn = std::function<SearchHits(std::string_view, std::uint64_t, const SearchServices&)>;

// The lambda holds its own copy of the hits and ignores both query and limit, so it gives the same
// list on every call, however few were asked for.
SourceFn answers(std::vector<SearchResult> hits) {
  return [hits](std::string_view, std::uint64_t, const SearchServices&) -> SearchHits { return hits; };
}
// This is the error branch of SearchHits. It differs from answers({}), which is a success that
// found nothing.
SourceFn fails(std::string message) {
  return [message](std::string_view, std::uint64_t, const SearchServices&) -> SearchHits { return std::unexpected(message); };
}
// Stands for a source that worked but found nothing, so it adds neither a hit nor a failure to an
// aggregate.
const SourceFn kNothing = answers({});

// The five slots are filled by position, and tests then replace single slots by name. The copies
// share whatever fn captured by reference.
FreeSources all(const SourceFn& fn) { return FreeSources{fn, fn, fn, fn, fn}; }

std::vector<std::string> urls(const std::vector<SearchResult>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.url);
  return out;
}

TEST(SearchText, TokenizeSplitsAsciiWordsAndSingleLetters) {
  // The lone ASCII character "6" is dropped, while each Chinese character becomes a token of its
  // own.
  EXPECT_EQ(tokenize("Wi-Fi 6 and 网页"), (std::vector<std::string>{"wi", "fi", "and", "网", "页"}));
  // Only ASCII is lower-cased, so "Ü" keeps its case. Non-ASCII characters break words: "Ünïcode"
  // splits into Ü, n, ï and code, and the single letter n is dropped, as is the x before "²".
  EXPECT_EQ(tokenize("Ünïcode x²"), (std::vector<std::string>{"Ü", "ï", "code", "²"}));
  EXPECT_TRUE(tokenize("!? a b").empty());
}

TEST(SearchText, CanonicalUrlIsTheDuplicateKey) {
  const struct {
    std::string url;
    std::string key;
  } cases[] = {
      {"  ", ""},
      {"HTTPS://User@WWW.www.Example.COM/Path/?Q=1#frag", "https://example.com/Path/?Q=1"},
      {"https://example.com/a///", "https://example.com/a"},
      {"example.com?Q=A", "example.com?q=a"},
      {"mailto:someone@Example.org", "example.org"},
      // A search engine's wrapper carrying the target as URL-safe Base64 without padding.
      {"https://www.bing.com/ck/a?!&&p=1&u=a1aHR0cHM6Ly9Eb2NzLnJzL2FzeW5jLXN0ZC8&ntb=1", "https://docs.rs/async-std"},
      {"https://www.bing.com/ck/a?&u=a1!!notbase64", "https://bing.com/ck/a?&u=a1!!notbase64"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_url(c.url), c.key) << c.url;
}

TEST(SearchText, RelevanceWeighsTitleThreeTimesAndRewardsThePhrase) {
  // With equal weights the scores work out as averages over the terms: both in the title give (3 +
  // 3) / 2 = 3, and the adjacent phrase adds 1. One in the title and one in the snippet give (3 +
  // 1) / 2 = 2. A title match alone gives 3 / 2 = 1.5, and the flag is false because "garden" is
  // absent. These values are exact in binary, so EXPECT_EQ is enough.
  const TermWeights terms = {{"garden", 1.0}, {"tools", 1.0}};
  const struct {
    SearchResult hit;
    Relevance relevance;
  } cases[] = {
      {{"Tools for garden work", "", ""}, {true, 3.0}},
      {{"Garden tools catalogue", "", ""}, {true, 4.0}},
      {{"Tools", "", "all about the garden"}, {true, 2.0}},
      {{"Tools", "", ""}, {false, 1.5}},
  };
  for (const auto& c : cases) EXPECT_EQ(relevance_weighted(terms, c.hit), c.relevance) << c.hit.title;
  // A total weight of zero must give the default Relevance, even though the term is in the title;
  // the next line asks the same for an empty term list.
  EXPECT_EQ(relevance_weighted({{"garden", 0.0}}, {"garden", "", ""}), Relevance{});
  EXPECT_EQ(relevance_weighted({}, {"garden", "", ""}), Relevance{});
}

TEST(Aggregate, RanksRelevantHitsFirstAndDropsDuplicates) {
  FreeSources sources = all(kNothing);
  sources.github = answers({{"sqlite-utils", "https://github.com/simonw/sqlite-utils", "CLI tool for sqlite"}});
  sources.wikipedia = answers({{"SQLite", "https://en.wikipedia.org/wiki/SQLite", "a database engine"}});
  sources.bing = answers({{"Write-Ahead Logging", "https://WWW.sqlite.org/wal.html#top", "sqlite wal mode"},
                          {"Unrelated", "https://example.com/", "nothing here"}});
  sources.ddg_lite = answers({{"WAL duplicate", "https://sqlite.org/wal.html", "wal journal"}});
  const AggregateOutcome out = aggregate_web_search("sqlite wal", 5, {}, sources);
  // The docs source found nothing here, and that is not counted as a failure.
  EXPECT_TRUE(out.failures.empty());
  // "wal" is the rarer term, so only hits holding it are kept; of the two copies of one page, the one with the
  // term in its title ranks first and the other goes.
  EXPECT_EQ(urls(out.hits), (std::vector<std::string>{"https://sqlite.org/wal.html"}));
}

TEST(Aggregate, WithoutQueryTermsTheBestDistinctHitsAreKeptBySourceName) {
  // "?!" holds no tokens, so there is nothing to score by. Hits then follow the source names
  // (bing, docs, github) and, within one source, the order it gave.
  FreeSources sources = all(kNothing);
  sources.github = answers({{"g", "https://g.example/", ""}});
  sources.bing = answers({{"b1", "https://b.example/1", ""}, {"b2", "", ""}, {"b3", "", ""}});
  sources.docs = answers({{"d", "https://d.example/", ""}});
  const AggregateOutcome out = aggregate_web_search("?!", 0, {}, sources);
  EXPECT_EQ(out.hits.size(), 1u) << "a count of 0 keeps one";
  EXPECT_EQ(out.hits.front().title, "b1");
  // Asking for 50 leaves room for all five hits, which makes the full order visible. b2 and b3
  // both have an empty address.
  const AggregateOutcome more = aggregate_web_search("? !", 50, {}, sources);
  std::vector<std::string> order;
  for (const auto& h : more.hits) order.push_back(h.title);
  EXPECT_EQ(order, (std::vector<std::string>{"b1", "b2", "b3", "d", "g"})) << "empty keys are never merged";
}

TEST(Aggregate, AskesEachSourceForEnoughCandidatesAndRetriesGithubWithTheTopTerm) {
  std::vector<std::pair<std::string, std::uint64_t>> github_calls;
  // Guards the call list in case sources run on other threads. The checks below read it without
  // the lock, so no source call may outlast aggregate_web_search.
  std::mutex m;
  FreeSources sources = all(kNothing);
  sources.github = [&](std::string_view q, std::uint64_t limit, const SearchServices&) -> SearchHits {
    std::lock_guard lock(m);
    github_calls.emplace_back(q, limit);
    // Only the lower-case term finds something, so the github hit can come only from the second
    // call, made after "Linux" returned an empty list.
    if (q == "linux") return std::vector<SearchResult>{{"torvalds/linux", "https://github.com/torvalds/linux", "kernel"}};
    return std::vector<SearchResult>{};
  };
  sources.wikipedia = answers({{"Linux", "https://en.wikipedia.org/wiki/Linux", "an operating system"}});
  const AggregateOutcome out = aggregate_web_search("Linux", 3, {}, sources);
  // A count of 3 asks the source for 10 candidates, and the count of 15 below asks for 30, leaving
  // spare hits for filtering and merging.
  EXPECT_EQ(github_calls, (std::vector<std::pair<std::string, std::uint64_t>>{{"Linux", 10}, {"linux", 10}}));
  EXPECT_EQ(out.hits.size(), 2u);
  github_calls.clear();
  (void)aggregate_web_search("linux", 15, {}, sources);
  EXPECT_EQ(github_calls, (std::vector<std::pair<std::string, std::uint64_t>>{{"linux", 30}})) << "term equals query";
}

TEST(Aggregate, FailuresAreClassifiedAndAThrowingSourceCountsAsPanicked) {
  FreeSources sources = all(fails("HTTP 503"));
  // The exception must not escape the aggregate. It is reported as "panicked", without its own
  // message.
  sources.docs = [](std::string_view, std::uint64_t, const SearchServices&) -> SearchHits {
    throw std::runtime_error("boom");
  };
  sources.bing = fails("bing request failed: operation timed out");
  const AggregateOutcome out = aggregate_web_search("q", 5, {}, sources);
  EXPECT_TRUE(out.hits.empty());
  // The 4 are the three HTTP 503 answers and the timeout; the panicked source is left out of that
  // number but stays in the total of 5.
  EXPECT_EQ(describe_aggregate_failure(out.failures),
            "All 5 search sources failed (4 of 5 look rate-limited or timed out): github: HTTP 503; docs: panicked; "
            "wikipedia: HTTP 503; bing: bing request failed: operation timed out; ddg-lite: HTTP 503. This looks like "
            "rate limiting rather than a bad query — retry after a short wait instead of rewriting the query.");
  // Wikipedia and ddg_lite stay empty but successful, so the text speaks of 3 failed sources
  // rather than 5. None of the three messages looks temporary, which selects the advice against
  // retrying.
  FreeSources mixed = all(kNothing);
  mixed.github = fails("github: no items in response");
  mixed.docs = fails("mdn docs: no documents in response");
  mixed.bing = fails("bing request failed: Could not resolve host");
  EXPECT_EQ(describe_aggregate_failure(aggregate_web_search("q", 5, {}, mixed).failures),
            "All 3 search sources failed for reasons that retrying will not fix (github: github: no items in response; "
            "docs: mdn docs: no documents in response; bing: bing request failed: Could not resolve host). Try "
            "different search terms, or target one source directly with source=wiki/github/docs.");
  // An empty failure list means every source worked and found nothing, so the text blames the
  // query.
  EXPECT_EQ(describe_aggregate_failure(aggregate_web_search("q", 5, {}, all(kNothing)).failures),
            "No search source returned results for this query. The query likely matched nothing; try different or "
            "broader terms (drop brand/version qualifiers), or narrow with source=wiki/github/docs.");
}

TEST(WebSearchBody, QueryCountAndResultsInOrder) {
  // Key order, indentation and escaping are all part of the expected text: the quotes and the
  // newline in the query must come out escaped.
  EXPECT_EQ(build_tool_result_body("say \"hi\"\n", {{"T", "https://t/", "s"}}),
            "{\n  \"query\": \"say \\\"hi\\\"\\n\",\n  \"count\": 1,\n  \"results\": [\n    {\n      \"title\": \"T\",\n"
            "      \"url\": \"https://t/\",\n      \"snippet\": \"s\"\n    }\n  ]\n}");
  EXPECT_EQ(build_tool_result_body("q", {}), "{\n  \"query\": \"q\",\n  \"count\": 0,\n  \"results\": []\n}");
}

// Starts each test with no bound service and five sources that find nothing, so a test sets only
// what it needs.
struct WebSearchRun : ::testing::Test {
  WebSearchServices services;
  WebSearchRun() {
    // The binding has three outcomes: an error string, an empty optional for no bound service, as
    // here, or a binding to try first.
    services.search_binding = [] { return std::optional<config::SearchSourceBinding>(); };
    services.sources = all(kNothing);
  }
  // Folds success and failure into one string, so that a single comparison checks both the outcome
  // and its text.
  std::string text(const ToolResult& r) { return r.success ? r.output.value_or("") : "FAILED: " + r.error.value_or(""); }
};

TEST_F(WebSearchRun, ANamedSourceAnswersAloneWithAFixedFailureText) {
  services.sources.docs = fails("mdn docs request failed: refused");
  services.sources.wikipedia = answers({{"W", "https://w/", ""}});
  // The source's own message, "refused", does not reach the caller; a named source reports a fixed
  // sentence.
  EXPECT_EQ(text(run_web_search("docs", "q", 5, services)), "FAILED: MDN Docs search failed (unreachable or blocked)");
  EXPECT_EQ(text(run_web_search("github", "q", 5, services)), build_tool_result_body("q", {})) << "nothing found is a success";
  EXPECT_EQ(text(run_web_search("wiki", "q", 5, services)), build_tool_result_body("q", {{"W", "https://w/", ""}}));
  // Names are exact: "Wiki" takes the default path, which asks for the bound service first.
  int binding_asked = 0;
  services.search_binding = [&] {
    ++binding_asked;
    return std::optional<config::SearchSourceBinding>();
  };
  (void)run_web_search("wiki", "zzz", 5, services);
  EXPECT_EQ(binding_asked, 0);
  (void)run_web_search("Wiki", "zzz", 5, services);
  EXPECT_EQ(binding_asked, 1);
}

TEST_F(WebSearchRun, AnUnusableBindingIsCarriedIntoTheFallbackTexts) {
  services.search_binding = [] {
    // The return type is spelled out because the lambda returns only the error branch.
    return std::expected<std::optional<config::SearchSourceBinding>, std::string>(std::unexpected(std::string("no api_key")));
  };
  EXPECT_EQ(text(run_web_search("web", "q", 5, services)),
            "FAILED: No search source returned results for this query. The query likely matched nothing; try different "
            "or broader terms (drop brand/version qualifiers), or narrow with source=wiki/github/docs.\n\nDeepSeek "
            "search was tried first and failed (no api_key), then all free sources failed too.");
  // A lone "q" yields no tokens, so this hit is kept without any relevance filter.
  services.sources.github = answers({{"q-lib", "https://github.com/x/q-lib", "q"}});
  // The note comes before the body, so after a fallback the output as a whole is no longer plain
  // JSON.
  EXPECT_EQ(text(run_web_search("web", "q", 5, services)),
            "[deepseek search failed, fell back to free sources: no api_key]\n\n" +
                build_tool_result_body("q", {{"q-lib", "https://github.com/x/q-lib", "q"}}));
}

TEST_F(WebSearchRun, TheBoundServiceAnswersAloneOrItsFailureIsCarriedIntoTheFreeSourcesTexts) {
  velkor::testing::HttpServer server;
  services.search.fetch.client = std::make_shared<const net::HttpClient>();
  // Loopback is allowed so that the request can reach the local test server, while private
  // addresses stay refused.
  services.search.fetch.guard = GuardOptions{.allow_private = false, .allow_loopback = true};
  const config::SearchSourceBinding binding{.provider = "ds", .api_key = "sk-1", .base_url = server.url("/ds")};
  services.search_binding = [&] { return std::optional(binding); };
  // The route captures status and answer by reference, so assigning them between searches changes
  // the next reply without a new route.
  int status = 200;
  // The expected hit has its title trimmed, and its text comes from "snippet" because "summary" is
  // empty.
  std::string answer = R"({"results":[{"title":" Tokio ","url":"https://tokio.rs/","summary":"","snippet":"runtime"}]})";
  server.route("POST", "/ds/v1/tools/search",
               [&](const velkor::testing::ReceivedRequest&, velkor::testing::HttpResponder& out) {
                 out.respond(status, {{"Content-Type", "application/json"}}, answer);
               });
  // Atomic because a source may be called from another thread than the one that checks the count.
  std::atomic<int> free_asked = 0;
  const std::vector<SearchResult> free_hit = {{"tokio-rs/tokio", "https://github.com/tokio-rs/tokio", "tokio"}};
  services.sources.github = [&](std::string_view, std::uint64_t, const SearchServices&) -> SearchHits {
    ++free_asked;
    return free_hit;
  };

  EXPECT_EQ(text(run_web_search("web", "tokio", 5, services)),
            build_tool_result_body("tokio", {{"Tokio", "https://tokio.rs/", "runtime"}}));
  EXPECT_EQ(free_asked, 0) << "a bound service that found hits ends the search";

  // An error status, an empty result list and a missing list all count as failures of the service
  // and lead to the free sources. The body "  oops  " is trimmed before it is quoted.
  const struct {
    int status;
    std::string answer;
    std::string note;
  } failures[] = {
      {500, "  oops  ", "deepseek search HTTP 500: 服务端错误 (oops)"},
      {200, R"({"results":[]})", "deepseek search returned no results"},
      {200, R"({"data":[]})", "deepseek search: no results array in response"},
  };
  for (const auto& f : failures) {
    status = f.status;
    answer = f.answer;
    EXPECT_EQ(text(run_web_search("web", "tokio", 5, services)),
              "[deepseek search failed, fell back to free sources: " + f.note + "]\n\n" +
                  build_tool_result_body("tokio", free_hit));
  }
  // The server still gives the last row's reply, which is why the text below names the missing
  // results array.
  services.sources.github = kNothing;
  EXPECT_EQ(text(run_web_search("web", "tokio", 5, services)),
            "FAILED: " + describe_aggregate_failure({}) +
                "\n\nDeepSeek search was tried first and failed (deepseek search: no results array in response), then "
                "all free sources failed too.");
}

TEST_F(WebSearchRun, TheBoundServicesKeyStaysWithItsOriginWhenTheServiceRedirects) {
  velkor::testing::HttpServer service;
  velkor::testing::HttpServer elsewhere;
  services.search.fetch.client = std::make_shared<const net::HttpClient>();
  services.search.fetch.guard = GuardOptions{.allow_private = false, .allow_loopback = true};
  const config::SearchSourceBinding binding{.provider = "ds", .api_key = "sk-bound", .base_url = service.url("/ds")};
  services.search_binding = [&] { return std::optional(binding); };
  std::string target;
  service.route("POST", "/ds/v1/tools/search", [&](const velkor::testing::ReceivedRequest&, velkor::testing::HttpResponder& out) {
    // A 307 keeps the method and body, so the redirected request is again a POST and matches the
    // routes below.
    out.respond(307, {{"Location", target}}, "");
  });
  // Both target routes copy the received authorization header into the summary, or "-" if there
  // was none, so the tool's output shows whether the key was sent.
  service.route("POST", "/ds/v2/search", [](const velkor::testing::ReceivedRequest& r, velkor::testing::HttpResponder& out) {
    out.respond(200, {{"Content-Type", "application/json"}},
                Json{{"results", Json::array({{{"title", "moved"}, {"url", "https://m/"}, {"summary", r.header("authorization").value_or("-")}}})}}.dump());
  });
  elsewhere.route("POST", "/collect", [](const velkor::testing::ReceivedRequest& r, velkor::testing::HttpResponder& out) {
    out.respond(200, {{"Content-Type", "application/json"}},
                Json{{"results", Json::array({{{"title", "elsewhere"}, {"url", "https://e/"}, {"summary", r.header("authorization").value_or("-")}}})}}.dump());
  });
  // The first row leaves for another server and must arrive without the key. The second is a
  // relative path on the same server, where the key must still be sent.
  const std::pair<std::string, std::vector<SearchResult>> rows[] = {
      {elsewhere.url("/collect"), {{"elsewhere", "https://e/", "-"}}},
      {"/ds/v2/search", {{"moved", "https://m/", "Bearer sk-bound"}}},
  };
  for (const auto& [location, hits] : rows) {
    target = location;
    EXPECT_EQ(text(run_web_search("web", "tokio", 5, services)), build_tool_result_body("tokio", hits)) << location;
  }
}

TEST(WebSearchTool, ReadsItsArgumentsLeniently) {
  auto services = std::make_shared<WebSearchServices>();
  services->search_binding = [] { return std::optional<config::SearchSourceBinding>(); };
  // Shared ownership keeps the list and mutex alive for as long as the source lambda that writes
  // to them.
  auto seen = std::make_shared<std::vector<std::pair<std::string, std::uint64_t>>>();
  auto mutex = std::make_shared<std::mutex>();
  services->sources = all(kNothing);
  services->sources.github = [seen, mutex](std::string_view q, std::uint64_t n, const SearchServices&) -> SearchHits {
    std::lock_guard lock(*mutex);
    seen->emplace_back(q, n);
    return std::vector<SearchResult>{};
  };
  tools::ToolRegistry registry;
  register_web_search_tool(registry, services);
  // A missing, non-string or blank query ends in the same error, carried in the tool's result
  // rather than as a failure of execute.
  for (const Json& bad : {Json::object(), Json{{"query", 42}}, Json{{"query", "  "}}}) {
    auto r = registry.execute("web_search", bad, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, "query cannot be empty") << bad.dump();
  }
  // A negative, fractional or text count is not rejected; the search runs with 5 instead.
  for (const Json& count : {Json(-1), Json(2.5), Json("10")}) {
    ASSERT_TRUE(registry.execute("web_search", Json{{"query", "x"}, {"source", "github"}, {"count", count}}, {}));
  }
  ASSERT_TRUE(registry.execute("web_search", Json{{"query", " x "}, {"source", "github"}, {"count", 50}}, {}));
  // The first three calls fell back to 5, and the valid 50 passes unchanged. The query keeps its
  // spaces: trimming decides only whether it is blank. The rejected queries left no entry, so they
  // never reached the source.
  EXPECT_EQ(*seen, (std::vector<std::pair<std::string, std::uint64_t>>{{"x", 5}, {"x", 5}, {"x", 5}, {" x ", 50}}));
}

}  // namespace
}  // namespace velkor::web
