#include "tools/tool_services.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/tool_cache.hpp"
#include "support/temp_env.hpp"
#include "tool_sets.hpp"
#include "tools/background_tasks.hpp"
#include "tools/handler_pool.hpp"
#include "utils/paths.hpp"

namespace velkor::tools {
namespace {

namespace fs = std::filesystem;
using velkor::testing::TempHome;

// The cache and the declarations live in the data and configuration folders; files of the same names in
// the working directory are never read or written.
TEST(ToolServices, TheApplicationsFilesLiveInTheDataAndConfigurationFolders) {
  TempHome home;
  const fs::path data = velkor_data_dir();
  const fs::path config = config_dir();
  fs::create_directories(fs::current_path() / "config");
  std::ofstream(fs::current_path() / "config" / "tool_deps.toml") << "[web]\nextract = [\"web_search\"]\n";
  fs::create_directories(config);
  std::ofstream(config / "tool_deps.toml") << "[web]\nsearch = [\"memory_search\"]\n";
  const Json args = {{"pattern", "*.md"}};
  {
    const auto services = std::make_shared<const ToolServices>(ToolServices::make_default(data, config));
    EXPECT_EQ(services->tool_deps_path, config / "tool_deps.toml");
    ASSERT_TRUE(services->cache);
    EXPECT_EQ(services->cache->lock()->store_path(), data / "cache" / "tool_cache.json");
    EXPECT_EQ(fs::status(data / "cache").permissions() & fs::perms::all, fs::perms::owner_all);

    const ToolRegistry registry = tool_sets::exec_set(services);
    EXPECT_EQ(registry.get("web_search")->depends, std::vector<std::string>{"memory_search"});
    EXPECT_TRUE(registry.get("web_extract")->depends.empty()) << "the working directory's file is not read";
    services->cache->lock()->set("Glob", args, success_result("README.md"), CacheLife::Kept);
  }  // the last holder of the services saves the cache
  EXPECT_TRUE(fs::exists(data / "cache" / "tool_cache.json"));
  EXPECT_FALSE(fs::exists(fs::current_path() / ".velkor"));

  const ToolServices again = ToolServices::make_default(data, config);
  EXPECT_EQ(again.cache->lock()->get("Glob", args), success_result("README.md"));
}

// Two sets of services share nothing, so tests (and applications) built side by side stay apart.
TEST(ToolServices, EachSetIsItsOwn) {
  const ToolServices a = ToolServices::in_memory();
  const ToolServices b = ToolServices::in_memory();
  EXPECT_NE(a.ledger, b.ledger);
  EXPECT_NE(a.handler_pool, b.handler_pool);
  EXPECT_NE(a.browser_client, b.browser_client);
  EXPECT_FALSE(a.cache) << "in memory: nothing cached, nothing written";
  EXPECT_TRUE(a.tool_deps_path.empty());
  a.ledger->register_task(BackgroundTask{.id = "bg-1", .tool = "system_shell", .pid = 1});
  EXPECT_TRUE(a.ledger->get("bg-1"));
  EXPECT_FALSE(b.ledger->get("bg-1"));
  ASSERT_TRUE(a.watchdog);
  EXPECT_FALSE(a.watchdog->running()) << "the application starts it";
}

}  // namespace
}  // namespace velkor::tools
