#include "utils/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/fake_clock.hpp"
#include "support/file_mode.hpp"
#include "support/temp_env.hpp"
#include "utils/json.hpp"
#include "utils/log_collapse.hpp"
#include "utils/log_filter.hpp"
#include "utils/log_redact.hpp"
#include "utils/log_setup.hpp"
#include "utils/data_folder.hpp"

namespace velkor::log {
namespace {

using namespace std::chrono_literals;
using velkor::testing::FakeClock;
using velkor::testing::TempDir;
namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(CollapseCounter, AdmitsOneEventPerLocationPerWindow) {
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> at;
    std::vector<bool> admitted;
  };
  const Case cases[] = {
      {"3 s apart folds, 11 s after the first passes", {0ms, 3000ms, 11000ms}, {true, false, true}},
      {"whole seconds: 9.9 s still folds", {0ms, 9900ms, 10000ms}, {true, false, true}},
      {"the window restarts at each admitted event", {0ms, 10000ms, 15000ms, 20000ms}, {true, true, false, true}},
  };
  for (const auto& c : cases) {
    CollapseCounter counter;
    const auto start = Clock::Steady::time_point(1h);
    for (std::size_t i = 0; i < c.at.size(); ++i)
      EXPECT_EQ(counter.admit(42, start + c.at[i]), c.admitted[i]) << c.name << " #" << i;
  }
}

TEST(CollapseCounter, RepeatEverySecondPassesEveryTenSecondsAndCountsTheRest) {
  CollapseCounter counter;
  const auto start = Clock::Steady::time_point(1h);
  std::vector<int> written;
  for (int s = 0; s < 25; ++s)
    if (counter.admit(7, start + std::chrono::seconds(s))) written.push_back(s);
  EXPECT_EQ(written, (std::vector<int>{0, 10, 20}));
  auto folded = counter.take_folded();
  ASSERT_EQ(folded.size(), 1u);
  EXPECT_EQ(folded[0], (std::pair<std::uint64_t, std::uint64_t>{7, 22}));
  EXPECT_TRUE(counter.take_folded().empty()) << "counts restart after a take";
}

TEST(CollapseCounter, KeysSeparateLinesAndFiles) {
  EXPECT_EQ(source_key("a.cpp", 10), source_key("a.cpp", 10));
  EXPECT_NE(source_key("a.cpp", 10), source_key("a.cpp", 11));
  EXPECT_NE(source_key("a.cpp", 10), source_key("b.cpp", 10));
  EXPECT_EQ(source_key(nullptr, 0), source_key(nullptr, 0));
}

TEST(LevelFilter, DefaultIsInfoAndTargetDirectivesKeepTheirEffect) {
  struct Case {
    const char* directives;
    Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {"", Level::Info, "velkor", true},
      {"", Level::Debug, "velkor", false},
      {"debug", Level::Debug, "velkor", false},  // a level without target never lowers the default
      {"trace", Level::Trace, "velkor::store", false},
      {"error", Level::Info, "velkor", true},  // nor raises it
      {"velkor::llm=debug", Level::Debug, "velkor::llm", true},
      {"velkor::llm=debug", Level::Debug, "velkor::llm::client", true},
      {"velkor::llm=debug", Level::Debug, "velkor::llmx", false},
      {"velkor::llm=debug", Level::Debug, "velkor", false},
      {"velkor=trace,velkor::store=warn", Level::Info, "velkor::store::db", false},
      {"velkor=trace,velkor::store=warn", Level::Trace, "velkor::agent", true},
      {"velkor::llm=off", Level::Error, "velkor::llm", false},
      {" velkor::llm = DEBUG ", Level::Debug, "velkor::llm", true},
      {"velkor::llm=loud,=debug,garbage,,", Level::Debug, "velkor::llm", false},
      {"", Level::Info, kDevToolsTarget, false},
      {"", Level::Warn, kDevToolsTarget, true},
      {"velkor::cdp=trace", Level::Info, "velkor::cdp::session", false},
      {"velkor::cdp::session=debug", Level::Debug, "velkor::cdp::session", true},
  };
  for (const auto& c : cases) {
    auto filter = LevelFilter::from_directives(c.directives);
    EXPECT_EQ(filter.enabled(c.level, c.target), c.enabled)
        << "'" << c.directives << "' level " << static_cast<int>(c.level) << " target " << c.target;
  }
}

TEST(LevelFilter, ReadsTheEnvironmentVariable) {
  velkor::testing::ScopedEnv env;
  env.set(kFilterEnvVar, "velkor::net=debug");
  EXPECT_TRUE(LevelFilter::from_env().enabled(Level::Debug, "velkor::net"));
  env.set(kFilterEnvVar, std::nullopt);
  EXPECT_FALSE(LevelFilter::from_env().enabled(Level::Debug, "velkor::net"));
}

TEST(RedactSecrets, MasksCredentialsAndLeavesOrdinaryText) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"proxy http://bob:hunter2@10.0.0.1:3128/x", "proxy http://***@10.0.0.1:3128/x"},
      {"GET https://example.com/a?b=c", "GET https://example.com/a?b=c"},
      {"Authorization: Bearer abc.DEF-123_x", "Authorization: Bearer ***"},
      {"authorization: basic dXNlcjpwYXNz==", "authorization: basic ***"},
      {"url ?api_key=XYZ&model=m", "url ?api_key=***&model=m"},
      {R"({"password": "p@ss", "user": "u"})", R"({"password": "***", "user": "u"})"},
      {"x-api-key: k-123 next", "x-api-key: *** next"},
      {"Cookie: a=1; b=2\nnext", "Cookie: ***\nnext"},
      {"key sk-abcdefghijklmnop1234 used", "key sk-*** used"},
      {"sk-ant-api03-ABCDEFGHIJKLMNOPQR", "sk-***"},
      {"task-abcdefghijklmnopqrstuv", "task-abcdefghijklmnopqrstuv"},
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig_nature", "jwt ***"},
      {"max_tokens=100 input_tokens: 5 token_count=3", "max_tokens=100 input_tokens: 5 token_count=3"},
      {"[Store] 初始化连接池 (size=4)", "[Store] 初始化连接池 (size=4)"},
      // Credential names are matched as suffixes after "_" or "-", and "key" on its own.
      {"GET https://g.example/v1/models?key=AIzaSyA-123&alt=sse", "GET https://g.example/v1/models?key=***&alt=sse"},
      {"x-goog-api-key: AIzaSyA-123", "x-goog-api-key: ***"},
      {"x-amz-security-token: FwoG/abc", "x-amz-security-token: ***"},
      {"Ocp-Apim-Subscription-Key: 0123abcd", "Ocp-Apim-Subscription-Key: ***"},
      {"x-goog-user-project: p1 monkey=3 keys=2", "x-goog-user-project: p1 monkey=3 keys=2"},
      {"OPENAI_API_KEY=abc123 GITHUB_TOKEN=ghp_x PATH=/bin", "OPENAI_API_KEY=*** GITHUB_TOKEN=*** PATH=/bin"},
      {"Authorization: Token 0123abcd", "Authorization: Token ***"},
      {"Authorization: opaque0123", "Authorization: ***"},
      {"Authorization: Bearer user:secret", "Authorization: Bearer ***"},
      {"auth Bearer user:secret done", "auth Bearer *** done"},
      // Quoted values are masked to their closing quote, escaped quotes included.
      {R"({"password": "two words here", "user": "u"})", R"({"password": "***", "user": "u"})"},
      {R"({"body":"{\"api_key\":\"s3cr3t value\",\"n\":1}"})", R"({"body":"{\"api_key\":\"***\",\"n\":1}"})"},
      {R"({"b":"{\\\"client_secret\\\":\\\"x y\\\"}"})", R"({"b":"{\\\"client_secret\\\":\\\"***\\\"}"})"},
      {"password='it is'; next", "password='***'; next"},
      // A token request's form: the verifier and both tokens, never the grant type.
      {"grant_type=authorization_code&code_verifier=0a1b2c&refresh_token=r-1&id_token=eyJx",
       "grant_type=authorization_code&code_verifier=***&refresh_token=***&id_token=***"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}

// Secret shapes seen in real log lines: bare provider tokens, every key-value spelling, URLs whose password
// holds delimiters, the schemeless proxy form and sealed configuration values. Each masked line must lose
// the secret and keep the text around it.
TEST(RedactSecrets, SecretTable) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"token ghp_16C7e42F292c6912E7710c838347Ae178B4a used", "token ghp_*** used"},
      {"github_pat_11ABCDEFG0123456789_abcdefghijklmnop", "github_pat_***"},
      {"google AIzaSyD-9tSrke72PouQMnMX-a7eZSW0jkFMBWY", "google AIza***"},
      // Keys after an escape of a JSON text or a URL, and a Google key glued to a word.
      {R"({"text":"my key\nAIzaSyD-9tSrke72PouQMnMX-a7eZSW0jkFMBWY"})", R"({"text":"my key\nAIza***"})"},
      {"q=%22AIzaSyD-9tSrke72PouQMnMX-a7eZSW0jkFMBWY%22", "q=%22AIza***%22"},
      {R"(\u0022sk-abcdefghijklmnop1234\u0022)", R"(\u0022sk-***\u0022)"},
      {"keyAIzaSyD-9tSrke72PouQMnMX-a7eZSW0jkFMBWY", "keyAIza***"},
      {"gitlab glpat-xxxxXXXXxxxxXXXXxxxx done", "gitlab glpat-*** done"},
      {"slack xoxb-123456789012-1234567890123-AbCdEfGh", "slack xoxb-***"},
      {"hf hf_abcdefghijklmnopqrstuvwxyzABCD", "hf hf_***"},
      {"xai xai-abcdefghijklmnopqrstuvwxyz0123", "xai xai-***"},
      {"aws AKIAIOSFODNN7EXAMPLE", "aws AKIA***"},
      {"zhipu 0123456789abcdef0123456789abcdef.AbCdEfGhIjKlMnOp end", "zhipu *** end"},
      {"token_sk-abcdefghijklmnop1234", "token_sk-***"},
      {"GET /stream?auth=s3cr3tv4lue&x=1", "GET /stream?auth=***&x=1"},
      {"db pwd=hunter2 host=h", "db pwd=*** host=h"},
      {"body api_key%3Dhunter2%26model%3Dm", "body api_key%3D***"},
      {"api_key\t=hunter2 next", "api_key\t=*** next"},
      {R"(export api_key\t= hunter2)", R"(export api_key\t= ***)"},
      {R"({"accessToken":"h2 x","refreshToken":"r2"})", R"({"accessToken":"***","refreshToken":"***"})"},
      {"clientSecret: hunter2", "clientSecret: ***"},
      {"AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI secret_key=abc", "AWS_SECRET_ACCESS_KEY=*** secret_key=***"},
      {"X-Amz-Signature=0abc&X-Amz-Credential=AKIA/x", "X-Amz-Signature=***&X-Amz-Credential=***"},
      {"proxy http://bob:pa/ss@proxy.local:3128/", "proxy http://***@proxy.local:3128/"},
      {"proxy http://bob:pa#ss@proxy.local:3128", "proxy http://***@proxy.local:3128"},
      {"proxy https://bob:p?a@s#s@proxy.local", "proxy https://***@proxy.local"},
      {"HTTPS_PROXY=bob:hunter2@proxy.local:3128", "HTTPS_PROXY=***@proxy.local:3128"},
      {"proxy bob:pa/ss@proxy.local:3128 on", "proxy ***@proxy.local:3128 on"},
      // Proxy addresses in every spelling: the scheme in capitals, an IPv6 host, a percent-encoded
      // password, no scheme at all, a scheme-relative address, and the whole address percent-encoded.
      {"HTTP://bob:hunter2@proxy.local:3128", "HTTP://***@proxy.local:3128"},
      {"http://bob:hunter2@[::1]:3128", "http://***@[::1]:3128"},
      {"http://bob:hunt%40er2@proxy.local", "http://***@proxy.local"},
      {"proxy bob:hunter2@[fe80::1]:8080", "proxy ***@[fe80::1]:8080"},
      {"proxy //bob:hunter2@proxy.local:3128", "proxy //***@proxy.local:3128"},
      {"GET /set?proxy=http%3A%2F%2Fbob%3Ahunter2%40proxy.local%3A3128&x=1",
       "GET /set?proxy=http%3A%2F%2F***%40proxy.local%3A3128&x=1"},
      {"proxy=socks5%3a%2f%2fbob%3ap%2Fa%40ss%40proxy.local", "proxy=socks5%3a%2f%2f***%40proxy.local"},
      {"cfg api_key => 'hunter2' done", "cfg api_key => '***' done"},
      // An empty value before the next name: the next name keeps its own value masked.
      {"OPENAI_API_KEY= Cookie: sid=abc123", "OPENAI_API_KEY= Cookie: ***"},
      {"Cookie: x api_key => \"hunter2\"", "Cookie: ***"},
      {R"(password: "a api_key => "hunter2" done)", R"(password: "***" done)"},
      {R"(Authorization: Bearer api_key => "hunter2")", "Authorization: Bearer ***"},
      {R"(got Bearer api_key => "hunter2" back)", R"(got Bearer ***" back)"},
      {"Authorization: x\" password: \"hunter2\"\nnext", "Authorization: ***\nnext"},
      {R"({"Cookie":"sid=1","n":2})", R"({"Cookie":"***","n":2})"},
      {"api_key=\t password: hunter2", "api_key=\t password: ***"},
      {"api_key= hunter2 password: x", "api_key= *** password: ***"},
      {"api_key= ", "api_key= "},
      {"run tool --api-key hunter2 --verbose", "run tool --api-key *** --verbose"},
      {"run tool --password --verbose", "run tool --password --verbose"},
      {"<user>u</user><password>hunter2</password>", "<user>u</user><password>***</password>"},
      {"stored enc:v2:q83vAAECAwQFBgcICQoLDA0ODxAREhM= in file", "stored enc:*** in file"},
      {"-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkq\n-----END PRIVATE KEY-----",
       "-----BEGIN PRIVATE KEY-----***-----END PRIVATE KEY-----"},
      // Service keys pasted into tools and workflows, and the program's own 32-hex tokens.
      {"stripe sk_live_51HxAbCdEfGhIjKlMnOpQrSt used", "stripe sk_live_*** used"},
      {"stripe rk_live_51HxAbCdEfGhIjKlMnOpQrSt", "stripe rk_live_***"},
      {"mail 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 end",
       "mail SG.*** end"},
      {"npm npm_abcdefghijklmnopqrstuvwxyz0123456789", "npm npm_***"},
      {"twilio SK0123456789abcdef0123456789abcdef", "twilio SK***"},
      {"bot 123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw0 ok", "bot *** ok"},
      {"do dop_v1_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
       "do dop_v1_***"},
      {"密码：hunter2 已保存", "密码：*** 已保存"},
      {"口令 = s3cr3t", "口令 = ***"},
      {"密钥:  Cookie: sid=abc123", "密钥:  Cookie: ***"},
      {"密码： api_key=hunter2", "密码： api_key=***"},
      {"api_key= 密码：hunter2", "api_key= 密码：***"},
      {"API_KEY=\n-----BEGIN RSA PRIVATE KEY-----\nMIIEvQIBADANBgkq\n-----END RSA PRIVATE KEY-----",
       "API_KEY=\n-----BEGIN RSA PRIVATE KEY-----***-----END RSA PRIVATE KEY-----"},
      {"password:\nCookie: sid=abc123", "password:\nCookie: ***"},
      {"密钥: <password>hunter2</password>", "密钥: <password>***</password>"},
      {"key: x_KEY=\n-----BEGIN RSA PRIVATE KEY-----\nMIIEvQIBADANBgkq\n-----END RSA PRIVATE KEY-----",
       "key: ***\n-----BEGIN RSA PRIVATE KEY-----***-----END RSA PRIVATE KEY-----"},
      {"phone token 3f9a0c1b2d4e5f60718293a4b5c6d7e8 paired", "phone token *** paired"},
      {"password:\n  hunter2\nnext", "password:\n  ***\nnext"},
      {"api_key：hunter2 下一步", "api_key：*** 下一步"},
      // Hex that is not a token of that shape: a commit id, a short hash, a 32-digit number.
      {"commit 0123456789abcdef0123456789abcdef01234567 ok", "commit 0123456789abcdef0123456789abcdef01234567 ok"},
      {"id 12345678901234567890123456789012 and deadbeef", "id 12345678901234567890123456789012 and deadbeef"},
      {"TASK0123456789abcdef0123456789abcdef", "TASK0123456789abcdef0123456789abcdef"},
      {"device desktop-3f9a0c1b2d4e5f60718293a4b5c6d7e8 at /runs/3f9a0c1b2d4e5f60718293a4b5c6d7e8",
       "device desktop-3f9a0c1b2d4e5f60718293a4b5c6d7e8 at /runs/3f9a0c1b2d4e5f60718293a4b5c6d7e8"},
      // Ordinary text around the same shapes stays.
      {"mailto:someone@example.com at 10:30", "mailto:someone@example.com at 10:30"},
      {"https://medium.com/@writer and http://localhost:8080/u/a@b.example",
       "https://medium.com/@writer and http://localhost:8080/u/a@b.example"},
      {"see //comment and https%3A%2F%2Fexample.com%2Fpath", "see //comment and https%3A%2F%2Fexample.com%2Fpath"},
      {"sort_key=a public_key=b monkey=c PWD=/home/u OLDPWD=/tmp", "sort_key=a public_key=b monkey=c PWD=/home/u OLDPWD=/tmp"},
      {"task-abcdefghijklmnopqrstuv desk ghp_short sk-learn", "task-abcdefghijklmnopqrstuv desk ghp_short sk-learn"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}

TEST(RedactSecrets, FieldsUnderCredentialNamesAreMaskedWhole) {
  EXPECT_EQ(redact_field("password", "hunter2"), "***");
  EXPECT_EQ(redact_field("apiKey", "plain"), "***");
  EXPECT_EQ(redact_field("host", "api.example.com"), "api.example.com");
  EXPECT_EQ(redact_field("url", "http://u:p@h/"), "http://***@h/");
}

// A megabyte line of quoted credentials, which a length-limited fuzzer does not reach: each value is masked
// and the line is read once, not once per value.
TEST(RedactSecrets, LongLineOfQuotedCredentials) {
  std::string line, expected;
  for (int i = 0; i < 50'000; ++i) {
    line += R"("password": "p w", )";
    expected += R"("password": "***", )";
  }
  EXPECT_TRUE(redact_secrets(line) == expected);
}

// A pipeline writing into a temp folder, with its standard error captured in a file there.
class LogPipelineTest : public ::testing::Test {
 protected:
  LogPipelineTest() : clock_(Clock::Wall::time_point(std::chrono::microseconds(1714550400123456))) {
    err_ = std::fopen((dir_ / "stderr.txt").c_str(), "w+");
  }
  ~LogPipelineTest() override { std::fclose(err_); }

  std::unique_ptr<LogPipeline> make(std::string filter = "", std::optional<fs::path> log_dir = std::nullopt) {
    LoggingOptions options;
    options.clock = &clock_;
    options.log_dir = log_dir ? *log_dir : dir_.path();
    options.err = err_;
    options.filter = std::move(filter);
    return std::make_unique<LogPipeline>(options);
  }

  std::vector<std::string> err_lines() {
    std::fflush(err_);
    return lines_of(velkor::testing::read_file(dir_ / "stderr.txt"));
  }
  std::vector<std::string> file_lines() { return lines_of(velkor::testing::read_file(dir_ / kDebugLogName)); }
  std::vector<Json> file_events() {
    std::vector<Json> out;
    for (const auto& line : file_lines()) out.push_back(Json::parse(line));
    return out;
  }

  TempDir dir_;
  FakeClock clock_;
  std::FILE* err_;
};

TEST_F(LogPipelineTest, WritesJsonLinesToTheFileAndEachRecordOnceToStderrAsText) {
  auto pipeline = make();
  ScopedLogPipeline scoped(*pipeline);
  {
    Span outer(Level::Info, VLOG_HERE, "session", {{"session_id", "s-1"}});
    Span inner(Level::Info, VLOG_HERE, "llm_call", {{"turn", 2}});
    event(Level::Warn, VLOG_HERE, "[net] slow", {{"elapsed_ms", 1500u}, {"host", "api.example.com"}, {"ok", false}});
  }
  VLOG_INFO("[STARTUP] ready in {} ms", 12);
  VLOG_DEBUG("[STARTUP] not shown");

  auto events = file_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(dump_compact(events[0]),
            R"({"timestamp":"2024-05-01T08:00:00.123456Z","level":"WARN",)"
            R"("fields":{"message":"[net] slow","elapsed_ms":1500,"host":"api.example.com","ok":false},)"
            R"("span":{"name":"llm_call","turn":2},)"
            R"("spans":[{"name":"session","session_id":"s-1"},{"name":"llm_call","turn":2}]})");
  EXPECT_EQ(dump_compact(events[1]),
            R"({"timestamp":"2024-05-01T08:00:00.123456Z","level":"INFO",)"
            R"("fields":{"message":"[STARTUP] ready in 12 ms"}})");

  auto err = err_lines();
  ASSERT_EQ(err.size(), 2u);
  EXPECT_EQ(err[0],
            "2024-05-01T08:00:00.123456Z  WARN session{session_id=\"s-1\"}:llm_call{turn=2}: [net] slow "
            "elapsed_ms=1500 host=\"api.example.com\" ok=false");
  EXPECT_EQ(err[1], "2024-05-01T08:00:00.123456Z  INFO [STARTUP] ready in 12 ms");
}

// A process-wide task (a shared runtime's) keeps logging while a test's capture ends: the switch back waits
// for the event in progress, so destroying the retired pipeline right after never frees what it writes with.
// Under AddressSanitizer a switch that did not wait shows as a use after free.
TEST_F(LogPipelineTest, AScopeEndsSafelyWhileAnotherThreadLogs) {
  std::atomic<bool> done{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    while (!done) {
      VLOG_INFO("[pump] still here {}", written.load());
      ++written;
    }
  });
  for (int round = 0; round < 200; ++round) {
    auto pipeline = make();
    auto scoped = std::make_unique<ScopedLogPipeline>(*pipeline);
    const int seen = written.load();
    // Bounded by the writer's progress, which each round waits to see through this pipeline.
    for (int spin = 0; spin < 1'000'000 && written.load() < seen + 2; ++spin) std::this_thread::yield();
    scoped.reset();
    pipeline.reset();
  }
  done = true;
  writer.join();
  EXPECT_GT(written.load(), 200);
}

TEST_F(LogPipelineTest, SecretsNeverReachEitherOutput) {
  auto pipeline = make();
  ScopedLogPipeline scoped(*pipeline);
  {
    Span span(Level::Info, VLOG_HERE, "call", {{"auth", "Bearer sk-live-0123456789abcdef"}});
    event(Level::Info, VLOG_HERE, "[llm] sending Authorization: Bearer tok-secret-value",
          {{"proxy", "http://me:pw@proxy:8080"}});
  }
  auto all = velkor::testing::read_file(dir_ / "stderr.txt") + velkor::testing::read_file(dir_ / kDebugLogName);
  EXPECT_EQ(all.find("tok-secret-value"), std::string::npos);
  EXPECT_EQ(all.find("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(all.find("me:pw"), std::string::npos);
  EXPECT_NE(all.find("Bearer ***"), std::string::npos);
}

TEST_F(LogPipelineTest, FoldsRepeatsAndSummarizesEachOutputOnce) {
  auto pipeline = make();
  ScopedLogPipeline scoped(*pipeline);
  for (int i = 0; i < 4; ++i) VLOG_INFO("[hot] first loop {}", i);   // 3 folded
  for (int i = 0; i < 5; ++i) VLOG_INFO("[hot] second loop {}", i);  // 4 folded
  EXPECT_EQ(file_lines().size(), 2u);
  EXPECT_EQ(err_lines().size(), 2u);

  // Both summary tasks wake at the same moment.
  clock_.advance(60s);
  pipeline->report_folded(Output::File, summary_location(Output::File));
  pipeline->report_folded(Output::Stderr, summary_location(Output::Stderr));

  auto events = file_events();
  ASSERT_EQ(events.size(), 4u) << "both summaries reach the file output";
  EXPECT_EQ(dump_compact(events[2]["fields"]),
            std::string(R"({"message":")") + kCollapseWarning +
                R"(","sink":"file","window_s":10,"sources":2,"folded":7})");
  EXPECT_EQ(events[2]["level"], "WARN");
  EXPECT_EQ(events[3]["fields"]["sink"], "stderr");
  EXPECT_EQ(events[3]["fields"]["folded"], 7);
  EXPECT_EQ(err_lines().size(), 4u);

  clock_.advance(60s);
  pipeline->report_folded(Output::File, summary_location(Output::File));
  pipeline->report_folded(Output::Stderr, summary_location(Output::Stderr));
  EXPECT_EQ(file_lines().size(), 4u) << "a period without folding logs nothing";
}

TEST_F(LogPipelineTest, OutputsFoldIndependently) {
  auto pipeline = make();
  ScopedLogPipeline scoped(*pipeline);
  // The file output already saw this location; the text output did not.
  const Location at = VLOG_HERE;
  ASSERT_TRUE(pipeline->counter(Output::File).admit(source_key(at.file, at.line), clock_.now()));
  write(Level::Info, at, "[x] once");
  EXPECT_TRUE(file_lines().empty());
  ASSERT_EQ(err_lines().size(), 1u);
  EXPECT_NE(err_lines()[0].find("INFO [x] once"), std::string::npos);
}

TEST_F(LogPipelineTest, SummaryTasksReportEveryPeriod) {
  auto pipeline = make();
  ScopedLogPipeline scoped(*pipeline);
  for (int i = 0; i < 3; ++i) VLOG_WARN("[hot] {}", i);
  pipeline->start_summaries();
  // The fake clock lets the 60 s waits pass at once; wait (bounded) for both reports.
  for (int i = 0; i < 3000 && file_lines().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  pipeline->stop_summaries();
  auto events = file_events();
  ASSERT_EQ(events.size(), 3u);
  std::set<std::string> sinks{events[1]["fields"]["sink"], events[2]["fields"]["sink"]};
  EXPECT_EQ(sinks, (std::set<std::string>{"file", "stderr"}));
  EXPECT_EQ(clock_.total_slept() % kSummaryPeriod, 0ns);
}

TEST_F(LogPipelineTest, RotatesOnlyAboveFiveMebibytes) {
  struct Case {
    std::uintmax_t size;
    bool rotated;
  };
  for (const Case c : {Case{kRotateAboveBytes + 1, true}, Case{kRotateAboveBytes, false}}) {
    TempDir dir;
    const std::string big(c.size, 'x');
    dir.write(kDebugLogName, big);
    dir.write(kRotatedLogName, "older rotation\n");
    LoggingOptions options;
    options.clock = &clock_;
    options.log_dir = dir.path();
    options.err = err_;
    options.filter = "";
    LogPipeline pipeline(options);
    ScopedLogPipeline scoped(pipeline);
    VLOG_INFO("[rotate] next line");
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(dir / kRotatedLogName), c.size) << "the older rotation is replaced";
      auto fresh = lines_of(velkor::testing::read_file(dir / kDebugLogName));
      ASSERT_EQ(fresh.size(), 1u);
      EXPECT_NE(fresh[0].find("[rotate] next line"), std::string::npos);
    } else {
      EXPECT_EQ(velkor::testing::read_file(dir / kRotatedLogName), "older rotation\n");
      EXPECT_GT(fs::file_size(dir / kDebugLogName), c.size);
    }
  }
}

TEST_F(LogPipelineTest, FailedRotationKeepsAppendingAndReportsAtDebugOnce) {
  dir_.write(kDebugLogName, std::string(kRotateAboveBytes + 1, 'x'));
  // A non-empty folder where the rotated file should go: it can be neither removed nor replaced.
  dir_.write(std::string(kRotatedLogName) + "/keep", "x");
  auto pipeline = make(std::string(kLoggingTarget) + "=debug");
  ScopedLogPipeline scoped(*pipeline);
  VLOG_INFO("[rotate] still appended");

  auto content = velkor::testing::read_file(dir_ / kDebugLogName);
  auto tail = lines_of(content.substr(kRotateAboveBytes + 1));
  ASSERT_EQ(tail.size(), 2u) << "the event, then one note about the skipped rotation";
  EXPECT_NE(tail[0].find("[rotate] still appended"), std::string::npos);
  auto note = Json::parse(tail[1]);
  EXPECT_EQ(note["level"], "DEBUG");
  EXPECT_EQ(note["fields"]["message"], kRotationSkipped);
  EXPECT_FALSE(note["fields"]["error"].get<std::string>().empty());
}

// Log lines quote requests and tool texts: only the user may read the file, also one an older version
// left readable to others.
TEST_F(LogPipelineTest, TheDebugLogIsReadableOnlyByTheUser) {
  velkor::testing::ScopedUmask umask(022);
  {
    auto pipeline = make();
    ScopedLogPipeline scoped(*pipeline);
    VLOG_INFO("[a] created");
    EXPECT_EQ(velkor::testing::file_mode(dir_ / kDebugLogName), 0600u);
  }
  fs::remove(dir_ / kDebugLogName);
  fs::permissions(dir_.write(kDebugLogName, ""), static_cast<fs::perms>(0644));
  auto pipeline = make();
  ScopedLogPipeline scoped(*pipeline);
  VLOG_INFO("[a] appended");
  EXPECT_EQ(velkor::testing::file_mode(dir_ / kDebugLogName), 0600u);
}

TEST_F(LogPipelineTest, KeepsTheFileOpenAndCreatesItAgainWhenDeleted) {
  auto pipeline = make();
  ScopedLogPipeline scoped(*pipeline);
  VLOG_INFO("[a] one");
  // The open file is what receives the next line: a file put in its place unnoticed would get nothing.
  const std::string fd_dir = "/proc/self/fd";
  std::size_t open_logs = 0;
  for (const auto& fd : fs::directory_iterator(fd_dir)) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec) == dir_ / kDebugLogName) ++open_logs;
  }
  EXPECT_EQ(open_logs, 1u) << "the debug log stays open between events";

  fs::remove(dir_ / kDebugLogName);
  VLOG_INFO("[a] two");
  ASSERT_EQ(file_lines().size(), 1u) << "a removed file is created again at the next event";
  EXPECT_NE(file_lines()[0].find("[a] two"), std::string::npos);

  // A log folder that cannot hold files (a plain file stands in its place): the text line still shows.
  auto blocked = make("", dir_.write("not-a-folder", ""));
  ScopedLogPipeline scoped_blocked(*blocked);
  VLOG_ERROR("[a] three");
  auto err = err_lines();
  ASSERT_EQ(err.size(), 3u);
  EXPECT_NE(err[2].find("ERROR [a] three"), std::string::npos);
}

TEST(LogDir, DebugLogLivesInTheDataFolderNotTheWorkingDirectory) {
  velkor::testing::TempHome home;
  home.env().set("VELKOR_DATA_DIR", (home.root() / "data").string());
  EXPECT_EQ(log_dir_in(DataFolder::from_environment()->data()), home.root() / "data" / "logs");
  FakeClock clock;
  LoggingOptions options;
  options.clock = &clock;
  options.filter = "";
  options.log_dir = log_dir_in(DataFolder::from_environment()->data());
  options.err = std::fopen("/dev/null", "w");
  {
    LogPipeline pipeline(options);
    ScopedLogPipeline scoped(pipeline);
    VLOG_INFO("[where] here");
  }
  std::fclose(options.err);
  EXPECT_NE(velkor::testing::read_file(home.root() / "data" / "logs" / kDebugLogName).find("[where] here"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(fs::current_path() / kDebugLogName));
}

// The log says what the user did: its folder (made with its parents on a first run) and file are the
// owner's only whatever the umask, and an older file open to others is tightened.
TEST(LogDir, TheFolderAndTheFileAreTheOwnersOnly) {
  velkor::testing::ScopedUmask umask(022);
  TempDir dir;
  const fs::path logs = dir / "fresh" / "data" / "logs";
  FakeClock clock;
  LoggingOptions options;
  options.clock = &clock;
  options.filter = "";
  options.log_dir = logs;
  options.err = std::fopen("/dev/null", "w");
  {
    LogPipeline pipeline(options);
    ScopedLogPipeline scoped(pipeline);
    VLOG_INFO("[where] here");
  }
  EXPECT_EQ(velkor::testing::file_mode(logs), 0700u);
  EXPECT_EQ(velkor::testing::file_mode(dir / "fresh"), 0700u);
  EXPECT_EQ(velkor::testing::file_mode(logs / kDebugLogName), 0600u);

  fs::permissions(logs, fs::perms(0755));
  fs::permissions(logs / kDebugLogName, fs::perms(0644));
  {
    LogPipeline pipeline(options);
    ScopedLogPipeline scoped(pipeline);
    VLOG_INFO("[where] again");
  }
  std::fclose(options.err);
  EXPECT_EQ(velkor::testing::file_mode(logs), 0700u);
  EXPECT_EQ(velkor::testing::file_mode(logs / kDebugLogName), 0600u);
}

TEST(InitLogging, SecondInstallationIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Nothing is logged here; the debug log would go to a folder of the test's own.
        const velkor::testing::TempDir logs;
        auto first = init_logging(logs.path());
        auto second = init_logging(logs.path());
        bool ok = first.has_value() && !second.has_value() &&
                  second.error().to_string().ends_with("failed to set global default subscriber");
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velkor::log
