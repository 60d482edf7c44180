/*
 * Has a vision model read the text in an image given as a data URL, and turns each failure into a
 * message for the user. vision_ocr_data_url runs the whole path: it loads the registry, resolves
 * strategy to target and target to model entry, builds a client, sends one request and joins the
 * text of the events. Failures of the call itself are reduced to a status and a message, sorted
 * into a kind by classify_vision_error, and worded by format_vision_error. Setup failures return
 * their own text at once.
 */
#include "llm/vision_ocr.hpp"

#include <array>

#include <fmt/format.h>

#include "config/config_source.hpp"
#include "core/texts.hpp"
#include "llm/client_factory.hpp"
#include "llm/providers/registry.hpp"
#include "utils/ascii.hpp"
#include "utils/overloaded.hpp"
#include "utils/utf8.hpp"

namespace velkor::llm::vision {

const std::string_view kNoTextReply = text_pattern(TextCode::VisionNoText);

namespace {


// The words of this and the next three lists are sought in text already lowered by ascii::lower,
// so any Latin letters in them must be lower case or they never match.
constexpr std::array<std::string_view, 13> kQuotaWords = {
    "余额不足", "余额", "充值", "资源包", "欠费", "配额已用尽", "配额耗尽", "insufficient_quota",
    "insufficient balance", "exceeded your current quota", "quota exceeded", "billing", "balance"};
constexpr std::array<std::string_view, 12> kAuthWords = {
    "invalid api key", "incorrect api key", "api key not valid", "invalid_api_key", "unauthorized", "authentication",
    "鉴权失败", "密钥无效", "无效的密钥", "密钥错误", "令牌无效", "access denied"};
constexpr std::array<std::string_view, 7> kRateWords = {"rate limit", "ratelimit", "too many requests", "请求过于频繁",
                                                        "限流", "触发频率限制", "requests per min"};
constexpr std::array<std::string_view, 8> kSizeWords = {
    "image too large", "图片过大", "图片太大", "payload too large", "request entity too large", "file too large",
    "max image size", "image size exceeds"};

// Matches anywhere in the text, also inside longer words, so a short entry such as "balance"
// catches many messages.
template <std::size_t N>
bool mentions(std::string_view text, const std::array<std::string_view, N>& words) {
  for (const auto w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// A failure without a status, such as a broken connection, matches no code and is left to the word
// lists.
bool status_is(const TransportFailure& f, std::initializer_list<std::uint16_t> codes) {
  if (!f.status) return false;
  for (const auto c : codes) {
    if (*f.status == c) return true;
  }
  return false;
}

Json text_part(std::string_view prompt) {
  Json part = Json::object();
  part["type"] = "text";
  part["text"] = prompt;
  return part;
}

}  // namespace

// The phrase is empty for Other. An empty string is found in every text, so a search by phrase has
// to leave that kind out.
std::string_view class_phrase(VisionErrorKind kind) {
  switch (kind) {
    case VisionErrorKind::Auth: return text_pattern(TextCode::VisionPhraseAuth);
    case VisionErrorKind::Quota: return text_pattern(TextCode::VisionPhraseQuota);
    case VisionErrorKind::RateLimit: return text_pattern(TextCode::VisionPhraseRateLimit);
    case VisionErrorKind::ImageTooLarge: return text_pattern(TextCode::VisionPhraseImageTooLarge);
    case VisionErrorKind::Other: break;
  }
  return {};
}

// "data:image/png;base64,AAAA" gives the media type "image/png" and the payload "AAAA". The
// payload is neither decoded nor checked, and nothing tests that the header says base64.
std::expected<DataUrlParts, std::string> split_data_url(std::string_view data_url) {
  const auto comma = data_url.find(',');
  if (comma == std::string_view::npos) return std::unexpected(std::string("Invalid data URL: no comma found"));
  std::string_view header = data_url.substr(0, comma);
  while (header.starts_with("data:")) header.remove_prefix(5);
  const auto semicolon = header.find(';');
  // Without a semicolon the position is npos, and substr then takes the whole header as the media
  // type.
  return DataUrlParts{std::string(header.substr(0, semicolon)), std::string(data_url.substr(comma + 1))};
}

// Events other than text deltas and the salvage mark are passed over. An answer of white space
// alone counts as no text.
VisionText events_to_text(const std::vector<AssistantEvent>& events) {
  std::string text;
  for (const auto& event : events) {
    if (const auto* delta = std::get_if<stream::TextDelta>(&event)) text += delta->text;
    // One salvaged event rejects the whole answer, including text gathered before it, so a partial
    // reading is never returned as complete.
    if (std::holds_alternative<stream::Salvaged>(event)) return std::unexpected(render(TextCode::VisionAnswerCut));
  }
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::unexpected(std::string(kNoTextReply));
  return std::string(trimmed);
}

// Only picks the names of a model and a provider; resolve_vision_model then looks up the entry
// they stand for.
std::expected<VisionTarget, std::string> resolve_vision_target(const config::ModelRegistry& registry,
                                                               const config::VisionStrategy& strategy) {
  return std::visit(
      Overloaded{
          [&](const config::VisionMain&) -> std::expected<VisionTarget, std::string> {
            auto binding = registry.resolve_main_binding();
            if (!binding) {
              return std::unexpected(render(TextCode::VisionMainUnbound, {binding.error().to_string()}));
            }
            return VisionTarget{binding->model, binding->provider};
          },
          [&](const config::VisionCapability& c) -> std::expected<VisionTarget, std::string> {
            const auto& bound = registry.capabilities.vision_provider;
            // A configured vision provider is taken without checking that it lists the model; a
            // wrong pairing shows up in resolve_vision_model as "not found".
            if (!bound.empty()) return VisionTarget{c.model, bound};
            const auto candidates = registry.find_model_candidates(c.model);
            if (candidates.empty()) return std::unexpected(render(TextCode::VisionModelNotFound, {c.model}));
            if (candidates.size() == 1) return VisionTarget{c.model, candidates.front().provider->name};
            // Several providers offer the model and nothing says which to use, so the call fails
            // with their names instead of picking one.
            std::vector<std::string_view> names;
            for (const auto& ref : candidates) names.push_back(ref.provider->name);
            return std::unexpected(render(TextCode::VisionModelAmbiguous,
                                          {c.model, fmt::to_string(candidates.size()), fmt::format("{}", fmt::join(names, ", "))}));
          },
          [&](const config::VisionUnavailable&) -> std::expected<VisionTarget, std::string> {
            const std::string reason = registry.model.empty()
                                           ? render(TextCode::VisionLeaderNoVision)
                                           : render(TextCode::VisionLeaderNamedNoVision, {registry.model});
            return std::unexpected(render(TextCode::VisionUnavailable, {reason}));
          },
      },
      strategy);
}

// The result holds pointers into `registry`, which must outlive it. With a provider given, a model
// found only under another provider is an error; without one, or with an empty name, the
// registry's own search decides.
std::expected<config::ModelRef, std::string> resolve_vision_model(const config::ModelRegistry& registry,
                                                                  std::string_view model,
                                                                  const std::optional<std::string>& provider) {
  if (provider && !provider->empty()) {
    for (const auto& segment : registry.providers) {
      if (segment.name != *provider) continue;
      for (const auto& entry : segment.models) {
        if (entry.id == model) return config::ModelRef{&segment, &entry};
      }
      // Only the first segment with this name is searched.
      break;
    }
    return std::unexpected(render(TextCode::VisionModelNotFound, {fmt::format("{}/{}", *provider, model)}));
  }
  auto found = registry.find_model(model);
  if (!found) return std::unexpected(render(TextCode::VisionModelNotFound, {model}));
  return *found;
}

// Only an Api error carries an HTTP status. Kinds not listed, and errors that are not LLM errors,
// fall through to their full text.
TransportFailure split_transport_error(const VelkorError& error) {
  if (const LLMError* llm = error.llm_error()) {
    switch (llm->kind()) {
      case LLMError::Kind::Api: return {llm->status(), llm->text()};
      case LLMError::Kind::Request:
      case LLMError::Kind::Stream:
      case LLMError::Kind::Other: return {std::nullopt, llm->text()};
      default: break;
    }
  }
  return {std::nullopt, error.to_string()};
}

// The order of the tests decides when several fit. Quota words come first because they say more
// than the status: a 429 with "insufficient balance" is Quota, not RateLimit, and a 403 with
// "billing" is Quota, not Auth.
VisionErrorKind classify_vision_error(const TransportFailure& failure) {
  const std::string text = ascii::lower(failure.message);
  if (mentions(text, kQuotaWords)) return VisionErrorKind::Quota;
  if (status_is(failure, {401, 403}) || mentions(text, kAuthWords)) return VisionErrorKind::Auth;
  if (status_is(failure, {429}) || mentions(text, kRateWords)) return VisionErrorKind::RateLimit;
  if (status_is(failure, {413}) || mentions(text, kSizeWords)) return VisionErrorKind::ImageTooLarge;
  return VisionErrorKind::Other;
}

// The detail has four forms: status and message, message alone, "HTTP 500" when only a status is
// known, and a fixed text when there is neither. The label names the provider only if the context
// has one.
std::string format_vision_error(VisionErrorKind kind, const VisionCallContext& context, const TransportFailure& failure) {
  const std::string who = context.provider.empty() ? context.model : fmt::format("{} @ {}", context.model, context.provider);
  const std::string label = render(context.follows_main ? TextCode::VisionModelLabelFollowsMain : TextCode::VisionModelLabel, {who});
  const std::string_view message = trim_white_space(failure.message);
  std::string detail;
  if (!message.empty()) {
    detail = failure.status ? render(TextCode::VisionHttpDetail, {fmt::to_string(*failure.status), message}) : std::string(message);
  } else {
    detail = failure.status ? fmt::format("HTTP {}", *failure.status) : render(TextCode::VisionNoDetail);
  }
  const std::string_view phrase = class_phrase(kind);
  switch (kind) {
    case VisionErrorKind::Auth:
      return render(TextCode::VisionCallFailedAuth, {label, phrase, detail});
    case VisionErrorKind::Quota:
      return render(TextCode::VisionCallFailedQuota, {label, phrase, detail});
    case VisionErrorKind::RateLimit:
      return render(TextCode::VisionCallFailedRateLimit, {label, phrase, detail});
    case VisionErrorKind::ImageTooLarge:
      return render(TextCode::VisionCallFailedImageTooLarge, {label, phrase, detail});
    case VisionErrorKind::Other: break;
  }
  // Other has no phrase, so this text takes two arguments where the ones above take three.
  return render(TextCode::VisionCallFailed, {label, detail});
}

// Recovers the kind from a finished message, where the status is no longer a separate value. The
// phrases format_vision_error puts in are tried first; only when none is found do the word lists
// decide, and with no status given the code tests cannot match.
VisionErrorKind classify_vision_error_text(std::string_view text) {
  for (const auto kind : {VisionErrorKind::Auth, VisionErrorKind::Quota, VisionErrorKind::RateLimit,
                          VisionErrorKind::ImageTooLarge}) {
    if (text.find(class_phrase(kind)) != std::string_view::npos) return kind;
  }
  return classify_vision_error(TransportFailure{std::nullopt, std::string(text)});
}

// Only Auth and Quota have a banner; for the other kinds the result is nullopt.
std::optional<std::string> vision_banner_message(VisionErrorKind kind) {
  switch (kind) {
    case VisionErrorKind::Auth:
      return render(TextCode::VisionBannerAuth);
    case VisionErrorKind::Quota:
      return render(TextCode::VisionBannerQuota);
    default: break;
  }
  return std::nullopt;
}

// Builds a single user message with one image and one text part. The Anthropic form uses `parts`
// and puts the image first; the other form passes `data_url` whole and puts the prompt first. Both
// arguments must therefore describe the same picture.
MessageRequest vision_request(TransportKind wire, const config::ModelEntry& entry, std::string_view data_url,
                              const DataUrlParts& parts, std::string_view prompt) {
  Json content = Json::array();
  if (wire == TransportKind::Anthropic) {
    Json source = Json::object();
    source["type"] = "base64";
    source["media_type"] = parts.media_type;
    source["data"] = parts.payload;
    Json image = Json::object();
    image["type"] = "image";
    image["source"] = std::move(source);
    content.push_back(std::move(image));
    content.push_back(text_part(prompt));
  } else {
    Json url = Json::object();
    url["url"] = data_url;
    url["detail"] = "high";
    Json image = Json::object();
    image["type"] = "image_url";
    image["image_url"] = std::move(url);
    content.push_back(text_part(prompt));
    content.push_back(std::move(image));
  }
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = std::move(content);
  MessageRequest request;
  request.model = entry.id;
  request.messages.push_back(std::move(message));
  request.max_tokens = entry.max_tokens;
  request.stream = true;
  return request;
}

VisionText vision_ocr_data_url(std::string_view data_url, std::optional<std::string_view> prompt,
                               const std::shared_ptr<const config::ConfigSource>& source, std::stop_token stop,
                               std::shared_ptr<const OpencodeSession> opencode) {
  // One reading of the program's settings serves the whole call, the strategy included.
  if (!source) return std::unexpected(render(TextCode::ModelConfigUnbound));
  // `registry`, `segment` and `entry` below all refer into this local value, so it has to stay
  // alive and unchanged until the function returns.
  Result<config::ModelRegistry> loaded = source->registry();
  if (!loaded) return std::unexpected(render(TextCode::ModelConfigUnloaded, {loaded.error().to_string()}));
  const config::ModelRegistry& registry = *loaded;
  const config::VisionStrategy strategy = config::resolve_vision_strategy_for(registry);
  auto target = resolve_vision_target(registry, strategy);
  if (!target) return std::unexpected(std::move(target.error()));
  auto ref = resolve_vision_model(registry, target->model, target->provider);
  if (!ref) return std::unexpected(std::move(ref.error()));
  const config::ProviderConfig& segment = *ref->provider;
  const config::ModelEntry& entry = *ref->model;
  // Made before the client is built, so that a failure there can already name the model and the
  // provider.
  const VisionCallContext context{entry.id, segment.name, std::holds_alternative<config::VisionMain>(strategy)};

  const std::string_view kind_name = segment.provider_type.id();
  const auto provider = ProviderRegistry::builtin().get(kind_name);
  if (!provider) return std::unexpected(render(TextCode::VisionProviderNotBuiltin, {kind_name}));
  ClientFactory factory(registry);
  factory.set_opencode_session(std::move(opencode));
  auto client = factory.build_client(registry, segment, entry.id);
  // Nothing has been sent yet, so the kind is fixed as Other and the message is not searched for
  // quota or key words.
  if (!client) return std::unexpected(format_vision_error(VisionErrorKind::Other, context, split_transport_error(client.error())));
  // Split for either protocol, so a URL without a comma is refused before sending even where the
  // URL would go out whole.
  auto parts = split_data_url(data_url);
  if (!parts) return std::unexpected(std::move(parts.error()));
  // An empty prompt counts as none given.
  const std::string_view used_prompt = prompt && !prompt->empty() ? *prompt : kDefaultVisionPrompt;

  // The picture goes in the form of the protocol the client speaks, which the model entry may name.
  const MessageRequest request =
      vision_request(transport_kind_of(*provider, entry.id, &entry), entry, data_url, *parts, used_prompt);
  auto events = (*client)->collect(request, std::move(stop));
  // Both ways the call can fail, in the transport or in the answer, end here and get the same
  // classification and wording.
  const auto failed = [&](const TransportFailure& failure) {
    return std::unexpected(format_vision_error(classify_vision_error(failure), context, failure));
  };
  if (!events) return failed(split_transport_error(events.error()));
  auto text = events_to_text(*events);
  // The request went through but gave no usable text; there is no status to pass on, so the kind
  // rests on the wording alone.
  if (!text) return failed(TransportFailure{std::nullopt, text.error()});
  return text;
}

}  // namespace velkor::llm::vision
