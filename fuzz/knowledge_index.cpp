// knowledge_index.json: an index the reader accepts is written back as text that reads as the same index.

#include "fuzz_check.hpp"
#include "knowledge/index_engine.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::knowledge;
  auto index = decode_index(velkor::fuzz::as_text(data, size));
  if (!index) return 0;
  auto again = decode_index(encode_index(*index));
  FUZZ_CHECK(again.has_value(), "a written index does not read back");
  FUZZ_CHECK(again->files == index->files && again->tags == index->tags, "the index changed on the way back");
  return 0;
}
