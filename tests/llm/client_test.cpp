#include <gtest/gtest.h>

#include "llm/client.hpp"
#include "support/log_capture.hpp"
#include "transport_test_util.hpp"

namespace velkor::llm::testing {
namespace {

// Answers every call with a fixed list (or failure) and records which entry point was used.
class ScriptedTransport final : public Transport {
 public:
  explicit ScriptedTransport(StreamResult answer, std::optional<ProviderKind> kind = std::nullopt)
      : answer_(std::move(answer)), kind_(kind) {}

  StreamResult stream(MessageRequest) const override {
    calls.push_back("stream");
    return answer_;
  }
  StreamResult stream_with_cancellation(MessageRequest, const CancelFlag&) const override {
    calls.push_back("stream_with_cancellation");
    return answer_;
  }
  std::string_view provider_name() const override { return "scripted"; }
  std::string_view model() const override { return "m-1"; }
  std::optional<ProviderKind> provider_kind() const override { return kind_; }

  mutable std::vector<std::string> calls;

 private:
  StreamResult answer_;
  std::optional<ProviderKind> kind_;
};

std::vector<StreamEvent> answer_with(std::vector<StreamEvent> events) { return events; }

TEST(LlmClient, MadeFromATransport) {
  auto client = LlmClient::with_transport_arc(std::make_shared<ScriptedTransport>(answer_with({})));
  EXPECT_EQ(client.model_name(), "m-1");
  EXPECT_EQ(client.provider_name(), "");
  EXPECT_EQ(client.provider_kind(), ProviderKind::Minimax);  // none reported
  auto kimi = LlmClient::with_transport_arc(std::make_shared<ScriptedTransport>(answer_with({}), ProviderKind::Kimi));
  EXPECT_EQ(kimi.provider_kind(), ProviderKind::Kimi);
}

TEST(LlmClient, ErrorEventsBecomeVisibleTextAndCancelledFailsOnlyTheCancellableCall) {
  const auto events = answer_with({stream::TextDelta{"a"}, stream::Error{"quota"}, stream::Cancelled{}, stream::Done{}});
  auto transport = std::make_shared<ScriptedTransport>(events);
  auto client = LlmClient::with_transport_arc(transport);

  velkor::testing::LogCapture logs;
  auto all = client.stream(MessageRequest{});
  ASSERT_TRUE(all);
  EXPECT_EQ(kinds(*all), "TextDelta,TextDelta,Cancelled,Done");
  EXPECT_EQ(std::get<stream::TextDelta>((*all)[1]).text, "[Error] quota");
  EXPECT_EQ(logs.messages("ERROR"), (std::vector<std::string>{"Transport error: quota"}));
  EXPECT_EQ(logs.messages("INFO"), (std::vector<std::string>{"=== stream_async (Transport layer) ===", "Model: m-1"}));

  auto cancellable = client.stream_with_cancellation(MessageRequest{}, never_cancelled());
  ASSERT_FALSE(cancellable);
  EXPECT_EQ(cancellable.error().to_string(), "LLM error: Request cancelled by user");

  // The default emitter forwards everything, Cancelled included, and reports success.
  Collected got;
  EXPECT_TRUE(client.stream_with_emitter(MessageRequest{}, never_cancelled(), got.callback()));
  EXPECT_EQ(kinds(got.events), "TextDelta,TextDelta,Cancelled,Done");
  EXPECT_EQ(transport->calls,
            (std::vector<std::string>{"stream", "stream_with_cancellation", "stream_with_cancellation"}));
}

TEST(LlmClient, EmptyAnswersAndFailures) {
  auto empty = LlmClient::with_transport_arc(std::make_shared<ScriptedTransport>(answer_with({})));
  Collected got;
  EXPECT_TRUE(empty.stream_with_emitter(MessageRequest{}, never_cancelled(), got.callback()));
  EXPECT_TRUE(got.events.empty());

  auto failing = LlmClient::with_transport_arc(
      std::make_shared<ScriptedTransport>(std::unexpected(VelkorError(LLMError::api(503, "busy")))));
  EXPECT_EQ(failing.stream(MessageRequest{}).error().to_string(), "LLM error: API error 503: busy");
  EXPECT_FALSE(failing.stream_with_emitter(MessageRequest{}, never_cancelled(), got.callback()));
  EXPECT_TRUE(got.events.empty());
}

TEST(LlmClient, ProtocolTransportsNameThemselves) {
  ResponsesConfig r;
  r.model = "gpt-x";
  r.provider_kind = ProviderKind::OpenAI;
  EXPECT_EQ(ResponsesTransport(r).provider_name(), "responses");
  AnthropicConfig a;
  a.model = "claude-x";
  EXPECT_EQ(AnthropicTransport(a).provider_name(), "anthropic");
  auto chat = chat_config("http://x");
  chat.provider_name = "kimi";
  EXPECT_EQ(ChatCompletionsTransport(chat).provider_name(), "kimi");
}

}  // namespace
}  // namespace velkor::llm::testing
