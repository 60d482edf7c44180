/*
 * Builds tarnpath requests, sends them with retries and tests the answers before they become
 * decisions. build_tarnpath_request refuses unusable candidates and reduces the input to bounded
 * text, write_compact serialises the result, TarnPathExchange::post sends it, and
 * check_tarnpath_answer compares the parsed answer with the candidates that were offered. The
 * address and key helpers belong to client setup and must run first, because post uses its
 * endpoint and bearer as given. Waits between attempts come from retry_delay and retry_jitter,
 * which read the time from the Clock they are passed.
 */
#include "desktop_automation/tarnpath.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "net/http_date.hpp"
#include "net/url.hpp"
#include "utils/utf8.hpp"

namespace velkor::desktop_automation {
namespace {

using std::chrono::milliseconds;

// A longer wait asked for by the server is ignored, not shortened to this: with Retry-After: 120,
// retry_delay uses its own back-off.
constexpr milliseconds kLongestHeaderDelay{60'000};

// Covers more than control characters: invisible and direction-changing ones such as U+00AD,
// U+200B and U+202E count too, so quoted_id writes them out visibly.
bool non_printable(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

void append_utf8(std::string& out, std::string_view text, std::size_t at, std::size_t length) {
  out.append(text.substr(at, length));
}

// A header value made of visible ASCII and tabs, trimmed; nothing otherwise.
std::optional<std::string_view> usable_header(const net::HttpHeaders& headers, std::string_view name) {
  auto value = net::find_header(headers, name);
  if (!value) return std::nullopt;
  // The test runs over the whole value before trimming, so one byte outside visible ASCII, space
  // and tab makes the header unusable.
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  std::string_view v = *value;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// An unsigned decimal integer: one optional "+", digits only, no overflow.
std::optional<std::uint64_t> unsigned_decimal(std::string_view v) {
  // from_chars accepts no plus sign, so it is taken off first. A second one then fails the digit
  // test.
  if (v.starts_with('+')) v.remove_prefix(1);
  // Without this test from_chars would read "1.5" as 1 and stop at the dot.
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// The delay a response asks for, in milliseconds (may be longer than anything honoured).
std::optional<std::uint64_t> header_delay_ms(const net::HttpHeaders& headers, const Clock& clock) {
  // The millisecond header wins when it holds a number; otherwise Retry-After is still tried,
  // first as seconds and then as a date.
  if (auto ms = usable_header(headers, "retry-after-ms")) {
    if (auto n = unsigned_decimal(*ms)) return *n;
  }
  auto after = usable_header(headers, "Retry-After");
  if (!after) return std::nullopt;
  if (auto seconds = unsigned_decimal(*after)) {
    // Saturates because the product would wrap: 18446744073709552 seconds would turn into 384 ms.
    // The maximum is above the longest honoured delay, so retry_delay falls back to its back-off.
    if (*seconds > std::numeric_limits<std::uint64_t>::max() / 1000) return std::numeric_limits<std::uint64_t>::max();
    return *seconds * 1000;
  }
  auto date = net::parse_http_date(*after);
  if (!date) return std::nullopt;
  const auto left = std::chrono::duration_cast<milliseconds>(*date - clock.wall_now());
  // A date already past means retry at once, not a missing header.
  return left.count() <= 0 ? 0 : static_cast<std::uint64_t>(left.count());
}

}  // namespace

// A run of white space is only remembered, and written as one space when another word follows, so
// none appears at the start or end: "  a \n b " gives "a b". The cut comes last and counts the
// joined text, so it can end on a space: "ab cd" cut to 3 gives "ab ". The loop relies on
// decode_char_at giving a length of at least 1.
std::string external_text(std::string_view text, std::size_t limit) {
  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = decode_char_at(text, i);
    if (is_white_space(c.value)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      append_utf8(out, text, i, c.length);
    }
    i += c.length;
  }
  return std::string(take_chars(out, limit));
}

std::string quoted_id(std::string_view id) {
  std::string out = "\"";
  for (std::size_t i = 0; i < id.size();) {
    const auto c = decode_char_at(id, i);
    switch (c.value) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (non_printable(c.value)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c.value));
        } else {
          append_utf8(out, id, i, c.length);
        }
    }
    i += c.length;
  }
  out += '"';
  return out;
}

Json to_json_value(const TarnPathRequest& request) {
  Json questions = Json::object();
  for (const auto& [name, q] : request.questions) {
    Json criteria = Json::object();
    for (const auto& [id, text] : q.criteria) criteria[id] = text;
    questions[name] = Json{{"type", q.type}, {"instructions", q.instructions}, {"criteria", std::move(criteria)}};
  }
  Json j = Json::object();
  j["state"] = request.state;
  j["model"] = request.model;
  j["questions"] = std::move(questions);
  return j;
}

std::string write_compact(const TarnPathRequest& request) { return dump_compact(to_json_value(request)); }

std::expected<TarnPathRequest, std::string> build_tarnpath_request(const DecisionInput& input,
                                                                    const std::string& model) {
  const auto& candidates = input.candidates;
  if (candidates.empty() || candidates.size() > kMaxCandidates)
    return std::unexpected(std::string("Choice requires between 1 and 255 candidates"));
  std::set<std::string_view> seen;
  for (const auto& c : candidates) {
    // Trimming serves only the emptiness test. Ids are compared as they stand, so "a" and " a"
    // count as two different candidates.
    if (trim_white_space(c.id).empty() || !seen.insert(c.id).second)
      return std::unexpected(std::string("candidate ids must be non-empty and unique"));
  }
  // Walking the candidates by id fills criteria and actions in ascending byte order, whatever
  // order they were offered in. emplace drops nothing here, since duplicates were refused above.
  std::map<std::string_view, const ActionCandidate*> by_id;
  for (const auto& c : candidates) by_id.emplace(c.id, &c);

  ChoiceQuestion question;
  Json actions = Json::object();
  for (const auto& [id, c] : by_id) {
    // The text points the model at an entry of state.actions, for example
    // state.actions["open"].label, so the key used for that entry below must stay the same id.
    question.criteria.emplace(std::string(id), "Choose only when `state.actions[" + quoted_id(id) +
                                                   "].label` best advances the goal in its stated context.");
    Json action = Json::object();
    action["id"] = c->id;
    action["class"] = std::string(enum_name(action_class(c->kind)));
    action["risk"] = std::string(enum_name(c->local_risk));
    action["label"] = external_text(c->public_description, kLabelLimit);
    actions[std::string(id)] = std::move(action);
  }
  Json recent = Json::array();
  for (const auto& r : input.recent) {
    Json step = Json::object();
    step["class"] = std::string(enum_name(r.action_class));
    step["target"] = external_text(r.target, kRecentTargetLimit);
    step["verification"] = std::string(enum_name(r.verification));
    recent.push_back(std::move(step));
  }
  TarnPathRequest request;
  request.state = Json::object();
  request.state["goal"] = external_text(input.goal, kGoalLimit);
  request.state["app_id"] = input.observation.app.id;
  request.state["window"] = external_text(input.observation.window.title, kWindowTitleLimit);
  request.state["observation_incomplete"] = input.observation.incomplete;
  request.state["element_count"] = static_cast<std::uint64_t>(input.observation.nodes.size());
  request.state["actions"] = std::move(actions);
  request.state["recent"] = std::move(recent);
  request.model = model;
  // check_tarnpath_answer looks the answer up under this same name; change both together.
  request.questions.emplace("next_action", std::move(question));
  return request;
}

std::expected<Decision, std::string> check_tarnpath_answer(const TarnPathResponse& response,
                                                            const std::vector<ActionCandidate>& offered) {
  auto fail = [](const char* message) { return std::unexpected(std::string(message)); };
  const auto found = response.answers.find("next_action");
  if (found == response.answers.end()) return fail("missing next_action answer");
  const ChoiceAnswer& answer = found->second;
  if (answer.type != "choice") return fail("next_action answer is not a Choice");
  auto is_offered = [&](std::string_view id) {
    return std::any_of(offered.begin(), offered.end(), [&](const ActionCandidate& c) { return c.id == id; });
  };
  if (!is_offered(answer.choice)) return fail("Choice selected an id outside the offered action space");
  // Equal size plus only offered keys means exact cover, because map keys are unique and
  // build_tarnpath_request has refused duplicate candidate ids. With a and b offered, {a} fails on
  // size and {a, c} fails on c.
  if (answer.probabilities.size() != offered.size() ||
      !std::all_of(answer.probabilities.begin(), answer.probabilities.end(),
                   [&](const auto& entry) { return is_offered(entry.first); }))
    return fail("Choice probabilities must exactly cover the offered ids");
  // The finite test is needed for NaN, which compares false against both bounds and would
  // otherwise pass.
  if (!std::isfinite(answer.confidence) || answer.confidence < 0 || answer.confidence > 1)
    return fail("Choice confidence must be finite and within [0,1]");
  double sum = 0;
  double max = -std::numeric_limits<double>::infinity();
  for (const auto& [id, p] : answer.probabilities) {  // ascending key order
    if (!std::isfinite(p) || p < 0 || p > 1) return fail("Choice probabilities must be finite and within [0,1]");
    sum += p;
    max = std::max(max, p);
  }
  // The tolerance admits rounded values: three times 0.333 sums to 0.999 and passes, three times
  // 0.3 sums to 0.9 and fails.
  if (std::abs(sum - 1.0) > 0.01) return fail("Choice probabilities must sum to 1");
  // at() finds the choice because it was offered and the probabilities cover the offered ids. Ties
  // pass: at 0.5 and 0.5 either id may be chosen, while choosing 0.4 over 0.6 fails.
  if (max - answer.probabilities.at(answer.choice) > std::numeric_limits<double>::epsilon())
    return fail("selected Choice is not a highest-probability option");
  Decision d;
  d.confidence = answer.confidence;
  d.usage = DecisionUsage{response.usage.input_tokens, response.usage.output_tokens};
  d.candidate_id = answer.choice;
  d.model = response.model;
  d.probabilities = answer.probabilities;
  return d;
}

std::chrono::milliseconds retry_delay(const net::HttpHeaders* headers, std::uint32_t attempt, double jitter,
                                      const Clock& clock) {
  if (headers != nullptr) {
    // A usable header delay is taken exactly, without jitter, and may be 0.
    if (auto ms = header_delay_ms(*headers, clock); ms && *ms <= static_cast<std::uint64_t>(kLongestHeaderDelay.count()))
      return milliseconds(static_cast<std::int64_t>(*ms));
  }
  // Gives 500, 1000, 2000 and 4000 ms for attempts 0 to 3, then 5000. Capping the shift at 16
  // keeps it from overflowing at high attempt numbers.
  const double base = static_cast<double>(std::min<std::int64_t>(std::int64_t{500} << std::min<std::uint32_t>(attempt, 16), 5000));
  // clamp would let NaN through, so it is caught first. Full jitter turns 500 ms into 375 and 5000
  // into 3750.
  const double j = std::isnan(jitter) ? 0.0 : std::clamp(jitter, 0.0, 1.0);
  return milliseconds(std::llround(base * (1.0 - 0.25 * j)));
}

// No random state is kept: the same attempt at the same clock reading gives the same jitter. A
// clock set before the epoch counts as 0.
double retry_jitter(std::uint32_t attempt, const Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  const std::int64_t ns = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Nanoseconds within the current second, so the products below stay far inside 64 bits.
  const std::int64_t s = ns % 1'000'000'000;
  std::int64_t v = (std::int64_t{29617} * attempt - std::int64_t{6727} * s) % 65536;
  // The remainder takes the sign of the dividend, so it is moved into 0 to 65535. With s = 1,
  // attempt 0 gives -6727, then 58809, a jitter of about 0.897.
  if (v < 0) v += 65536;
  return static_cast<double>(v) / 65535.0;
}

std::string tarnpath_base(std::string_view base_url) {
  std::string_view base = trim_white_space(base_url);
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

bool is_loopback_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// An address that already ends in the suffix is kept, so either form may be configured. Trailing
// slashes must be gone first, or the test would miss the suffix and the join would double the
// slash.
std::string tarnpath_endpoint(const std::string& base) {
  return base.ends_with(kTarnPathSuffix) ? base : base + std::string(kTarnPathSuffix);
}

std::expected<std::string, EndpointRefusal> tarnpath_endpoint_of(std::string_view base_url) {
  using Kind = EndpointRefusal::Kind;
  const std::string base = tarnpath_base(base_url);
  auto parts = net::parse_url(base);
  // Tested before the parser's refusal, so a blank address is reported as Empty and not as Parse.
  if (base.empty()) return std::unexpected(EndpointRefusal{Kind::Empty, parts ? "empty URL" : parts.error()});
  if (!parts) return std::unexpected(EndpointRefusal{Kind::Parse, parts.error()});
  if (parts->scheme != "https" && !(parts->scheme == "http" && is_loopback_host(parts->host)))
    return std::unexpected(EndpointRefusal{Kind::Scheme, {}});
  return tarnpath_endpoint(base);
}

// Trimming comes first, so a line break at the end of a key is dropped, while one inside it
// refuses the key. The cast matters where char is signed: bytes above 0x7F would be negative and
// count as control characters.
std::optional<std::string> clean_api_key(std::string_view key) {
  const std::string_view trimmed = trim_white_space(key);
  if (std::any_of(trimmed.begin(), trimmed.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
      }))
    return std::nullopt;
  return std::string(trimmed);
}

TarnPathExchange::TarnPathExchange(std::string endpoint, std::string bearer, std::chrono::milliseconds timeout,
                                   std::uint32_t max_retries, TransportOptions options)
    : endpoint_(std::move(endpoint)),
      bearer_(std::move(bearer)),
      timeout_(std::max(timeout, milliseconds(1))),
      max_retries_(max_retries),
      options_(std::move(options)),
      client_(std::make_shared<net::HttpClient>()) {}

// max_retries_ counts the sends after the first, so 2 allows three in all. The same options go to
// each send, so timeout_ applies per attempt and the waits between attempts come on top.
std::expected<std::string, ExchangeFailure> TarnPathExchange::post(const std::string& body, std::stop_token stop) const {
  using Kind = ExchangeFailure::Kind;
  const Clock& clock = options_.clock != nullptr ? *options_.clock : system_clock();
  net::HttpRequest request{.method = "POST", .url = endpoint_, .headers = {}, .body = body};
  if (!bearer_.empty()) request.headers.push_back({"Authorization", "Bearer " + bearer_});
  request.headers.push_back({"Content-Type", "application/json"});
  net::HttpOptions options;
  options.connect_timeout = std::min(net::kDefaultConnectTimeout, timeout_);
  options.total_timeout = timeout_;
  options.max_body_bytes = kMaxAnswerBytes;
  options.stop = stop;
  options.ca_file = options_.ca_file;
  options.proxy_from_environment = true;

  auto retryable_status = [](int status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); };
  for (std::uint32_t attempt = 0;; ++attempt) {
    auto response = client_->send(request, options);
    int status = 0;
    net::HttpHeaders headers;
    bool transport_retry = false;
    if (response) {
      status = response->status;
      if (status >= 200 && status <= 299) return std::move(response->body);
      headers = std::move(response->headers);
    } else {
      const net::HttpError& e = response.error();
      // A status that arrives as an error is unpacked into the same variables as one from a
      // response, so both follow the same retry rule below.
      switch (e.kind()) {
        case net::HttpErrorKind::Status:
          status = e.status_code();
          headers = e.headers();
          break;
        case net::HttpErrorKind::Connect:
        case net::HttpErrorKind::ConnectTimeout:
        case net::HttpErrorKind::TotalTimeout:
        case net::HttpErrorKind::IdleTimeout:
          // With no retries left the transport's own text is returned, as there is no status to
          // report.
          if (attempt >= max_retries_) return std::unexpected(ExchangeFailure{Kind::RequestFailed, e.to_string()});
          transport_retry = true;
          break;
        case net::HttpErrorKind::TooLarge:
          // Not retried, and reported as a bad answer instead of a failed request.
          return std::unexpected(ExchangeFailure{Kind::InvalidResponse, e.to_string()});
        default: return std::unexpected(ExchangeFailure{Kind::RequestFailed, e.to_string()});
      }
    }
    // Transport failures have had their retry limit checked above. Other statuses, such as 404 or
    // a 3xx, end the call on the first attempt.
    if (!transport_retry && (!retryable_status(status) || attempt >= max_retries_))
      return std::unexpected(ExchangeFailure{Kind::HttpStatus, {}, static_cast<std::uint16_t>(status)});
    // After a transport failure there are no response headers to consult, so the null pointer
    // selects the back-off.
    const auto wait = retry_delay(transport_retry ? nullptr : &headers, attempt, retry_jitter(attempt, clock), clock);
    if (!clock.sleep_for(wait, stop))
      return std::unexpected(ExchangeFailure{Kind::RequestFailed, "cancelled while waiting to retry"});
  }
}

}  // namespace velkor::desktop_automation
