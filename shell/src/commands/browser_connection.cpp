#include "src/commands/browser_connection.hpp"

#include <utility>

#include "browser/cdp_detection.hpp"
#include "browser/process_scan.hpp"
#include "config/preferences_fields.hpp"
#include "core/command_registry.hpp"
#include "src/commands/record_answer.hpp"

namespace velkor::shell::browser_connection {

namespace {

struct UrlArgs {
  std::string url;
  static constexpr auto kArgs = std::tuple{command_arg("url", &UrlArgs::url)};
};

using ConnectionAnswer = RecordAnswer<config::preferences_fields::kConnectionRec>;

ConnectionAnswer connection_of(const config::UserPreferences& prefs) {
  config::BrowserConnection c{.url = prefs.browser_cdp_url.value_or(std::string()), .name = {}, .exe_path = {},
                              .user_data_dir = {}};
  if (const auto& identity = prefs.browser_identity) {
    c.name = identity->name;
    c.exe_path = identity->exe_path;
    c.user_data_dir = identity->user_data_dir;
  }
  return {std::move(c)};
}

}  // namespace

void register_browser_connection_commands(CommandRegistry& registry, std::filesystem::path preferences_file,
                                          std::filesystem::path managed_profile) {
  // Both run on the command's blocking-pool thread: every request is a blocking one bounded at 5 s.
  registry.add_typed<NoArgs>("detect_cdp_browsers", [managed_profile](NoArgs) {
    return browser::detect_cdp_browsers(browser::list_processes(), managed_profile);
  });
  registry.add_typed<UrlArgs>("test_browser_cdp_url", [](UrlArgs a) { return browser::test_browser_cdp_url(a.url); });
  registry.add_typed<NoArgs>("get_browser_cdp_url", [preferences_file](NoArgs) {
    return config::UserPreferences::load_from(preferences_file).browser_cdp_url.value_or(std::string());
  });
  registry.add_typed<NoArgs>("get_browser_connection", [preferences_file](NoArgs) {
    return connection_of(config::UserPreferences::load_from(preferences_file));
  });
}

}  // namespace velkor::shell::browser_connection
