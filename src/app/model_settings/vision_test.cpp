#include "app/model_settings/vision_test.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <variant>

#include "app/model_settings/connection_test.hpp"
#include "app/settings_service.hpp"
#include "config/capability_resolution.hpp"
#include "config/config_source.hpp"
#include "llm/client_factory.hpp"
#include "utils/ascii.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::shell {

namespace {

// A PNG of one blue pixel at half opacity (RGBA 0, 0, 255, 127), 70 bytes.
constexpr std::string_view kTestPixelBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNgYPhfDwACggF/yWU3jgAAAABJRU5ErkJggg==";
constexpr std::string_view kTestPrompt = "这是一张 1x1 像素的连通性测试图片，请只回复两个字符：OK";
constexpr std::size_t kShownReplyChars = 80;

struct Category {
  std::string_view kind;
  std::string_view phrase;
  std::array<std::string_view, 6> keywords;
};

// The categories in the order they are tried, with the phrase a failure of that kind carries and the words
// of provider errors that name it.
constexpr std::array<Category, 4> kCategories = {{
    {"auth", "API 密钥无效或未授权", {"401", "403", "unauthorized", "invalid api key", "authentication", "forbidden"}},
    {"billing", "账户余额不足或配额已用尽", {"402", "insufficient", "balance", "quota", "billing", "payment"}},
    {"rate_limit", "请求被限流", {"429", "rate limit", "rate_limit", "too many requests", "throttl", "overloaded"}},
    {"image_too_large", "图片过大或格式不被接受", {"413", "too large", "image size", "payload", "invalid image", "unsupported image"}},
}};

std::string_view keyword_category(std::string_view error) {
  const std::string lower = ascii::lower(error);
  for (const auto& c : kCategories) {
    if (std::ranges::any_of(c.keywords, [&](std::string_view k) { return lower.find(k) != std::string::npos; })) {
      return c.kind;
    }
  }
  return "other";
}

std::string_view phrase_of(std::string_view kind) {
  for (const auto& c : kCategories) {
    if (c.kind == kind) return c.phrase;
  }
  return {};
}

}  // namespace

namespace vision_ocr {

std::string_view classify_vision_error_text(std::string_view error) {
  for (const auto& c : kCategories) {
    if (error.find(c.phrase) != std::string_view::npos) return c.kind;
  }
  return keyword_category(error);
}

std::expected<std::string, std::string> vision_ocr_data_url(const llm_config::ModelSettingsDeps& deps,
                                                            std::string_view data_url, std::string_view prompt,
                                                            std::chrono::milliseconds limit, bool* timed_out_flag) {
  const auto snapshot = deps.settings->current()->config;
  const auto& registry = snapshot->registry;
  if (!registry) return std::unexpected(fmt::format("加载模型配置失败: {}", registry.error().to_string()));
  std::string provider, model;
  const config::VisionStrategy strategy = config::resolve_vision_strategy_for(*registry);
  if (std::holds_alternative<config::VisionMain>(strategy)) {
    auto binding = registry->resolve_main_binding();
    if (!binding) return std::unexpected(binding.error().to_string());
    provider = binding->provider;
    model = binding->model;
  } else if (const auto* bound = std::get_if<config::VisionCapability>(&strategy)) {
    model = bound->model;
    if (!registry->capabilities.vision_provider.empty()) {
      provider = registry->capabilities.vision_provider;
    } else if (auto found = registry->find_model(model)) {
      provider = found->provider->name;
    }
  } else {
    return std::unexpected(std::string("未配置可识图的模型：请在模型设置中绑定视觉模型，或选用支持图片输入的主模型"));
  }

  llm::ClientFactory factory(*registry);
  factory.set_opencode_session(deps.opencode);
  auto client = factory.create_client_for(provider, model);
  if (!client) return std::unexpected(client.error().to_string());

  MessageRequest request;
  request.model = model;
  Json content = Json::array();
  content.push_back(Json{{"type", "image_url"}, {"image_url", Json{{"url", std::string(data_url)}}}});
  content.push_back(Json{{"type", "text"}, {"text", std::string(prompt)}});
  request.messages = ApiMessages{Json{{"role", "user"}, {"content", std::move(content)}}};
  request.stream = true;

  bool timed_out = false;
  auto events = llm_config::collect_within(**client, request, limit, timed_out);
  if (timed_out_flag != nullptr) *timed_out_flag = timed_out;
  if (timed_out) return std::unexpected(fmt::format("视觉模型超时（{}秒）", (limit.count() + 999) / 1000));
  if (!events) {
    const std::string text = events.error().to_string();
    const std::string_view phrase = phrase_of(keyword_category(text));
    return std::unexpected(phrase.empty() ? text : fmt::format("{}（{}）", phrase, text));
  }
  std::string reply;
  for (const auto& e : *events) {
    if (std::holds_alternative<stream::Done>(e)) break;
    if (const auto* t = std::get_if<stream::TextDelta>(&e)) reply += t->text;
  }
  return reply;
}

}  // namespace vision_ocr

namespace llm_config {

void to_json(Json& j, const VisionTestOutcome& o) {
  j = Json::object();
  j["ok"] = o.ok;
  j["latency_ms"] = o.latency_ms;
  j["kind"] = o.kind;
  j["message"] = o.message;
}

VisionTestOutcome test_vision_model(const ModelSettingsDeps& deps, std::chrono::milliseconds limit) {
  const std::string data_url = fmt::format("data:image/png;base64,{}", kTestPixelBase64);
  const auto start = std::chrono::steady_clock::now();
  bool timed_out = false;
  auto reply = vision_ocr::vision_ocr_data_url(deps, data_url, kTestPrompt, limit, &timed_out);
  VisionTestOutcome out;
  out.latency_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  if (reply) {
    out.ok = true;
    out.kind = "ok";
    out.message = std::string(take_chars(trim_white_space(*reply), kShownReplyChars));
    VLOG_INFO("[test_vision_model] ok in {}ms", out.latency_ms);
  } else if (timed_out) {
    out.kind = "other";
    out.message = reply.error();
  } else {
    out.kind = std::string(vision_ocr::classify_vision_error_text(reply.error()));
    out.message = reply.error();
    VLOG_WARN("[test_vision_model] failed ({}) in {}ms", out.kind, out.latency_ms);
  }
  return out;
}

}  // namespace llm_config

}  // namespace velkor::shell
