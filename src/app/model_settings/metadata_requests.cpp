/*
 * Asks a provider's HTTP interface about one model in two independent ways. The list query walks
 * the pages of the model list until the model turns up, then reads its context window and
 * reasoning efforts from that entry; the vision probe sends a tiny image chat request and judges
 * by the status alone. Both take address, model and credentials from the endpoint passed in and
 * keep nothing between calls. Failures are logged and come back as an empty result or false, so
 * the caller learns the reason from the log only.
 */
#include "app/model_settings/metadata_requests.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "app/model_settings/model_list_request.hpp"
#include "core/bounded_json.hpp"
#include "llm/providers/segment_headers.hpp"
#include "net/http_client.hpp"
#include "utils/ascii.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::app::llm_config {

namespace {

constexpr std::string_view kMetadataUserAgent = "Velkor/1.0";
// 16 << 20 is 16,777,216 bytes (16 MiB). The limit is passed for each list page separately and for
// the probe's answer too.
constexpr std::size_t kMaxListBytes = 16 << 20;
// The same one-pixel PNG the settings page's vision test sends.
constexpr std::string_view kProbePixelBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNgYPhfDwACggF/yWU3jgAAAABJRU5ErkJggg==";

// Removes every trailing slash, so "/v1//" becomes "/v1" and the path appended by the callers
// starts with exactly one.
std::string base_url_without_slashes(std::string_view url) {
  std::string out(url);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Appends to the headers the request already has, so the caller's User-Agent or Content-Type stays
// in place.
void add_auth(net::HttpRequest& request, const ProviderEndpoint& e) {
  const llm::SegmentHeaders headers{.auth_header = e.auth_header, .auth_prefix = e.auth_prefix, .extra = e.extra_headers};
  for (const auto& [name, value] : headers.for_key(e.api_key)) request.headers.push_back({name, value});
}

// A member's name: its `id`, else its `model`, when that is a string.
std::optional<std::string> name_of(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  for (const char* key : {"id", "model"}) {
    // The first key present decides, even when its value is unusable: {"id": 7, "model": "m"} has
    // no name, because `model` is read only when `id` is absent.
    if (auto it = object.find(key); it != object.end()) return it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
  }
  return std::nullopt;
}

// `lower_model` must already be lower-case; only the object's own name is folded here.
bool names(const Json& object, const std::string& lower_model) {
  auto name = name_of(object);
  return name && ascii::lower(*name) == lower_model;
}

// Tries the known list members first, then the body as a single model object, then a body keyed by
// model name. The result points into `body`, which must outlive it; null means no match.
const Json* find_model(const Json& body, std::string_view model) {
  const std::string lower = ascii::lower(model);
  if (!body.is_object()) return nullptr;
  for (const char* key : {"data", "models", "model_list"}) {
    auto list = body.find(key);
    if (list == body.end() || !list->is_array()) continue;
    for (const auto& item : *list) {
      if (names(item, lower)) return &item;
    }
  }
  if (names(body, lower)) return &body;
  if (auto keyed = body.find(lower); keyed != body.end()) return &*keyed;
  return nullptr;
}

// Always returns a value: an entry without usable figures gives empty fields, which callers can
// tell apart from a model that was not found.
std::optional<ModelApiMetadata> extract(const Json& object, std::string_view model) {
  ModelApiMetadata out;
  // The first holder that yields efforts or a default wins, and the two are never mixed. An empty
  // `think_efforts` falls through, so `reasoning` with ["low", "high"] still supplies low and
  // high.
  for (const auto& [holder, list] : {std::pair{"think_efforts", "valid_efforts"}, std::pair{"reasoning", "supported_efforts"}}) {
    auto h = object.is_object() ? object.find(holder) : object.end();
    if (!object.is_object() || h == object.end()) continue;
    // The `contains` check has to come first, because indexing a const JSON object with a missing
    // key is undefined.
    const Json* values = h->is_object() && h->contains(list) ? &(*h)[list] : nullptr;
    auto efforts = efforts_from_array(values);
    std::optional<std::string> default_effort;
    if (h->is_object()) {
      if (auto d = h->find("default_effort"); d != h->end() && d->is_string()) default_effort = d->get<std::string>();
    }
    if (default_effort || !efforts.empty()) {
      out.reasoning_efforts = std::move(efforts);
      out.default_effort = std::move(default_effort);
      break;
    }
  }
  if (object.is_object()) {
    for (const char* key : {"context_length", "max_context_length", "context_window", "max_input_tokens"}) {
      auto v = object.find(key);
      if (v == object.end()) continue;
      // Negative, fractional and text values are passed over in favour of the next key:
      // `context_length` -1 with `context_window` 8192 gives 8192.
      if (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0)) {
        out.context_window = v->get<std::uint64_t>();
        break;
      }
    }
  }
  VLOG_INFO("[model-meta] LIVE: model={} context={} efforts=[{}] default={}", model,
            out.context_window ? std::to_string(*out.context_window) : std::string("None"),
            fmt::join(out.reasoning_efforts, ", "), out.default_effort.value_or("None"));
  return out;
}

}  // namespace

// Null or an unsuitable type gives an empty list, and a lone string counts as a list of one.
// Elements that are not strings are dropped: ["low", 3, "high"] gives low and high.
std::vector<std::string> efforts_from_array(const Json* value) {
  std::vector<std::string> out;
  if (value == nullptr) return out;
  if (value->is_string()) return {value->get<std::string>()};
  if (!value->is_array()) return out;
  for (const auto& item : *value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<ModelApiMetadata> model_metadata_in(const Json& body, std::string_view model) {
  const Json* object = find_model(body, model);
  if (object == nullptr) {
    std::vector<std::string> keys;
    if (body.is_object()) {
      for (const auto& [key, value] : body.items()) {
        // Ten keys are enough for the log line; a body keyed by model name could have very many.
        if (keys.size() == 10) break;
        keys.push_back(key);
      }
    }
    VLOG_WARN("[model-meta] model={} not found in /models response. Available keys: [{}], has data={}, has models={}",
              model, fmt::join(keys, ", "), body.is_object() && body.contains("data"),
              body.is_object() && body.contains("models"));
    return std::nullopt;
  }
  return extract(*object, model);
}

std::optional<ModelApiMetadata> query_model_metadata_from_api(const ProviderEndpoint& e, const MetadataRequestLimits& limits) {
  const std::string url = e.models_url.empty() ? base_url_without_slashes(e.base_url) + "/models" : e.models_url;
  net::HttpRequest request{
      .method = "GET", .url = url, .headers = {{"User-Agent", std::string(kMetadataUserAgent)}}, .body = {}};
  add_auth(request, e);
  VLOG_INFO("[model-meta] GET {} for model={}", url, e.model);
  const net::HttpClient client;
  // The time-out bounds the whole list, however many pages it takes to reach the model.
  const auto deadline = std::chrono::steady_clock::now() + limits.list;
  // Empty until a second page is requested, so the repeated-cursor check below cannot end the walk
  // on the first page.
  std::optional<std::string> asked_after;
  for (std::size_t page = 0; page < llm::kMaxModelListPages; ++page) {
    auto answer = ask_model_list_page(client, request, deadline, limits.list, kMaxListBytes);
    if (!answer) {
      VLOG_WARN("[model-meta] GET {} failed: {} (auth_header={}, has_key={})", request.url, answer.error().to_string(),
                e.auth_header, !e.api_key.empty());
      return std::nullopt;
    }
    const auto& [status, body] = *answer;
    if (status != 200) {
      VLOG_WARN("[model-meta] HTTP {} from {}: {}", status, request.url, take_chars(sanitize_utf8(body), 200));
      return std::nullopt;
    }
    auto parsed = parse_json(body);
    if (!parsed) {
      VLOG_WARN("[model-meta] JSON parse failed from {}: {} — body preview: {}", request.url, parsed.error().to_string(),
                take_chars(sanitize_utf8(body), 100));
      return std::nullopt;
    }
    auto after = llm::next_model_page_after(*parsed);
    // A server that ignores after_id answers the same page again: its pages end there.
    if (!after || after == asked_after) return model_metadata_in(*parsed, e.model);
    // A miss on a page that has a successor is normal, so this searches directly instead of
    // through `model_metadata_in`, which would log a warning for each such page.
    if (const Json* object = find_model(*parsed, e.model)) return extract(*object, e.model);
    asked_after = std::move(after);
    // Built from the original `url`, not from `request.url`, so cursors of earlier pages do not
    // pile up in the address.
    request.url = llm::model_page_url(url, *asked_after);
  }
  // Reached only when the page cap ends the walk while the server still offers a further page.
  VLOG_WARN("[model-meta] model={} not found in {} pages of {}", e.model, llm::kMaxModelListPages, url);
  return std::nullopt;
}

// True means the server accepted a message with an image. False means unknown rather than
// unsupported, since a bad key or a time-out gives the same result.
bool probe_vision(const ProviderEndpoint& e, const MetadataRequestLimits& limits) {
  const std::string url = base_url_without_slashes(e.base_url) + "/chat/completions";
  Json body = Json::object();
  body["model"] = e.model;
  Json content = Json::array();
  content.push_back(Json{{"type", "text"}, {"text", "ok"}});
  content.push_back(Json{{"type", "image_url"},
                         {"image_url", Json{{"url", fmt::format("data:image/png;base64,{}", kProbePixelBase64)}}}});
  body["messages"] = Json::array({Json{{"role", "user"}, {"content", std::move(content)}}});
  // The reply's text is never read, so a few tokens are enough.
  body["max_tokens"] = 5;
  net::HttpRequest request{
      .method = "POST", .url = url, .headers = {{"Content-Type", "application/json"}}, .body = dump_compact(body)};
  add_auth(request, e);
  VLOG_INFO("[vision-probe] POST {} for model={}", url, e.model);
  const net::HttpClient client;
  auto sent = client.send(request, net::HttpOptions{.connect_timeout = limits.probe, .total_timeout = limits.probe,
                                                    .max_body_bytes = kMaxListBytes,
                                                    .proxy_from_environment = true});
  int status = 0;
  if (sent) {
    status = sent->status;
  } else if (sent.error().kind() == net::HttpErrorKind::Status) {
    // An error that carries an HTTP status is still an answer from the server. Taking its code
    // here lets a 400, for example, reach the status check below instead of being logged as a
    // failed send.
    status = sent.error().status_code();
  } else {
    VLOG_WARN("[vision-probe] POST failed: {}", sent.error().to_string());
    return false;
  }
  if (status >= 200 && status <= 299) {
    VLOG_INFO("[vision-probe] model={} supports vision ✓", e.model);
    return true;
  }
  VLOG_INFO("[vision-probe] model={} returned HTTP {}, vision capability remains unknown", e.model, status);
  return false;
}

}  // namespace velkor::app::llm_config
