// The relay's device list as read from its file (an operator may edit it): what is read writes back as a
// text that reads the same.

#include "fuzz_check.hpp"
#include "relay_server/registry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::relay_server;
  auto devices = parse_devices(velkor::fuzz::as_text(data, size));
  if (!devices) return 0;
  auto again = parse_devices(render_devices(*devices));
  FUZZ_CHECK(again.has_value(), "a written device list does not read back");
  FUZZ_CHECK(*again == *devices, "a written device list reads back different");
  for (const auto& d : *devices) FUZZ_CHECK(valid_device_id(d.id), "a device id outside the alphabet");
  return 0;
}
