#pragma once
// The browser tools through the registry's browser entry over the project's fixture site on two loopback
// ports, against Debian's headless Chromium: the user's own browser at its debugging address
// (PageTools) or the managed browser the tools launch themselves (ManagedPageTools).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "browser/shared.hpp"
#include "browser_tools/backend.hpp"
#include "browser_tools/cookie_vault.hpp"
#include "support/chromium.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"
#include "tool_calls.hpp"
#include "tools/registry.hpp"
#include "tools/tool_services.hpp"

namespace velkor::browser_tools {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Serves every page of the fixture site, the report as an attachment, and hops that redirect elsewhere.
inline void serve_site(testing::HttpServer& site) {
  for (const auto& entry : fs::directory_iterator(testing::fixture("browser_site"))) {
    site.reply("GET", "/" + entry.path().filename().string(), 200, slurp(entry.path()), {{"Content-Type", "text/html"}});
  }
  site.reply("GET", "/report.csv", 200, "a,b\n1,2\n",
             {{"Content-Type", "text/csv"}, {"Content-Disposition", "attachment; filename=\"report.csv\""}});
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"/hop-private", "http://10.0.0.1/admin"},
           {"/hop-metadata-decimal", "http://2852039166/latest/meta-data/"},
           {"/hop-octal", "http://012.0.0.01/"}}) {
    site.reply("GET", from, 302, "", {{"Location", to}});
  }
  site.reply("GET", "/fetches-metadata.html", 200,
             "<html><head><title>Fetcher</title></head><body><script>"
             "window.outcome = fetch('http://169.254.169.254/latest/meta-data/').then(() => 'reached', () => 'blocked');"
             "</script></body></html>",
             {{"Content-Type", "text/html"}});
}

// The browser tools through the registry over the fixture site on two loopback ports.
class SiteTools : public ::testing::Test, protected BrowserToolCalls {
 protected:
  // The tools over the user's own browser at `cdp_url`, or over the managed browser they launch themselves
  // (on a profile of the test's home) when none is given.
  void open(std::optional<std::string> cdp_url) {
    env_.set("VELKOR_MCP_BROWSER_CDP_URL", std::move(cdp_url));
    env_.set("VELKOR_BROWSER_EXE_PATH", std::nullopt);
    serve_site(site_);
    serve_site(other_);
    auto services = std::make_shared<tools::ToolServices>(tools::ToolServices::in_memory());
    // Loopback is the test site; private and metadata addresses stay refused, as for the web tools.
    services->browser_tools = make_browser_family({.slot = slot_, .vault = &vault_, .guard = {.allow_loopback = true}});
    registry_.emplace(services);
  }
  ~SiteTools() override {
    close_browser();
  }

  std::string go(std::string_view path) { return ok("browser_navigate", {{"url", site_.url(path)}}); }
  // The @N ref of the map's line that holds `needle`.
  static std::string ref_in(const std::string& map, std::string_view needle) {
    std::istringstream lines(map);
    for (std::string line; std::getline(lines, line);) {
      if (has(line, needle) && line.starts_with("@")) return line.substr(0, line.find(' '));
    }
    ADD_FAILURE() << "no ref for " << needle << " in:\n" << map;
    return "@0";
  }
  std::string eval(const std::string& script) { return ok("browser_evaluate", {{"script", script}}); }

  testing::TempHome home_;
  testing::ScopedEnv env_;
  testing::HttpServer site_;
  testing::HttpServer other_;
  CookieVault vault_;
  std::shared_ptr<browser::shared::SharedClient> slot_ = std::make_shared<browser::shared::SharedClient>();
};

class PageTools : public SiteTools {
 protected:
  PageTools() { open(fmt::format("http://127.0.0.1:{}", chromium_.port())); }
  ~PageTools() override {
    (void)registry_->execute_browser_tool("browser_close", Json::object(), {});
    registry_.reset();
  }

  testing::HeadlessChromium chromium_;
};

// The managed browser the tools launch themselves (no endpoint of the user's): every target it opens is
// held to the address guard from its first request.
class ManagedPageTools : public SiteTools {
 protected:
  ManagedPageTools() { open(std::nullopt); }
};

}  // namespace velkor::browser_tools
