#define VLOG_TARGET "velkor::transports::chat_completions::transport"

#include "llm/transports/chat_completions.hpp"

#include <fmt/format.h>

#include "config/capability_resolution.hpp"
#include "llm/transports/chat_stream.hpp"
#include "llm/transports/json_edit.hpp"
#include "llm/transports/wire.hpp"
#include "net/http_client.hpp"
#include "net/net_diag.hpp"
#include "net/proxy.hpp"
#include "text/unicode.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::llm {

namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint32_t kAttempts = 4;
// The third connection failure of a call ends it.
constexpr std::uint32_t kConnectionFailureLimit = 2;
constexpr std::size_t kRetriedBodyBytes = 200;
constexpr std::size_t kFailedBodyBytes = 500;
constexpr std::size_t kErrorExcerptChars = 80;
constexpr std::uint32_t kProgressChunks = 50;
constexpr std::size_t kProgressBytes = 1'000'000;

bool retried_status(int status) { return status == 502 || status == 503 || status == 529; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::size_t message_count(const Json& body) {
  const Json* messages = wire::member(body, "messages");
  return messages != nullptr && messages->is_array() ? messages->size() : 0;
}

long long whole_seconds(Clock::Steady::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

ChatCompletionsTransport::ChatCompletionsTransport(ChatCompletionsConfig config,
                                                   std::optional<config::TokenSource> token_source,
                                                   TransportTuning tuning)
    : config_(std::move(config)), token_source_(std::move(token_source)), tuning_(tuning) {}

std::shared_ptr<Transport> make_chat_completions_transport(ChatCompletionsConfig config) {
  return std::make_shared<ChatCompletionsTransport>(std::move(config));
}

std::string ChatCompletionsTransport::endpoint() const { return wire::endpoint_url(config_.base_url, "/chat/completions"); }

milliseconds ChatCompletionsTransport::first_response_timeout() const {
  if (!is_local_endpoint(config_.base_url, config_.provider_kind)) return tuning_.first_response_timeout;
  return std::max<milliseconds>(std::chrono::seconds(config_.timeout_secs), tuning_.local_timeout_floor);
}

milliseconds ChatCompletionsTransport::total_timeout() const {
  const milliseconds configured = std::chrono::seconds(config_.timeout_secs);
  if (!is_local_endpoint(config_.base_url, config_.provider_kind)) return configured;
  return std::max(configured, tuning_.local_timeout_floor);
}

namespace {

// The headers of every request, in wire order.
net::HttpHeaders request_headers(const ChatCompletionsConfig& c, std::string_view key) {
  net::HttpHeaders headers{{"Content-Type", "application/json"}};
  if (auto auth = resolve_auth(c.auth_header, c.auth_prefix, key))
    headers.push_back({std::move(auth->first), std::move(auth->second)});
  for (const auto& [name, value] : c.quirks.extra_headers) {
    if (!c.auth_header.empty() && iequals(name, c.auth_header)) continue;
    headers.push_back({name, value});
  }
  if (c.quirks.user_agent) headers.push_back({"User-Agent", std::string(*c.quirks.user_agent)});
  return headers;
}

}  // namespace

// ---- whole reply -------------------------------------------------------------------------------------------

Result<std::string> ChatCompletionsTransport::send_chat_request(Json body, const CancelFlag& cancel) const {
  const wire::CallTarget target(endpoint());
  const auto& [url, shown_url, host, proxy_url] = target;
  std::string last_error;
  bool via_proxy = false;
  std::uint32_t network_failures = 0;
  bool last_send_network = false;

  if (const Json* messages = wire::member(body, "messages"); messages != nullptr && messages->is_array()) {
    std::size_t assistants = 0;
    for (const Json& m : *messages)
      if (wire::string_member(m, "role") == "assistant") ++assistants;
    VLOG_INFO("[REQ] {} total messages, {} assistant, to {}", messages->size(), assistants, shown_url);
  }

  auto key = wire::Credential{config_.api_key, token_source_}.resolve();
  if (!key) return std::unexpected(std::move(key.error()));
  const std::string payload = dump_compact(body);
  const auto& http = wire::http_client(tuning_);

  for (std::uint32_t attempt = 0; attempt < kAttempts; ++attempt) {
    if (cancel.is_cancelled()) return fail(LLMError::cancelled());
    if (attempt > 0) {
      const std::uint32_t delay = last_send_network ? network_failures : (1u << attempt);
      VLOG_WARN("Retry {}/3 after {}s ({})", attempt, delay, wire::first_chars(last_error, kErrorExcerptChars));
      if (!tuning_.clock->sleep_for(std::chrono::seconds(delay), &cancel)) return fail(LLMError::cancelled());
    }

    net::HttpOptions options;
    options.resolver = net::DiagResolver::new_arc();
    options.connect_timeout = tuning_.connect_timeout;
    options.total_timeout = total_timeout();
    if (!via_proxy) {
      VLOG_DEBUG("[PROXY] Direct connection (attempt {})", attempt);
    } else if (proxy_url) {
      wire::route_through_proxy(options, *proxy_url, "[PROXY]", VLOG_TARGET);
    }
    VLOG_DEBUG("[REQ] Auth: header={}, key_len={}", config_.auth_header, key->size());
    const net::HttpRequest request{"POST", url, request_headers(config_, *key), payload};

    wire::TransferWatch watch(cancel, milliseconds(0));
    options.cancel = watch.abort_flag();
    int status = 0;
    bool head_seen = false;
    std::string reply;
    std::uint64_t chunks = 0;
    std::size_t progress_mark = 0;
    Steady::time_point head_at{};
    const auto start = Steady::now();
    auto outcome = http.stream(
        request, options,
        [&](std::string_view chunk) {
          reply.append(chunk);
          ++chunks;
          if (chunks % kProgressChunks == 0 || reply.size() - progress_mark > kProgressBytes) {
            VLOG_DEBUG("[STREAM] chunk={}, bytes={}, elapsed={}s", chunks, reply.size(),
                       whole_seconds(Steady::now() - head_at));
            progress_mark = reply.size();
          }
          watch.expect_within(tuning_.chunk_timeout);
          return true;
        },
        [&](int code, const net::HttpHeaders&) {
          head_seen = true;
          status = code;
          head_at = Steady::now();
          watch.expect_within(tuning_.chunk_timeout);
        });

    if (!outcome) {
      const auto& error = outcome.error();
      if (watch.stop() == wire::TransferWatch::Stop::Cancelled) return fail(LLMError::cancelled());
      if (error.kind() == net::HttpErrorKind::Status) {
        status = error.status_code();
        reply = error.body();
        head_seen = true;
      } else if (head_seen) {
        if (watch.stop() == wire::TransferWatch::Stop::TimedOut) {
          last_error = fmt::format("Chunk read timeout after {}s (HTTP {})", wire::seconds_text(tuning_.chunk_timeout),
                                   status);
          log::event(log::Level::Error, VLOG_HERE, "LLM stream chunk timeout",
                     {{"timeout_s", wire::seconds_text(tuning_.chunk_timeout)}, {"status", status}});
        } else {
          last_error = fmt::format("Failed to read chunk (HTTP {}): {}", status, error.to_string());
          log::event(log::Level::Error, VLOG_HERE, "LLM stream read error",
                     {{"error", error.to_string()}, {"status", status}});
        }
        continue;
      } else {
        const auto failure = wire::classify_send_failure(error, false);
        const std::string diag =
            wire::diagnose(host, options.resolver, failure.error_class, failure.chain, start, attempt + 1, kAttempts);
        last_error = fmt::format("Request failed: {}; {}", failure.message, diag);
        if (failure.timeout)
          log::event(log::Level::Warn, VLOG_HERE, "LLM API request timeout", {{"timeout_s", config_.timeout_secs}});
        last_send_network = failure.network;
        if (failure.network) {
          if (++network_failures > kConnectionFailureLimit) return fail(LLMError::retry_exhausted(last_error));
          if (!via_proxy && proxy_url) {
            VLOG_INFO("[PROXY] Direct connection failed, falling back to proxy");
            via_proxy = true;
          }
        }
        continue;
      }
    }
    VLOG_DEBUG("[STREAM] complete: {} chunks, {} bytes, {}ms", chunks, reply.size(),
               std::chrono::duration_cast<milliseconds>(Steady::now() - (head_seen ? head_at : start)).count());

    if (!is_valid_utf8(reply)) {
      last_error = fmt::format("invalid utf-8 in stream response: invalid utf-8 sequence from index {}",
                               wire::utf8_valid_up_to(reply));
      VLOG_WARN("[STREAM] invalid utf-8 ({} bytes), retrying", reply.size());
      continue;
    }
    if (status == 200) {
      if (attempt > 0)
        log::event(log::Level::Info, VLOG_HERE, "LLM API retry succeeded", {{"attempt", attempt + 1}, {"url", shown_url}});
      return reply;
    }
    log::event(log::Level::Warn, VLOG_HERE, "LLM API returned non-200", {{"status", status}, {"url", shown_url}});
    if (retried_status(status)) {
      last_error = fmt::format("API error {}: {}", status, wire::first_chars(reply, kRetriedBodyBytes));
      continue;
    }
    if (status == 401) VLOG_WARN("[AUTH] 401 from {} (key length {})", shown_url, key->size());
    return fail(LLMError::api(static_cast<std::uint16_t>(status), wire::first_chars(reply, kFailedBodyBytes)));
  }
  return fail(LLMError::retry_exhausted(last_error));
}

// ---- live stream -------------------------------------------------------------------------------------------

Status ChatCompletionsTransport::send_chat_request_streaming(Json body, const EventCallback& on_event,
                                                             const CancelFlag& cancel) const {
  const wire::CallTarget target(endpoint());
  const auto& [url, shown_url, host, proxy_url] = target;
  std::string last_error;
  bool use_proxy = false;
  std::uint32_t connection_failures = 0;
  bool previous_connection_failure = false;

  auto key = wire::Credential{config_.api_key, token_source_}.resolve();
  if (!key) return std::unexpected(std::move(key.error()));
  const std::string payload = dump_compact(body);
  const auto& http = wire::http_client(tuning_);
  const Clock& clock = *tuning_.clock;
  const milliseconds first_response = first_response_timeout();
  const auto stall = std::chrono::duration_cast<Clock::Steady::duration>(
      stall_threshold.value_or(std::chrono::duration_cast<milliseconds>(kDefaultStallThreshold)));
  const std::string first_response_s = wire::seconds_text(first_response);
  const std::string chunk_timeout_s = wire::seconds_text(tuning_.chunk_timeout);

  for (std::uint32_t n = 0; n < kAttempts; ++n) {
    if (cancel.is_cancelled()) return fail(LLMError::cancelled());
    const bool more = n + 1 < kAttempts;
    if (n > 0) {
      const std::uint32_t delay = previous_connection_failure ? connection_failures : (1u << n);
      VLOG_WARN("[STREAM] attempt {}/{} after {}s ({})", n + 1, kAttempts, delay,
                wire::first_chars(last_error, kErrorExcerptChars));
      if (!clock.sleep_for(std::chrono::seconds(delay), &cancel)) return fail(LLMError::cancelled());
      previous_connection_failure = false;
    }

    net::HttpOptions options;
    options.resolver = net::DiagResolver::new_arc();
    options.connect_timeout = tuning_.connect_timeout;
    if (use_proxy && proxy_url) {
      wire::route_through_proxy(options, *proxy_url, "[PROXY-STREAM]", VLOG_TARGET);
    } else {
      VLOG_DEBUG("[PROXY-STREAM] Direct connection (attempt {})", n);
    }
    const net::HttpRequest request{"POST", url, request_headers(config_, *key), payload};

    wire::TransferWatch watch(cancel, first_response);
    options.cancel = watch.abort_flag();
    const auto start = Steady::now();
    int status = 0;
    bool head_seen = false;
    std::string other_body;  // of a successful status other than 200
    std::optional<chat::StreamAccumulator> acc;
    chat::SseByteBuffer lines;
    bool complete = false;
    bool cancelled = false;
    std::optional<Clock::Steady::time_point> last_stall_notice;

    // What the loop does before each wait for a chunk: the cancel check, the stall check, the wait's length.
    auto before_wait = [&]() -> bool {
      if (cancel.is_cancelled()) {
        cancelled = true;
        return false;
      }
      const auto now = clock.now();
      const auto silence = now - acc->last_content();
      if (silence >= stall && !acc->finish_seen() && (!last_stall_notice || now - *last_stall_notice >= stall)) {
        last_stall_notice = now;
        log::event(log::Level::Warn, VLOG_HERE,
                   "[STREAM] content stall: connection alive, no content — notifying frontend",
                   {{"content_idle_s", whole_seconds(silence)}, {"model", config_.model}, {"url", shown_url}});
        on_event(stream::Notice{
            fmt::format("上游模型 {} 秒无内容输出（连接保持中，仍在等待）…", whole_seconds(silence))});
      }
      watch.expect_within(acc->finish_seen() ? tuning_.after_finish_timeout : tuning_.chunk_timeout);
      return true;
    };

    auto outcome = http.stream(
        request, options,
        [&](std::string_view chunk) {
          if (!acc) {
            other_body.append(chunk);
            return true;
          }
          lines.feed_lines(chunk, [&](std::string_view line) {
            if (acc->handle_line(line)) complete = true;
            return !complete;
          });
          if (!complete && acc->after_lines()) complete = true;
          if (complete) return false;
          return before_wait();
        },
        [&](int code, const net::HttpHeaders&) {
          head_seen = true;
          status = code;
          if (code == 200) {
            acc.emplace(config_.quirks.cache_hit_field, on_event, clock);
            before_wait();
          } else {
            watch.expect_within(milliseconds(0));
          }
        });

    if (cancelled || watch.stop() == wire::TransferWatch::Stop::Cancelled) return fail(LLMError::cancelled());

    std::optional<std::string> stream_error;
    bool chunk_timed_out = false;
    if (!outcome && outcome.error().kind() == net::HttpErrorKind::Status) {
      status = outcome.error().status_code();
      other_body = outcome.error().body();
      head_seen = true;
      acc.reset();
    }
    if (head_seen && !acc) {
      const std::string body_text = sanitize_utf8(other_body);
      if (retried_status(status)) {
        last_error = fmt::format("API error {}: {}", status, wire::cut_bytes(body_text, kRetriedBodyBytes));
        continue;
      }
      return fail(LLMError::api(static_cast<std::uint16_t>(status), wire::cut_bytes(body_text, kFailedBodyBytes)));
    }
    if (!outcome && !head_seen) {
      const auto& error = outcome.error();
      if (watch.stop() == wire::TransferWatch::Stop::TimedOut) {
        const std::string diag = wire::diagnose(host, options.resolver, "first-chunk-timeout", "", start, n + 1, kAttempts);
        last_error = fmt::format("First response timeout after {}s; {}", first_response_s, diag);
        log::event(log::Level::Error, VLOG_HERE, "LLM API first response timeout",
                   {{"timeout_s", first_response_s}, {"provider", config_.provider_name}, {"url", shown_url}});
        if (more) on_event(stream::Notice{fmt::format("服务端 {}s 无响应，正在重试（第 {}/{} 次）", first_response_s, n + 1, kAttempts)});
        continue;
      }
      const auto failure = wire::classify_send_failure(error, false);
      const std::string diag =
          wire::diagnose(host, options.resolver, failure.error_class, failure.chain, start, n + 1, kAttempts);
      last_error = fmt::format("Request failed: {}; {}", failure.message, diag);
      if (failure.timeout)
        log::event(log::Level::Warn, VLOG_HERE, "LLM API streaming request timeout", {{"timeout_s", first_response_s}});
      previous_connection_failure = failure.network;
      if (failure.network) {
        if (++connection_failures > kConnectionFailureLimit) return fail(LLMError::retry_exhausted(last_error));
        on_event(stream::Notice{fmt::format("正在连接服务器...（第{}次重试）", connection_failures)});
        if (!use_proxy && proxy_url) {
          VLOG_INFO("[PROXY-STREAM] Direct connection failed, falling back to proxy");
          use_proxy = true;
        }
      }
      continue;
    }

    // A 200 stream that ended one way or another.
    if (!outcome && !complete) {
      if (watch.stop() == wire::TransferWatch::Stop::TimedOut && acc->finish_seen()) {
        VLOG_WARN("[STREAM] usage frame not received within {}s after finish_reason — token stats missing",
                  wire::seconds_text(tuning_.after_finish_timeout));
      } else if (watch.stop() == wire::TransferWatch::Stop::TimedOut) {
        stream_error = fmt::format("Chunk read timeout after {}s (provider={}, url={})", chunk_timeout_s,
                                   config_.provider_name, shown_url);
        chunk_timed_out = true;
        log::event(log::Level::Error, VLOG_HERE, "LLM stream chunk timeout",
                   {{"timeout_s", chunk_timeout_s}, {"provider", config_.provider_name}, {"url", shown_url}});
      } else {
        stream_error = fmt::format("Failed to read chunk: {}", outcome.error().to_string());
        log::event(log::Level::Error, VLOG_HERE, "LLM stream read error", {{"error", outcome.error().to_string()}});
      }
    }
    if (!stream_error) {
      acc->normal_ending();
      return {};
    }
    last_error = *stream_error;
    auto selection = acc->salvage_selection();
    const std::uint64_t chars = acc->text_chars();
    if (chars >= 1 || !selection.complete.empty()) {
      VLOG_WARN(
          "[STREAM] Salvaging partial response after transport error (text={} chars, tools={}, dropped_incomplete={}, "
          "err={})",
          chars, selection.complete.size(), selection.incomplete, *stream_error);
      acc->salvage_ending(std::move(selection));
      return {};
    }
    if (chunk_timed_out && more)
      on_event(stream::Notice{fmt::format("服务端 {}s 无响应，正在重试（第 {}/{} 次）", chunk_timeout_s, n + 1, kAttempts)});
  }
  return fail(LLMError::retry_exhausted(last_error));
}

// ---- entry points ------------------------------------------------------------------------------------------

Status ChatCompletionsTransport::stream_with_emitter(MessageRequest request, const CancelFlag& cancel,
                                                     EventCallback on_event) const {
  Json body = chat::build_request_body(*this, request);
  VLOG_INFO("[REQ-STREAMING] provider={}, model={}, {} messages, url={}", config_.provider_name, config_.model,
            message_count(body), net::display_url(endpoint()));
  return send_chat_request_streaming(std::move(body), on_event, cancel);
}

StreamResult ChatCompletionsTransport::stream_with_cancellation(MessageRequest request, const CancelFlag& cancel) const {
  const bool streamed = request.stream;
  Json body = chat::build_request_body(*this, request);
  VLOG_INFO("[REQ] model={}, {} messages, stream={}", config_.model, message_count(body), streamed);
  auto text = send_chat_request(std::move(body), cancel);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!streamed) return chat::parse_non_streaming(*text, config_.quirks.cache_hit_field);
  return chat::parse_sse(*text, config_.quirks.cache_hit_field, &cancel);
}

StreamResult ChatCompletionsTransport::stream(MessageRequest request) const {
  const bool streamed = request.stream;
  Json body = chat::build_request_body(*this, request);
  VLOG_INFO("[REQ] model={}, {} messages, stream={}", config_.model, message_count(body), streamed);
  auto text = send_chat_request(std::move(body), never_cancelled());
  if (!text) return std::unexpected(std::move(text.error()));
  if (!streamed) return chat::parse_non_streaming(*text, config_.quirks.cache_hit_field);
  return chat::parse_sse(*text, config_.quirks.cache_hit_field);
}

// ---- body and non-streamed reply ---------------------------------------------------------------------------

namespace chat {

std::string sanitize_tool_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    if (name.substr(i, 2) == "::") {
      out += '_';
      i += 2;
    } else {
      out += name[i] == '.' ? '_' : name[i];
      ++i;
    }
  }
  return out;
}

Json build_request_body(const ChatCompletionsTransport& transport, const MessageRequest& request) {
  const auto& c = transport.config();
  const auto& q = c.quirks;
  const std::string& model = request.model.empty() ? c.model : request.model;

  Json messages = Json::array();
  auto system_message = [&](const std::string& text) {
    Json m = Json::object();
    m["role"] = "system";
    m["content"] = text;
    messages.push_back(std::move(m));
  };
  if (request.merged_system) {
    system_message(*request.merged_system);
  } else {
    if (request.system) system_message(*request.system);
    for (const auto& s : request.system_blocks) system_message(s);
  }
  for (const auto& m : request.messages) messages.push_back(m);

  if (q.thinking_mode) {
    std::size_t padded = 0;
    for (Json& m : messages) {
      if (!m.is_object() || wire::string_member(m, "role", "\x01") != "assistant" || m.contains("reasoning_content"))
        continue;
      m["reasoning_content"] = " ";
      ++padded;
    }
    if (padded > 0)
      VLOG_INFO("[REQ] Padded {} assistant messages with reasoning_content placeholder for thinking-mode provider",
                padded);
  }

  Json body = Json::object();
  body["model"] = model;
  body["messages"] = std::move(messages);
  body["stream"] = request.stream;
  std::optional<std::uint32_t> limit = request.max_tokens;
  if (!limit)
    limit = config::resolve_max_output_tokens(
        model, c.segment_name.empty() ? std::nullopt : std::optional<std::string>(c.segment_name));
  if (limit) body["max_tokens"] = *limit;
  if (request.temperature) body["temperature"] = *request.temperature;
  if (request.stream) body["stream_options"] = Json{{"include_usage", true}};
  if (request.tools) {
    std::vector<ToolDefinition> tools;
    if (q.tool_sanitizer != nullptr) {
      tools = q.tool_sanitizer(*request.tools);
    } else {
      tools = *request.tools;
      for (auto& t : tools) t.function.name = sanitize_tool_name(t.function.name);
    }
    Json list = Json::array();
    for (const auto& t : tools) list.push_back(Json(t));
    body["tools"] = std::move(list);
  } else if (q.thinking_mode) {
    body["thinking"] = Json{{"type", "enabled"}};
  }
  if (q.send_reasoning_effort && !(q.omit_effort_with_tools && request.tools) && c.reasoning_effort)
    body["reasoning_effort"] = *c.reasoning_effort;
  if (q.use_max_completion_tokens) {
    if (auto removed = json_edit::swap_remove(body, "max_tokens")) body["max_completion_tokens"] = std::move(*removed);
  }
  for (std::string_view field : q.strip_body_fields) json_edit::swap_remove(body, field);
  return body;
}

Result<std::vector<StreamEvent>> parse_non_streaming(std::string_view text, std::string_view cache_hit_field) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(LLMError::other(fmt::format("Non-streaming response JSON parse failed: {}", e.what())));
  }
  if (const Json* error = wire::member(doc, "error")) {
    std::string message = "unknown error";
    if (const Json* m = wire::member(*error, "message"); m != nullptr && m->is_string()) message = m->get<std::string>();
    return fail(LLMError::api(0, std::move(message)));
  }
  std::vector<StreamEvent> events;
  const Json* message = nullptr;
  if (const Json* choices = wire::member(doc, "choices"); choices != nullptr && choices->is_array() && !choices->empty())
    message = wire::member((*choices)[0], "message");
  if (message != nullptr) {
    if (const auto content = wire::string_member(*message, "content"); !content.empty())
      events.emplace_back(stream::TextDelta{std::string(content)});
    if (const auto reasoning = wire::string_member(*message, "reasoning_content"); !reasoning.empty()) {
      VLOG_INFO("[NonStream] Reasoning captured ({} chars): {}...", char_count(reasoning), take_chars(reasoning, 80));
      events.emplace_back(stream::Reasoning{std::string(reasoning)});
    }
    if (const Json* calls = wire::member(*message, "tool_calls"); calls != nullptr && calls->is_array()) {
      for (const Json& call : *calls) {
        const Json* function = wire::member(call, "function");
        const Json empty = Json::object();
        const Json& f = function != nullptr ? *function : empty;
        events.emplace_back(stream::ToolUse{std::string(wire::string_member(call, "id", "call_unknown")),
                                            std::string(wire::string_member(f, "name", "unknown")),
                                            std::string(wire::string_member(f, "arguments", "{}"))});
      }
    }
  }
  if (const Json* usage = wire::member(doc, "usage"); usage != nullptr && usage->is_object())
    events.emplace_back(read_usage(*usage, cache_hit_field));
  events.emplace_back(stream::Done{});
  return events;
}

}  // namespace chat

}  // namespace velkor::llm
