#include "browser/monitors.hpp"

#include "desktop/capture.hpp"

namespace velkor {

// The desktop layer's RandR reading, taken as the server gives it. Where the capture's own list differs
// the browser keeps its old behaviour: no stand-in screen when RandR lists no monitor and no RandR (the
// window size then falls back to the browser's default), no monitor promoted to primary, and a failure
// to open the display or to hear from RandR is an error rather than an empty list.
Result<std::vector<MonitorSize>> list_monitors() {
  auto monitors = desktop::list_randr_monitors();
  if (!monitors) return fail(VelkorError::io(monitors.error().text()));
  std::vector<MonitorSize> out;
  out.reserve(monitors->size());
  for (const auto& m : *monitors) out.push_back({m.rect.width, m.rect.height});
  return out;
}

}  // namespace velkor
