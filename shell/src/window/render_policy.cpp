/*
 * Decides between GPU and software drawing, then adjusts the process environment to match. The
 * user's variable is consulted first and the device folder settles the rest;
 * prepare_rendering_environment acts on the result, and restore_child_environment later undoes its
 * EGL part, with a flag linking the two.
 */
#include "src/window/render_policy.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <system_error>

namespace velkor::shell::window {
namespace {

// Blank input gives an empty string, which matches no keyword. The unsigned char parameter
// matters, since tolower is undefined for negative values.
std::string folded(std::string_view raw) {
  const auto first = raw.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  raw = raw.substr(first, raw.find_last_not_of(" \t\r\n") - first + 1);
  std::string out(raw);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

Rendering choose_rendering(std::optional<std::string_view> forced, bool has_render_node) {
  if (forced) {
    const std::string value = folded(*forced);
    if (value == "always" || value == "1" || value == "on" || value == "yes") return Rendering::Gpu;
    if (value == "never" || value == "0" || value == "off" || value == "no") return Rendering::Software;
  }
  // An unrecognized word lands here too: "maybe" without a render node gives NoGpu, whereas "
  // Never\n" has already returned Software.
  return has_render_node ? Rendering::Gpu : Rendering::NoGpu;
}

bool has_render_node(const std::filesystem::path& dri_dir) {
  std::error_code ec;
  // A missing or unreadable folder sets ec rather than throwing, and the answer is false.
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

Rendering rendering_for_process() {
  const char* forced = std::getenv(kHardwareAccelerationEnv);
  return choose_rendering(forced ? std::optional<std::string_view>(forced) : std::nullopt, has_render_node());
}

namespace {
constexpr const char* kEglVendorsEnv = "__EGL_VENDOR_LIBRARY_FILENAMES";
// Set before any thread exists and cleared on the UI thread before the web processes start.
bool egl_vendors_hidden = false;
}  // namespace

void prepare_rendering_environment(Rendering rendering) {
  if (rendering == Rendering::Gpu) return;
  ::setenv("GDK_GL", "disable", 0);
  if (std::getenv(kEglVendorsEnv) == nullptr) {
    // glvnd reads its vendor list once per process: an empty list stays empty for the program.
    ::setenv(kEglVendorsEnv, "/dev/null", 1);
    // Set only when the value was put there by this function, so restoring never removes one the
    // user supplied.
    egl_vendors_hidden = true;
  }
}

void restore_child_environment() {
  if (!egl_vendors_hidden) return;
  egl_vendors_hidden = false;
  ::unsetenv(kEglVendorsEnv);
}

}  // namespace velkor::shell::window
