/*
 * Judges a failure by keyword tables unless a model client already named what went wrong. The
 * overloads taking a VelkorError ask failure_of first; an Unclassified answer sends the error's
 * display text and HTTP status to the text overload of the same name. There KeywordText
 * lower-cases the text once and tests it against a table in which status codes and words stand
 * side by side. Class, retry and network questions have separate tables, so one error can match in
 * several of them. Nothing here keeps state between calls.
 */
#include "agent/error_classification.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "core/texts.hpp"
#include "text/unicode.hpp"

namespace velkor::agent {
namespace {

using Keywords = std::span<const std::string_view>;

// Only the searched text is lower-cased, not the keywords, so an entry with a capital letter in
// this or a later table would never match.
constexpr std::string_view kContentFilter[] = {
    "content filter", "safety", "moderation", "content policy", "content_policy_violation", "content exists risk",
    "data inspection failed", "data_inspection_failed", "risk detected", "risky content", "敏感", "审核"};
constexpr std::string_view kRealName[] = {"real_name_required", "real-name", "identity verification",
                                          "complete identity verification", "实名"};
// The providers' own words: OpenAI's unsupported_country_region_territory, Gemini's "User location is not
// supported", Anthropic's and others' "not available in your region".
constexpr std::string_view kRegion[] = {"unsupported_country_region_territory", "country, region, or territory",
                                        "region not supported", "unsupported region", "not available in your region",
                                        "not supported in your region", "user location is not supported",
                                        "location is not supported", "not available in your country"};
// "HTTP 400: maximum context exceeded" matches here and in kBadRequest; it becomes ContextLength
// because this group is tried first.
constexpr std::string_view kContextLength[] = {"context length", "context_length", "too long", "max tokens",
                                               "maximum context", "token limit", "prompt is too long",
                                               "reduce the length"};
constexpr std::string_view kModel[] = {"invalid model", "model not found", "unknown model", "model_not_found",
                                       "unsupported model", "model does not exist", "no such model",
                                       "decommissioned"};
constexpr std::string_view kQuota[] = {"402", "payment", "payment required", "balance", "insufficient", "quota",
                                       "credit", "billing"};
constexpr std::string_view kAuth[] = {"401", "unauthorized", "invalid api key", "invalid_api_key", "incorrect api key",
                                      "api key", "apikey", "api_key", "403", "forbidden", "permission denied"};
constexpr std::string_view kBadRequest[] = {"400", "bad request", "invalid request", "unprocessable", "422",
                                            "invalid parameter", "missing parameter", "malformed"};

// Pairs a class with a view of its keyword array. The span owns nothing, so the array must have
// static storage, as the tables above do.
struct ClassGroup {
  LlmErrorClass cls;
  Keywords keywords;
};

// Tried in this order: a context-length or content-filter message often comes with a 400 status, a region
// refusal with the 403 of a key without rights.
constexpr std::array<ClassGroup, 8> kGroups{{
    {LlmErrorClass::ContentFilter, kContentFilter},
    {LlmErrorClass::RealName, kRealName},
    {LlmErrorClass::Region, kRegion},
    {LlmErrorClass::ContextLength, kContextLength},
    {LlmErrorClass::Model, kModel},
    {LlmErrorClass::Quota, kQuota},
    {LlmErrorClass::Auth, kAuth},
    {LlmErrorClass::BadRequest, kBadRequest},
}};

// One hit rules a retry out; a text that matches nothing is retried. "429 too many requests" has
// no entry here and so stays retryable, while the same text with "quota" in it does not. Words
// match inside longer ones: "auth" also covers "authentication failed".
constexpr std::string_view kNotRetryable[] = {
    "400", "bad request", "invalid request", "401", "unauthorized", "auth", "invalid api key", "invalid_api_key",
    "incorrect api key", "api key", "apikey", "api_key", "402", "payment", "balance", "insufficient", "quota",
    "credit", "403", "forbidden", "404", "not found", "422", "unprocessable", "invalid model", "model not found",
    "unknown model", "content filter", "safety", "moderation", "context length", "too long", "max tokens"};

// Separate from the retry table: a text can be retryable without being a network failure, as "429
// too many requests" is.
constexpr std::string_view kNetwork[] = {
    "connection refused", "connection reset", "connection closed", "connection timed out", "timed out", "timeout",
    "dns", "tls", "eof", "broken pipe", "no route to host", "network unreachable", "name or service not known",
    "500", "502", "503", "504", "service unavailable", "bad gateway", "i/o error", "io error", "transport error",
    "protocol error", "handshake failed", "partial data", "unexpected eof"};

constexpr std::string_view kFileOutput[] = {".md",  ".txt", ".json", ".yaml", ".html", ".csv", ".toml", "报告",
                                            "文件", "生成", "创建",  "写入",  "输出",  "保存", "report", "generate",
                                            "create", "write", "output", "save", "analysis", "analyze"};

// A plain range test takes the bytes of UTF-8 text as they are; std::isdigit has undefined
// behaviour for negative char values.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The empty check is needed because all_of is true for an empty range, which would make "" a
// status code.
bool is_status_keyword(std::string_view keyword) {
  return !keyword.empty() && std::all_of(keyword.begin(), keyword.end(), is_digit);
}

// `number` occurring with no digit directly before or after it.
bool contains_whole_number(std::string_view text, std::string_view number) {
  // A rejected hit does not end the search. For "400" in "4000 then 400", the hit at 0 is followed
  // by a digit, so the search goes on from 1 and accepts the hit at 10, which ends the text.
  for (std::size_t at = text.find(number); at != std::string_view::npos; at = text.find(number, at + 1)) {
    const std::size_t end = at + number.size();
    if ((at == 0 || !is_digit(text[at - 1])) && (end == text.size() || !is_digit(text[end]))) return true;
  }
  return false;
}

// The text prepared for many keyword tests: lower-cased once, with the status kept as decimal text
// so that it compares directly with a keyword such as "403".
class KeywordText {
 public:
  KeywordText(std::string_view text, std::optional<std::uint16_t> status)
      : lower_(text::to_lower(text)), status_(status ? std::optional(std::to_string(*status)) : std::nullopt) {}

  // A keyword made of digits is a status code, any other is a plain substring. With status 429 and
  // the text "limit 500 per day", "500" does not match; without a status, the same text does match
  // it as a whole number.
  bool contains(std::string_view keyword) const {
    if (!is_status_keyword(keyword)) return lower_.find(keyword) != std::string::npos;
    // A provider's body may quote other numbers; the transport's own status is the one that counts.
    return status_ ? *status_ == keyword : contains_whole_number(lower_, keyword);
  }
  bool contains_any(Keywords keywords) const {
    return std::any_of(keywords.begin(), keywords.end(), [this](std::string_view k) { return contains(k); });
  }

 private:
  std::string lower_;
  std::optional<std::string> status_;
};

}  // namespace

// There is no default label, so a compiler that warns about unhandled enumerators points here when
// a class is added. Other leaves the switch for the general hint at the end.
std::string_view llm_error_hint(LlmErrorClass c) {
  switch (c) {
    case LlmErrorClass::Auth: return "API Key 无效或无权限，请到 控制面板 → 模型 检查该服务商的密钥后重试";
    case LlmErrorClass::RealName:
      return "该账号尚未完成服务商的实名认证，Key 本身有效。请到对应服务商控制台完成实名认证后重试";
    case LlmErrorClass::Quota: return "账户余额或配额不足，请到对应服务商控制台查询后重试";
    case LlmErrorClass::ContentFilter:
      return "请求内容被该服务商的安全审核拦截，重试无意义。可换一个服务商或模型、精简历史上下文，或新开会话后重试";
    case LlmErrorClass::Model: return "该服务商不接受此模型或参数，请在 控制面板 → 模型 更换模型后重试";
    case LlmErrorClass::ContextLength: return "上下文超出该模型的输入上限，请新开会话、精简历史消息，或换用上下文更大的模型";
    case LlmErrorClass::BadRequest: return "请求参数有误，请检查当前模型与相关配置；若持续出现请附上错误码反馈";
    case LlmErrorClass::Region: return text_pattern(TextCode::LlmRegionRefused);
    case LlmErrorClass::Other: break;
  }
  return "服务商拒绝了本次请求，重试无意义。请保留下方原始错误信息便于反馈";
}

std::optional<std::uint16_t> http_status_of(const VelkorError& error) {
  const LLMError* llm = error.llm_error();
  // Status 0 counts as no status. Passed on as a number, it would be compared with each code
  // keyword, match none and keep the codes in the message from being looked for.
  if (llm == nullptr || llm->kind() != LLMError::Kind::Api || llm->status() == 0) return std::nullopt;
  return llm->status();
}

LlmErrorClass classify_llm_error(std::string_view text, std::optional<std::uint16_t> http_status) {
  const KeywordText error(text, http_status);
  // The first group with a hit decides, so the order of kGroups is part of the result.
  for (const ClassGroup& group : kGroups) {
    if (error.contains_any(group.keywords)) return group.cls;
  }
  return LlmErrorClass::Other;
}

bool is_retryable_llm_error(std::string_view text, std::optional<std::uint16_t> http_status) {
  return !KeywordText(text, http_status).contains_any(kNotRetryable);
}

bool is_network_error(std::string_view text, std::optional<std::uint16_t> http_status) {
  return KeywordText(text, http_status).contains_any(kNetwork);
}

namespace {

using Failure = LLMError::Failure;

// The failure a model client named where it saw it, else the one the error's own kind means: a cancelled
// run, a configuration refused before any request was sent and a client that could not be built end the
// same way on every try. Unclassified for the errors only their words can tell (a provider's stream error
// event, a model error made from another program's message, a tool's or an MCP server's text).
Failure failure_of(const VelkorError& error) {
  // The client's own finding comes before anything implied by the kind. A client that could not be
  // built counts as BadRequest, which is neither retried nor taken for a network failure.
  if (const LLMError* llm = error.llm_error()) {
    if (llm->failure() != Failure::Unclassified) return llm->failure();
    return llm->kind() == LLMError::Kind::ClientBuild ? Failure::BadRequest : Failure::Unclassified;
  }
  if (const AgentError* agent = error.agent_error(); agent != nullptr && agent->kind() == AgentError::Kind::Cancelled) {
    return Failure::Cancelled;
  }
  return error.kind() == VelkorError::Kind::Config ? Failure::BadRequest : Failure::Unclassified;
}

}  // namespace

LlmErrorClass classify_llm_error(const VelkorError& error) {
  // Just these two failures settle the class without the words. Failure::Auth, for one, goes on to
  // the text, where "identity verification" gives RealName rather than Auth.
  switch (failure_of(error)) {
    case Failure::ContextTooLong: return LlmErrorClass::ContextLength;
    case Failure::Quota: return LlmErrorClass::Quota;
    default: break;
  }
  // Under one status a provider tells several refusals apart only in its message (real-name checks under
  // 403, content filters and context limits under 400): its words pick the hint.
  return classify_llm_error(error.to_string(), http_status_of(error));
}

bool is_retryable_llm_error(const VelkorError& error) {
  // The server named when it takes requests again: asking sooner is refused, whatever the failure.
  if (const LLMError* llm = error.llm_error(); llm != nullptr && llm->retry_at_s()) return false;
  // With no default label, each failure is placed by hand as retryable or not; a new one needs a
  // place here too.
  switch (failure_of(error)) {
    case Failure::Unclassified: return is_retryable_llm_error(error.to_string(), http_status_of(error));
    case Failure::RateLimited:
    case Failure::ServerError:
    case Failure::Connect:
    case Failure::Reset:
    case Failure::Timeout:
    case Failure::BadAnswer: return true;
    case Failure::Cancelled:
    case Failure::Auth:
    case Failure::Quota:
    case Failure::NotFound:
    case Failure::BadRequest:
    case Failure::ContextTooLong:
    case Failure::Unanswered: return false;
  }
  // Reached only by a value outside the enumerators listed above; it is not retried.
  return false;
}

// Narrower than the retry test: RateLimited and BadAnswer may be retried, yet fall to the default
// here because they do not mean that the connection or server failed.
bool is_network_error(const VelkorError& error) {
  switch (failure_of(error)) {
    case Failure::Unclassified: return is_network_error(error.to_string(), http_status_of(error));
    case Failure::ServerError:
    case Failure::Connect:
    case Failure::Reset:
    case Failure::Timeout: return true;
    default: return false;
  }
}

std::optional<std::chrono::seconds> server_retry_wait(const VelkorError& error) {
  const LLMError* llm = error.llm_error();
  // Empty both for an error that is not a model error and for one without a named wait, so the
  // caller has to choose its own delay then.
  if (llm == nullptr || !llm->retry_after_s()) return std::nullopt;
  return std::chrono::seconds(*llm->retry_after_s());
}

bool wants_file_output(std::string_view request) {
  // No entry of kFileOutput is all digits, so the missing status plays no part. One substring is
  // enough: "Generate a chart" matches "generate" after lower-casing.
  return KeywordText(request, std::nullopt).contains_any(kFileOutput);
}

std::string render_ascii_progress(std::uint64_t current, std::uint64_t total) {
  constexpr std::uint64_t kCells = 20;
  std::uint64_t filled = 0;
  std::uint64_t percent = 0;
  // A total of 0 skips both divisions and leaves an empty bar at 0%.
  if (total != 0) {
    // Wide enough that current × 100 cannot overflow.
    filled = static_cast<std::uint64_t>(std::min<unsigned __int128>(
        static_cast<unsigned __int128>(current) * kCells / total, kCells));
    // Unlike the bar, the percentage is not capped: 12 of 10 draws 20 full cells and says 120%.
    // Both round down, so 1 of 3 gives 6 cells and 33%.
    percent = static_cast<std::uint64_t>(static_cast<unsigned __int128>(current) * 100 / total);
  }
  std::string bar;
  // Each cell is a string of several UTF-8 bytes, so bar.size() is not the number of cells.
  for (std::uint64_t i = 0; i < kCells; ++i) bar += i < filled ? "█" : "░";
  return "[Step " + std::to_string(current) + "/" + std::to_string(total) + "] " + bar + " " +
         std::to_string(percent) + "%";
}

}  // namespace velkor::agent
