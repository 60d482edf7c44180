// Every writer of the model configuration file, run over one fixture: the file it leaves is owner-only, no
// temporary file stays beside it, tomllib reads it as toml++ does, and writers running at once lose no edit.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../support/config_home.hpp"
#include "../support/file_mode.hpp"
#include "config/agent_bindings.hpp"
#include "config/capability_bindings.hpp"
#include "config/config_fields.hpp"
#include "config/config_file.hpp"
#include "config/custom_provider.hpp"
#include "config/model_transport.hpp"
#include "config/provider_write.hpp"
#include "config/refine_threshold.hpp"
#include "toml_check.hpp"

namespace config_writers_test {
namespace {

namespace fs = std::filesystem;
using namespace velkor::config;
using velkor::config::testing::checked_tree;

// The order of the two providers counts: the test with threads reads "p" back as providers[0] and
// "custom-a" as providers[1]. The names "p", "m" and "custom-a" are the ones the writers below
// edit.
constexpr std::string_view kFixture = R"(model = "m"
[[providers]]
name = "p"
provider_type = "openai"
api_key = "sk-plain-1234"
base_url = "https://p.example/v1"
models = [{ id = "m" }]
[[providers]]
name = "custom-a"
provider_type = "custom"
base_url = "https://a.example/v1"
api_key = ""
)";

using Writer = std::function<std::expected<void, std::string>(const ConfigLocation&, const fs::path&)>;

// A complete set of fields in which just the name varies: "custom-a" is in the fixture and serves
// the update, other names serve the creation of a new segment.
CustomProviderFields custom(std::string name) {
  return CustomProviderFields{.name = std::move(name),
                              .display_name = "Relay",
                              .provider_type = "custom",
                              .base_url = "https://relay.example/v1",
                              .api_key = "sk-relay-5678",
                              .headers = {{"X-Team", "blue"}},
                              .oauth = std::nullopt,
                              .placeholder_base_url = ""};
}

// Fits a writer that answers with a bool to the Writer type. False becomes an error, so a call
// that found nothing to change fails its row and does not pass on an untouched file.
std::expected<void, std::string> done(std::expected<bool, std::string> answer) {
  if (!answer) return std::unexpected(answer.error());
  if (!*answer) return std::unexpected(std::string("nothing was written"));
  return {};
}

// Built on the first call and handed out by reference afterwards. Each row is a label for failure
// messages and a call whose arguments match the names in the fixture; a new writer of the file is
// covered by adding a row.
const std::vector<std::pair<std::string, Writer>>& writers() {
  static const std::vector<std::pair<std::string, Writer>> all = {
      {"context window", [](auto& w, auto& p) { return update_model_context_window(w, p, "p", "m", 64000); }},
      {"vision flag", [](auto& w, auto& p) { return update_model_supports_vision(w, p, "p", "m", true, "user"); }},
      {"image generation flag",
       [](auto& w, auto& p) { return update_model_supports_image_generation(w, p, "p", "m", true, "user"); }},
      {"reasoning effort", [](auto& w, auto& p) { return update_reasoning_effort(w, p, "p", "high"); }},
      {"clear key", [](auto& w, auto& p) { return clear_provider_api_key_in_config_toml(w, p, "p"); }},
      {"clear models",
       [](auto& w, auto& p) -> std::expected<void, std::string> {
         // The success value is dropped, as a Writer reports only success or an error. The lambda
         // spells out its return type because its two return statements have no common type to
         // deduce.
         auto n = clear_provider_models_in_config_toml(w, p, "p");
         if (!n) return std::unexpected(n.error());
         return {};
       }},
      {"base address", [](auto& w, auto& p) { return update_provider_base_url(w, p, "p", "https://q.example/v1"); }},
      {"transport", [](auto& w, auto& p) { return set_model_transport(w, p, "p", "m", velkor::TransportKind(velkor::TransportKind::Responses)); }},
      {"dialog save",
       [](auto& w, auto& p) { return update_config_toml(w, p, "p", "sk-new-9999", "m2", std::nullopt, std::nullopt); }},
      {"role binding", [](auto& w, auto& p) { return save_agent_model(w, p, "exec", "m", "p"); }},
      {"refine threshold", [](auto& w, auto&) { return write_refine_force_threshold_to_config_toml(w, 0.6); }},
      {"capability value", [](auto& w, auto& p) { return set_capability_value(w, p, "chat_agent_max_iterations", "30"); }},
      {"capability binding", [](auto& w, auto& p) { return set_capability_in_config_toml(w, p, "vision", "m", "p"); }},
      {"create custom provider", [](auto& w, auto& p) { return create_custom_provider_segment(w, p, custom("custom-b")); }},
      {"update custom provider", [](auto& w, auto& p) { return update_custom_provider_segment(w, p, custom("custom-a")); }},
      {"remove provider", [](auto& w, auto& p) { return done(remove_provider_segment(w, p, "custom-a")); }},
  };
  return all;
}

// Bare file names of one directory, without descending into subdirectories. Taken before and after
// a writer runs, the two sets show what it left behind.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

class ConfigWritersTest : public velkor::config::testing::ConfigHomeTest {};

TEST_F(ConfigWritersTest, EveryWriterLeavesAnOwnerOnlyFileAndNoTemporaryOne) {
  // With this mask a file created with the usual 0666 would come out as 0644, so the 0600 expected
  // below has to come from the writer itself and not from the environment of the test run.
  velkor::testing::ScopedUmask umask(022);
  for (const auto& [label, writer] : writers()) {
    // Starting again from the fixture keeps the rows independent: "remove provider" takes away
    // custom-a, which "update custom provider" needs.
    write(kFixture);
    // The old file is set to 0744, so a writer that carried the previous mode over to the new file
    // would fail the 0600 check too.
    fs::permissions(file(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    // The vault's key file may appear on the first sealing, and the lock file that other copies of the
    // program wait on; nothing else may.
    std::set<std::string> before = entries(file().parent_path());
    // Added whether or not they exist yet: the check below asks only that no name outside the set
    // appears, so a writer that never creates them passes as well.
    before.insert("vault.key");
    before.insert("providers.toml.lock");
    const auto answer = writer(where_, file());
    ASSERT_TRUE(answer) << label << ": " << answer.error();
    EXPECT_EQ(velkor::testing::file_mode(file()), 0600u) << label;
    for (const auto& name : entries(file().parent_path())) EXPECT_TRUE(before.contains(name)) << label << " left " << name;
    const auto tree = checked_tree(file());
    EXPECT_TRUE(tree.contains("providers")) << label;
  }
}

// The provider-configuration lock serialises every read-modify-write: each writer's last edit survives.
TEST_F(ConfigWritersTest, WritersRunningAtOnceLoseNoEdit) {
  write(kFixture);
  // With i running from 0 to 7, the last edits are "s7", "round 7" and 1000 + 7 = 1007, the values
  // checked at the end.
  constexpr int kRounds = 8;
  // Each thread edits a part of the file that no other thread touches, so the final values do not
  // depend on how the threads interleave. If one writer saved a tree read before another's save,
  // that other edit would vanish.
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_TRUE(set_capability_in_config_toml(where_, file(), "stt", "s" + std::to_string(i), "p"));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      CustomProviderFields f = custom("custom-a");
      f.display_name = "round " + std::to_string(i);
      EXPECT_TRUE(update_custom_provider_segment(where_, file(), f));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      // A new name each round adds eight segments, custom-n0 to custom-n7, so one lost creation
      // shows in the count.
      EXPECT_TRUE(create_custom_provider_segment(where_, file(), custom("custom-n" + std::to_string(i))));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(update_model_context_window(where_, file(), "p", "m", 1000 + i));
  });
  // The lambdas hold references to locals and to the test object, and the file is final only when
  // the last thread has ended, so nothing is read before the joins.
  for (auto& t : threads) t.join();

  const auto tree = checked_tree(file());
  EXPECT_EQ(tree["capabilities"]["stt"], "s7");
  EXPECT_EQ(tree["providers"][0]["models"][0]["context_window"], 1007);
  // Still the second entry: the update changes the segment in place, and the created ones come
  // after it.
  EXPECT_EQ(tree["providers"][1]["display_name"], "round 7");
  // The two of the fixture and eight created, ten in all.
  ASSERT_EQ(tree["providers"].size(), 2u + kRounds);
  for (int i = 0; i < kRounds; ++i) {
    // Read through the program's own reader, which must give the key back as it was passed in,
    // whatever form the file keeps it in.
    EXPECT_EQ(read_provider_api_key_from_config_toml(where_, "custom-n" + std::to_string(i)), "sk-relay-5678");
  }
}

}  // namespace
}  // namespace config_writers_test
