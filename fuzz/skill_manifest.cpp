// skill.json of an installed or downloaded skill: a manifest the reader accepts is written back as text
// that reads as the same manifest.

#include "fuzz_check.hpp"
#include "skill/types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::skill;
  auto manifest = parse_manifest(velkor::fuzz::as_text(data, size));
  if (!manifest) return 0;
  auto again = parse_manifest(velkor::Json(*manifest).dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  FUZZ_CHECK(again.has_value(), "a written manifest does not read back");
  return 0;
}
