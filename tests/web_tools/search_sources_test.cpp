/*
 * Checks how the answers of GitHub, MDN, Wikipedia, Bing, DuckDuckGo Lite and DeepSeek become
 * search hits, and how each service is asked. The first tests hand saved or hand-written answers
 * straight to the parsers, with no network. The SearchFetch tests then run the search functions
 * against a loopback server that plays all the services, each under its own path, and read back
 * the requests it received. A search gives either a list of hits, which may be empty, or an error
 * text that names its source.
 */
#include "web_tools/search_sources.hpp"

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "support/http_server.hpp"
#include "support/refusing_port.hpp"
#include "support/temp_env.hpp"

namespace velkor::web {
namespace {

using velkor::testing::HttpResponder;
using velkor::testing::HttpServer;
using velkor::testing::ReceivedRequest;

std::string answer(const char* name) { return velkor::testing::read_file(velkor::testing::fixture(std::string("web/search/") + name)); }

// A failed search gives an empty list here, the same as one that found nothing. Tests for which
// the difference matters check the hits themselves first.
std::vector<std::string> titles(const SearchHits& hits) {
  std::vector<std::string> out;
  if (hits) {
    for (const auto& h : *hits) out.push_back(h.title);
  }
  return out;
}

TEST(SearchAnswers, GithubRepositoriesBecomeHitsWithStarsAndLanguage) {
  // The saved answer has more items than hits: asked for 10 it gives two, but asked for 2 it gives
  // one, since the second item read yields no hit and still uses up the count.
  const auto hits = parse_github_answer(answer("github.json"), 10);
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(*hits, (std::vector<SearchResult>{
                       {"BurntSushi/ripgrep", "https://github.com/BurntSushi/ripgrep",
                        "ripgrep recursively searches directories for a regex pattern [Rust] ⭐48211"},
                       {"tools/grep-tools", "https://github.com/tools/grep-tools", "[unknown] ⭐12"}}));
  // Only the first `count` items are read, skipped ones included.
  EXPECT_EQ(titles(parse_github_answer(answer("github.json"), 2)), std::vector<std::string>{"BurntSushi/ripgrep"});
  // The arrow needs a value to read, so this line relies on an empty item list being a success; an
  // error is kept for an answer without the list.
  EXPECT_TRUE(parse_github_answer(R"({"total_count":0,"items":[]})", 10)->empty()) << "nothing found is no error";
}

TEST(SearchAnswers, DocsKeepTitlesThatShareAQueryWord) {
  const auto hits = parse_docs_answer(answer("mdn.json"), "array flat", 10, "https://developer.mozilla.org");
  ASSERT_TRUE(hits) << hits.error();
  // The saved answer holds three documents, as the "?!" search below shows; the one missing here
  // has neither "array" nor "flat" in its title. One shared word is enough to be kept.
  ASSERT_EQ(titles(hits), (std::vector<std::string>{"Array.prototype.flat()", "Array.prototype.flatMap()"}));
  // The base address given to the parser is put in front of the site path of the document.
  EXPECT_EQ(hits->front().url, "https://developer.mozilla.org/en-US/docs/Web/JavaScript/Reference/Global_Objects/Array/flat");
  EXPECT_EQ(titles(parse_docs_answer(answer("mdn.json"), "?!", 10, "")).size(), 3u) << "no query words: all kept";
  EXPECT_EQ(titles(parse_docs_answer(answer("mdn.json"), "array", 1, "")).size(), 1u);
}

TEST(SearchAnswers, WikipediaTitlesBecomeArticleAddresses) {
  const auto hits = parse_wikipedia_answer(answer("wikipedia.json"), 10, "https://en.wikipedia.org");
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 2u);
  // The title becomes a path segment: words are joined by underscores and reserved characters are
  // escaped, "(" as %28, ")" as %29 and "+" as %2B. Unescaped, a title with "?" or "#" would end
  // the path early.
  EXPECT_EQ(hits->at(0).url, "https://en.wikipedia.org/wiki/C_%28programming_language%29");
  EXPECT_EQ(hits->at(0).snippet, "C is a general-purpose <b> programming language");
  EXPECT_EQ(hits->at(1).url, "https://en.wikipedia.org/wiki/C%2B%2B");
}

TEST(SearchAnswers, BingResultBlocksGiveTitleAddressAndCaption) {
  const auto hits = parse_bing_page(answer("bing.html"), 10, "www.bing.com");
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(*hits, (std::vector<SearchResult>{
                       {"Tokio - An asynchronous Rust runtime", "https://tokio.rs/",
                        "Tokio is an asynchronous runtime for the Rust programming language. It provides the building "
                        "blocks needed for writing network applications."},
                       {"async_std - Rust", "https://docs.rs/async-std/latest/", "Async version of the Rust standard library"},
                       {"Asynchronous Programming in Rust", "https://rust-lang.github.io/async-book/",
                        "The async book explains async/.await in depth."}}));
  EXPECT_EQ(titles(parse_bing_page(answer("bing.html"), 1, "www.bing.com")).size(), 1u);
}

TEST(SearchAnswers, DdgLiteRowsGiveLinkAndTheLineAfterIt) {
  // The second row has no line after its link, so its snippet is empty and the hit is still kept.
  // Its address stays as the page wrote it, redirect and missing scheme included.
  const auto hits = parse_ddg_lite_page(answer("ddg_lite.html"), 10);
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(*hits, (std::vector<SearchResult>{
                       {"Write-Ahead Logging - SQLite", "https://www.sqlite.org/wal.html",
                        "The default method by which SQLite implements atomic commit and rollback is a rollback "
                        "journal & more."},
                       {"WAL mode explained", "//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com%2Fwal", ""}}));
  // The snippet is what stands between the first line break after the link and the next one: "a
  // b", then " c" from inside the bold tag. The "x" after the second break and the "1." of the row
  // before are left out.
  const auto spaced =
      parse_ddg_lite_page("<table><tr><td>1.</td><td><a href='u'>T</a><br>a&nbsp;b<b>&nbsp;c</b> <br>x</td></tr></table>", 5);
  ASSERT_TRUE(spaced && spaced->size() == 1u);
  EXPECT_EQ(spaced->front().snippet, "a b c") << "&nbsp; is a plain space";
}

TEST(SearchAnswers, DeepseekResultsAreTrimmedAndPreferTheSummary) {
  const auto hits = parse_deepseek_answer(answer("deepseek.json"), 10);
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(*hits, (std::vector<SearchResult>{{"Tokio", "https://tokio.rs/", "An asynchronous runtime"},
                                              {"async-std", "https://async.rs/", "Async standard library"}}));
  // A count of 0 is raised to one, so the first result comes back where an empty list might be
  // expected.
  EXPECT_EQ(titles(parse_deepseek_answer(answer("deepseek.json"), 0)), std::vector<std::string>{"Tokio"});
}

TEST(SearchAnswers, AnswersOfTheWrongShapeAreErrorsThatNameTheSource) {
  // Each answer here is valid JSON that lacks the list its parser looks for, in one case by being
  // an array instead of an object. That is an error, not an empty result, so a changed or refused
  // answer is not taken for "nothing found".
  const struct {
    SearchHits hits;
    std::string error;
  } cases[] = {
      {parse_github_answer(R"({"message":"Validation Failed"})", 5), "github: no items in response"},
      {parse_docs_answer("[]", "q", 5, ""), "mdn docs: no documents in response"},
      {parse_wikipedia_answer(R"({"query":{}})", 5, ""), "wikipedia: no search results in response"},
      {parse_deepseek_answer(R"({"data":[]})", 5), "deepseek search: no results array in response"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.hits);
    EXPECT_EQ(c.hits.error(), c.error);
  }
  // This answer is not JSON at all. The end of the message is the JSON parser's own wording, so
  // only the start is compared.
  const auto broken = parse_github_answer("<html>", 5);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("parse github json failed: ")) << broken.error();
  // For the two sources read from HTML, a page without result blocks, or no page at all, is an
  // empty list and not an error.
  EXPECT_TRUE(parse_bing_page("<html><body>no results</body></html>", 5, "www.bing.com")->empty());
  EXPECT_TRUE(parse_ddg_lite_page("", 5)->empty());
}

TEST(SearchText, StripHtmlTagsAndEncodeQuery) {
  // Tags go first, then entities are read in turn: &amp;lt; becomes &lt; and then "<". Read the
  // other way round, a "<" that was meant as text could be taken for the start of a tag.
  EXPECT_EQ(strip_html_tags("  <b>a</b> &amp;lt; b  "), "a < b");
  // A space is %20 and not "+", the slash is escaped, the Chinese character goes out as its three
  // UTF-8 bytes, and "~" needs no escape.
  EXPECT_EQ(encode_query("a b/网~"), "a%20b%2F%E7%BD%91~");
}

// One server stands in for five services, told apart by the path prefix. The endpoints are filled
// in by position, so their order here must follow the order of the struct's fields: github, docs,
// wikipedia, bing, ddg.
struct SearchFetch : ::testing::Test {
  HttpServer server;
  SearchServices services;
  SearchFetch() {
    services.fetch.client = std::make_shared<const net::HttpClient>();
    // The server listens on a loopback address, which the address guard has to let through for
    // these tests.
    services.fetch.guard = GuardOptions{.allow_private = false, .allow_loopback = true};
    services.fetch.pause = [](std::chrono::milliseconds, std::stop_token) { return true; };
    const std::string base = server.url("");
    services.endpoints = {base + "/gh", base + "/mdn", base + "/wiki", base + "/bing", base + "/ddg"};
    // Stands in for the process environment, so a token set on the machine that runs the tests
    // does not reach the requests. GITHUB_TOKEN holds only blanks and must be passed over for
    // GH_TOKEN, which gives the "Bearer tok" expected below.
    services.env = [](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "GITHUB_TOKEN") return std::string("  ");
      if (std::string_view(name) == "GH_TOKEN") return std::string("tok");
      return std::nullopt;
    };
  }
};

TEST_F(SearchFetch, EachSourceAsksItsServiceTheDocumentedWay) {
  server.reply("GET", "/gh/search/repositories", 200, answer("github.json"));
  server.reply("GET", "/mdn/api/v1/search", 200, answer("mdn.json"));
  server.reply("GET", "/wiki/w/api.php", 200, answer("wikipedia.json"));
  server.reply("GET", "/bing/search", 200, answer("bing.html"), {{"Content-Type", "text/html; charset=utf-8"}});
  server.reply("GET", "/ddg/lite/", 200, answer("ddg_lite.html"));

  // The calls run one after another, so requests[0] to requests[4] below are in this order. The 50
  // asked for here is lowered to per_page=20; the smaller counts of the other sources go out
  // unchanged.
  EXPECT_EQ(search_github("grep tool", 50, services)->size(), 2u);
  EXPECT_EQ(search_docs("array flat", 3, services)->size(), 2u);
  EXPECT_EQ(search_wikipedia("C", 5, services)->size(), 2u);
  EXPECT_EQ(search_bing("网页 编码", 5, services)->size(), 3u) << "the engine link stays: the redirect host here is the test server";
  EXPECT_EQ(search_ddg_lite("sqlite wal", 5, services)->size(), 2u);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].target, "/gh/search/repositories?q=grep%20tool&per_page=20&sort=stars&order=desc");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(requests[0].header("Accept"), "application/vnd.github.v3+json");
  EXPECT_EQ(requests[1].target, "/mdn/api/v1/search?q=array%20flat&locale=en-US&size=3");
  EXPECT_EQ(requests[2].target, "/wiki/w/api.php?action=query&list=search&srsearch=C&format=json&srlimit=5&origin=*");
  EXPECT_EQ(requests[3].target, "/bing/search?q=%E7%BD%91%E9%A1%B5%20%E7%BC%96%E7%A0%81&count=5&setmkt=zh-CN&setlang=zh-CN");
  EXPECT_EQ(requests[3].header("Accept-Language"), "zh-CN,zh;q=0.9,en;q=0.8");
  EXPECT_EQ(requests[4].target, "/ddg/lite/?q=sqlite%20wal");
  // The GitHub and MDN interfaces are asked with the browser's name too, not just the two result
  // pages.
  for (const auto& r : requests) EXPECT_EQ(r.header("User-Agent"), std::string(kBrowserUserAgent));
}

TEST_F(SearchFetch, FailuresSayWhichSourceFailedAndHow) {
  // A 403 that carries this header is told as a rate limit, with the reset value passed on as it
  // came.
  server.reply("GET", "/gh/search/repositories", 403, "{}", {{"x-ratelimit-reset", "1700000000"}});
  // The status of this answer is not what gets reported: the body is parsed all the same, and the
  // error checked further down is the JSON parser's.
  server.reply("GET", "/wiki/w/api.php", 503, "<html>busy</html>");
  // Sends six blocks of 1 MiB without stating a length, so the client can notice the 5 MiB cap
  // only while reading. Once it stops reading, a chunk fails to go out and the handler ends.
  server.route("GET", "/bing/search", [](const ReceivedRequest&, HttpResponder& out) {
    out.begin_chunked(200, {{"Content-Type", "text/html"}});
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 6; ++i) {
      if (!out.chunk(block)) return;
    }
    out.finish();
  });
  // 6,000,000 bytes are over the cap of 5,242,880 as well, this time with the length stated in
  // advance.
  server.reply("GET", "/ddg/lite/", 200, std::string(6'000'000, 'x'));

  const struct {
    SearchHits hits;
    std::string error;
  } cases[] = {
      {search_github("q", 5, services), "github rate limited (set GITHUB_TOKEN to raise the limit); reset at 1700000000"},
      {search_bing("q", 5, services), "bing result page exceeds 5 MiB byte cap; source dropped"},
      // A stated length past the cap changes nothing: the page is cut at the cap, and a cut result page
      // is dropped as the one without a length is.
      {search_ddg_lite("q", 5, services), "ddg lite result page exceeds 5 MiB byte cap; source dropped"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.hits) << c.error;
    EXPECT_EQ(c.hits.error(), c.error);
  }
  const auto wiki = search_wikipedia("q", 5, services);
  ASSERT_FALSE(wiki);
  EXPECT_TRUE(wiki.error().starts_with("parse wikipedia json failed: ")) << wiki.error();
  // A port that refuses connections makes the request fail before there is any answer. What
  // follows the prefix is the client's own wording, so it is not compared.
  const velkor::testing::RefusingPort refusing;
  services.endpoints.docs = "http://127.0.0.1:" + std::to_string(refusing.port());
  const auto docs = search_docs("q", 5, services);
  ASSERT_FALSE(docs);
  EXPECT_TRUE(docs.error().starts_with("mdn docs request failed: ")) << docs.error();
}

TEST_F(SearchFetch, TheBoundServiceIsAskedWithItsKeyAndItsStatusIsExplained) {
  const config::SearchSourceBinding binding{.provider = "ds", .api_key = "sk-1", .base_url = server.url("/ds")};
  int status = 200;
  // The handler reads status by reference at each request, so the test changes the service's
  // behaviour by assigning to it between calls.
  server.route("POST", "/ds/v1/tools/search", [&](const ReceivedRequest&, HttpResponder& out) {
    out.respond(status, {{"Content-Type", "application/json"}}, status == 200 ? answer("deepseek.json") : "  quota exhausted  ");
  });
  const std::string long_query(200, 'q');
  // Both arguments are over their limits: the 200 letters are cut to 128 and the count of 100 is
  // lowered to 50, as the body below shows.
  auto hits = search_deepseek(binding, long_query, 100, services);
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(hits->size(), 2u);
  const auto sent = server.requests().back();
  EXPECT_EQ(sent.header("Authorization"), "Bearer sk-1");
  // Compared as text, so the order of the keys and the absence of spaces count too.
  EXPECT_EQ(sent.body, R"({"query":")" + std::string(128, 'q') + R"(","count":50,"need_content":false})");

  status = 402;
  auto refused = search_deepseek(binding, "q", 5, services);
  ASSERT_FALSE(refused);
  // The message joins the explanation of the status code with the body of the answer, trimmed and
  // put in brackets.
  EXPECT_EQ(refused.error(), "deepseek search HTTP 402: 账户余额不足，请充值后重试 (quota exhausted)");
  // The handler would still answer 402 here, so an error about the empty query shows that the
  // blank one is refused without regard to the service.
  auto blank = search_deepseek(binding, "   ", 5, services);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "deepseek search: query cannot be empty");
}

}  // namespace
}  // namespace velkor::web
