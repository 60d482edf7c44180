#define VLOG_TARGET "velkor::transports::call"

#include "llm/transports/live_call.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>

#include "core/bounded_json.hpp"
#include "llm/transports/sse.hpp"
#include "llm/transports/wire.hpp"
#include "net/http_date.hpp"
#include "net/net_diag.hpp"
#include "utils/ascii.hpp"
#include "utils/cancel.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"
#include "core/texts.hpp"

namespace velkor::llm::wire {

namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

// The third connection failure of a call ends it.
constexpr std::uint32_t kConnectionFailureLimit = 2;
// A server that takes the request and sends nothing of an answer is asked once more; the second such
// silence ends the call.
constexpr std::uint32_t kUnansweredAttempts = 2;
constexpr std::size_t kErrorBodyBytes = 500;
constexpr std::size_t kErrorExcerptChars = 80;

bool retried_status(int status) { return status == 429 || status >= 500; }

using Failure = LLMError::Failure;

// The failure of a send that got no usable answer.
Failure failure_of_send(const SendFailure& f) {
  if (f.connect) return Failure::Connect;
  if (f.timeout) return Failure::Timeout;
  return Failure::Reset;
}

std::optional<std::uint32_t> whole_seconds_of(const std::optional<std::chrono::seconds>& wait) {
  if (!wait) return std::nullopt;
  return static_cast<std::uint32_t>(wait->count());
}

long long whole_seconds(Clock::Steady::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Sleeps on the clock (a fake one in tests) until `d` passed or a stop is requested; false when stopped.
bool pause(const Clock& clock, milliseconds d, const std::stop_token& stop) {
  return clock.sleep_for(d, stop) && !stop.stop_requested();
}

enum class BodyForm : std::uint8_t { Unknown, EventStream, Json };

}  // namespace

milliseconds first_byte_wait(const TransportTuning& tuning, bool local, std::uint64_t timeout_secs, bool streamed) {
  const milliseconds configured = std::chrono::seconds(timeout_secs);
  if (local) return std::clamp(configured, tuning.local_timeout_floor, tuning.local_timeout_ceiling);
  if (streamed) return tuning.first_response_timeout;
  return std::max(configured, tuning.first_response_timeout);
}

std::optional<std::chrono::seconds> retry_after(const net::HttpHeaders& headers, Clock::Wall::time_point now) {
  const auto value = net::find_header(headers, "Retry-After");
  if (!value) return std::nullopt;
  std::string_view v = *value;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t seconds = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
    // All digits: too many for 64 bits is past the longest wait, as a large count is.
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    if (seconds > static_cast<std::uint64_t>(kRetryAfterLongest.count())) return std::nullopt;
    return std::chrono::seconds(static_cast<std::int64_t>(seconds));
  }
  // Each HTTP-date form begins with the day's name; anything else (a sign, a fraction) is neither form.
  if (!ascii::is_alpha(v.front())) return std::nullopt;
  const auto date = net::parse_http_date(v);
  if (!date) return std::nullopt;
  if (*date <= now) return std::chrono::seconds(0);
  // Whole seconds, rounded up: a wait a little short of the date is refused again.
  const auto wait = std::chrono::ceil<std::chrono::seconds>(*date - now);
  if (wait > kRetryAfterLongest) return std::nullopt;
  return wait;
}

std::string error_body_code(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed) return {};
  const Json* error = member(*parsed, "error");
  if (error == nullptr || !error->is_object()) return {};
  if (auto code = string_member(*error, "code"); !code.empty()) return std::string(code);
  return std::string(string_member(*error, "type"));
}

bool is_context_length_code(std::string_view code) {
  return code == "context_length_exceeded" || code == "string_above_max_length" || code == "request_too_large";
}

std::string error_body_message(std::string_view body) {
  if (auto parsed = parse_json(body)) {
    const Json& doc = *parsed;
    const Json* error = member(doc, "error");
    if (error != nullptr && error->is_string()) return cut_bytes(error->get<std::string>(), kErrorBodyBytes);
    if (error != nullptr)
      if (auto m = string_member(*error, "message"); !m.empty()) return cut_bytes(m, kErrorBodyBytes);
    if (auto m = string_member(doc, "message"); !m.empty()) return cut_bytes(m, kErrorBodyBytes);
  }
  return cut_bytes(sanitize_utf8(body), kErrorBodyBytes);
}

[[nodiscard]] Status run_live_call(LiveCall call, const TransportTuning& tuning, std::stop_token stop,
                     const EventCallback& on_event) {
  const CallTarget target(call.url);
  // Made once for every attempt: the body holds the whole conversation.
  const net::HttpRequest request{"POST", target.url, call.headers, std::move(call.body)};
  const auto& http = http_client(tuning);
  const Clock& clock = *tuning.clock;
  const std::string first_wait_s = seconds_text(call.first_byte_wait);
  const std::string chunk_wait_s = seconds_text(tuning.chunk_timeout);
  const milliseconds content_bound = std::max(tuning.first_body_timeout, tuning.chunk_timeout);
  const std::string content_bound_s = seconds_text(content_bound);

  bool via_proxy = false;
  std::uint32_t network_failures = 0;
  std::uint32_t unanswered = 0;
  bool previous_network = false;
  std::optional<std::chrono::seconds> server_wait;
  std::optional<std::uint16_t> last_status;
  std::optional<std::chrono::seconds> last_server_wait;
  std::string last_error;
  // What the last failed attempt ran into, for the error the call ends with once the attempts are spent.
  Failure last_failure = Failure::Unclassified;
  // What the user is told before the next attempt: what went wrong, and how many attempts there may be.
  std::string retry_reason;
  std::uint32_t attempts_at_most = kCallAttempts;
  bool shown_before = false;
  // Local servers get a long first wait (a model may be loading); the waits of one call together stay
  // within the ceiling, so an unanswered request is given up in minutes, not after an hour.
  milliseconds first_waits_spent{0};

  for (std::uint32_t n = 0; n < kCallAttempts; ++n) {
    if (stop.stop_requested()) return fail(LLMError::cancelled());
    if (n > 0) {
      // Whatever the failed attempt showed is void: say so before the wait, so a window clears it now.
      if (shown_before) on_event(stream::Restart{});
      shown_before = false;
      // A server's wait is kept, never shortened; one under the back-off's floor (a Retry-After of 0 on
      // every answer) is raised to it, so its refusals come seconds apart and not in a burst.
      const std::chrono::seconds backoff(previous_network ? network_failures : (1u << n));
      const std::chrono::seconds delay = server_wait ? std::max(*server_wait, kRetryFloor) : backoff;
      VLOG_WARN("[CALL] attempt {}/{} after {}s ({})", n + 1, attempts_at_most, delay.count(),
                first_chars(last_error, kErrorExcerptChars));
      on_event(stream::Notice{render(TextCode::CallRetryNotice, {retry_reason, fmt::to_string(delay.count()), fmt::to_string(n + 1),
                                                                 fmt::to_string(attempts_at_most)})});
      if (!pause(clock, delay, stop)) return fail(LLMError::cancelled());
    }
    server_wait.reset();
    previous_network = false;
    attempts_at_most = kCallAttempts;

    milliseconds idle = call.first_byte_wait;
    net::HttpOptions options;
    options.resolver = net::DiagResolver::new_arc();
    options.connect_timeout = tuning.connect_timeout;
    options.live_idle_timeout = &idle;
    options.stop = stop;
    if (via_proxy && target.proxy_url) route_through_proxy(options, *target.proxy_url, "[PROXY]", VLOG_TARGET);

    bool head_seen = false;
    int status = 0;
    // From the head to the answer's first content the server is working on it: one bound for all of that,
    // however many keep-alive comments or empty chunks (a role, a "created" event) it sends meanwhile.
    Steady::time_point accepted_at{};
    bool content_seen = false;
    bool head_bound = true;  // the wait in force before content is the bound from the head (else a chunk's)
    // The wait before content: a chunk's silence, within the bound from the head.
    auto wait_for_content = [&] {
      const auto left = std::max(std::chrono::ceil<milliseconds>(content_bound - (Steady::now() - accepted_at)), milliseconds(1));
      head_bound = left <= tuning.chunk_timeout;
      return std::min(left, tuning.chunk_timeout);
    };
    // Before content the wait is told by its length since the head, whether bytes keep coming (keep-alives)
    // or not, at most once per notice period, with the silence that ends the attempt now: the bound from
    // the head before the body's first byte, a chunk's wait after it.
    Steady::time_point last_wait_notice{};
    auto tell_waiting = [&] {
      last_wait_notice = Steady::now();
      on_event(stream::Notice{render(TextCode::CallAcceptedWaiting,
                                     {call.provider, fmt::to_string(whole_seconds(last_wait_notice - accepted_at)),
                                      seconds_text(idle)})});
    };
    options.silence_every = tuning.silence_notice;
    options.on_silence = [&](milliseconds silent) {
      // Silence with bytes still arriving (content stall) is judged below, from what arrives.
      if (!head_seen) {
        on_event(stream::Notice{render(TextCode::CallWaitingFirstByte, {fmt::to_string(whole_seconds(silent)), call.model})});
      } else if (!content_seen) {
        // The silence is timed from the last byte, the notices from the head: half a period apart is apart.
        if (Steady::now() - std::max(accepted_at, last_wait_notice) >= tuning.silence_notice / 2) tell_waiting();
      } else {
        on_event(stream::Notice{render(TextCode::CallNoNewData, {fmt::to_string(whole_seconds(silent))})});
      }
    };

    auto last_content = clock.now();
    std::optional<Clock::Steady::time_point> last_stall_notice;
    // The decoder hands its events straight on; content in a chunk is told by its count of them, read once
    // after the chunk (the chunk's time is its content's), not per event.
    auto decoder = make_reply_decoder(call.kind, on_event, call.decode);
    sse::EventReader reader;
    const sse::EventHandler on_sse = [&](std::string_view name, std::string_view data) {
      return decoder->complete() ? Status{} : decoder->event(name, data);
    };
    BodyForm form = BodyForm::Unknown;
    std::string json_body;
    Status decoded;
    // The silence that ends the body now: once the answer is complete its end is waited for briefly, once
    // the finish reason came only the usage may follow.
    auto wait_in_force = [&] {
      if (form != BodyForm::Json && decoder->complete()) return tuning.after_done_timeout;
      if (decoder->finish_seen()) return tuning.after_finish_timeout;
      return content_seen ? tuning.chunk_timeout : wait_for_content();
    };

    const auto start = Steady::now();
    auto outcome = http.stream(
        request, options,
        [&](std::string_view chunk) {
          // Until content comes, the bound counts from the head: keep-alive bytes do not extend it, and a
          // server that sent some and then nothing is as silent as mid-answer. Once the answer is complete
          // only the body's end is waited for, briefly, whatever more arrives.
          idle = wait_in_force();
          if (status != 200) {
            // A success status without an answer: keep what it says for the error.
            if (json_body.size() < kErrorBodyBytes * 4) json_body.append(chunk.substr(0, kErrorBodyBytes * 4));
            return true;
          }
          if (form == BodyForm::Unknown) {
            const auto first = chunk.find_first_not_of(" \t\r\n");
            if (first == std::string_view::npos) return true;
            form = chunk[first] == '{' ? BodyForm::Json : BodyForm::EventStream;
          }
          if (form == BodyForm::Json) {
            // A whole answer is arriving: its bytes are its content.
            content_seen = true;
            idle = tuning.chunk_timeout;
            if (json_body.size() + chunk.size() > kMaxWholeAnswerBytes) {
              decoded = fail(LLMError::response_body(
                  fmt::format("answer from {} larger than {} bytes", target.shown_url, kMaxWholeAnswerBytes)));
              return false;
            }
            json_body.append(chunk);
            return true;
          }
          // Once the answer is complete the rest of the body is read (briefly) rather than cut, so the
          // connection can serve the next call.
          if (decoder->complete()) return true;
          const std::uint64_t content_before = decoder->content_events();
          decoded = reader.feed(chunk, on_sse);
          if (!decoded) return false;
          content_seen = content_seen || decoder->content_seen();
          idle = wait_in_force();
          if (!content_seen && tuning.silence_notice > milliseconds(0) &&
              Steady::now() - std::max(accepted_at, last_wait_notice) >= tuning.silence_notice)
            tell_waiting();
          const auto now = clock.now();
          if (decoder->content_events() != content_before) last_content = now;
          const auto silence = now - last_content;
          if (!decoder->finish_seen() && silence >= tuning.content_stall &&
              (!last_stall_notice || now - *last_stall_notice >= tuning.content_stall)) {
            last_stall_notice = now;
            log::event(log::Level::Warn, VLOG_HERE, "[STREAM] content stall: connection alive, no content",
                       {{"content_idle_s", whole_seconds(silence)}, {"model", call.model}, {"url", target.shown_url}});
            on_event(stream::Notice{render(TextCode::CallNoContent, {fmt::to_string(whole_seconds(silence))})});
          }
          return true;
        },
        [&](int code, const net::HttpHeaders&) {
          head_seen = true;
          status = code;
          accepted_at = Steady::now();
          head_bound = true;
          idle = content_bound;
        });

    shown_before = decoder->shown();
    if (stop.stop_requested()) return fail(LLMError::cancelled());
    if (!decoded) return decoded;

    if (!outcome && outcome.error().kind() == net::HttpErrorKind::Status) {
      const auto& error = outcome.error();
      const int code = error.status_code();
      const std::string message = error_body_message(error.body());
      log::event(log::Level::Warn, VLOG_HERE, "LLM API returned an error status",
                 {{"status", code}, {"url", target.shown_url}});
      if (retried_status(code)) {
        last_status = static_cast<std::uint16_t>(code);
        last_error = message;
        const auto asked_at = clock.wall_now();
        server_wait = retry_after(error.headers(), asked_at);
        last_server_wait = server_wait;
        if (server_wait && *server_wait > kMaxRetryAfter) {
          // Longer than a call waits: no request goes out that the server said it would refuse.
          const auto until = std::chrono::duration_cast<std::chrono::seconds>((asked_at + *server_wait).time_since_epoch());
          log::event(log::Level::Warn, VLOG_HERE, "LLM API asked for a wait longer than a call makes",
                     {{"status", code}, {"retry_after_s", server_wait->count()}, {"provider", call.provider}});
          return fail(LLMError::api(static_cast<std::uint16_t>(code), message)
                          .with_retry_after(static_cast<std::uint32_t>(server_wait->count()))
                          .with_retry_at(until.count()));
        }
        retry_reason = render(TextCode::CallRetryStatus, {fmt::to_string(code), first_chars(message, kErrorExcerptChars)});
        continue;
      }
      if (code == 401) VLOG_WARN("[AUTH] 401 from {} (key length {})", target.shown_url, call.key_length);
      LLMError refused = LLMError::api(static_cast<std::uint16_t>(code), message);
      if (is_context_length_code(error_body_code(error.body()))) refused = std::move(refused).with_failure(Failure::ContextTooLong);
      return fail(std::move(refused));
    }
    if (!outcome && outcome.error().kind() == net::HttpErrorKind::Cancelled) return fail(LLMError::cancelled());

    if (!outcome && !head_seen) {
      const auto& error = outcome.error();
      last_status.reset();
      last_server_wait.reset();
      if (error.kind() == net::HttpErrorKind::IdleTimeout) {
        last_failure = Failure::Timeout;
        first_waits_spent += call.first_byte_wait;
        // A local endpoint's attempts are those its ceiling leaves, not the attempts a remote one gets; the
        // notice and the error count the same.
        const bool ceiling_reached = call.local && first_waits_spent + call.first_byte_wait > tuning.local_timeout_ceiling;
        if (call.local) {
          std::uint32_t left = ceiling_reached ? 0 : kCallAttempts;
          if (!ceiling_reached && call.first_byte_wait.count() > 0)
            left = static_cast<std::uint32_t>((tuning.local_timeout_ceiling - first_waits_spent) / call.first_byte_wait);
          attempts_at_most = std::min(kCallAttempts, n + 1 + left);
        }
        const std::string diag =
            diagnose(target.host, options.resolver, "first-chunk-timeout", "", start, n + 1, attempts_at_most);
        last_error = fmt::format("First response timeout after {}s; {}", first_wait_s, diag);
        log::event(log::Level::Error, VLOG_HERE, "LLM API first response timeout",
                   {{"timeout_s", first_wait_s}, {"provider", call.provider}, {"url", target.shown_url}});
        if (ceiling_reached) return fail(LLMError::request(last_error).with_failure(Failure::Timeout));
        retry_reason = render(TextCode::CallRetryNoAnswer, {first_wait_s});
        continue;
      }
      const auto failure = classify_send_failure(error, false);
      // The attempts that can still happen: a connection failure past the limit ends the call.
      const std::uint32_t can_happen =
          failure.network ? std::min(kCallAttempts, n + 1 + (kConnectionFailureLimit - network_failures)) : kCallAttempts;
      const std::string diag =
          diagnose(target.host, options.resolver, failure.error_class, failure.chain, start, n + 1, can_happen);
      last_error = fmt::format("Request failed: {}; {}", failure.message, diag);
      // A request that cannot be sent as it stands (its URL, scheme or method) fails the same way again.
      if (error.kind() == net::HttpErrorKind::Request) return fail(LLMError::request(last_error).with_failure(Failure::BadRequest));
      last_failure = failure_of_send(failure);
      previous_network = failure.network;
      retry_reason = render(TextCode::CallRetryRequestFailed);
      if (failure.network) {
        if (++network_failures > kConnectionFailureLimit) return fail(LLMError::retry_exhausted(last_error).with_failure(last_failure));
        retry_reason = render(TextCode::CallRetryConnectFailed);
        // The connection failures of a call have a bound of their own, below the attempts'.
        attempts_at_most = std::min(kCallAttempts, n + 2 + (kConnectionFailureLimit - network_failures));
        if (!via_proxy && target.proxy_url) {
          VLOG_INFO("[PROXY] Direct connection failed, falling back to proxy");
          via_proxy = true;
        }
      }
      continue;
    }

    if (outcome && status != 200) {
      // A success status that is not 200 (201, 204) carries no answer of these protocols.
      return fail(LLMError::api(static_cast<std::uint16_t>(status), error_body_message(json_body)));
    }

    if (!outcome && !(decoder->complete())) {
      // The body broke off after the head.
      const auto& error = outcome.error();
      last_status.reset();
      last_server_wait.reset();
      const bool timed_out = error.kind() == net::HttpErrorKind::IdleTimeout;
      if (timed_out && !content_seen && !decoder->finish_seen()) {
        // Taken and not answered: asked once more; after that a new request would only start the work over
        // and wait as long again.
        ++unanswered;
        // The limit that ran out: the bound from the head, or a silence after the bytes that came first.
        const std::string limit_s = head_bound ? content_bound_s : chunk_wait_s;
        attempts_at_most = std::min(kCallAttempts, n + 1 + (kUnansweredAttempts - unanswered));
        last_error = fmt::format("{} at {} took the request and sent no content ({}s without any; attempt {}/{})",
                                 call.provider, target.shown_url, limit_s, n + 1, attempts_at_most);
        log::event(log::Level::Error, VLOG_HERE, "LLM API sent no content after taking the request",
                   {{"timeout_s", limit_s}, {"provider", call.provider}, {"url", target.shown_url}});
        if (unanswered >= kUnansweredAttempts) return fail(LLMError::retry_exhausted(last_error).with_failure(Failure::Unanswered));
        last_failure = Failure::Unanswered;
        retry_reason = render(TextCode::CallRetryNoNewContent, {limit_s});
        continue;
      }
      if (timed_out && decoder->finish_seen()) {
        VLOG_WARN("[STREAM] usage frame not received within {}s after finish_reason — token stats missing",
                  seconds_text(tuning.after_finish_timeout));
      } else {
        const std::string waited_s = content_seen ? chunk_wait_s : content_bound_s;
        last_error = timed_out ? fmt::format("Chunk read timeout after {}s (provider={}, url={})", waited_s,
                                             call.provider, target.shown_url)
                               : fmt::format("Failed to read chunk: {}", error.to_string());
        log::event(log::Level::Error, VLOG_HERE, "LLM stream broke off", {{"error", last_error}});
        if (form != BodyForm::Json && decoder->salvage()) {
          VLOG_WARN("[STREAM] Salvaging partial response after transport error (text={} chars, err={})",
                    decoder->text_chars(), last_error);
          return {};
        }
        last_failure = timed_out ? Failure::Timeout : Failure::Reset;
        retry_reason = render(timed_out ? TextCode::CallRetryNoNewContent : TextCode::CallRetryConnectionBroken, {waited_s});
        continue;
      }
    }

    if (form == BodyForm::Json) {
      if (auto s = decoder->whole(json_body); !s) return s;
    } else if (!decoder->complete()) {
      if (auto s = reader.finish(on_sse); !s) return s;
    }
    if (n > 0) log::event(log::Level::Info, VLOG_HERE, "LLM API retry succeeded", {{"attempt", n + 1}});
    return decoder->finish();
  }
  if (last_status) {
    return fail(LLMError::api(*last_status, fmt::format("{} (gave up after {} attempts)", last_error, kCallAttempts))
                    .with_retry_after(whole_seconds_of(last_server_wait)));
  }
  return fail(LLMError::retry_exhausted(last_error).with_failure(last_failure));
}

}  // namespace velkor::llm::wire
