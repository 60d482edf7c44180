#pragma once
// Judging a failed model call from what the provider said: whether a retry can help, whether the network
// failed, and for a failure that will not be retried which of eight classes it falls in, each with a hint
// for the user. Also two small judgements of the leader loop: whether a request asks for a file, and the
// step progress line.
//
// An error value a model client made is judged by the failure it names (the HTTP status, the transport's
// own failure); the texts are the fallback for errors that arrive as words alone (a provider's stream error
// event, a message from another program). Texts are matched by keyword after Unicode lower-casing. HTTP
// status codes are read from the structured status when the caller has one; otherwise a code counts only as
// a whole number in the text, so that "retry after 4000 ms" is not a 400 and "1500 tokens" not a 500.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace velkor::agent {

// Region: the provider does not serve the country or region the request came from (a 403 like a key's).
enum class LlmErrorClass : std::uint8_t { Auth, RealName, Quota, ContentFilter, Model, ContextLength, BadRequest, Region, Other };

// The user hint of each class.
std::string_view llm_error_hint(LlmErrorClass c);

// The HTTP status a model error carries (an API error with a status), if any.
std::optional<std::uint16_t> http_status_of(const VelkorError& error);

LlmErrorClass classify_llm_error(std::string_view text, std::optional<std::uint16_t> http_status = std::nullopt);
bool is_retryable_llm_error(std::string_view text, std::optional<std::uint16_t> http_status = std::nullopt);
bool is_network_error(std::string_view text, std::optional<std::uint16_t> http_status = std::nullopt);

// The same judgements of an error value: by the failure a model client named or its kind implies (a
// cancellation, a configuration error, a client not built), else by its display text and its structured
// status.
LlmErrorClass classify_llm_error(const VelkorError& error);
bool is_retryable_llm_error(const VelkorError& error);
bool is_network_error(const VelkorError& error);
// The wait the server asked for (Retry-After) before the call is tried again, when it named one.
std::optional<std::chrono::seconds> server_retry_wait(const VelkorError& error);

bool wants_file_output(std::string_view request);

// "[Step 3/10] ██████░░░░░░░░░░░░░░ 30%"; a current step beyond the total draws a full bar.
std::string render_ascii_progress(std::uint64_t current, std::uint64_t total);

}  // namespace velkor::agent
