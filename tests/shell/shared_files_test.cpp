// Two copies of the program in one home change the files they share at the same moment: annotations,
// tenets, preferences and the model configuration. Each change is a read-modify-write of the whole file,
// so without a lock between the copies one copy's write replaced what the other had just added.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "annotation/store.hpp"
#include "config/config_loader.hpp"
#include "config/preferences.hpp"
#include "config/provider_write.hpp"
#include "memory/memory_config.hpp"
#include "memory/tenets.hpp"
#include "support/temp_env.hpp"
#include "utils/paths.hpp"
#include "utils/process.hpp"
#include "utils/data_folder.hpp"

namespace velkor::shell {
namespace {

namespace fs = std::filesystem;

// At most 20 tenets are active at once, so two copies write ten each.
constexpr int kWrites = 10;
constexpr const char* kTagVariable = "VELKOR_SHARED_WRITER_TAG";

// The files as a copy of the program finds them from its environment (no path fixed at first use).
fs::path annotations_file() { return annotation::resolve_store_path(*DataFolder::from_environment()); }
fs::path tenets_file() { return memory::MemoryConfig::from_env().base_dir / "tenets.json"; }
fs::path model_config_file() { return config_dir() / "providers.toml"; }

std::string name(const std::string& tag, int i) { return "w-" + tag + "-" + std::to_string(i); }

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
}  // namespace velkor::shell
