// The public model catalogue: the service's answer and the cache file read back at start. Whatever either
// holds, they give entries with an id or a message (the answer) or nothing (the cache), and the lookups
// over what they gave answer.
//
// Input: a choice byte (answer or cache file), then the bytes.

#include <string>

#include "fuzz_check.hpp"
#include "llm/providers/model_catalogue.hpp"
#include "mem_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  std::string_view input = fuzz::as_text(data, size);
  if (fuzz::take_choice(input) & 1) {
    const auto entries = llm::read_catalogue_answer(input);
    if (!entries) {
      FUZZ_CHECK(!entries.error().empty(), "a failure without a message");
      return 0;
    }
    FUZZ_CHECK(!entries->empty(), "an answer accepted without entries");
    for (const auto& entry : *entries) FUZZ_CHECK(!entry.id.empty(), "an entry without an id");
    (void)llm::lookup_generic(*entries, input.substr(0, 40));
    return 0;
  }
  const fuzz::MemFile file(input);
  if (!file.ok()) return 0;
  const auto cache = llm::load_cache(file.path());
  if (!cache) return 0;
  for (const auto& entry : cache->entries) (void)llm::normalize_base(entry.id);
  (void)llm::lookup(cache->entries, "kimi", "kimi-k2");
  return 0;
}
