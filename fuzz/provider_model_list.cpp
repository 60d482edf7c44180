// A provider's answer to GET /models, whatever it sends: the ids come out sorted and unique, an error body
// always yields a message to show, a next page is asked only after an id, and the metadata discovery finds
// or misses a model without failing.

#include <algorithm>

#include "fuzz_check.hpp"
#include "app/model_settings/metadata_requests.hpp"
#include "app/model_settings/provider_models.hpp"
#include "core/bounded_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = velkor::fuzz::as_text(data, size);
  const auto body = velkor::app::llm_config::read_model_list_body(input);
  if (!body) return 0;
  FUZZ_CHECK(std::ranges::is_sorted(body->ids), "the ids are not sorted");
  FUZZ_CHECK(std::ranges::adjacent_find(body->ids) == body->ids.end(), "an id is listed twice");
  FUZZ_CHECK(!body->error_message.empty(), "an error body gave no message");
  FUZZ_CHECK(!body->after_id || !body->after_id->empty(), "a next page was asked after no id");
  if (auto parsed = velkor::parse_json(input)) {
    const std::string model = body->ids.empty() ? std::string("m-1") : body->ids.front();
    (void)velkor::app::llm_config::model_metadata_in(*parsed, model);
  }
  return 0;
}
