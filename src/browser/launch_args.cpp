#define VLOG_TARGET "velkor_browser::client"
#include "browser/launch_args.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "utils/log.hpp"

namespace velkor::browser {

ScreenSize detect_screen_size(const MonitorLister& lister) {
  auto monitors = lister ? lister() : Result<std::vector<MonitorSize>>(fail(VelkorError::io("no monitor service")));
  if (monitors && !monitors->empty() && monitors->front().width && monitors->front().height) {
    return {*monitors->front().width, *monitors->front().height};
  }
  VLOG_WARN("[Browser] failed to detect screen size (headless environment?), using default {}x{}", kFallbackScreen.width,
            kFallbackScreen.height);
  return kFallbackScreen;
}

ScreenSize window_size(ScreenSize screen) {
  return {std::min(screen.width, kMaxWindow.width), std::min(screen.height, kMaxWindow.height)};
}

std::string egress_proxy_switch(std::uint16_t port) { return fmt::format("--proxy-server=http://127.0.0.1:{}", port); }

std::vector<std::string> browser_switches(const std::filesystem::path& profile_dir, bool headless, ScreenSize screen,
                                          bool sandbox_off, std::optional<std::uint16_t> egress_port) {
  const ScreenSize window = window_size(screen);
  std::vector<std::string> all = {
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-blink-features=AutomationControlled",
      "--disable-popup-blocking",
      fmt::format("--window-size={},{}", window.width, window.height),
      "--window-position=0,0",
      "--hide-scrollbars",
      "--disable-session-crashed-bubble",
      "--force-device-scale-factor=1",
  };
  if (headless) {
    all.insert(all.end(), {"--disable-default-apps", "--disable-translate", "--disable-extensions", "--disable-gpu",
                           "--disable-background-networking", "--disable-sync",
                           "--disable-background-timer-throttling", "--disable-backgrounding-occluded-windows",
                           "--disable-renderer-backgrounding", "--metrics-recording-only",
                           "--safebrowsing-disable-auto-update", "--disable-features=TranslateUI"});
  }
  // DevTools over the pipe pair the browser is started with (its descriptors 3 and 4), never a port.
  all.push_back("--remote-debugging-pipe");
  all.push_back("--user-data-dir=" + profile_dir.string());
  if (headless) {
    // Without its start-up window the browser answers the DevTools socket sooner; pages are opened by target.
    all.insert(all.end(), {"--headless=new", "--hide-scrollbars", "--mute-audio", "--no-startup-window"});
    if (sandbox_off) all.insert(all.end(), {"--no-sandbox", "--disable-setuid-sandbox"});
    all.push_back("--disable-extensions");
    all.insert(all.end(),
               {"--disable-background-networking", "--enable-features=NetworkService,NetworkServiceInProcess",
                "--disable-background-timer-throttling", "--disable-backgrounding-occluded-windows",
                "--disable-breakpad", "--disable-client-side-phishing-detection",
                "--disable-component-extensions-with-background-pages", "--disable-default-apps",
                "--disable-dev-shm-usage", "--disable-features=TranslateUI", "--disable-hang-monitor",
                "--disable-ipc-flooding-protection", "--disable-popup-blocking", "--disable-prompt-on-repost",
                "--disable-renderer-backgrounding", "--disable-sync", "--force-color-profile=srgb",
                "--metrics-recording-only", "--no-first-run", "--enable-automation", "--password-store=basic",
                "--use-mock-keychain", "--enable-blink-features=IdleDetection", "--lang=en_US"});
  }
  if (egress_port) {
    // "<-loopback>" takes back the browser's own exemption of localhost and 127/8 from the proxy. No name is
    // resolved by the browser (a prefetch could not reach a name server either): the proxy resolves the
    // name it connects to. WebRTC keeps to what the proxy carries, so no STUN packet goes anywhere. The
    // browser's own update checks would only add refusals to the pages' notes.
    all.insert(all.end(), {egress_proxy_switch(*egress_port), "--proxy-bypass-list=<-loopback>",
                           "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--dns-prefetch-disable", "--disable-quic",
                           "--disable-component-update",
                           "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
                           "--webrtc-ip-handling-policy=disable_non_proxied_udp"});
    // What the browser would fetch for itself, headed or not (sync, autofill's server queries, the
    // optimization guide, the network clock, password leak checks, phishing models, pings): a browser behind
    // the proxy makes the page's connections and as few of its own as its switches allow.
    all.insert(all.end(), {"--disable-background-networking", "--disable-sync", "--disable-client-side-phishing-detection",
                           "--disable-domain-reliability", "--no-pings", "--metrics-recording-only",
                           "--safebrowsing-disable-auto-update", "--disable-breakpad",
                           "--disable-features=AutofillServerCommunication,OptimizationHints,OptimizationHintsFetching,"
                           "OptimizationGuideModelDownloading,NetworkTimeServiceQuerying,PasswordLeakDetection,MediaRouter"});
  }
  // A switch two tables share is passed once, where it first appears; the features two tables switch on
  // or off are joined there.
  std::vector<std::string> out;
  std::vector<std::string> names;
  for (auto& s : all) {
    std::string name = s.substr(0, s.find('='));
    const auto known = std::find(names.begin(), names.end(), name);
    if (known == names.end()) {
      names.push_back(std::move(name));
      out.push_back(std::move(s));
      continue;
    }
    if (name != "--disable-features" && name != "--enable-features") continue;
    std::string& first = out[static_cast<std::size_t>(known - names.begin())];
    std::string_view more = std::string_view(s).substr(name.size() + 1);
    while (!more.empty()) {
      const auto comma = more.find(',');
      const std::string feature(more.substr(0, comma));
      more = comma == std::string_view::npos ? std::string_view() : more.substr(comma + 1);
      const std::string listed = "," + first.substr(name.size() + 1) + ",";
      if (!feature.empty() && listed.find("," + feature + ",") == std::string::npos) first += "," + feature;
    }
  }
  return out;
}

}  // namespace velkor::browser
