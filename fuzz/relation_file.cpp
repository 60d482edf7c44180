// relation.json: an identity the reader accepts is written back as text that reads as the same identity.

#include "agent/relation.hpp"
#include "fuzz_check.hpp"
#include "utils/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::agent;
  auto relation = RelationConfig::parse(velkor::fuzz::as_text(data, size));
  if (!relation) return 0;
  auto again = RelationConfig::parse(velkor::dump_pretty(velkor::Json(*relation)));
  FUZZ_CHECK(again.has_value(), "a written identity does not read back");
  FUZZ_CHECK(*again == *relation, "the identity changed on the way back");
  return 0;
}
