// tenets.json: tenets the reader accepts are written back as text that reads as the same tenets.

#include "fuzz_check.hpp"
#include "memory/tenets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::memory;
  auto tenets = TenetStore::parse(velkor::fuzz::as_text(data, size));
  if (!tenets) return 0;
  velkor::Json list = velkor::Json::array();
  for (const auto& t : *tenets) list.push_back(t);
  auto again = TenetStore::parse(velkor::dump_pretty(list));
  FUZZ_CHECK(again.has_value(), "written tenets do not read back");
  FUZZ_CHECK(*again == *tenets, "tenets changed on the way back");
  return 0;
}
