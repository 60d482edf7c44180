#include "config/decision_service.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/temp_env.hpp"
#include "config/model_registry.hpp"

namespace velkor::config {
namespace {

using velkor::testing::TempDir;

TEST(DecisionService, BackendChoiceTable) {
  struct Case {
    std::string name;
    std::string file;
    std::optional<DecisionBackend> backend;
  };
  const std::vector<Case> cases = {
      {"no sections", "", std::nullopt},
      {"dravik on with a key", "[dravik]\nenabled = true\napi_key = \"k\"\n", DecisionBackend::Dravik},
      // A service the user switched off is never sent decisions, whatever its key.
      {"dravik off with a key", "[dravik]\nenabled = false\napi_key = \"k\"\n", std::nullopt},
      {"dravik key absent enabled", "[dravik]\napi_key = \"k\"\n", std::nullopt},
      {"dravik blank key, sovel on with default address",
       "[dravik]\nenabled = true\napi_key = \"   \"\n[sovel]\nenabled = true\n", DecisionBackend::Sovel},
      {"dravik off, sovel on", "[dravik]\napi_key = \"k\"\n[sovel]\nenabled = true\n", DecisionBackend::Sovel},
      {"sovel on with an empty address", "[sovel]\nenabled = true\nbase_url = \"\"\n", std::nullopt},
      {"sovel on with a blank address", "[sovel]\nenabled = true\nbase_url = \" \\t\"\n", std::nullopt},
      {"sovel off", "[sovel]\nenabled = false\nbase_url = \"http://x\"\n", std::nullopt},
      {"both on: dravik first", "[dravik]\nenabled = true\napi_key = \"k\"\n[sovel]\nenabled = true\n",
       DecisionBackend::Dravik},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto r = ModelRegistry::from_toml(dir.write("c.toml", c.file).string());
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r->decision_backend(), c.backend) << c.name;
  }
}

TEST(DecisionService, SectionDefaultsAndUnknownKeys) {
  TempDir dir;
  auto r = ModelRegistry::from_toml(
      dir.write("c.toml", "[dravik]\nconfidence_floor = 0.5\n[sovel]\nenabled = true\n").string());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->dravik, DravikConfig{});
  EXPECT_EQ(r->dravik.base_url, kDravikDefaultBaseUrl);
  EXPECT_EQ(r->dravik.model, "dravik-latest");
  EXPECT_EQ(r->dravik.timeout_ms, 10000u);
  EXPECT_EQ(r->dravik.max_retries, 2u);
  EXPECT_TRUE(r->dravik.fallback_to_primary_model);
  EXPECT_TRUE(r->sovel.enabled);
  EXPECT_EQ(r->sovel.base_url, "http://127.0.0.1:8000");
  EXPECT_EQ(r->sovel.model, "");

  // Well-typed values out of any sensible range are the editing commands' business, not the reader's.
  auto wide = ModelRegistry::from_toml(dir.write("w.toml", "[sovel]\ntimeout_ms = 0\nmax_retries = 5000\n").string());
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->sovel.timeout_ms, 0u);
  EXPECT_EQ(wide->sovel.max_retries, 5000u);
}

TEST(DecisionService, StatusNeverCarriesTheKey) {
  DravikConfig d;
  d.enabled = true;
  d.api_key = "secret-key";
  Json j = d.status();
  EXPECT_EQ(j.dump(), R"({"enabled":true,"has_key":true,"base_url":"https://api.dravik.ai","model":"dravik-latest",)"
                      R"("timeout_ms":10000,"max_retries":2,"fallback_to_primary_model":true})");
  EXPECT_EQ(j.dump().find("secret-key"), std::string::npos);
  d.api_key = " \t ";
  EXPECT_FALSE(d.status().has_key);
}

}  // namespace
}  // namespace velkor::config
