/*
 * Tests LlmClient over a transport that plays back a fixed list of events, so no network or
 * protocol takes part. with_transport_arc puts a client on such a transport; call then passes the
 * events on as they come, while collect gathers them into a list and removes what a restart made
 * void. The last test builds the real protocol transports, but just to read their names.
 */
#include <gtest/gtest.h>

#include "llm/client.hpp"
#include "support/log_capture.hpp"
#include "transport_test_util.hpp"

namespace velkor::llm::testing {
namespace {

// Emits a fixed list of events, then answers a fixed status; records the stop token it was given.
class ScriptedTransport final : public Transport {
 public:
  explicit ScriptedTransport(std::vector<AssistantEvent> events, Status ending = {},
                             std::optional<ProviderKind> kind = std::nullopt)
      : events_(std::move(events)), ending_(std::move(ending)), kind_(kind) {}

  // The stop request is recorded, not obeyed: the events are emitted in full and then ending_ is
  // returned. With an error as the ending, this plays a call that fails after part of its answer
  // was shown.
  Status call(const MessageRequest&, std::stop_token stop, const EventCallback& on_event) const override {
    stopped = stop.stop_requested();
    for (const auto& e : events_) on_event(e);
    return ending_;
  }
  std::string_view provider_name() const override { return "scripted"; }
  std::string_view model() const override { return "m-1"; }
  std::optional<ProviderKind> provider_kind() const override { return kind_; }

  // Mutable because call is const, as the interface it overrides demands.
  mutable bool stopped = false;

 private:
  std::vector<AssistantEvent> events_;
  Status ending_;
  std::optional<ProviderKind> kind_;
};

TEST(LlmClient, MadeFromATransport) {
  auto client = LlmClient::with_transport_arc(std::make_shared<ScriptedTransport>(std::vector<AssistantEvent>{}));
  EXPECT_EQ(client.model_name(), "m-1");
  // The transport calls itself "scripted", but a client made this way has no provider name of its
  // own and does not borrow that one.
  EXPECT_EQ(client.provider_name(), "");
  EXPECT_EQ(client.provider_kind(), ProviderKind::Minimax);  // none reported
  auto kimi = LlmClient::with_transport_arc(
      std::make_shared<ScriptedTransport>(std::vector<AssistantEvent>{}, Status{}, ProviderKind::Kimi));
  EXPECT_EQ(kimi.provider_kind(), ProviderKind::Kimi);
}

TEST(LlmClient, CallForwardsEveryEventAndTheStopToken) {
  const std::vector<AssistantEvent> events = {stream::Reasoning{"r"}, stream::TextDelta{"half"}, stream::Restart{},
                                              stream::Notice{"retrying"}, stream::TextDelta{"whole"}, stream::Done{}};
  auto transport = std::make_shared<ScriptedTransport>(events);
  auto client = LlmClient::with_transport_arc(transport);
  Collected got;
  std::stop_source stop;
  // Requested before the call, since the transport looks at the token once, ahead of its first
  // event.
  stop.request_stop();
  EXPECT_TRUE(client.call(MessageRequest{}, stop.get_token(), got.callback()));
  EXPECT_EQ(kinds(got.events), "Reasoning,TextDelta,Restart,Notice,TextDelta,Done");
  EXPECT_TRUE(transport->stopped);

  // Collected, a restart drops what the failed attempt showed and keeps the notices.
  auto collected = client.collect(MessageRequest{});
  ASSERT_TRUE(collected);
  // Six events become three: the reasoning and "half" go with the Restart, and so does the Restart
  // itself. The Notice comes first, so the text is at index 1.
  EXPECT_EQ(kinds(*collected), "Notice,TextDelta,Done");
  EXPECT_EQ(std::get<stream::TextDelta>((*collected)[1]).text, "whole");
}

TEST(LlmClient, FailuresArriveAsErrorsAfterWhatWasEmitted) {
  auto failing = LlmClient::with_transport_arc(std::make_shared<ScriptedTransport>(
      std::vector<AssistantEvent>{stream::TextDelta{"a"}}, std::unexpected(VelkorError(LLMError::api(503, "busy")))));
  // collect gives the error in place of the list, so "a" is lost to its caller. With call, below,
  // the callback already has it when the error arrives.
  EXPECT_EQ(failing.collect(MessageRequest{}).error().to_string(), "LLM error: API error 503: busy");
  Collected got;
  EXPECT_FALSE(failing.call(MessageRequest{}, {}, got.callback()));
  EXPECT_EQ(kinds(got.events), "TextDelta");
}

TEST(LlmClient, ProtocolTransportsNameThemselves) {
  ResponsesConfig r;
  r.model = "gpt-x";
  r.provider_kind = ProviderKind::OpenAI;
  // Responses and Anthropic transports give the protocol's name, whatever provider kind was set;
  // the chat transport gives the name in its configuration.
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
