// The OpenRouter catalogue cache against a loopback catalogue server and a fake clock: freshness, the
// fall-back to a stale cache, reading the service's answer, the file format and its atomic replacement.
#include <gtest/gtest.h>

#include "llm/providers/model_catalogue.hpp"
#include "support/fake_clock.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/refusing_port.hpp"
#include "support/temp_env.hpp"
#include "support/tiny_proxy.hpp"

namespace velkor::llm {
namespace {

using std::chrono::seconds;

// The tests lean on the content and order of this recorded answer: it holds nine usable entries,
// with moonshotai/kimi-k2 at index 0 and openrouter/auto at index 8. A change to the JSON file
// therefore shifts the counts and indexes checked below.
std::string catalogue_fixture() { return velkor::testing::read_file(velkor::testing::fixture("llm/providers/openrouter_models.json")); }

// Fields other than the id and the context length keep their defaults, so a cache made from these
// entries shows how unset values are written and read.
OpenRouterEntry entry(std::string id, std::optional<std::uint64_t> context = std::nullopt) {
  OpenRouterEntry e;
  e.id = std::move(id);
  e.context_length = context;
  return e;
}

// GoogleTest builds a new fixture object for each test, so cache file, clock and request count
// start afresh every time. The constructor makes the server answer with the full catalogue; a test
// that needs another answer calls reply again for the same path.
class CatalogueCache : public ::testing::Test {
 protected:
  CatalogueCache() { server_.reply("GET", "/api/v1/models", 200, catalogue_fixture()); }

  // The source holds a pointer to clock_, not a copy of the time, so moving clock_ later changes
  // the age that ensure_cache works out. The base URL carries no path; the catalogue code adds
  // /api/v1/models itself.
  CatalogueSource source() const { return {.base_url = server_.url(""), .timeout = std::chrono::seconds(10), .clock = &clock_}; }
  // The count runs from the start of the test and is not reset between steps. An unchanged number
  // after a call proves that the call was served from the file.
  std::size_t fetches() const { return server_.requests().size(); }

  velkor::testing::TempDir dir_;
  // Must stay declared after dir_: members are initialised in declaration order, and this path is
  // built from that directory.
  std::filesystem::path file_ = dir_ / "config/openrouter_cache.json";
  velkor::testing::FakeClock clock_;
  velkor::testing::HttpServer server_;
};

TEST_F(CatalogueCache, FreshForSixHoursThenRefetched) {
  ASSERT_TRUE(save_cache(file_, std::vector{entry("old/model", 5)}, clock_));

  // 21600 seconds is exactly six hours, and the limit itself still counts as fresh: the old entry
  // comes back and the server sees no request.
  clock_.advance(seconds(21600));
  auto entries = ensure_cache(file_, source());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, "old/model");
  EXPECT_EQ(fetches(), 0u);

  // At an age of 21601 seconds the cache is stale, so this one extra second turns the same call
  // into a fetch.
  clock_.advance(seconds(1));
  entries = ensure_cache(file_, source());
  EXPECT_EQ(fetches(), 1u);
  ASSERT_EQ(entries.size(), 9u);
  EXPECT_EQ(entries[0].id, "moonshotai/kimi-k2");

  const auto saved = load_cache(file_);
  ASSERT_TRUE(saved);
  // What was returned must equal what was written. An entry field lost on the way to disk would
  // make this call and the next one disagree.
  EXPECT_EQ(saved->entries, entries);
  // The stamp is in whole seconds and comes from the source's clock, not the system clock, so it
  // can be compared exactly.
  const auto now = std::chrono::duration_cast<seconds>(clock_.wall_now().time_since_epoch()).count();
  EXPECT_EQ(saved->fetched_at_unix, static_cast<std::uint64_t>(now));

  // Fresh again: served from the file.
  EXPECT_EQ(ensure_cache(file_, source()), entries);
  EXPECT_EQ(fetches(), 1u);
}

TEST_F(CatalogueCache, FetchRequestShape) {
  ASSERT_TRUE(fetch_catalogue(source()));
  const auto requests = server_.requests();
  // Stops the test before the index below if no request or a second one was made.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v1/models");
  EXPECT_EQ(requests[0].header("User-Agent"), "Velkor/1.0");
  // An empty optional means the header is absent, which differs from a header sent with an empty
  // value. The catalogue is asked for without credentials.
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
}

// On a network that reaches out only through a proxy, the catalogue comes the way the proxy variables say
// (tinyproxy names itself in the Via header it adds); a host NO_PROXY lists is still reached direct.
TEST_F(CatalogueCache, FetchFollowsTheProxyVariables) {
  // The lambda runs once per proxy setting, so the row's name goes into each message to tell which
  // one failed. ASSERT_TRUE leaves only the lambda, not the whole test.
  velkor::testing::expect_each_row_routed(server_, 1, [&](const velkor::testing::ProxyRow& row) {
    const auto entries = fetch_catalogue(source());
    ASSERT_TRUE(entries) << row.name << ": " << entries.error();
    EXPECT_EQ(entries->size(), 9u) << row.name;
  });
}

TEST_F(CatalogueCache, FailedRefreshFallsBackToStaleCacheUntouched) {
  ASSERT_TRUE(save_cache(file_, std::vector{entry("stale/model", 7)}, clock_));
  const std::string before = velkor::testing::read_file(file_);
  // Seven days is 604800 seconds, far past the 21600 limit, so ensure_cache has to try the server
  // before it may use the old entries.
  clock_.advance(seconds(7 * 24 * 3600));
  server_.reply("GET", "/api/v1/models", 503, "down");

  // The capture has to exist before ensure_cache runs, or the warning would be missed.
  velkor::testing::LogCapture log;
  const auto entries = ensure_cache(file_, source());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, "stale/model");
  // The file must stay the same byte for byte. If a failed refresh renewed the stamp, the old
  // entries would pass as fresh for another six hours and no retry would happen.
  EXPECT_EQ(velkor::testing::read_file(file_), before);
  // Comparing the whole list also checks that the warning is logged once only.
  EXPECT_EQ(log.matching("refresh failed"),
            std::vector<std::string>{
                "WARN [openrouter] refresh failed, falling back to stale cache: OpenRouter HTTP 503 Service Unavailable"});
}

TEST_F(CatalogueCache, NoCacheAndNoServiceGivesNothing) {
  CatalogueSource unreachable = source();
  const velkor::testing::RefusingPort refusing;
  unreachable.base_url = "http://127.0.0.1:" + std::to_string(refusing.port());
  EXPECT_TRUE(ensure_cache(file_, unreachable).empty());
  EXPECT_FALSE(std::filesystem::exists(file_));
  // ensure_cache turns the failure into an empty list, while fetch_catalogue hands the reason to
  // its caller. The variable holds the whole result, so it tests false when the fetch failed.
  const auto error = fetch_catalogue(unreachable);
  ASSERT_FALSE(error);
  EXPECT_TRUE(error.error().starts_with("OpenRouter 拉取失败: ")) << error.error();
}

TEST_F(CatalogueCache, UnusableAnswersAreFailuresNotEmptyCatalogues) {
  struct Case {
    int status;
    std::string body;
    std::string error_start;
  };
  // An answer must be JSON, have an array under data, and give at least one entry with a non-empty
  // text id. The 404 row shows that the status is judged first: its body "{}" would otherwise be
  // reported as lacking the array.
  const Case cases[] = {
      {200, R"({"data":{"id":"a/b"}})", "OpenRouter 响应缺少 data 数组"},
      {200, R"({"models":[]})", "OpenRouter 响应缺少 data 数组"},
      {200, R"({"data":[{"id":5},{"name":"x"},{"id":""}]})", "OpenRouter 响应无有效模型条目"},
      {200, R"({"data":[]})", "OpenRouter 响应无有效模型条目"},
      {200, "<html>", "OpenRouter 响应解析失败: "},
      {404, "{}", "OpenRouter HTTP 404 Not Found"},
  };
  for (const Case& c : cases) {
    server_.reply("GET", "/api/v1/models", c.status, c.body);
    const auto result = fetch_catalogue(source());
    ASSERT_FALSE(result) << c.body;
    EXPECT_TRUE(result.error().starts_with(c.error_start)) << c.body << " -> " << result.error();
  }
  // A failure with no cache leaves no file behind.
  EXPECT_TRUE(ensure_cache(file_, source()).empty());
  // The server still gives the loop's last answer, the 404, so ensure_cache had nothing to save.
  EXPECT_FALSE(std::filesystem::exists(file_));
}

// A bad field costs only that field, not the entry: an unreadable price becomes 0 and an unusable
// length stays unset, while the entry keeps its place among the nine.
TEST_F(CatalogueCache, ServiceEntriesAreReadLeniently) {
  const auto entries = fetch_catalogue(source());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 9u);
  const auto& kimi = (*entries)[0];
  EXPECT_EQ(kimi.context_length, 131072u);
  EXPECT_DOUBLE_EQ(kimi.pricing_prompt_per_million, 0.0000006);  // unscaled, as received
  const auto& claude = (*entries)[1];
  EXPECT_EQ(claude.id, "anthropic/claude-3-5-sonnet-20241022:beta");
  EXPECT_EQ(claude.context_length, 190000u);  // the top provider's figure wins
  EXPECT_EQ(claude.input_modalities, (std::vector<std::string>{"text", "image"}));
  EXPECT_EQ(claude.supported_efforts, (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ(claude.default_effort, "high");
  EXPECT_DOUBLE_EQ(claude.pricing_prompt_per_million, 0.000003);  // padded text
  EXPECT_EQ(claude.pricing_completion_per_million, 0);            // "abc"
  const auto& deepseek = (*entries)[2];
  EXPECT_DOUBLE_EQ(deepseek.pricing_prompt_per_million, 0.00000027);
  EXPECT_EQ(deepseek.pricing_completion_per_million, 0);
  EXPECT_EQ((*entries)[3].output_modalities, std::vector<std::string>{"text"});
  const auto& image = (*entries)[5];
  EXPECT_EQ(image.context_length, std::nullopt);  // negative and textual lengths ignored
  EXPECT_EQ(image.pricing_prompt_per_million, 0);  // "nan"
  EXPECT_DOUBLE_EQ(image.pricing_completion_per_million, 0.0000015);
  EXPECT_EQ((*entries)[8].id, "openrouter/auto");
}

// The recorded catalogue contains prices such as "nan" and "abc". JSON has no way to write NaN,
// and load_cache refuses a price that is not a number, so a NaN let through would spoil the saved
// file. Reading them as 0 avoids this.
TEST_F(CatalogueCache, NonNumericPricesKeepTheCacheReadable) {
  const auto entries = ensure_cache(file_, source());
  ASSERT_EQ(entries.size(), 9u);
  // One minute is well within the six hours, so a second fetch here could only mean that the file
  // was unreadable.
  clock_.advance(seconds(60));
  EXPECT_EQ(ensure_cache(file_, source()), entries);
  EXPECT_EQ(fetches(), 1u);  // the saved file was read back, not fetched again
}

TEST_F(CatalogueCache, FileFormat) {
  // This entry sets every field, while v/bare sets only its id. Together they pin both forms:
  // unset optionals are written as null, empty lists as [], and prices as decimals, so 2 becomes
  // 2.0.
  OpenRouterEntry full = entry("v/m:x", 42);
  full.input_modalities = {"text", "image"};
  full.output_modalities = {"text"};
  full.supported_efforts = {"low"};
  full.default_effort = "low";
  full.pricing_prompt_per_million = 0.5;
  full.pricing_completion_per_million = 2;
  clock_.set_wall(velkor::testing::FakeClock::Wall::time_point(seconds(1700000123)));
  ASSERT_TRUE(save_cache(file_, std::vector{full, entry("v/bare")}, clock_));
  // The text is compared whole, so key order and the lack of spaces are part of what is checked.
  EXPECT_EQ(velkor::testing::read_file(file_),
            R"({"fetched_at_unix":1700000123,"entries":[)"
            R"({"id":"v/m:x","context_length":42,"input_modalities":["text","image"],"output_modalities":["text"],)"
            R"("supported_efforts":["low"],"default_effort":"low","pricing_prompt_per_million":0.5,)"
            R"("pricing_completion_per_million":2.0},)"
            R"({"id":"v/bare","context_length":null,"input_modalities":[],"output_modalities":[],)"
            R"("supported_efforts":[],"default_effort":null,"pricing_prompt_per_million":0.0,)"
            R"("pricing_completion_per_million":0.0}]})");
  // Only the file itself remains: the temporary copy was renamed into place.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file_.parent_path()), {}), 1);
}

TEST_F(CatalogueCache, ReadingRequiresTheCompleteShape) {
  // Holds the rest of an entry from its lists to its closing brace, so a row adds only the start
  // of the entry and the final "]}".
  const std::string entry_tail = R"("input_modalities":[],"output_modalities":[],"supported_efforts":[],)"
                                 R"("pricing_prompt_per_million":0,"pricing_completion_per_million":1})";
  struct Case {
    std::string text;
    bool readable;
  };
  // Unlike the service's answer, the file is read strictly: one bad entry makes the whole file
  // unreadable. context_length and default_effort may be missing, but a value of the wrong type,
  // such as default_effort 3, is refused. The three lists, both prices and a non-negative stamp
  // are required.
  const Case cases[] = {
      {R"({"fetched_at_unix":5,"entries":[{"id":"a/b",)" + entry_tail + "]}", true},  // optional keys missing
      {R"({"fetched_at_unix":5,"entries":[{"id":"a/b","context_length":null,"extra":1,)" + entry_tail + "]}", true},
      {R"({"fetched_at_unix":5,"entries":[]})", true},
      {R"({"entries":[]})", false},
      {R"({"fetched_at_unix":5})", false},
      {R"({"fetched_at_unix":-5,"entries":[]})", false},
      {R"({"fetched_at_unix":5,"entries":[{"id":"a/b","input_modalities":[],"output_modalities":[],)"
       R"("pricing_prompt_per_million":0,"pricing_completion_per_million":1}]})",
       false},  // supported_efforts missing
      {R"({"fetched_at_unix":5,"entries":[{"id":"a/b","default_effort":3,)" + entry_tail + "]}", false},
      {R"({"fetched_at_unix":5,"entries":[{"id":"a/b","input_modalities":[],"output_modalities":[],)"
       R"("supported_efforts":[],"pricing_prompt_per_million":"0.1","pricing_completion_per_million":1}]})",
       false},
      {R"({"fetched_at_unix":5,"entries":[{"id":"a/b","input_modalities":[1],"output_modalities":[],)"
       R"("supported_efforts":[],"pricing_prompt_per_million":0,"pricing_completion_per_million":1}]})",
       false},
      {R"({"fetched_at_unix":5,"entries":[{"id":"a/b",)", false},  // torn
      {"", false},
  };
  for (const Case& c : cases) {
    dir_.write("config/openrouter_cache.json", c.text);
    EXPECT_EQ(load_cache(file_).has_value(), c.readable) << c.text;
  }
  // A missing file gives the same empty result as a damaged one.
  std::filesystem::remove(file_);
  EXPECT_FALSE(load_cache(file_));
}

TEST_F(CatalogueCache, UnreadableFileIsRefetchedAndReplaced) {
  // The clock has not moved, so it is the cut-off text, not age, that causes the fetch.
  dir_.write("config/openrouter_cache.json", R"({"fetched_at_unix":)");
  EXPECT_EQ(ensure_cache(file_, source()).size(), 9u);
  EXPECT_EQ(fetches(), 1u);
  ASSERT_TRUE(load_cache(file_));
  EXPECT_EQ(load_cache(file_)->entries.size(), 9u);
}

TEST_F(CatalogueCache, ClockBeforeEpoch) {
  // The stamp is unsigned, so a time of -100 seconds cannot be stored as it is and is saved as 0.
  clock_.set_wall(velkor::testing::FakeClock::Wall::time_point(seconds(-100)));
  ASSERT_TRUE(save_cache(file_, std::vector{entry("a/b")}, clock_));
  EXPECT_EQ(load_cache(file_)->fetched_at_unix, 0u);
  // Age unknown: the cache counts as fresh, however old its stamp.
  ASSERT_TRUE(save_cache(file_, std::vector{entry("a/b")}, velkor::testing::FakeClock(velkor::testing::FakeClock::Wall::time_point(seconds(1)))));
  // The file is now stamped 1 while clock_ still stands at -100, so the stamp lies in the future.
  // No request is made.
  EXPECT_EQ(ensure_cache(file_, source()).size(), 1u);
  EXPECT_EQ(fetches(), 0u);
}

}  // namespace
}  // namespace velkor::llm
