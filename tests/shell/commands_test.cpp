#include "src/commands.hpp"

#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "core/automation_gate.hpp"
#include "core/command_surface.hpp"
#include "src/commands/desktop_commands.hpp"
#include "app/application.hpp"
#include "store/db.hpp"
#include "support/temp_env.hpp"

namespace velkor::shell {
using namespace velkor::app;
namespace {

// Every command the program registers is one of the list, decoding exactly the arguments it names; the
// commands whose areas are not part of the program yet are printed by area.
TEST(ApplicationCommands, EveryRegisteredCommandMatchesTheListAndTheRestArePrinted) {
  velkor::testing::TempHome home;
  Services services = Services::create();
  services.database = std::make_shared<store::Database>(store::DatabaseOptions{.path = home.root() / "velkor.db"});
  Application state(std::move(services));
  CommandRegistry registry;
  register_application_commands(registry, state.services(), state.model(), state.signals(), state.inbox(),
                                state.agents(), state.runs(), state.automation(), state.workflows(), state.phone(),
                                state.conversations(), state.approvals(), state.hidden_agents());

  const auto report = check_command_surface(registry);
  EXPECT_TRUE(report.mismatches.empty()) << fmt::format("{}", fmt::join(report.mismatches, "\n"));
  EXPECT_LT(report.missing.size(), command_surface().size());

  std::map<int, std::vector<std::string_view>> by_owner;
  for (auto name : report.missing) by_owner[find_command_surface(name)->owner].push_back(name);
  std::string listing;
  for (const auto& [owner, names] : by_owner) {
    listing += fmt::format("  area {:>2}: {} of them: {}\n", owner, names.size(), fmt::join(names, " "));
  }
  std::cout << fmt::format("{} of {} commands are registered; not yet:\n{}", registry.names().size(),
                           command_surface().size(), listing);

  // A name nothing registered is left to the window's bridge, which answers "Command audio_convert not found".
  // (The sign-in commands are registered by the window itself, which hands them its event sender.)
  EXPECT_FALSE(registry.contains("audio_convert"));
}

// The four desktop commands match the list; the window registers them with its file chooser.
TEST(ApplicationCommands, TheDesktopCommandsMatchTheList) {
  CommandRegistry registry;
  desktop::register_desktop_commands(registry, AutomationGate::create(),
                                     [](const semantic_desktop::ChooserRequest&)
                                         -> std::expected<std::optional<std::string>, std::string> { return std::nullopt; });
  const auto report = check_command_surface(registry);
  EXPECT_TRUE(report.mismatches.empty()) << fmt::format("{}", fmt::join(report.mismatches, "\n"));
  for (const char* name : {"desktop_register_application", "desktop_mouse_position", "desktop_clipboard_read_file_paths",
                           "desktop_clipboard_write"}) {
    EXPECT_TRUE(registry.contains(name)) << name;
    EXPECT_EQ(find_command_surface(name)->owner, 40);
  }
}

}  // namespace
}  // namespace velkor::shell
