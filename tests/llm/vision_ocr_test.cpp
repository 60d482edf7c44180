// Reading an image with the vision model: the data URL and answer readers, target and model resolution,
// the failure tables with their banners, and whole reads against the loopback model server in each of the
// three wire protocols (what the image block looks like there, what the server's refusals become, and
// that nothing is sent when no model can be chosen).

#include <gtest/gtest.h>

#include "config/config_source.hpp"
#include "llm/vision_ocr.hpp"
#include "support/mock_model_server.hpp"
#include "support/temp_env.hpp"

namespace velkor::llm::vision {
namespace {

using velkor::testing::MockAnswer;
using velkor::testing::MockModelServer;
using velkor::testing::MockReply;
using velkor::testing::WireProtocol;

// A helper that returns a value cannot use ASSERT, so a parse failure is recorded with EXPECT and
// an empty registry is returned. The test then runs on and may fail again further down; the first
// failure is the one to read.
config::ModelRegistry parsed(const std::string& toml) {
  auto r = config::ModelRegistry::from_toml_text(toml);
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? std::move(*r) : config::ModelRegistry{};
}

TEST(VisionDataUrl, SplitsAtTheFirstCommaAndDropsRepeatedSchemes) {
  // Both copies of the scheme are removed, and the ";base64" parameter is cut from the media type.
  EXPECT_EQ(split_data_url("data:data:image/png;base64,AAAA").value(), (DataUrlParts{"image/png", "AAAA"}));
  // A URL without ";base64" is accepted too. Only the first comma separates, so the second stays
  // in the data as "a,b".
  EXPECT_EQ(split_data_url("data:image/jpeg,a,b").value(), (DataUrlParts{"image/jpeg", "a,b"}));
  // The scheme may be absent, everything from the first semicolon on is dropped from the type, and
  // empty data is a valid result rather than an error.
  EXPECT_EQ(split_data_url("image/gif;x=1;base64,").value(), (DataUrlParts{"image/gif", ""}));
  EXPECT_EQ(split_data_url("data:image/png;base64").error(), "Invalid data URL: no comma found");
}

TEST(VisionAnswer, JoinsTextDeltasAndRefusesWhiteSpace) {
  // Only the two TextDelta pieces count. They join to "  第一行\n " before the ends are trimmed, so a
  // piece's own white space must not be judged or cut before joining.
  const std::vector<AssistantEvent> events = {stream::Reasoning{"ignored"}, stream::TextDelta{"  第一"},
                                              stream::Notice{"wait"}, stream::TextDelta{"行\n "}, stream::Done{}};
  EXPECT_EQ(events_to_text(events).value(), "第一行");
  // U+3000, the ideographic space, is not ASCII. It must still count as white space here, or this
  // answer would pass as text.
  const std::vector<AssistantEvent> blank = {stream::TextDelta{" \n\u3000"}, stream::Done{}};
  EXPECT_EQ(events_to_text(blank).error(), "视觉模型未返回任何文本内容");
  // What the transport kept of a broken stream is no reading of the picture.
  const std::vector<AssistantEvent> salvaged = {stream::TextDelta{"第一行"}, stream::Salvaged{3, 0},
                                                stream::Done{stream::FinishReason::None}};
  // The events do hold readable text, and the Salvaged event alone turns the result into an error.
  const auto cut = events_to_text(salvaged);
  ASSERT_FALSE(cut) << *cut;
  EXPECT_EQ(cut.error(), "视觉模型的回答在传输中途中断，只收到了一部分文字，已丢弃");
}

TEST(VisionTarget, FollowsTheBindingOrTheOnlySegmentAndNamesWhatIsAmbiguous) {
  // "eye" is offered by both segments and "lead" by "a" alone, so one registry serves the
  // ambiguous, the bound and the unique case. The edits to its capabilities below build on each
  // other, so the order of the checks matters.
  const std::string two = R"(model = "lead"
[capabilities]
vision = "eye"
[[providers]]
name = "a"
provider_type = "custom"
api_key = "k"
[[providers.models]]
id = "eye"
[[providers.models]]
id = "lead"
[[providers]]
name = "b"
provider_type = "openai"
api_key = "k"
[[providers.models]]
id = "eye"
)";
  auto registry = parsed(two);
  // This strategy is worked out while no provider is bound and is used again after "b" is set. The
  // second result changes all the same, which shows that the binding is read from the registry at
  // the call and not carried in the strategy.
  const auto dedicated = config::resolve_vision_strategy_for(registry);
  EXPECT_EQ(resolve_vision_target(registry, dedicated).error(),
            "视觉模型 eye 在 2 个 provider 段中都存在（a, b），无法确定该用哪一个。\n请在设置 → 模型 → 图像音频模型 中重新选择一次，以写入 provider 绑定。");
  registry.capabilities.vision_provider = "b";
  EXPECT_EQ(resolve_vision_target(registry, dedicated).value(), (VisionTarget{"eye", "b"}));
  registry.capabilities.vision = "nowhere";
  // With a provider bound, the target is passed through without a check that the model exists. The
  // missing model comes to light in the next step, resolve_vision_model, whose message then names
  // the pair as "b/nowhere".
  EXPECT_EQ(resolve_vision_target(registry, config::VisionCapability{"nowhere"}).value(), (VisionTarget{"nowhere", "b"}));
  EXPECT_EQ(resolve_vision_model(registry, "nowhere", std::string("b")).error(), "未找到视觉模型: b/nowhere");
  registry.capabilities.vision_provider.clear();
  // Without a binding the segments have to be searched for the model, so the miss is already
  // reported here and the message has no provider to name.
  EXPECT_EQ(resolve_vision_target(registry, config::VisionCapability{"nowhere"}).error(), "未找到视觉模型: nowhere");
  EXPECT_EQ(resolve_vision_model(registry, "nowhere", std::nullopt).error(), "未找到视觉模型: nowhere");
  const auto ref = resolve_vision_model(registry, "eye", std::string("b")).value();
  EXPECT_EQ(ref.provider->name, "b");

  // Following the main model ignores the vision settings: "lead" comes from the top-level model
  // entry, and "a" is the one segment that lists it.
  EXPECT_EQ(resolve_vision_target(registry, config::VisionMain{}).value(), (VisionTarget{"lead", "a"}));
  config::ModelRegistry empty;
  EXPECT_EQ(resolve_vision_target(empty, config::VisionMain{}).error(),
            "图像理解不可用：无法确定 Leader 主模型绑定（Config error: no model configured）。\n请在设置 → 模型 中重新选择主模型（会同时写入 provider 与 model）。");
  // Both messages below end with this text. They differ only in the name in brackets, which is
  // left out when the registry has no main model.
  const std::string tail =
      "，且未配置图像理解模型。\n请在 Velkor 设置 → 模型 → 图像音频模型 中指定一个图像理解模型，或把 Leader 切换到支持视觉的模型。\n在解决之前，涉及截图/图像识别的桌面操作无法完成——请如实告知用户，不要推测图像内容。";
  EXPECT_EQ(resolve_vision_target(empty, config::VisionUnavailable{}).error(), "图像理解不可用：当前 Leader 模型不支持视觉输入" + tail);
  EXPECT_EQ(resolve_vision_target(registry, config::VisionUnavailable{}).error(),
            "图像理解不可用：当前 Leader 模型（lead）不支持视觉输入" + tail);
}

TEST(VisionFailure, SortsByKeywordsBeforeStatusAndShowsTheDetail) {
  struct Case {
    std::optional<std::uint16_t> status;
    std::string message;
    VisionErrorKind kind;
  };
  // The first two rows would be Auth and RateLimit by status alone, but their words make them
  // Quota. Rows with no status show that words suffice, and rows with an empty message show that
  // the status does.
  const Case cases[] = {
      {401, "Insufficient balance", VisionErrorKind::Quota},
      {429, "请先充值", VisionErrorKind::Quota},
      {403, "", VisionErrorKind::Auth},
      {std::nullopt, "Incorrect API key provided", VisionErrorKind::Auth},
      {429, "", VisionErrorKind::RateLimit},
      {std::nullopt, "Too Many Requests", VisionErrorKind::RateLimit},
      {413, "", VisionErrorKind::ImageTooLarge},
      {400, "Max image size is 5MB", VisionErrorKind::ImageTooLarge},
      {500, "", VisionErrorKind::Other},
      {std::nullopt, "", VisionErrorKind::Other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_vision_error({c.status, c.message}), c.kind) << c.message << " " << c.status.value_or(0);
    // A text built for a failure is recognised again as the same kind.
    const std::string text = format_vision_error(c.kind, {"m", "p", false}, {c.status, c.message});
    // A read hands back its failure as plain text, so the kind has to be recoverable from that
    // text. Rewording a failure message can therefore break classification: the first row's text
    // carries the status 401 and still has to come back as Quota.
    EXPECT_EQ(classify_vision_error_text(text), c.kind) << text;
    EXPECT_EQ(vision_banner_message(c.kind).has_value(), c.kind == VisionErrorKind::Auth || c.kind == VisionErrorKind::Quota);
  }
  // With no status the detail stands alone, without an "HTTP" part. The kind Other also has no
  // reason after the closing bracket, where the named kinds put a colon and one.
  EXPECT_EQ(format_vision_error(VisionErrorKind::Other, {"m", "p", false}, {std::nullopt, "视觉模型未返回任何文本内容"}),
            "图像理解调用失败（视觉模型 m @ p）。视觉模型未返回任何文本内容。出路：可稍后重试；若持续失败请检查该模型与服务商配置。");
  // An empty provider drops the " @ p" part, the true flag adds the note that the model follows
  // the main one, and a detail of only white space counts as none, which leaves the bare status.
  EXPECT_EQ(format_vision_error(VisionErrorKind::Auth, {"m", "", true}, {403, " \n"}),
            "图像理解调用失败（视觉模型 m（跟随 Leader））：API 密钥无效或未授权。HTTP 403。出路：到 设置 → 模型 → 图像音频模型 检查该服务商的 API Key 是否正确/过期；修复前重试不会成功，请如实告知用户。");
  EXPECT_EQ(format_vision_error(VisionErrorKind::Other, {"m", "p", false}, {500, ""}),
            "图像理解调用失败（视觉模型 m @ p）。HTTP 500。出路：可稍后重试；若持续失败请检查该模型与服务商配置。");
  // The detail is trimmed before it is joined to the status: " slow down " becomes "HTTP 429：slow
  // down".
  EXPECT_EQ(format_vision_error(VisionErrorKind::RateLimit, {"m", "p", false}, {429, " slow down "}),
            "图像理解调用失败（视觉模型 m @ p）：请求被限流。HTTP 429：slow down。出路：瞬时限制，稍等数十秒重试即可，无需改配置。");
  // With neither status nor detail, a fixed phrase fills the place so that the sentence is not
  // left empty.
  EXPECT_EQ(format_vision_error(VisionErrorKind::Other, {"m", "p", false}, {std::nullopt, ""}),
            "图像理解调用失败（视觉模型 m @ p）。无详细信息。出路：可稍后重试；若持续失败请检查该模型与服务商配置。");
  EXPECT_EQ(vision_banner_message(VisionErrorKind::Quota).value(),
            "图像理解模型余额不足或配额已用尽，截图与图片识别暂不可用——请到对应服务商充值或购买资源包后重试。");
}

TEST(VisionFailure, SplitsTransportErrorsByKind) {
  // Of the kinds tried here, only an API error yields a status. Request, stream and other errors
  // give up their bare message without a prefix.
  EXPECT_EQ(split_transport_error(LLMError::api(401, "bad key")), (TransportFailure{401, "bad key"}));
  EXPECT_EQ(split_transport_error(LLMError::request("refused")), (TransportFailure{std::nullopt, "refused"}));
  EXPECT_EQ(split_transport_error(LLMError::stream("cut")), (TransportFailure{std::nullopt, "cut"}));
  EXPECT_EQ(split_transport_error(LLMError::other("bare")), (TransportFailure{std::nullopt, "bare"}));
  // This kind is not taken apart: its whole rendered form, prefixes included, becomes the message.
  // The configuration error below is treated the same way.
  EXPECT_EQ(split_transport_error(LLMError::retry_exhausted("x")),
            (TransportFailure{std::nullopt, "LLM error: Retry loop exhausted: x"}));
  EXPECT_EQ(split_transport_error(VelkorError::config("c")), (TransportFailure{std::nullopt, "Config error: c"}));
}

// A configuration file naming the mock server, read through a source as the application reads it.
class VisionRead : public ::testing::Test {
 protected:
  // The file name is the same on each call, so a second call within one test puts its text where
  // an earlier source also points.
  std::shared_ptr<const config::ConfigSource> source(const std::string& toml) {
    const auto path = dir.write("providers.toml", toml);
    return std::make_shared<const config::ConfigSource>(config::ConfigLocation(path));
  }
  // One segment of `kind` holding the vision model `eye` (optionally on the Responses wire).
  std::string segment(std::string_view kind, bool responses = false) const {
    // The main model is "eye" itself, it is marked as able to see, and there is no capabilities
    // table, so reads through this segment follow the main model. The limit 321 is there to be
    // found again in the request body.
    return "model = \"eye\"\n[[providers]]\nname = \"seg\"\nprovider_type = \"" + std::string(kind) +
           "\"\napi_key = \"k\"\nbase_url = \"" + server.base_url() + "\"\n[[providers.models]]\nid = \"eye\"\n" +
           "supports_vision = true\nmax_tokens = 321\n" + (responses ? "transport = \"responses\"\n" : "");
  }

  velkor::testing::TempDir dir;
  // GoogleTest builds a new fixture for each test, so queued replies and the request count do not
  // carry over from one test to the next. Within a test they do.
  MockModelServer server;
};

TEST_F(VisionRead, TheImageHasTheShapeOfEachWire) {
  constexpr std::string_view url = "data:image/png;base64,iVBORw0KGgo=";
  struct Case {
    const char* kind;
    bool responses;
    WireProtocol protocol;
  };
  // The form follows the wire the model entry names, also for an Anthropic segment served over Responses.
  for (const Case c : {Case{"openai", false, WireProtocol::ChatCompletions}, Case{"custom", true, WireProtocol::Responses},
                       Case{"anthropic", false, WireProtocol::Messages}, Case{"anthropic", true, WireProtocol::Responses}}) {
    SCOPED_TRACE(std::string(c.kind) + (c.responses ? " over responses" : ""));
    MockAnswer answer;
    // The pieces arrive as separate deltas, and the outer blanks must be gone from the joined
    // result while the two words meet without a gap.
    answer.text = {"  屏幕", "文字 "};
    server.push(c.protocol, MockReply::sse(velkor::testing::sse_body(c.protocol, answer)));
    // One server serves all four cases, so the count is compared with its value before the read,
    // not with 1.
    const std::size_t before = server.request_count();
    // An empty prompt counts as no prompt: the bodies below are expected to carry
    // kDefaultVisionPrompt.
    const auto text = vision_ocr_data_url(url, std::string_view(""), source(segment(c.kind, c.responses)));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "屏幕文字");
    ASSERT_EQ(server.request_count(), before + 1);
    const Json body = Json::parse(server.requests().back().body);
    EXPECT_EQ(body["model"], "eye");
    EXPECT_EQ(body["stream"], true);
    EXPECT_FALSE(body.contains("tools"));
    if (c.protocol == WireProtocol::Messages) {
      EXPECT_EQ(body["max_tokens"], 321);
      // Here the data URL is split into media type and data, and the image comes before the text.
      // Comparing the dumped string also fixes the order of blocks and keys.
      EXPECT_EQ(body["messages"][0]["content"].dump(),
                R"([{"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0KGgo="}},)"
                R"({"type":"text","text":")" + std::string(kDefaultVisionPrompt) + "\"}]");
    } else if (c.protocol == WireProtocol::ChatCompletions) {
      EXPECT_EQ(body["max_tokens"], 321);
      // On this wire the text comes first and the data URL is sent whole, with the detail set to
      // "high".
      EXPECT_EQ(body["messages"][0]["content"].dump(),
                R"([{"type":"text","text":")" + std::string(kDefaultVisionPrompt) +
                    R"("},{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo=","detail":"high"}}])");
    } else {
      // The same configured limit travels under another field name on this wire.
      EXPECT_EQ(body["max_output_tokens"], 321);
      const Json& content = body["input"][0]["content"];
      // The size is asserted first because the lines below index both elements, and the failure
      // then prints the whole body.
      ASSERT_EQ(content.size(), 2u) << body.dump();
      EXPECT_EQ(content[0]["text"], kDefaultVisionPrompt);
      EXPECT_EQ(content[1]["type"], "input_image");
      EXPECT_EQ(content[1]["image_url"], url);
    }
  }
}

TEST_F(VisionRead, NothingIsSentWhenNoModelCanBeChosen) {
  // This segment has no supports_vision entry and the file sets no vision model, so the main model
  // is found unable to see.
  const std::string blind = "model = \"eye\"\n[[providers]]\nname = \"seg\"\nprovider_type = \"custom\"\napi_key = \"k\"\nbase_url = \"" +
                            server.base_url() + "\"\n[[providers.models]]\nid = \"eye\"\n";
  // The second segment offers the same model id, and the capabilities table names the model
  // without a provider, which leaves two candidates.
  const std::string twice = blind + "[[providers]]\nname = \"seg2\"\nprovider_type = \"custom\"\napi_key = \"k\"\nbase_url = \"" +
                            server.base_url() + "\"\n[[providers.models]]\nid = \"eye\"\n[capabilities]\nvision = \"eye\"\n";
  // The bound provider matches no segment. Choosing the target lets that pass, and the lookup of
  // the model then fails with "elsewhere/eye".
  const std::string gone = blind + "[capabilities]\nvision = \"eye\"\nvision_provider = \"elsewhere\"\n";
  struct Case {
    const std::string* toml;
    std::string starts;
  };
  for (const Case& c : {Case{&blind, "图像理解不可用：当前 Leader 模型（eye）不支持视觉输入"},
                        Case{&twice, "视觉模型 eye 在 2 个 provider 段中都存在（seg, seg2）"},
                        Case{&gone, "未找到视觉模型: elsewhere/eye"}}) {
    const auto text = vision_ocr_data_url("data:image/png;base64,AAAA", std::nullopt, source(*c.toml));
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().starts_with(c.starts)) << text.error();
  }
  // The settings are usable here and only the URL is bad. Its error comes back as it is, without
  // the model's name or the advice that a failed call gets.
  EXPECT_EQ(vision_ocr_data_url("no comma", std::nullopt, source(segment("custom"))).error(),
            "Invalid data URL: no comma found");
  // A call handed no settings reads none (not the files some default search finds).
  EXPECT_EQ(vision_ocr_data_url("data:image/png;base64,AAAA", std::nullopt, nullptr).error(),
            "没有可读的模型配置：这次调用未接入程序的设置");
  // One check at the end covers all five calls above, as none of them should have reached the
  // server.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(VisionRead, TheServersRefusalsGiveTheTablesKindsAndBanners) {
  struct Case {
    int status;
    std::string body;
    VisionErrorKind kind;
  };
  // Three of the rows share the type "invalid_request_error" and still end in three different
  // kinds, so the status and the message decide, not the type field.
  const Case cases[] = {
      {401, R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})", VisionErrorKind::Auth},
      {402, R"({"error":{"message":"Insufficient balance","type":"billing"}})", VisionErrorKind::Quota},
      {413, R"({"error":{"message":"request too big","type":"invalid_request_error"}})", VisionErrorKind::ImageTooLarge},
      {400, R"({"error":{"message":"model is sleeping","type":"invalid_request_error"}})", VisionErrorKind::Other},
  };
  for (const WireProtocol protocol : {WireProtocol::ChatCompletions, WireProtocol::Responses, WireProtocol::Messages}) {
    const auto config = source(protocol == WireProtocol::Messages ? segment("anthropic")
                                                                  : segment("custom", protocol == WireProtocol::Responses));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.body);
      // One reply is queued for each read, in the protocol that the read is going to use.
      server.push(protocol, MockReply::json(c.status, c.body));
      const auto text = vision_ocr_data_url("data:image/png;base64,AAAA", std::nullopt, config);
      ASSERT_FALSE(text);
      // The main model reads the image itself here.
      EXPECT_TRUE(text.error().starts_with("图像理解调用失败（视觉模型 eye @ seg（跟随 Leader））")) << text.error();
      EXPECT_NE(text.error().find("HTTP " + std::to_string(c.status)), std::string::npos) << text.error();
      // The status and the server's message have passed through the transport and the message
      // builder by now, and the kind must still be readable from the final text.
      EXPECT_EQ(classify_vision_error_text(text.error()), c.kind) << text.error();
      EXPECT_EQ(vision_banner_message(classify_vision_error_text(text.error())).has_value(),
                c.kind == VisionErrorKind::Auth || c.kind == VisionErrorKind::Quota);
    }
  }
  // A stream with nothing but white space is a failure of its own.
  MockAnswer blank;
  // Both pieces are sent as ordinary text, so the stream itself succeeds and the failure arises
  // only when the answer is read.
  blank.text = {" ", "\n"};
  server.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(blank)));
  EXPECT_EQ(vision_ocr_data_url("data:image/png;base64,AAAA", std::nullopt, source(segment("custom"))).error(),
            "图像理解调用失败（视觉模型 eye @ seg（跟随 Leader））。视觉模型未返回任何文本内容。出路：可稍后重试；若持续失败请检查该模型与服务商配置。");
}

// A stream that breaks after the first piece of the text: the transport keeps that piece (no second
// request), and the reading fails with the way out instead of handing the cut text on as the picture's.
TEST_F(VisionRead, AnAnswerCutOffMidwayIsAFailureNotTheText) {
  for (const WireProtocol protocol : {WireProtocol::ChatCompletions, WireProtocol::Responses, WireProtocol::Messages}) {
    SCOPED_TRACE(static_cast<int>(protocol));
    const auto config = source(protocol == WireProtocol::Messages ? segment("anthropic")
                                                                  : segment("custom", protocol == WireProtocol::Responses));
    MockAnswer answer;
    answer.text = {"第一行", "第二行"};
    const std::string body = velkor::testing::sse_body(protocol, answer);
    const std::size_t first = body.find("第一行");
    // Without this check, a body that does not hold the piece literally would give a meaningless
    // cut position below.
    ASSERT_NE(first, std::string::npos) << body;
    auto broken = MockReply::sse(body);
    // A blank line ends a server-sent event. Adding 2 keeps that blank line, so the event with the
    // first piece arrives whole, while the second piece and the end of the stream do not.
    broken.drop_at = body.find("\n\n", first) + 2;
    server.push(protocol, broken);
    const std::size_t before = server.request_count();
    const auto text = vision_ocr_data_url("data:image/png;base64,AAAA", std::nullopt, config);
    EXPECT_EQ(server.request_count(), before + 1);
    ASSERT_FALSE(text) << *text;
    EXPECT_EQ(text.error(),
              "图像理解调用失败（视觉模型 eye @ seg（跟随 Leader））。视觉模型的回答在传输中途中断，只收到了一部分文字，已丢弃。"
              "出路：可稍后重试；若持续失败请检查该模型与服务商配置。");
    // The text must not contain words that point to another kind: Other has no banner, so a broken
    // connection does not tell the user to change a key or add credit.
    EXPECT_EQ(classify_vision_error_text(text.error()), VisionErrorKind::Other);
  }
}

}  // namespace
}  // namespace velkor::llm::vision
