/*
 * Tests how a list of candidate actions becomes a Tarn Path choice request, how the reply is
 * checked, and how the Dravik and Sovel clients retry, authenticate and report errors. The early
 * tests call the pure functions directly; the later ones run whole clients against loopback
 * servers and compare what was sent and what came back. Shared helpers build one deliberately
 * untidy input, a reply body and a Dravik configuration, so a change to any of them shifts
 * expectations in many tests at once. Tests that count or measure back-off pauses pass in a fake
 * clock, which has to outlive the client that holds its address.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "desktop_automation/connection_test.hpp"
#include "desktop_automation/dravik.hpp"
#include "desktop_automation/sovel.hpp"
#include "desktop_automation/tarnpath.hpp"
#include "support/fake_clock.hpp"
#include "support/http_server.hpp"
#include "support/refusing_port.hpp"
#include "support/temp_env.hpp"
#include "support/tiny_proxy.hpp"
#include "utils/process.hpp"

namespace velkor::desktop_automation {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The revision is fixed at 3 to match the observation in sample_input(). Target, revision and
// precondition are filled in although the wire format leaves them out: the byte comparison in
// RequestBytesAndDecision would fail if they were ever sent.
ActionCandidate candidate(std::string id, CandidateKind kind, std::string description,
                          RiskClass risk = RiskClass::ReadOnly) {
  ActionCandidate c;
  c.id = std::move(id);
  c.observation_revision = 3;
  c.target = "node-1";
  c.kind = std::move(kind);
  c.public_description = std::move(description);
  c.local_risk = risk;
  c.preconditions.push_back({"visible", {{"k", "v"}}});
  return c;
}

// Goal, window title, labels and the recent target carry stray spaces, tabs and line breaks, so a
// request built from this shows whether text was collapsed. Several tests call
// candidates.resize(1) and count on "save" being pushed first; reordering the candidates breaks
// them.
DecisionInput sample_input() {
  DecisionInput in;
  in.goal = "  Save   the\n document ";
  in.observation.app = {"gedit", "Text Editor"};
  in.observation.window = {"w1", "Untitled\t— gedit"};
  in.observation.nodes.resize(2);
  in.observation.revision = 3;
  in.observation.incomplete = true;
  // Out of byte order on purpose; one id carries a quote and a line break, one a control character.
  in.candidates.push_back(candidate("save", kind::Invoke{}, "Click   Save", RiskClass::BoundedWrite));
  // The text in SetSecret must not reach the service: the expected request body shows the class
  // set_secret and the label, but no "pw".
  in.candidates.push_back(candidate("say \"hi\"\n", kind::SetSecret{"pw"}, "Type\n\nthe password"));
  in.candidates.push_back(candidate("bell\x07", kind::PressKey{AllowedKey::Enter}, "Ring"));
  in.recent.push_back({ActionClass::Scroll, "  the   list ", Verification::NoChange});
  return in;
}

// Both strings are pasted in unescaped, so choice must already be valid inside JSON quotes and
// probabilities must be a complete JSON object. The confidence goes through std::to_string, which
// writes six decimals: 0.75 becomes 0.750000.
std::string answer_body(const std::string& choice, const std::string& probabilities, double confidence = 0.9) {
  return R"({"model":"dravik-7","answers":{"next_action":{"type":"choice","choice":")" + choice +
         R"(","probabilities":)" + probabilities + R"(,"confidence":)" + std::to_string(confidence) +
         R"(}},"usage":{"input_tokens":12,"output_tokens":3}})";
}

// The key is padded with blanks and a line break on purpose. Requests are expected to carry
// "Bearer secret-key", so the client has to trim the key before it looks for control characters,
// or this configuration would be refused.
config::DravikConfig dravik_at(const std::string& base, std::uint32_t retries = 2) {
  config::DravikConfig c;
  c.enabled = true;
  c.api_key = "  secret-key \n";
  c.base_url = base;
  c.model = "dravik-latest";
  c.max_retries = retries;
  return c;
}

TEST(TarnPathText, ExternalTextAndQuotedIds) {
  EXPECT_EQ(external_text("  a \n\t b\u3000c  ", 100), "a b c");
  // The limit counts characters, not bytes: two of these characters take six bytes in UTF-8, and a
  // byte limit of 2 would cut the first one apart.
  EXPECT_EQ(external_text("中文字符", 2), "中文");
  EXPECT_EQ(external_text(std::string(3000, 'x'), kGoalLimit).size(), 2000u);
  EXPECT_EQ(external_text("   ", 10), "");
  EXPECT_EQ(quoted_id("ok"), "\"ok\"");
  EXPECT_EQ(quoted_id("a\"b\\c\n\r\t"), R"("a\"b\\c\n\r\t")");
  // The explicit length 3 keeps the embedded NUL; built from the literal alone, the string would
  // end after "x".
  EXPECT_EQ(quoted_id(std::string("x\0y", 3)), R"("x\0y")");
  EXPECT_EQ(quoted_id("\x07\x1b\u200b中"), "\"\\u{7}\\u{1b}\\u{200b}中\"");
  EXPECT_EQ(kTarnPathInstructions.size(), 456u);
}

TEST(TarnPathRequest, InputChecks) {
  DecisionInput in = sample_input();
  in.candidates.clear();
  EXPECT_EQ(build_tarnpath_request(in, "m").error(), "Choice requires between 1 and 255 candidates");
  // Adds 256 candidates, one above the limit. The pop_back below leaves 255, the largest accepted
  // count, so both sides of the upper bound are covered.
  for (int i = 0; i < 256; ++i) in.candidates.push_back(candidate("c" + std::to_string(i), kind::Done{}, "d"));
  EXPECT_EQ(build_tarnpath_request(in, "m").error(), "Choice requires between 1 and 255 candidates");
  in.candidates.pop_back();
  EXPECT_TRUE(build_tarnpath_request(in, "m"));
  // Ids are compared exactly as given: "a" and " a" differ by a blank and may stand together. The
  // all-blank id further down is still refused as empty, so trimming counts for the emptiness test
  // but not for uniqueness.
  in.candidates = {candidate("a", kind::Done{}, "d"), candidate(" a", kind::Done{}, "d")};
  EXPECT_TRUE(build_tarnpath_request(in, "m"));
  in.candidates.push_back(candidate("a", kind::Done{}, "d"));
  EXPECT_EQ(build_tarnpath_request(in, "m").error(), "candidate ids must be non-empty and unique");
  in.candidates = {candidate("   ", kind::Done{}, "d")};
  EXPECT_EQ(build_tarnpath_request(in, "m").error(), "candidate ids must be non-empty and unique");
}

// check_tarnpath_answer reports the first rule that fails, so the messages pin the order of the
// checks as well as the rules. With probabilities 1.2 and 0, both the range and the sum are wrong,
// and the range message has to win.
TEST(TarnPathAnswer, ChecksInOrder) {
  std::vector<ActionCandidate> offered = {candidate("a", kind::Done{}, "d"), candidate("b", kind::Done{}, "d")};
  auto response = [](std::string type, std::string choice, std::map<std::string, double> p, double confidence) {
    TarnPathResponse r;
    r.model = "m";
    r.answers["next_action"] = ChoiceAnswer{std::move(type), std::move(choice), std::move(p), confidence};
    return r;
  };
  // NaN compares false with everything, so a check written as "below 0 or above 1" would let it
  // through; the confidence needs a test for finiteness too.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    TarnPathResponse response;
    const char* expected;
  };
  // Holds a well-formed answer under another question's name, so the failure comes from the
  // missing next_action key and not from an empty answer map.
  TarnPathResponse missing;
  missing.answers["other"] = ChoiceAnswer{"choice", "a", {{"a", 1}}, 1};
  // The sum has a tolerance: 0.989 is off by 0.011 and fails, 0.995 is off by 0.005 and passes. In
  // a tie either top option may be chosen, and a confidence of 0 is still in range. The type is
  // case-sensitive, so "Choice" is not "choice".
  const Case cases[] = {
      {"no next_action", missing, "missing next_action answer"},
      {"not a choice", response("Choice", "a", {{"a", 0.5}, {"b", 0.5}}, 1), "next_action answer is not a Choice"},
      {"outside choice", response("choice", "c", {{"a", 0.5}, {"b", 0.5}}, 1),
       "Choice selected an id outside the offered action space"},
      {"missing id", response("choice", "a", {{"a", 1}}, 1), "Choice probabilities must exactly cover the offered ids"},
      {"foreign id", response("choice", "a", {{"a", 0.5}, {"c", 0.5}}, 1),
       "Choice probabilities must exactly cover the offered ids"},
      {"NaN confidence", response("choice", "a", {{"a", 0.5}, {"b", 0.5}}, nan),
       "Choice confidence must be finite and within [0,1]"},
      {"probability 1.2", response("choice", "a", {{"a", 1.2}, {"b", 0}}, 1),
       "Choice probabilities must be finite and within [0,1]"},
      {"sum 0.989", response("choice", "a", {{"a", 0.5}, {"b", 0.489}}, 1), "Choice probabilities must sum to 1"},
      {"sum 0.995", response("choice", "a", {{"a", 0.5}, {"b", 0.495}}, 1), "ok"},
      {"not the most probable", response("choice", "a", {{"a", 0.4}, {"b", 0.6}}, 1),
       "selected Choice is not a highest-probability option"},
      {"tie", response("choice", "b", {{"a", 0.5}, {"b", 0.5}}, 0), "ok"},
  };
  for (const auto& c : cases) {
    auto d = check_tarnpath_answer(c.response, offered);
    EXPECT_EQ(d ? std::string("ok") : d.error(), c.expected) << c.what;
  }
}

// Without a usable header the pause starts at 500 ms, doubles with each attempt and stops at 5000
// ms; jitter, clamped to at most 1, then takes off up to a quarter. Attempt 3 with jitter 1 gives
// 4000 * 0.75 = 3000 ms, and attempt 4 with jitter 7 gives 5000 * 0.75 = 3750 ms.
TEST(TarnPathRetry, Delays) {
  testing::FakeClock clock;  // the wall clock sits on a whole second
  using H = net::HttpHeaders;
  struct Case {
    const char* what;
    H headers;
    std::uint32_t attempt;
    double jitter;
    milliseconds expected;
  };
  const auto in_30s = clock.wall_now() + seconds(30);
  // Lets the system's date command format the time, so the parser meets text that this code base
  // did not produce. GNU date -R ends in a numeric +0000 offset, whereas the retry test below uses
  // the GMT form; both have to be understood. If the command fails, the empty string leads to the
  // back-off delay and the date cases fail visibly.
  const auto date = [](std::chrono::system_clock::time_point t) {
    auto r = run_capture("date", {"-u", "-R", "-d", "@" + std::to_string(std::chrono::duration_cast<seconds>(t.time_since_epoch()).count())},
                         seconds(10));
    std::string s = r ? r->out : "";
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  };
  // A header value is honoured up to 60 s inclusive; 61 s is dropped in favour of back-off. A
  // millisecond value that is not a whole number, such as 1.5, lets Retry-After take over, and
  // that one tolerates blanks and a plus sign. A date already past means retry at once: 0 ms, not
  // the 4000 ms that attempt 3 would otherwise wait.
  const Case cases[] = {
      {"retry-after-ms", {{"retry-after-ms", "1500"}}, 0, 0, milliseconds(1500)},
      {"Retry-After seconds", {{"Retry-After", "60"}}, 0, 0, seconds(60)},
      {"Retry-After 61 falls back", {{"Retry-After", "61"}}, 0, 0, milliseconds(500)},
      {"retry-after-ms too long, not replaced", {{"retry-after-ms", "61000"}, {"Retry-After", "1"}}, 1, 0, milliseconds(1000)},
      {"unusable ms, seconds used", {{"retry-after-ms", "1.5"}, {"Retry-After", " +2 "}}, 0, 0, seconds(2)},
      {"date ahead", {{"Retry-After", date(in_30s)}}, 0, 0, seconds(30)},
      {"date passed", {{"Retry-After", date(clock.wall_now() - seconds(5))}}, 3, 0, milliseconds(0)},
      {"garbage", {{"Retry-After", "soon"}}, 2, 1, milliseconds(1500)},
      {"back-off attempt 3 full jitter", {}, 3, 1, milliseconds(3000)},
      {"back-off capped", {}, 40, 0, milliseconds(5000)},
      {"jitter clamped", {}, 4, 7, milliseconds(3750)},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_delay(&c.headers, c.attempt, c.jitter, clock), c.expected) << c.what;
  // A null header pointer is allowed and means back-off: attempt 1 gives 1000 ms, and jitter 0.5
  // takes off an eighth, leaving 875 ms.
  EXPECT_EQ(retry_delay(nullptr, 1, 0.5, clock), milliseconds(875));
  // Jitter is computed from the attempt number and the clock, so a fixed clock gives a repeatable
  // value. These two numbers hold just for the fake clock's starting time.
  EXPECT_EQ(retry_jitter(0, clock), 0.0);
  EXPECT_DOUBLE_EQ(retry_jitter(1, clock), 29617.0 / 65535.0);
}

TEST(DravikClient, ConfigurationRules) {
  using K = DravikError::Kind;
  // Folds success and failure into one string so each rule is a single comparison. Building a
  // client sends nothing, which is why made-up host names are fine here.
  auto error_of = [](config::DravikConfig c) -> std::string {
    auto client = DravikClient::from_config(std::move(c));
    return client ? "ok" : client.error().display();
  };
  auto c = dravik_at("https://dravik.example/");
  EXPECT_EQ(error_of(c), "ok");
  c.enabled = false;
  EXPECT_EQ(error_of(c), "Dravik is disabled");
  c = dravik_at("https://dravik.example");
  c.api_key = " \t ";
  EXPECT_EQ(error_of(c), "Dravik API key is not configured");
  // A key with a line break inside would add header lines of its own.
  c.api_key = "abc\r\nX-Injected: 1";
  EXPECT_EQ(error_of(c), "Dravik API key contains control characters");
  for (const char* base : {"http://localhost:9", "http://127.0.0.1:9/", "http://[::1]:9"})
    EXPECT_EQ(error_of(dravik_at(base)), "ok") << base;
  for (const char* base : {"http://example.com", "http://10.0.0.1:8000", "ftp://127.0.0.1"})
    EXPECT_EQ(error_of(dravik_at(base)), "invalid Dravik endpoint: an HTTPS base URL is required") << base;
  // Once blanks and slashes are trimmed, nothing is left of this base. It has to fail as an
  // endpoint error with a message other than the HTTPS one; the exact wording is left open.
  EXPECT_TRUE(error_of(dravik_at(" // ")).starts_with("invalid Dravik endpoint: ")) << error_of(dravik_at(" // "));
  EXPECT_NE(error_of(dravik_at(" // ")), "invalid Dravik endpoint: an HTTPS base URL is required");
  // The path /v1/tarnpath is appended unless the trimmed base already ends in it, so a full
  // endpoint pasted into the settings does not get the path twice. A prefix such as /api is kept.
  EXPECT_EQ(HttpTarnPathTransport::from_config(dravik_at(" https://h/v1/tarnpath// "))->endpoint(), "https://h/v1/tarnpath");
  EXPECT_EQ(HttpTarnPathTransport::from_config(dravik_at("https://h/api/"))->endpoint(), "https://h/api/v1/tarnpath");
  (void)K::Disabled;
}

TEST(SovelClient, ConfigurationRules) {
  // Returns the endpoint on success instead of "ok", so the same comparison also checks how the
  // URL was put together.
  auto error_of = [](std::string base, std::string key = {}) -> std::string {
    auto t = HttpSovelTransport::from_config({.base_url = std::move(base), .api_key = std::move(key)});
    return t ? t->endpoint() : t.error().display();
  };
  EXPECT_EQ(error_of(std::string(config::kSovelDefaultBaseUrl)), "http://127.0.0.1:8000/v1/tarnpath");
  EXPECT_EQ(error_of("  /// \t"), "invalid Sovel endpoint: base URL is empty");
  EXPECT_EQ(error_of("http://sovel.example"),
            "invalid Sovel endpoint: an HTTPS base URL is required unless the host is loopback");
  // The key is trimmed before the control character check: a trailing line break disappears and
  // the key is accepted, while one in the middle stays and is refused.
  EXPECT_EQ(error_of("https://sovel.example", "k\n"), "https://sovel.example/v1/tarnpath");
  EXPECT_EQ(error_of("https://sovel.example", "k\nk"), "Sovel API key contains control characters");
}

// The decision request as it goes over the wire, against a loopback server speaking tarnpath.
TEST(DravikClient, RequestBytesAndDecision) {
  testing::HttpServer server;
  server.reply("POST", "/v1/tarnpath", 200,
               answer_body("save", R"({"bell\u0007":0.1,"save":0.8,"say \"hi\"\n":0.1})", 0.75));
  auto client = DravikClient::from_config(dravik_at(server.url("/")));
  ASSERT_TRUE(client);
  auto decision = client->choose(sample_input());
  ASSERT_TRUE(decision) << decision.error().display();
  EXPECT_EQ(decision->candidate_id, "save");
  EXPECT_EQ(decision->model, "dravik-7");
  EXPECT_EQ(decision->confidence, 0.75);
  EXPECT_EQ(decision->usage, (DecisionUsage{12, 3}));
  EXPECT_EQ(decision->probabilities.size(), 3u);

  // The base URL ends in a slash, so the path check also shows that joining it with the endpoint
  // path does not produce a double slash.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/tarnpath");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer secret-key");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  const std::string criterion_tail = R"(].label` best advances the goal in its stated context.)";
  // Compares the whole body byte for byte, so member order counts; actions and criteria are sorted
  // by id, not kept in input order. Ids inside criteria are escaped twice, first by quoted_id and
  // then by JSON: the line break in the "say" id becomes \n and then \\n, and its quote becomes \"
  // and then \\\". The instructions are pasted in raw, which works as long as they contain nothing
  // JSON must escape.
  const std::string expected =
      R"({"state":{"goal":"Save the document","app_id":"gedit","window":"Untitled — gedit",)"
      R"("observation_incomplete":true,"element_count":2,"actions":{)"
      R"("bell\u0007":{"id":"bell\u0007","class":"press_key","risk":"read_only","label":"Ring"},)"
      R"("save":{"id":"save","class":"native_action","risk":"bounded_write","label":"Click Save"},)"
      R"("say \"hi\"\n":{"id":"say \"hi\"\n","class":"set_secret","risk":"read_only","label":"Type the password"}},)"
      R"("recent":[{"class":"scroll","target":"the list","verification":"no_change"}]},)"
      R"("model":"dravik-latest","questions":{"next_action":{"type":"choice","instructions":")" +
      std::string(kTarnPathInstructions) + R"(","criteria":{)"
      R"("bell\u0007":"Choose only when `state.actions[\"bell\\u{7}\")" + criterion_tail + R"(",)"
      R"("save":"Choose only when `state.actions[\"save\")" + criterion_tail + R"(",)"
      R"("say \"hi\"\n":"Choose only when `state.actions[\"say \\\"hi\\\"\\n\")" + criterion_tail + R"("}}}})";
  EXPECT_EQ(requests[0].body, expected);
}

// On a network that reaches out only through a proxy, both decision services are asked the way the proxy
// variables say (tinyproxy names itself in the Via header it adds); a host NO_PROXY lists is still reached
// direct.
TEST(DecisionServices, RequestsFollowTheProxyVariables) {
  testing::HttpServer server;
  server.reply("POST", "/v1/tarnpath", 200,
               answer_body("save", R"({"bell\u0007":0.1,"save":0.8,"say \"hi\"\n":0.1})"));
  // Zero retries hold each choose() to one request. The two calls in the lambda then match the
  // count of 2 passed to the routing check; a retry would add a request and blur which route was
  // taken.
  auto dravik = DravikClient::from_config(dravik_at(server.url("/"), 0));
  auto sovel = SovelClient::from_config({.base_url = server.url(""), .model = "", .api_key = "", .max_retries = 0});
  ASSERT_TRUE(dravik);
  ASSERT_TRUE(sovel);
  // Both clients are built once and reused for every row. An ASSERT inside the lambda leaves just
  // the lambda, so the row name in the message is what tells which setting failed.
  testing::expect_each_row_routed(server, 2, [&](const testing::ProxyRow& row) {
    auto picked = dravik->choose(sample_input());
    ASSERT_TRUE(picked) << row.name << ": " << picked.error().display();
    auto ranked = sovel->choose(sample_input());
    ASSERT_TRUE(ranked) << row.name << ": " << ranked.error().display();
  });
}

// Two error families are kept apart. A body that cannot be read as a response is "decision
// failed", while one that parses but breaks an answer rule is "invalid protocol response".
// Dravik's reader is strict, so an unknown member is an error at the top level and inside usage
// alike.
TEST(DravikClient, UnreadableAnswersAndProtocolFailures) {
  testing::HttpServer server;
  auto client = DravikClient::from_config(dravik_at(server.url("/")));
  ASSERT_TRUE(client);
  DecisionInput in = sample_input();
  in.candidates.resize(1);  // "save"
  struct Case {
    const char* what;
    std::string body;
    const char* expected_start;
  };
  const Case cases[] = {
      {"extra member in the response", R"({"model":"m","answers":{},"usage":{"input_tokens":1,"output_tokens":1},"x":1})",
       "decision failed: invalid Tarn Path response: unknown field `x`"},
      {"extra member in usage", R"({"model":"m","answers":{},"usage":{"input_tokens":1,"output_tokens":1,"cost":2}})",
       "decision failed: invalid Tarn Path response: unknown field `cost`"},
      {"no usage", R"({"model":"m","answers":{}})", "decision failed: invalid Tarn Path response: missing field `usage`"},
      {"not JSON", "<html>", "decision failed: invalid Tarn Path response: "},
      {"answer fails a test", answer_body("save", R"({"save":0.5})"),
       "invalid protocol response: invalid Tarn Path response: Choice probabilities must sum to 1"},
      {"no next_action", R"({"model":"m","answers":{},"usage":{"input_tokens":1,"output_tokens":1}})",
       "invalid protocol response: invalid Tarn Path response: missing next_action answer"},
  };
  for (const auto& c : cases) {
    server.reply("POST", "/v1/tarnpath", 200, c.body);
    auto d = client->choose(in);
    ASSERT_FALSE(d) << c.what;
    // Matches the beginning only, since for input like "<html>" the rest of the message is the
    // JSON parser's own wording.
    EXPECT_TRUE(d.error().display().starts_with(c.expected_start)) << c.what << ": " << d.error().display();
  }
  in.candidates.clear();
  // With no candidates, the request is refused while being built. The unchanged request count
  // proves that nothing was sent.
  const auto before = server.requests().size();
  EXPECT_EQ(client->choose(in).error().display(),
            "decision failed: invalid Tarn Path response: Choice requires between 1 and 255 candidates");
  EXPECT_EQ(server.requests().size(), before);
}

TEST(DravikClient, RetriesOnTheFakeClock) {
  DecisionInput in = sample_input();
  in.candidates.resize(1);
  const std::string ok = answer_body("save", R"({"save":1})");
  struct Case {
    const char* what;
    // Must not be empty: the handler below computes size() - 1, which would wrap around for an
    // empty list.
    std::vector<std::pair<int, testing::HeaderList>> replies;  // in order; the last repeats
    std::uint32_t retries;
    std::size_t expected_requests;
    std::string expected;  // "ok" or the error's display
    // Left empty where the pause comes from jittered back-off, so no exact total is pinned; the
    // number of sleeps is checked in every case.
    std::optional<std::chrono::nanoseconds> expected_slept;
  };
  // With 2 retries a lasting 503 is tried three times, while 404 is final after one request. 429
  // and 408 are retried as well, and their headers set the pause exactly. The 60 s wait passes on
  // the fake clock, not in real time.
  const Case cases[] = {
      {"503 three times", {{503, {}}}, 2, 3, "decision failed: Dravik service returned HTTP 503", std::nullopt},
      {"404 at once", {{404, {}}}, 2, 1, "decision failed: Dravik service returned HTTP 404", std::chrono::nanoseconds(0)},
      {"no retries", {{500, {}}}, 0, 1, "decision failed: Dravik service returned HTTP 500", std::chrono::nanoseconds(0)},
      {"429 then success after Retry-After seconds", {{429, {{"Retry-After", "60"}}}, {200, {}}}, 2, 2, "ok", seconds(60)},
      {"408 then success after retry-after-ms", {{408, {{"retry-after-ms", "1500"}}}, {200, {}}}, 2, 2, "ok", milliseconds(1500)},
      {"Retry-After as a date", {{503, {{"Retry-After", "Tue, 14 Nov 2023 22:13:40 GMT"}}}, {200, {}}}, 2, 2, "ok", seconds(20)},
  };
  for (const auto& c : cases) {
    // A new server, counter and clock for each case, so request and sleep totals start at zero.
    testing::HttpServer server;
    std::atomic<std::size_t> n{0};
    server.route("POST", "/v1/tarnpath", [&](const testing::ReceivedRequest&, testing::HttpResponder& out) {
      // Picks the reply for this request and stays on the last one when the list runs out: with a
      // single 503 listed, requests 0, 1 and 2 all get index 0. The counter is atomic because the
      // handler may run outside the test thread.
      const auto i = std::min(n++, c.replies.size() - 1);
      const auto& [status, headers] = c.replies[i];
      out.respond(status, headers, status == 200 ? ok : "busy");
    });
    // 1700000000 s is Tue, 14 Nov 2023 22:13:20 GMT: the date above lies 20 s ahead.
    testing::FakeClock clock;
    auto client = DravikClient::from_config(dravik_at(server.url("/"), c.retries), {.clock = &clock});
    ASSERT_TRUE(client);
    auto d = client->choose(in);
    EXPECT_EQ(d ? std::string("ok") : d.error().display(), c.expected) << c.what;
    EXPECT_EQ(server.requests().size(), c.expected_requests) << c.what;
    // There is a pause between attempts but none after the last, hence one sleep fewer than
    // requests.
    EXPECT_EQ(static_cast<std::size_t>(clock.sleeps()), c.expected_requests - 1) << c.what;
    if (c.expected_slept) {
      EXPECT_EQ(clock.total_slept(), *c.expected_slept) << c.what;
    }
  }
}

TEST(DravikClient, ConnectionRefusedIsRetriedThenReported) {
  testing::FakeClock clock;
  // Kept in a named variable for the whole test, since both attempts have to meet the refusing
  // port.
  const testing::RefusingPort refusing;
  auto client = DravikClient::from_config(dravik_at("http://127.0.0.1:" + std::to_string(refusing.port()), 1), {.clock = &clock});
  ASSERT_TRUE(client);
  DecisionInput in = sample_input();
  auto d = client->choose(in);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().display().starts_with("decision failed: Dravik request failed: ")) << d.error().display();
  // One retry means two attempts with a single pause between them. The message is "request failed"
  // and not "returned HTTP", because no response ever arrived.
  EXPECT_EQ(clock.sleeps(), 1);
}

// A time-out of 0 is 1 ms, not "no time-out"; a timed-out attempt is retried like a refused connection.
TEST(DravikClient, TimeoutZeroIsOneMillisecondAndRetried) {
  testing::HttpServer server;
  server.route("POST", "/v1/tarnpath", [](const testing::ReceivedRequest&, testing::HttpResponder& out) {
    out.pause(seconds(30));  // woken when the server stops
    out.respond(200, {}, answer_body("save", R"({"save":1})"));
  });
  // Counts the back-off pauses; the single sleep expected at the end shows that the first time-out
  // was followed by a second attempt.
  testing::FakeClock clock;
  auto settings = dravik_at(server.url("/"), 1);
  settings.timeout_ms = 0;
  auto client = DravikClient::from_config(settings, {.clock = &clock});
  ASSERT_TRUE(client);
  DecisionInput in = sample_input();
  in.candidates.resize(1);
  auto d = client->choose(in);  // without the 1 ms floor the answer would come after the pause
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().display().starts_with("decision failed: Dravik request failed: ")) << d.error().display();
  EXPECT_EQ(clock.sleeps(), 1);
}

// A TLS server on 127.0.0.1 with a certificate made for this test, answering every request with `body`.
class TlsServer {
 public:
  // The order matters. The certificate and key are loaded before a connection can come in, and
  // accept() queues its work before the thread starts, because io_context::run() returns at once
  // when it has nothing to do. Port 0 lets the system pick a free port, which port() then reports.
  TlsServer(const std::filesystem::path& cert, const std::filesystem::path& key, std::string body)
      : ctx_(boost::asio::ssl::context::tls_server), acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}),
        body_(std::move(body)) {
    ctx_.use_certificate_chain_file(cert.string());
    ctx_.use_private_key_file(key.string(), boost::asio::ssl::context::pem);
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return once the current handler is done; it does not interrupt a blocking
  // exchange in serve(). The join is required: destroying a joinable std::thread ends the program,
  // and the thread still uses the members.
  ~TlsServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int served() const { return served_.load(); }

 private:
  void accept() {
    // Queues the next accept after serve() has returned, so connections are handled one at a time
    // on the single server thread. An accept error ends the chain, and run() then finishes for
    // lack of work.
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
      if (ec) return;
      serve(std::move(socket));
      accept();
    });
  }
  // One exchange, on the server thread: the client under test bounds it with its own time-out.
  void serve(boost::asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    // Every call takes this error code instead of throwing. A client that rejects the certificate
    // makes the handshake or the read fail, and an exception leaving run() on the server thread
    // would end the test program.
    boost::system::error_code ec;
    // The stream borrows the socket, so the socket has to outlive it; as a parameter it does, and
    // it closes the connection when serve() returns.
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> tls(socket, ctx_);
    tls.handshake(boost::asio::ssl::stream_base::server, ec);
    if (ec) return;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(tls, buffer, request, ec);
    if (ec) return;
    http::response<http::string_body> response{http::status::ok, 11};
    response.set(http::field::content_type, "application/json");
    response.keep_alive(false);
    response.body() = body_;
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    response.prepare_payload();
    ++served_;  // before the answer goes out: the client returns as soon as it has read it
    http::write(tls, response, ec);
    // Sends the TLS closing message. The result is ignored because the client may already have
    // hung up after reading its answer.
    tls.shutdown(ec);
  }

  // Members are initialised in this order: the acceptor needs io_, and thread_ comes last and is
  // started in the constructor body, once everything it touches exists.
  boost::asio::io_context io_;
  boost::asio::ssl::context ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string body_;
  // Written on the server thread and read by the test, hence atomic.
  std::atomic<int> served_{0};
  std::thread thread_;
};

TEST(DravikClient, HttpsWithASelfSignedLoopbackCertificate) {
  testing::TempDir dir;
  // Makes a self-signed certificate, which can therefore serve both as the server's certificate
  // and as the client's CA file. The client connects by address, so the IP has to be in
  // subjectAltName, and -nodes leaves the key unencrypted so the server can load it without a
  // passphrase.
  auto made = run_capture("openssl",
                          {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                           "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days", "1",
                           "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                          seconds(60));
  ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error().to_string());
  TlsServer server(dir / "cert.pem", dir / "key.pem", answer_body("save", R"({"save":1})"));
  DecisionInput in = sample_input();
  in.candidates.resize(1);
  const std::string base = "https://127.0.0.1:" + std::to_string(server.port());

  auto trusted = DravikClient::from_config(dravik_at(base), {.ca_file = (dir / "cert.pem").string()});
  ASSERT_TRUE(trusted);
  auto d = trusted->choose(in);
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->candidate_id, "save");
  EXPECT_EQ(server.served(), 1);

  // Without the test's authority the certificate is refused and nothing is answered.
  testing::FakeClock clock;
  // No CA file this time, and zero retries, so one refused handshake settles the result. The
  // served count staying at 1 shows that the client gave up before its request could be read and
  // answered.
  auto untrusted = DravikClient::from_config(dravik_at(base, 0), {.clock = &clock});
  ASSERT_TRUE(untrusted);
  auto refused = untrusted->choose(in);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("decision failed: Dravik request failed: ")) << refused.error().display();
  EXPECT_EQ(server.served(), 1);
}

TEST(SovelClient, LenientAnswersAndOptionalKey) {
  testing::HttpServer server;
  DecisionInput in = sample_input();
  in.candidates.resize(1);
  struct Case {
    const char* what;
    std::string body;
    std::string expected;
  };
  // Unlike Dravik's reader, Sovel's skips unknown members and reads token counts missing from
  // usage as 0, but usage itself must be present. The answer rules are not relaxed: a probability
  // for "other", which was not offered, still fails even though its value is 0.
  const Case cases[] = {
      {"extra members, routing and action",
       R"({"model":"s1","routing":{"x":[1]},"extra":true,"answers":{"next_action":{"type":"choice","choice":"save","probabilities":{"save":1},"confidence":1,"action":{"k":"v"},"why":"x"}},"usage":{}})",
       "ok s1 0/0"},
      {"no usage", R"({"model":"s1","answers":{}})", "decision failed: invalid Sovel response: missing field `usage`"},
      {"answer test", R"({"model":"s1","answers":{"next_action":{"type":"choice","choice":"save","probabilities":{"save":1,"other":0},"confidence":1}},"usage":{"input_tokens":2}})",
       "invalid protocol response: invalid Sovel response: Choice probabilities must exactly cover the offered ids"},
  };
  auto client = SovelClient::from_config({.base_url = server.url(""), .model = "", .api_key = "  "});
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    server.reply("POST", "/v1/tarnpath", 200, c.body);
    auto d = client->choose(in);
    const std::string shown = d ? "ok " + *d->model + " " + std::to_string(d->usage->input_tokens) + "/" +
                                      std::to_string(d->usage->output_tokens)
                                : d.error().display();
    EXPECT_EQ(shown, c.expected) << c.what;
  }
  // A blank key counts as no key, so the header is left out altogether rather than sent as an
  // empty Bearer value.
  EXPECT_FALSE(server.requests().front().header("Authorization"));
  auto keyed = SovelClient::from_config({.base_url = server.url(""), .api_key = " k1 "});
  ASSERT_TRUE(keyed);
  (void)keyed->choose(in);
  // The last request belongs to the keyed client, whose key was trimmed from " k1 ". The decision
  // itself is irrelevant here, which is why its result is dropped.
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer k1");
}

// The settings page's connection tests, from a real configuration file.
TEST(ConnectionTests, BothServicesAnswer) {
  testing::TempDir dir;
  testing::HttpServer server;
  // One server plays both services, so the two connection tests must offer the same two ids,
  // cannot_proceed and connection_ready, for this single reply to pass the coverage check.
  server.reply("POST", "/v1/tarnpath", 200,
               answer_body("connection_ready", R"({"cannot_proceed":0.1,"connection_ready":0.9})"));
  testing::HttpServer failing;
  failing.reply("POST", "/v1/tarnpath", 500, "down");

  const auto file = dir.write("providers.toml", "[dravik]\nenabled = true\napi_key = \"k\"\nbase_url = \"" +
                                                    server.url("") + "\"\n[sovel]\nenabled = false\nbase_url = \"" +
                                                    server.url("") + "\"\nmodel = \"s\"\n");
  auto dravik = test_dravik_connection(file);
  ASSERT_TRUE(dravik) << dravik.error();
  EXPECT_EQ(dump_compact(to_json_value(*dravik)), R"({"status":"ready","message":"增强判断模型连接正常","model":"dravik-7"})");
  // The first recorded request is the Dravik test's; further down, the last one is Sovel's. Adding
  // calls between them would make these checks look at the wrong body.
  const auto sent = Json::parse(server.requests().front().body);
  EXPECT_EQ(sent["state"]["goal"], "Verify that the configured Dravik endpoint can make a bounded choice.");
  EXPECT_EQ(sent["state"]["app_id"], "velkor-settings");
  EXPECT_EQ(sent["state"]["window"], "Dravik Settings");
  EXPECT_EQ(sent["state"]["element_count"], 0);
  EXPECT_EQ(sent["state"]["observation_incomplete"], false);
  EXPECT_EQ(dump_compact(sent["state"]["actions"]),
            R"({"cannot_proceed":{"id":"cannot_proceed","class":"control","risk":"read_only","label":"The request cannot be evaluated"},)"
            R"("connection_ready":{"id":"connection_ready","class":"control","risk":"read_only","label":"The connection test request is valid and can finish"}})");

  // A switched-off sovel section is tested all the same.
  auto sovel = test_sovel_connection(file);
  ASSERT_TRUE(sovel) << sovel.error();
  EXPECT_EQ(dump_compact(to_json_value(*sovel)), R"({"status":"ok","model":"dravik-7"})");
  const auto sovel_sent = Json::parse(server.requests().back().body);
  EXPECT_EQ(sovel_sent["model"], "s");
  EXPECT_EQ(sovel_sent["state"]["actions"]["cannot_proceed"]["label"], "The request is malformed and should be re-examined");

  // A failed decision: dravik fails the command, sovel answers "error" after three attempts.
  testing::FakeClock clock;
  // Neither section sets a retry count, so the defaults apply. The Sovel section also has no
  // enabled line, and it is tested regardless.
  const auto down = dir.write("down.toml", "[dravik]\nenabled = true\napi_key = \"k\"\nbase_url = \"" + failing.url("") +
                                               "\"\n[sovel]\nbase_url = \"" + failing.url("") + "\"\n");
  EXPECT_EQ(test_dravik_connection(down, {.clock = &clock}).error(), "decision failed: Dravik service returned HTTP 500");
  auto sovel_down = test_sovel_connection(down, {.clock = &clock});
  ASSERT_TRUE(sovel_down);
  EXPECT_EQ(dump_compact(to_json_value(*sovel_down)),
            R"({"status":"error","message":"decision failed: Sovel service returned HTTP 500"})");
  // Three attempts for each of the two services, one first try and two retries. The fake clock
  // absorbs the pauses in between.
  EXPECT_EQ(failing.requests().size(), 6u);

  // Configuration failures fail the command.
  const auto off = dir.write("off.toml", "[dravik]\napi_key = \"k\"\n[sovel]\nbase_url = \"http://sovel.example\"\n");
  EXPECT_EQ(test_dravik_connection(off).error(), "Dravik is disabled");
  EXPECT_EQ(test_sovel_connection(off).error(),
            "invalid Sovel endpoint: an HTTPS base URL is required unless the host is loopback");
  EXPECT_EQ(test_dravik_connection(dir / "missing.toml").error(), "Dravik is disabled");
  // The unclosed table header makes the TOML unreadable. In contrast to a missing file, this is
  // reported as a failure to read the configuration, with a message for each service.
  const auto broken = dir.write("broken.toml", "[dravik\n");
  EXPECT_TRUE(test_dravik_connection(broken).error().starts_with("读取增强判断模型配置失败: "));
  EXPECT_TRUE(test_sovel_connection(broken).error().starts_with("读取 Sovel 配置失败: "));
  // The byte 0xFF cannot occur in UTF-8. The file exists and its content is valid, so the error
  // can come from nothing but its path.
  const auto not_utf8 = dir.write("\xff.toml", "[dravik]\n");
  EXPECT_EQ(test_dravik_connection(not_utf8).error(), "配置路径不是有效 UTF-8");
  EXPECT_EQ(test_sovel_connection(not_utf8).error(), "配置路径不是有效 UTF-8");
}

}  // namespace
}  // namespace velkor::desktop_automation
