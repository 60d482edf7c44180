// A provider's answer to GET /models, whatever it sends: the ids come out sorted and unique, and an error
// body always yields a message to show.

#include <algorithm>

#include "fuzz_check.hpp"
#include "app/model_settings/provider_models.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = velkor::fuzz::as_text(data, size);
  const auto body = velkor::shell::llm_config::read_model_list_body(input);
  if (!body) return 0;
  FUZZ_CHECK(std::ranges::is_sorted(body->ids), "the ids are not sorted");
  FUZZ_CHECK(std::ranges::adjacent_find(body->ids) == body->ids.end(), "an id is listed twice");
  FUZZ_CHECK(!body->error_message.empty(), "an error body gave no message");
  return 0;
}
