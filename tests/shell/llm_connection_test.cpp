// The connection test against the loopback mock model server: the verdict line for each reply, what the one
// request carries, a server that never answers, and the refusals that send nothing.
#include "app/model_settings/connection_test.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "imaging/codec.hpp"
#include "model_settings_fixture.hpp"
#include "tools/registry.hpp"
#include "tools/tool_services.hpp"
#include "utils/data_folder.hpp"

namespace velkor::shell::connection_test_test {
using namespace velkor::app::llm_config;
using namespace velkor::app;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace llm_config;
using velkor::testing::MockAnswer;
using velkor::testing::MockModelServer;
using velkor::testing::MockReply;
using velkor::testing::WireProtocol;

// Every request built here names the same provider, model and key, so the tests can spell out the
// whole verdict string and compare it exactly.
struct Fixture : testing::ModelSettingsFixture {
  void answer(std::vector<std::string> pieces) { answer_pieces(std::move(pieces)); }
  // Calls the connection test directly, without the command layer. A verdict that reports a failed
  // connection still comes back as a value; only a refusal has no value. A refusal is recorded as
  // a test failure and replaced by a placeholder, so the caller's comparison fails as well and no
  // missing value is read.
  std::string test(ConnectionTestRequest request, std::chrono::milliseconds limit = kConnectionTestLimit) {
    auto answer = test_llm_connection(model_settings_deps(state.services(), state.model(), state.agents(), state.runs()), request, limit);
    // The streamed error() is evaluated only when the check fails, so it is never read from an
    // answer that holds a value.
    EXPECT_TRUE(answer.has_value()) << answer.error().to_string();
    return answer.value_or("<refused>");
  }
  // An empty base_url means the mock server's own address. A test that wants a blank address must
  // therefore pass spaces, which are not empty() and go through unchanged.
  ConnectionTestRequest relay(std::string base_url = "") const {
    return {.provider = "custom-relay", .model = "tiny", .api_key = "sk-test-123456",
            .base_url = base_url.empty() ? server.base_url() : base_url, .headers = std::nullopt};
  }
};

TEST(ConnectionTest, TheVerdictQuotesTheReplyCutAtFortyCharacters) {
  const std::string forty(40, 'a');
  const std::string twenty_han = "一二三四五六七八九十一二三四五六七八九十";
  // The limit counts characters, not bytes, and the pieces are joined before the cut. Forty
  // letters plus "b" make 41, so the first forty are shown with "..." after them, while exactly
  // forty stay whole. The twenty Han characters take 60 bytes in UTF-8 and would be cut if bytes
  // were counted. A reply with no text is still a success, with empty quotes.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"o", "k"}, "ok"},
      {{forty, "b"}, forty + "..."},
      {{forty}, forty},
      {{twenty_han}, twenty_han},
      {{}, ""},
  };
  Fixture f;
  for (const auto& [pieces, shown] : cases) {
    f.answer(pieces);
    EXPECT_EQ(f.test(f.relay()), "ok: provider=custom-relay, model=tiny, response='" + shown + "'");
  }
  const auto requests = f.server.requests();
  // One request for each case, so no verdict cost a second call. It is an ASSERT because
  // requests[0] is indexed next.
  ASSERT_EQ(requests.size(), cases.size());
  const Json body = Json::parse(requests[0].body);
  EXPECT_EQ(body["model"], "tiny");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["messages"], Json::parse(R"([{"role": "user", "content": "Hello, respond with just 'ok'."}])"));
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test-123456");
  // No write() call comes before this, so the file would exist only if the connection test had
  // created it.
  EXPECT_FALSE(fs::exists(f.file)) << "the test writes nothing";
}

TEST(ConnectionTest, HeadersAreCleanedAndABlankAddressUsesTheStoredOne) {
  Fixture f;
  f.write("[[providers]]\nname = \"custom-relay\"\nprovider_type = \"custom\"\nbase_url = \"" + f.server.base_url() +
          "\"\napi_key = \"\"\n");
  f.answer({"ok"});
  // The request carries no usable address, so the mock server is reached only if the address is
  // taken from the stored segment of the same provider.
  ConnectionTestRequest request = f.relay("   ");
  // Names are trimmed before they are compared: " X-Team " and "X-Team" become one header and the
  // later value, "blue", wins. The name " " trims to nothing, so that pair has no name to be sent
  // under.
  request.headers = config::HeaderPairs{{" X-Team ", "red"}, {" ", "dropped"}, {"X-Team", "blue"}};
  EXPECT_EQ(f.test(request), "ok: provider=custom-relay, model=tiny, response='ok'");
  ASSERT_EQ(f.server.requests().size(), 1U);
  EXPECT_EQ(f.server.requests()[0].header("x-team"), "blue");

  // Through the command, as the page sends it.
  f.answer({"ok"});
  // Here the address is truly empty and the headers are null, and both must be accepted: the
  // stored address is used again and the verdict is the same as from the direct call.
  auto answer = f.registry.invoke("test_llm_connection", {{"apiKey", "sk-test-123456"}, {"model", "tiny"},
                                                          {"provider", "custom-relay"}, {"baseUrl", ""},
                                                          {"headers", nullptr}});
  EXPECT_EQ(answer, CommandResult(Json("ok: provider=custom-relay, model=tiny, response='ok'")));
}

// The key goes in the header the stored segment names, as its conversations send it: a relay that takes
// its key in a header of its own answers the test as it answers them.
TEST(ConnectionTest, TheKeyGoesInTheStoredSegmentsOwnHeader) {
  Fixture f;
  // The stored api_key is empty, so the key comes from the request, while the header name and
  // prefix come from the segment. The prefix keeps its trailing space: "Key " and "sk-test-123456"
  // give "Key sk-test-123456".
  f.write("[[providers]]\nname = \"custom-relay\"\nprovider_type = \"custom\"\nbase_url = \"" + f.server.base_url() +
          "\"\napi_key = \"\"\nauth_header = \"X-Relay-Key\"\nauth_prefix = \"Key \"\n");
  f.answer({"ok"});
  EXPECT_EQ(f.test(f.relay()), "ok: provider=custom-relay, model=tiny, response='ok'");
  const auto requests = f.server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].header("x-relay-key"), std::optional<std::string>("Key sk-test-123456"));
  // The named header replaces the usual one, so the key is not sent a second time as a bearer
  // token.
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
}

// A model entry that names its own protocol is tested over that protocol, as its conversations speak it;
// before, every test went out as the provider's own protocol, so it tested something other than what runs.
TEST(ConnectionTest, TheModelEntrysOwnProtocolIsTheOneTested) {
  struct Case {
    const char* entry;  // the stored entry's lines after its id
    WireProtocol protocol;
    const char* path;
  };
  // An entry without a transport falls back to chat completions; the other two override it for
  // this model alone, with the provider segment unchanged.
  const std::vector<Case> cases = {
      {"", WireProtocol::ChatCompletions, "/v1/chat/completions"},
      {"transport = \"anthropic\"\n", WireProtocol::Messages, "/v1/messages"},
      {"transport = \"responses\"\nresponses = { store = false }\n", WireProtocol::Responses, "/v1/responses"},
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Each pass writes the settings again. The entry's lines follow the id directly, so in TOML
    // they belong to the model's table and not to the provider's.
    f.write("[[providers]]\nname = \"custom-relay\"\nprovider_type = \"custom\"\nbase_url = \"" +
            f.server.base_url() + "\"\napi_key = \"\"\n\n[[providers.models]]\nid = \"tiny\"\n" + c.entry);
    MockAnswer reply;
    reply.text = {"o", "k"};
    // The queued stream must be in the format of the protocol under test, or the reply could not
    // be read as "ok".
    f.server.push(c.protocol, MockReply::sse(velkor::testing::sse_body(c.protocol, reply)));
    // The server keeps the requests of earlier passes, so each pass checks for one more than
    // before and looks at the last one.
    const std::size_t before = f.server.request_count();
    EXPECT_EQ(f.test(f.relay()), "ok: provider=custom-relay, model=tiny, response='ok'");
    const auto requests = f.server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().path, c.path);
    const Json body = Json::parse(requests.back().body);
    EXPECT_EQ(body["model"], "tiny");
    EXPECT_EQ(body["stream"], true);
    if (c.protocol == WireProtocol::Responses) {
      EXPECT_EQ(body["store"], false) << "with the entry's options";
    }
  }
}

TEST(ConnectionTest, FailuresAreVerdictsAndOnlyAMissingAddressIsRefused) {
  Fixture f;
  // An HTTP error status is a verdict: test() would record a failure if it came back as a refusal.
  f.server.push(WireProtocol::ChatCompletions, MockReply::json(401, R"({"error": {"message": "bad key"}})"));
  EXPECT_TRUE(f.test(f.relay()).starts_with("error: API request failed: ")) << f.server.request_count();

  // A server that takes the connection and never answers.
  MockReply silent = MockReply::sse(velkor::testing::chat_completions_sse(MockAnswer{}));
  // The delay is far longer than the 300ms limit passed below, so it is the limit that ends the
  // wait, not the reply.
  silent.head_delay = 30s;
  f.server.push(WireProtocol::ChatCompletions, std::move(silent));
  EXPECT_TRUE(f.test(f.relay(), 300ms).starts_with("error: request timed out after ")) << "bounded by the limit";

  // Counted after the two requests above; the two checks that follow must leave it unchanged.
  const std::size_t sent = f.server.request_count();
  // The key would travel over plain http to a host that is not loopback, so nothing is sent. This
  // still comes back as a verdict, not as a refusal.
  EXPECT_TRUE(f.test(f.relay("http://10.20.30.40:9/v1")).starts_with("error: 密钥和令牌不能经明文 http:// 发送"));
  // Called directly because test() treats a refusal as a failure. The address is blank and no
  // segment is stored for this provider, so there is nothing to fall back on.
  EXPECT_EQ(test_llm_connection(model_settings_deps(f.state.services(), f.state.model(), f.state.agents(), f.state.runs()), ConnectionTestRequest{.provider = "custom-none",
                                                                                      .model = "m",
                                                                                      .api_key = "",
                                                                                      .base_url = " ",
                                                                                      .headers = std::nullopt})
                .error()
                .to_string(),
            "尚未配置接口地址：请在「接口地址」填入自定义服务商/中转站地址后重试");
  EXPECT_EQ(f.server.request_count(), sent);
}

// OpenCode Go counts requests by the installation's session: the two model checks of the settings page and the
// agent's vision tool name the session kept in the data folder, as the conversations do. Before, all three
// went out without it.
TEST(ConnectionTest, OpencodeGoChecksNameTheInstallationsSession) {
  Fixture f;
  f.write("model = \"kimi-k2.6\"\n[agent_models]\nleader = \"kimi-k2.6\"\n[[providers]]\nname = \"opencode-go\"\n"
          "provider_type = \"opencode-go\"\napi_key = \"sk-go-123456\"\nbase_url = \"" + f.server.base_url() +
          "\"\n[[providers.models]]\nid = \"kimi-k2.6\"\nsupports_vision = true\n");
  // The newline and spaces around the session must be trimmed, since the header is compared with
  // the bare text. The temporary stream closes at the end of the statement, so the file is
  // complete before the checks run.
  std::ofstream(f.state.services().folder->data() / "opencode-session.txt") << "\n sess-of-this-install \n";
  const std::uint8_t pixel[4] = {200, 10, 10, 255};
  const fs::path shot = f.home.root() / "shot.png";
  // Binary mode keeps the PNG bytes from being changed by newline translation on Windows.
  std::ofstream(shot, std::ios::binary) << imaging::encode_png_rgba(1, 1, pixel).value();
  // The agent's tools as the application holds them.
  tools::ToolRegistry agent_tools(f.state.services().tools);
  agent_tools.set_desktop_client(tools::DesktopClient());
  struct Check {
    const char* what;
    std::function<std::string()> run;  // empty when it succeeded
  };
  const auto command = [&](std::string name, Json arguments) {
    // The name and arguments are captured by copy because the check runs after command() has
    // returned; the fixture outlives it and is held by reference.
    return [&f, name, arguments]() -> std::string {
      const auto answer = f.registry.invoke(name, arguments);
      return answer ? std::string() : answer.error();
    };
  };
  const Check checks[] = {
      {"test_llm_connection", command("test_llm_connection", {{"apiKey", "sk-go-123456"}, {"model", "kimi-k2.6"},
                                                               {"provider", "opencode-go"}, {"baseUrl", f.server.base_url()},
                                                               {"headers", nullptr}})},
      {"test_vision_model", command("test_vision_model", Json::object())},
      {"desktop_vision", [&]() -> std::string {
         const auto outcome = agent_tools.execute("desktop_vision", {{"image_path", shot.string()}}, tools::ToolRun{});
         return outcome ? std::string() : outcome.error();
       }},
  };
  for (const auto& c : checks) {
    SCOPED_TRACE(c.what);
    f.answer({"OK"});
    const std::size_t before = f.server.request_count();
    // Comparing with an empty string makes a failing check print its own error text.
    EXPECT_EQ(c.run(), "");
    const auto requests = f.server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(Json::parse(requests.back().body)["model"], "kimi-k2.6");
    // The first check is handed the key as an argument; the other two are given none and must take
    // it from the stored segment.
    EXPECT_EQ(requests.back().header("authorization"), std::optional<std::string>("Bearer sk-go-123456"));
    EXPECT_EQ(requests.back().header("x-opencode-session"), std::optional<std::string>("sess-of-this-install"));
  }
}

}  // namespace
}  // namespace velkor::shell::connection_test_test
