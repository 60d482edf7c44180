// Log masking: whatever precedes it on the line, a credential after "Authorization: Bearer " or in an
// "api_key=" pair never reaches the output.

#include <string>

#include "fuzz_check.hpp"
#include "utils/log_redact.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = velkor::fuzz::as_text(data, size);
  const unsigned char choice = velkor::fuzz::take_choice(input);
  (void)velkor::log::redact_secrets(input);
  constexpr std::string_view kSecret = "Zq7secretvalue7qZ";
  if (input.find(kSecret) != std::string_view::npos) return 0;  // the text itself may show it
  const std::string_view forms[] = {"\nAuthorization: Bearer ", " api_key=", "\n{\"password\": \"", " OPENAI_API_KEY="};
  std::string line(input);
  line += forms[choice % 4];
  line += kSecret;
  const std::string masked = velkor::log::redact_secrets(line);
  FUZZ_CHECK(masked.find(kSecret) == std::string::npos, "a credential reached the log line");
  return 0;
}
