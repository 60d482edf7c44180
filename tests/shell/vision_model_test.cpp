// The vision test against the loopback mock model server: the request it makes of the model that handles
// images, the outcome of each reply, the classified failures and the time limit.
#include "app/model_settings/vision_test.hpp"

#include <gtest/gtest.h>

#include "model_settings_fixture.hpp"

namespace velkor::shell::vision_model_test {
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

// Settings with one provider and two models: "seer" has supports_vision and is the main model,
// while "blind" has no such mark. A test that binds nothing therefore reaches "seer".
struct Fixture : testing::ModelSettingsFixture {
  Fixture() {
    // The raw string is split around server.base_url() because the mock's address exists only at
    // run time. The base class is constructed before this body runs, so its server is there to
    // ask.
    write(R"(model = "seer"
[agent_models]
leader = "seer"
[[providers]]
name = "custom-mock"
provider_type = "custom"
api_key = "sk-vision-123456"
base_url = ")" + server.base_url() + R"("
[[providers.models]]
id = "seer"
supports_vision = true
[[providers.models]]
id = "blind"
)");
  }
  void answer(std::string text) { answer_pieces({std::move(text)}); }
  // Calls the function itself instead of the registered command, so that a test can pass a short
  // limit. The dependencies are built again on each call.
  VisionTestOutcome test(std::chrono::milliseconds limit = kVisionTestLimit) {
    return test_vision_model(model_settings_deps(state.services(), state.model(), state.agents(), state.runs()), limit);
  }
};

TEST(VisionModelTest, TheMainModelGetsThePixelAndTheQuestionAndTheReplyIsTrimmedAndCut) {
  Fixture f;
  f.answer("\n  OK \n");
  const Json outcome = f.registry.invoke("test_vision_model", Json::object()).value();
  EXPECT_EQ(outcome["ok"], true);
  EXPECT_EQ(outcome["kind"], "ok");
  EXPECT_EQ(outcome["message"], "OK");
  EXPECT_TRUE(outcome["latency_ms"].is_number_unsigned());
  // Comparing vectors checks the order of the members as well as their names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : outcome.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "latency_ms", "kind", "message"}));

  ASSERT_EQ(f.server.requests().size(), 1U);
  const Json body = Json::parse(f.server.requests()[0].body);
  EXPECT_EQ(body["model"], "seer");
  // Searching the dumped text finds the picture and the question wherever the protocol nests them
  // in the body.
  const std::string sent = body.dump();
  EXPECT_NE(sent.find("data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNgYPhfDwACggF/yWU3jgAAAABJRU5ErkJggg=="),
            std::string::npos) << sent;
  EXPECT_NE(sent.find("请只回复两个字符：OK"), std::string::npos);
  EXPECT_EQ(f.server.requests()[0].header("authorization"), "Bearer sk-vision-123456");

  // "视" takes three bytes in UTF-8, so the reply is 200 characters in 600 bytes. The expected
  // message is the first 80 * 3 = 240 bytes: the cut counts characters and never splits one.
  std::string han;
  for (int i = 0; i < 200; ++i) han += "视";
  f.answer(han);
  EXPECT_EQ(f.test().message, han.substr(0, 80 * 3));
  // Trimming leaves nothing of this reply, yet the test still succeeds: an answer that arrives is
  // enough, whatever it says.
  f.answer("   ");
  const auto blank = f.test();
  EXPECT_TRUE(blank.ok);
  EXPECT_EQ(blank.message, "");
}

TEST(VisionModelTest, TheCapabilityBindingDecidesAndFailuresAreClassified) {
  Fixture f;
  // The binding wins over the main model "seer", even though "blind" is not marked as reading
  // images.
  ASSERT_TRUE(f.registry.invoke("set_capability_binding", {{"kind", "vision"}, {"model", "blind"}, {"provider", ""}}));
  f.server.push(WireProtocol::ChatCompletions, MockReply::json(401, R"({"error": {"message": "invalid api key"}})"));
  const auto denied = f.test();
  EXPECT_FALSE(denied.ok);
  EXPECT_EQ(denied.kind, "auth");
  EXPECT_NE(denied.message.find("API 密钥无效或未授权"), std::string::npos) << denied.message;
  ASSERT_EQ(f.server.requests().size(), 1U);
  EXPECT_EQ(Json::parse(f.server.requests()[0].body)["model"], "blind");

  // The reply is well formed, but its head is held back for 30 s, so only the 300 ms limit can end
  // this call.
  MockReply silent = MockReply::sse(velkor::testing::chat_completions_sse(MockAnswer{}));
  silent.head_delay = 30s;
  f.server.push(WireProtocol::ChatCompletions, std::move(silent));
  const auto late = f.test(300ms);
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.kind, "other");
  // The limit of 300 ms is worded as 1 second, not as 0.
  EXPECT_EQ(late.message, "视觉模型超时（1秒）");
  EXPECT_GE(late.latency_ms, 300U);

  // Nothing reads images: no request is made.
  f.write("model = \"blind\"\n[[providers]]\nname = \"custom-mock\"\nprovider_type = \"custom\"\napi_key = \"k\"\n"
          "[[providers.models]]\nid = \"blind\"\n");
  // Earlier steps have already reached the server, so the check is that this count does not grow.
  const std::size_t sent = f.server.request_count();
  const auto none = f.test();
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.kind, "other");
  EXPECT_EQ(f.server.request_count(), sent);
}

TEST(VisionErrorText, PhrasesFirstThenTheProvidersWords) {
  // The order of the checks matters. The first text is "auth" although it also carries 429, and
  // the second is "billing" although it opens with the words that alone give "rate_limit" in the
  // third.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"API 密钥无效或未授权（HTTP 429）", "auth"},
      {"请求被限流: 账户余额不足或配额已用尽", "billing"},
      {"请求被限流（稍后再试）", "rate_limit"},
      {"图片过大或格式不被接受", "image_too_large"},
      {"HTTP 401 Unauthorized", "auth"},
      {"Insufficient balance", "billing"},
      {"Too Many Requests", "rate_limit"},
      {"request entity too large", "image_too_large"},
      {"connection refused", "other"},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(vision_error_kind_name(text), kind) << text;
}

}  // namespace
}  // namespace velkor::shell::vision_model_test
