/*
 * Pins how an LLM failure is judged from its words, its HTTP status and the kind of error value:
 * which class it gets, whether a retry is worthwhile and whether it counts as a network fault. The
 * first table passes raw text with an optional status, and the tests after it pass VelkorError
 * values, whose kind or status can overrule the words. The remaining tests fix the hints shown to
 * the user, the keyword check for file output and the text progress bar. The tests share no state,
 * so they can run in any order.
 */
#include "agent/error_classification.hpp"

#include <gtest/gtest.h>

namespace velkor::agent {
namespace {

using C = LlmErrorClass;

// An empty status means that only the words can decide. The class does not settle the retry:
// ContentFilter is retried in one row and not in another, and Other appears with both answers.
struct ErrorCase {
  const char* text;
  std::optional<std::uint16_t> status;
  C cls;
  bool retryable;
  bool network;
};

TEST(LlmErrors, ClassRetryAndNetworkTable) {
  // Specific words beat a general status: "context length exceeded" with 400 is ContextLength,
  // while a 400 with vague words is BadRequest. A given status beats numbers in the text: 503 with
  // "upstream said 401" stays a retryable network fault and does not become Auth. Empty text is
  // Other and retried. In this table each network fault is retryable, but not the reverse: 429 is
  // retried without being one.
  const std::vector<ErrorCase> cases = {
      {"Error 401: Invalid API key", std::nullopt, C::Auth, false, false},
      {"insufficient_quota", std::nullopt, C::Quota, false, false},
      {"This model's maximum context length is 8192 tokens (400 Bad Request)", std::nullopt, C::ContextLength, false,
       false},
      {"content_policy_violation 400", std::nullopt, C::ContentFilter, false, false},
      {"500 Internal Server Error", std::nullopt, C::Other, true, true},
      {"429 Too Many Requests", std::nullopt, C::Other, true, false},
      {"request timed out", std::nullopt, C::Other, true, true},
      {"OAuth token expired", std::nullopt, C::Other, false, false},
      {"404 page not found", std::nullopt, C::Other, false, false},
      {"API KEY 无效", std::nullopt, C::Auth, false, false},
      {"账号需要实名认证", std::nullopt, C::RealName, true, false},
      {"输入包含敏感内容", std::nullopt, C::ContentFilter, true, false},
      {"The model `gpt-x` has been decommissioned", std::nullopt, C::Model, true, false},
      {"", std::nullopt, C::Other, true, false},
      // Numbers that merely contain a status code are not one.
      {"rate limited, retry after 4000 ms", std::nullopt, C::Other, true, false},
      {"stream stopped after 1500 tokens", std::nullopt, C::Other, true, false},
      {"upstream 5003 unreachable", std::nullopt, C::Other, true, false},
      {"HTTP/1.1 503", std::nullopt, C::Other, true, true},
      {"error_code=401;", std::nullopt, C::Auth, false, false},
      // The structured status is the one that counts.
      {R"({"error":{"message":"something went wrong"}})", 400, C::BadRequest, false, false},
      {R"({"error":{"message":"something went wrong"}})", 402, C::Quota, false, false},
      {"API error 503: upstream said 401", 503, C::Other, true, true},
      {"provider body quotes 500", 429, C::Other, true, false},
      {"context length exceeded", 400, C::ContextLength, false, false},
      {"not allowed", 403, C::Auth, false, false},
      // A region the provider does not serve, under the 403 of a key without rights: named as a region.
      {R"({"error":{"code":"unsupported_country_region_territory","message":"Country, region, or territory not supported"}})",
       403, C::Region, false, false},
      {"User location is not supported for the API use.", 400, C::Region, false, false},
      {"API error 403: This service is not available in your region", 403, C::Region, false, false},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Rows may share their text and differ only in status, as the 400 and 402 ones do, so a
    // failure needs both traces to name its row.
    SCOPED_TRACE(c.status ? std::to_string(*c.status) : "no status");
    EXPECT_EQ(classify_llm_error(c.text, c.status), c.cls);
    EXPECT_EQ(is_retryable_llm_error(c.text, c.status), c.retryable);
    EXPECT_EQ(is_network_error(c.text, c.status), c.network);
  }
}

TEST(LlmErrors, ErrorValuesUseTheirStatus) {
  // The status wins over the words: similar "retry after 4000 ms" text without a status is
  // retryable in the table above, but 402 makes this Quota and final.
  const VelkorError api = LLMError::api(402, "retry after 4000 ms");
  EXPECT_EQ(http_status_of(api), 402);
  EXPECT_EQ(classify_llm_error(api), C::Quota);
  EXPECT_FALSE(is_retryable_llm_error(api));

  // A stream error carries no status, so the words are read: the reset connection makes it a
  // retryable network fault, and 4000 is not taken for a 400.
  const VelkorError stream = LLMError::stream("connection reset by peer after 4000 bytes");
  EXPECT_EQ(http_status_of(stream), std::nullopt);
  EXPECT_EQ(classify_llm_error(stream), C::Other);
  EXPECT_TRUE(is_retryable_llm_error(stream));
  EXPECT_TRUE(is_network_error(stream));
  EXPECT_EQ(http_status_of(VelkorError::config("x")), std::nullopt);
}

// An error whose kind says how it ends is judged by the kind, whatever its words.
TEST(LlmErrors, AnErrorsKindDecidesBeforeItsWords) {
  struct Case {
    const char* name;
    VelkorError error;
    bool retryable;
    bool network;
  };
  // Pairs show the rule. "connection reset" is retried when it comes from a tool, but not when the
  // client could not be built; "request timed out" is retried as bare text, but not as a
  // configuration error. An explicit Timeout failure outranks even the client_build kind.
  const std::vector<Case> cases = {
      {"a configuration refused", VelkorError::config("request timed out"), false, false},
      {"a cancelled run", AgentError::cancelled(), false, false},
      {"a client not built", LLMError::client_build("connection reset"), false, false},
      {"a status over the words", LLMError::api(503, "invalid api key"), true, true},
      {"a failure named over the kind", LLMError::client_build("x").with_failure(LLMError::Failure::Timeout), true, true},
      // Words alone: still read.
      {"a provider's stream event", LLMError::stream("invalid api key"), false, false},
      {"a tool's text", VelkorError::tool("connection reset"), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_retryable_llm_error(c.error), c.retryable);
    EXPECT_EQ(is_network_error(c.error), c.network);
  }
}

TEST(LlmErrors, Hints) {
  EXPECT_EQ(llm_error_hint(C::Auth), "API Key 无效或无权限，请到 控制面板 → 模型 检查该服务商的密钥后重试");
  EXPECT_EQ(llm_error_hint(C::ContextLength), "上下文超出该模型的输入上限，请新开会话、精简历史消息，或换用上下文更大的模型");
  EXPECT_NE(llm_error_hint(C::Region).find("国家或地区"), std::string_view::npos);
  // Auth and Region can both arrive as a 403, so the region hint must not send the user off to
  // check a key that is not the cause.
  EXPECT_EQ(llm_error_hint(C::Region).find("API Key 无效"), std::string_view::npos);
  // This text says that a retry is pointless, so it fits only failures that is_retryable_llm_error
  // has turned down; Other also covers retryable ones such as 429.
  EXPECT_EQ(llm_error_hint(C::Other), "服务商拒绝了本次请求，重试无意义。请保留下方原始错误信息便于反馈");
}

TEST(WantsFileOutput, Keywords) {
  // The capitals show that letter case does not matter.
  EXPECT_TRUE(wants_file_output("Please SAVE it"));
  EXPECT_TRUE(wants_file_output("把结果写入 notes.MD"));
  EXPECT_TRUE(wants_file_output("生成一份报告"));
  EXPECT_FALSE(wants_file_output("hello"));
  EXPECT_FALSE(wants_file_output("今天天气怎么样"));
}

TEST(RenderAsciiProgress, Bars) {
  // Built in a loop because each block character takes several bytes in UTF-8, so the string
  // constructor that repeats one char cannot make it.
  const std::string empty20 = [] {
    std::string s;
    for (int i = 0; i < 20; ++i) s += "░";
    return s;
  }();
  std::string full20;
  for (int i = 0; i < 20; ++i) full20 += "█";
  // The bar has 20 cells: 3 of 10 is 30%, which fills 6.
  EXPECT_EQ(render_ascii_progress(3, 10), "[Step 3/10] ██████░░░░░░░░░░░░░░ 30%");
  // A total of zero must give 0% and an empty bar, not a division by zero.
  EXPECT_EQ(render_ascii_progress(0, 0), "[Step 0/0] " + empty20 + " 0%");
  EXPECT_EQ(render_ascii_progress(10, 10), "[Step 10/10] " + full20 + " 100%");
  // Rounds down: a third of 20 cells is 6.67, which fills 6, and 33.3 shows as 33%.
  EXPECT_EQ(render_ascii_progress(1, 3), "[Step 1/3] ██████░░░░░░░░░░░░░░ 33%");
  // The percentage may pass 100, but the bar stops at its 20 cells.
  EXPECT_EQ(render_ascii_progress(12, 10), "[Step 12/10] " + full20 + " 120%");
}

}  // namespace
}  // namespace velkor::agent
