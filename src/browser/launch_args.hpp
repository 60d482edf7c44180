#pragma once
// The managed browser's command line: fixed switch tables per mode, the window fitted to the first monitor.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "browser/monitors.hpp"

namespace velkor::browser {

struct ScreenSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ScreenSize&) const = default;
};

// What a screen that cannot be read counts as.
inline constexpr ScreenSize kFallbackScreen{1280, 720};
// The largest window the browser opens with; each side is capped on its own.
inline constexpr ScreenSize kMaxWindow{1280, 800};

// The first monitor's size as the lister reports it, unchecked; the fallback (with one WARN line) when the
// list fails, is empty, or either side of the first monitor is unknown.
ScreenSize detect_screen_size(const MonitorLister& lister);

ScreenSize window_size(ScreenSize screen);

// The switches after the executable. Headed: eleven, sandbox kept. Headless: the headless tables with the
// standard automation set; the sandbox is turned off only when `sandbox_off` (41 switches, else 39). With
// `egress_port`, every connection goes through the proxy on 127.0.0.1 at that port, loopback included, the
// browser resolves no name itself, and WebRTC sends no UDP the proxy cannot carry.
std::vector<std::string> browser_switches(const std::filesystem::path& profile_dir, bool headless, ScreenSize screen,
                                          bool sandbox_off, std::optional<std::uint16_t> egress_port = std::nullopt);

// The proxy switch a browser started behind the egress proxy at `port` carries.
std::string egress_proxy_switch(std::uint16_t port);

}  // namespace velkor::browser
