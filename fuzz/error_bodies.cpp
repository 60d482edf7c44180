// What a provider answers with an error status: the message and the provider's code taken from the body
// (whatever JSON or bytes it holds, however deep), the Retry-After header, and the classification the loop
// retries by. The message is valid UTF-8 and cut to its cap; an error value's retry decision follows its
// status whatever the body says (when it has one); nothing crashes.
//
// Input: a status byte, a Retry-After value up to the first line feed, then the body.

#include <string>

#include "agent/error_classification.hpp"
#include "fuzz_check.hpp"
#include "llm/providers/http_status.hpp"
#include "llm/transports/live_call.hpp"
#include "net/http_client.hpp"
#include "utils/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  std::string_view input = fuzz::as_text(data, size);
  constexpr std::uint16_t kStatuses[] = {400, 401, 403, 404, 408, 413, 429, 500, 502, 503, 504, 529, 200, 0};
  const std::uint16_t status = kStatuses[fuzz::take_choice(input) % std::size(kStatuses)];
  const std::size_t cut = input.find('\n');
  const std::string_view retry = input.substr(0, cut);
  const std::string_view body = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  const std::string message = llm::wire::error_body_message(body);
  FUZZ_CHECK(is_valid_utf8(message), "the error message is not UTF-8");
  FUZZ_CHECK(message.size() <= 500, "the message is longer than its cap");
  const net::HttpHeaders headers = {{"Retry-After", std::string(retry)}};
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  if (const auto wait = llm::wire::retry_after(headers, now)) {
    FUZZ_CHECK(wait->count() >= 0, "a negative wait");
    FUZZ_CHECK(*wait <= llm::wire::kRetryAfterLongest, "a wait past the longest");
  }
  (void)agent::classify_llm_error(message, status == 0 ? std::nullopt : std::optional<std::uint16_t>(status));
  (void)agent::is_retryable_llm_error(body, status);
  (void)llm::status_with_reason(status);

  const std::string code = llm::wire::error_body_code(body);
  LLMError refused = LLMError::api(status, message);
  if (llm::wire::is_context_length_code(code)) refused = std::move(refused).with_failure(LLMError::Failure::ContextTooLong);
  const VelkorError error(refused);
  const bool retried_status = status == 408 || status == 429 || status >= 500 || (status < 400 && status != 0);
  // Without a status (0) there is nothing to follow: such a value is judged by its words, as a text from
  // outside is.
  if (status == 0) {
    (void)agent::is_retryable_llm_error(error);
  } else if (refused.failure() != LLMError::Failure::ContextTooLong) {
    FUZZ_CHECK(agent::is_retryable_llm_error(error) == retried_status, "the retry decision read the body, not the status");
  } else {
    FUZZ_CHECK(!agent::is_retryable_llm_error(error), "an input too long is retried");
  }
  (void)agent::classify_llm_error(error);
  return 0;
}
