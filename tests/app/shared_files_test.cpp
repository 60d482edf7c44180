// Two copies of the program in one home change the files they share at the same moment: annotations,
// tenets, preferences, the model configuration, custom agents and chat agents (with their active mark),
// the workflow list, the schedules and their run history. Each change is a read-modify-write of a whole
// file (or a look-up in a folder followed by a write), so without a lock between the copies one copy's
// write replaced what the other had just added.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "annotation/store.hpp"
#include "config/config_loader.hpp"
#include "config/preferences.hpp"
#include "config/provider_write.hpp"
#include "custom_agents/store.hpp"
#include "memory/memory_config.hpp"
#include "memory/tenets.hpp"
#include "support/temp_env.hpp"
#include "utils/paths.hpp"
#include "utils/process.hpp"
#include "vault/vault.hpp"
#include "wfengine/chat_agents.hpp"
#include "workflow/schedule_history.hpp"
#include "workflow/scheduler.hpp"
#include "workflow/store.hpp"
#include "utils/data_folder.hpp"

namespace velkor::app {
namespace {

namespace fs = std::filesystem;

// At most 20 tenets are active at once, so two copies write ten each.
constexpr int kWrites = 10;
constexpr const char* kTagVariable = "VELKOR_SHARED_WRITER_TAG";

// The files as a copy of the program finds them from its environment (no path fixed at first use).
fs::path annotations_file() { return annotation::resolve_store_path(*DataFolder::from_environment()); }
fs::path tenets_file() { return memory::MemoryConfig::from_env().base_dir / "tenets.json"; }
fs::path model_config_file() { return config_dir() / "providers.toml"; }
// The folders of this copy's home, read afresh as a copy of the program reads them at start-up.
std::shared_ptr<const DataFolder> home_folder() { return DataFolder::from_environment(); }
fs::path custom_agents_dir() { return custom_agents::CustomAgentStore::default_dir(home_folder()->workspace_root()); }
fs::path chat_agents_dir() { return wfengine::ChatAgentStore::default_dir(home_folder()->workspace_root()); }
fs::path workflows_dir() { return home_folder()->plugin_root() / "workflows"; }

std::string name(const std::string& tag, int i) { return "w-" + tag + "-" + std::to_string(i); }

// The stores kept as whole files in the data folder or as folders of cards, each with one change made
// the way its command makes it and a fresh reading of what is on disk.
struct FolderStore {
  const char* what;
  std::function<void(const std::string& n)> write;
  std::function<bool(const std::string& n)> holds;
};

workflow::Workflow plain_workflow(const std::string& id) {
  workflow::Workflow wf;
  wf.id = id;
  wf.name = id;
  return wf;
}

const std::vector<FolderStore>& folder_stores() {
  static const std::vector<FolderStore> stores = {
      {"custom agent",
       [](const std::string& n) {
         custom_agents::CustomAgentStore agents(custom_agents_dir());
         auto saved = agents.save(custom_agents::CustomAgentConfig{.name = n});
         ASSERT_TRUE(saved.has_value()) << saved.error();
         auto active = agents.set_active(saved->id);
         ASSERT_TRUE(active.has_value()) << active.error();
       },
       [](const std::string& n) {
         const auto cards = custom_agents::CustomAgentStore(custom_agents_dir()).list();
         return std::any_of(cards.begin(), cards.end(), [&](const auto& c) { return c.name == n; });
       }},
      // Saved under one name by both copies as well: the second save finds the first's profile.
      {"chat agent",
       [](const std::string& n) {
         wfengine::ChatAgentStore agents(chat_agents_dir());
         for (const std::string& profile : {n, std::string("shared-profile")}) {
           wfengine::ChatAgentConfig config;
           config.name = profile;
           config.persona = "written as " + n;
           auto saved = agents.save(config);
           ASSERT_TRUE(saved.has_value()) << saved.error();
         }
       },
       [](const std::string& n) {
         const auto profiles = wfengine::ChatAgentStore(chat_agents_dir()).list();
         return std::any_of(profiles.begin(), profiles.end(), [&](const auto& p) { return p.name == n; }) &&
                std::count_if(profiles.begin(), profiles.end(), [](const auto& p) { return p.name == "shared-profile"; }) == 1;
       }},
      {"workflow",
       [](const std::string& n) {
         auto store = std::make_unique<workflow::WorkflowStore>(workflows_dir());
         ASSERT_TRUE(store->load_all());
         auto saved = store->save(plain_workflow(n));
         ASSERT_TRUE(saved) << saved.error().to_string();
       },
       [](const std::string& n) {
         auto store = std::make_unique<workflow::WorkflowStore>(workflows_dir());
         if (!store->load_all()) return false;
         const auto rows = store->list();
         return std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r.id == n; });
       }},
      {"schedule",
       [](const std::string& n) {
         const vault::SecretVault vault(vault::default_key_path());
         workflow::SchedulerEngine engine(home_folder()->data(), system_clock(), vault);
         const workflow::ScheduleConfig off{.cron = "0 3 * * *", .timezone = "UTC", .enabled = false};
         auto set = engine.set_schedule(plain_workflow(n), off, Json::object(), std::nullopt, {});
         ASSERT_TRUE(set) << set.error().to_string();
       },
       [](const std::string& n) {
         const std::string file = velkor::testing::read_file(home_folder()->data() / workflow::kSchedulesFile);
         return file.find("\"" + n + "\"") != std::string::npos;
       }},
      {"scheduled run",
       [](const std::string& n) {
         workflow::ScheduleHistory history(home_folder()->data() / workflow::kScheduleHistoryFile);
         auto recorded = history.record(workflow::ScheduleRunRecord{.run_id = n, .workflow_id = n, .status = {}});
         ASSERT_TRUE(recorded) << recorded.error().to_string();
       },
       [](const std::string& n) {
         const auto runs = workflow::ScheduleHistory(home_folder()->data() / workflow::kScheduleHistoryFile).list();
         return std::any_of(runs.begin(), runs.end(), [&](const auto& r) { return r.run_id == n; });
       }},
  };
  return stores;
}

// One copy's changes: each a read-modify-write of its own, through the stores the commands use.
void write_everything(const std::string& tag) {
  annotation::AnnotationFile file(annotations_file());
  annotation::AnnotationStore annotations(file);
  config::ConfigLocation where;
  for (int i = 0; i < kWrites; ++i) {
    const std::string n = name(tag, i);
    auto added = annotations.add(n, "written by " + tag, {}, {}, {}, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(added.has_value()) << added.error();
    {
      auto tenets = memory::TenetStore::open_at(tenets_file());
      auto stored = tenets.add(memory::Tenet{.content = n});
      ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
    }
    auto prefs = config::UserPreferences::update([&](config::UserPreferences& p) { p.pinned_sessions.push_back(n); });
    ASSERT_TRUE(prefs.has_value()) << prefs.error();
    auto model = config::update_config_toml(where, model_config_file(), "custom-shared", "", n, std::nullopt, std::nullopt);
    ASSERT_TRUE(model.has_value()) << model.error();
    for (const auto& store : folder_stores()) {
      SCOPED_TRACE(store.what);
      store.write(n);
    }
  }
}

// Which of the tag's names each file holds, per file: every one of them is expected.
void expect_all_present(const std::string& tag) {
  annotation::AnnotationFile file(annotations_file());
  const auto annotations = file.load_all();
  auto tenets = memory::TenetStore::load(tenets_file());
  ASSERT_TRUE(tenets.has_value()) << tenets.error().to_string();
  const auto prefs = config::UserPreferences::load();
  const std::string model_config = velkor::testing::read_file(model_config_file());
  for (int i = 0; i < kWrites; ++i) {
    const std::string n = name(tag, i);
    EXPECT_TRUE(std::any_of(annotations.begin(), annotations.end(), [&](const auto& a) { return a.keyword == n; }))
        << "annotation " << n;
    EXPECT_TRUE(std::any_of(tenets->begin(), tenets->end(), [&](const auto& t) { return t.content == n; }))
        << "tenet " << n;
    EXPECT_TRUE(std::find(prefs.pinned_sessions.begin(), prefs.pinned_sessions.end(), n) != prefs.pinned_sessions.end())
        << "preference " << n;
    EXPECT_NE(model_config.find("\"" + n + "\""), std::string::npos) << "model entry " << n;
    for (const auto& store : folder_stores()) EXPECT_TRUE(store.holds(n)) << store.what << " " << n;
  }
}

// What one copy does. Run by the test below as one of two children sharing a home; run on its own (the
// whole test program) in a home of its own, where it checks its own writes.
TEST(SharedFileWriter, EveryChangeOfEveryStoreArrives) {
  const char* tag = std::getenv(kTagVariable);
  std::optional<velkor::testing::TempHome> own_home;
  if (tag == nullptr) own_home.emplace();
  const std::string name_tag = tag != nullptr ? tag : "solo";
  write_everything(name_tag);
  expect_all_present(name_tag);
}

TEST(SharedFileWriters, TwoCopiesWritingAtOnceLoseNothing) {
  velkor::testing::TempHome home;
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  const std::string program(self, static_cast<std::size_t>(length));
  std::vector<Child> copies;
  for (const char* tag : {"a", "b"}) {
    SpawnOptions options{.program = program,
                         .args = {"--gtest_filter=SharedFileWriter.EveryChangeOfEveryStoreArrives"},
                         .env = {{kTagVariable, tag}},
                         .out = Stdio::Null,
                         .err = Stdio::Inherit};
    auto started = spawn(options);
    ASSERT_TRUE(started.has_value()) << started.error().to_string();
    copies.push_back(std::move(*started));
  }
  for (auto& copy : copies) {
    auto ended = copy.wait_for(std::chrono::minutes(3));
    ASSERT_TRUE(ended.has_value()) << ended.error().to_string();
    if (!*ended) (void)copy.terminate_group(std::chrono::seconds(5));
    ASSERT_TRUE(ended->has_value()) << "a copy did not finish within three minutes";
    EXPECT_TRUE((*ended)->success()) << "a copy failed; its output is above";
  }
  expect_all_present("a");
  expect_all_present("b");
}

}  // namespace
}  // namespace velkor::app
