// The program over a plugin root that VELKOR_PLUGIN_DIR names, in a folder not called "plugin": the MCP
// server list the start-up seeds there is the one the program's commands read, and a workflow's parameter
// file and canvas layout are the ones beside its definition.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "app/application.hpp"
#include "core/automation_gate.hpp"
#include "core/plugin_assets.hpp"
#include "fake_window_shell.hpp"
#include "program_parts.hpp"
#include "run_test_support.hpp"
#include "src/window/program_commands.hpp"
#include "store/db.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"
#include "utils/data_folder.hpp"
#include "wfengine/engine.hpp"
#include "workflow/store.hpp"
#include "workflow/trace.hpp"

namespace velkor::shell {
using namespace velkor::app;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velkor::testing::wait_until;

class OwnPluginRoot : public ::testing::Test {
 protected:
  OwnPluginRoot() {
    home.env().set("VELKOR_PLUGIN_DIR", addons().string());
    state = testing::state_with_database(home);
    register_program_commands(
        registry, *state, std::make_shared<testing::FakeWindowShell>(),
        testing::parts_without_chooser());
    EXPECT_EQ(state->services().folder->plugin_root(), addons());
    // As every start of the program seeds the bundled files.
    EXPECT_EQ(seed_plugin_assets(addons(), "test").failed, 0u);
  }
  ~OwnPluginRoot() override { state->stop(); }

  fs::path addons() const { return home.root() / "addons"; }
  // Where older versions looked instead: `plugin` beside the plugin root.
  fs::path beside() const { return home.root() / "plugin"; }

  Json invoke(const std::string& command, const Json& arguments) {
    const auto answer = registry.invoke(command, arguments);
    EXPECT_TRUE(answer) << command << ": " << answer.error();
    return answer ? *answer : Json::object();
  }

  // Saves the one-step workflow `id` with `params` at `params_at`, then runs it from the window and in
  // debug: each run starts with `params`.
  void runs_see(const std::string& id, const fs::path& params_at, const Json& params);

  // Once the run that held the execution slot has let it go.
  bool gate_free() {
    return wait_until([&] { return !state->automation().gate()->lock()->has_value(); }, 30s);
  }

  velkor::testing::TempHome home;
  std::unique_ptr<Application> state;
  CommandRegistry registry;
};

// The MCP servers the user adds to the seeded list are the ones the program lists, with those an older
// version's list beside the plugin root holds.
TEST_F(OwnPluginRoot, TheSeededServerListIsTheOneRead) {
  ASSERT_TRUE(fs::exists(addons() / "mcp/servers.yaml"));
  EXPECT_EQ(invoke("list_mcp_servers", Json::object()), (Json{{"servers", Json::array()}}));
  home.dir().write(addons() / "mcp/servers.yaml", "servers:\n  notes:\n    command: \"true\"\n");
  home.dir().write(beside() / "mcp/servers.yaml",
                   "servers:\n  kept:\n    command: \"true\"\n  notes:\n    command: \"false\"\n");
  const Json listed = invoke("list_mcp_servers", Json::object());
  ASSERT_TRUE(listed.contains("servers")) << listed.dump();
  std::map<std::string, std::string> servers;
  for (const Json& s : listed["servers"]) servers[s.value("key", "")] = s.value("command", "");
  EXPECT_EQ(servers, (std::map<std::string, std::string>{{"kept", "true"}, {"notes", "true"}})) << listed.dump();
}

// A saved workflow's params.json beside its definition: a run from the window and a debug run of the same
// workflow both start with its value. So they do with the one an older version's runs read beside the
// plugin root, for a workflow that has none of its own.
TEST_F(OwnPluginRoot, NormalAndDebugRunsReadTheSameParameterFile) {
  const struct {
    const char* id;
    fs::path params_at;
    Json params;
  } rows[] = {
      {"p", addons() / "workflows/p/params.json", {{"city", "Oslo"}}},
      {"q", beside() / "workflows/q/params.json", {{"city", "Bergen"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    runs_see(row.id, row.params_at, row.params);
  }
  home.dir().write(addons() / "workflows/q/params.json", R"({"city": "Tromsø"})");
  runs_see("q", addons() / "workflows/q/params.json", Json{{"city", "Tromsø"}});
}

void OwnPluginRoot::runs_see(const std::string& id, const fs::path& params_at, const Json& params) {
  const Json step = {{"id", "a"}, {"name", "Wait"}, {"do", {{"sleep", 1}}}};
  const Json flow = {{"id", id}, {"name", id}, {"status", "Draft"}, {"steps", Json::array({step})}};
  invoke("wf_save", Json{{"workflow", flow}});
  auto& engine = *state->workflows().engine();
  ASSERT_EQ(engine.store().workflow_dir(id), addons() / "workflows" / id);
  home.dir().write(params_at, params.dump());

  const auto run_params = [&](bool debug, const std::string& run_id) -> Json {
    std::expected<workflow::trace::InvocationTrace, std::string> read = std::unexpected("not yet");
    const bool arrived = wait_until([&] {
      read = workflow::trace::read(engine.store().root(), id, run_id, debug, 1);
      return read.has_value();
    }, 30s);
    EXPECT_TRUE(arrived) << (debug ? "debug" : "normal") << " run " << run_id << ": " << read.error();
    if (!read) return Json();
    const auto at = read->variables_before.find("params");
    return at == read->variables_before.end() ? Json() : at->second;
  };

  const auto ran_before = workflow::trace::list(engine.store().root(), id, false).value_or(std::vector<workflow::trace::RunTrace>{});
  invoke("wf_run", Json{{"id", id}, {"fresh", true}});
  std::string normal_id;
  ASSERT_TRUE(wait_until([&] {
    auto runs = workflow::trace::list(engine.store().root(), id, false);
    if (!runs || runs->size() == ran_before.size() || runs->front().status == "running") return false;
    normal_id = runs->front().run_id;
    return true;
  }, 30s));
  EXPECT_EQ(run_params(false, normal_id), params);
  ASSERT_TRUE(gate_free());

  const Json started = invoke("wf_debug_run", Json{{"request", {{"workflow_id", id},
                                                                {"steps", Json::array({step})},
                                                                {"selected_step_id", "a"},
                                                                {"mode", "through"}}}});
  const std::string debug_id = started.value("run_id", "");
  ASSERT_FALSE(debug_id.empty()) << started.dump();
  EXPECT_EQ(run_params(true, debug_id), params);
  (void)registry.invoke("wf_debug_control", Json{{"workflowId", id}, {"runId", debug_id}, {"action", "cancel"}});
  ASSERT_TRUE(gate_free());
}

// The canvas layout lies in the workflow's folder of the store and goes with the workflow: one of the same id
// saved later starts without it. A layout an older version saved beside the plugin root still opens.
TEST_F(OwnPluginRoot, ACanvasLayoutGoesWithItsWorkflow) {
  const Json flow = {{"id", "l"}, {"name", "L"}, {"status", "Draft"},
                     {"steps", Json::array({{{"id", "a"}, {"name", "Wait"}, {"do", {{"sleep", 1}}}}})}};
  const Json layout = {{"version", 1}, {"layers", {{"root", {{"pos", {{"a", {{"x", 5}, {"y", 7}}}}}}}}}};
  invoke("wf_save", Json{{"workflow", flow}});
  invoke("wf_layout_save", Json{{"id", "l"}, {"layout", layout}});
  EXPECT_TRUE(fs::exists(addons() / "workflows/l/canvas.layout.json"));
  EXPECT_EQ(invoke("wf_layout_get", Json{{"id", "l"}}), layout);
  invoke("wf_delete", Json{{"id", "l"}});
  invoke("wf_save", Json{{"workflow", flow}});
  EXPECT_EQ(invoke("wf_layout_get", Json{{"id", "l"}}), Json(nullptr));
  EXPECT_FALSE(fs::exists(beside() / "workflows"));

  home.dir().write(beside() / "workflows/old/canvas.layout.json", layout.dump());
  EXPECT_EQ(invoke("wf_layout_get", Json{{"id", "old"}}), layout);
  const Json moved = {{"version", 1}};
  invoke("wf_layout_save", Json{{"id", "old"}, {"layout", moved}});
  EXPECT_EQ(invoke("wf_layout_get", Json{{"id", "old"}}), moved);
  EXPECT_TRUE(fs::exists(addons() / "workflows/old/canvas.layout.json"));
}

// A layout an older version left beside the plugin root goes too when its workflow is deleted, wherever the
// layout lies: a workflow of the same id made again opens without it. Whatever else the older folder holds
// stays.
TEST_F(OwnPluginRoot, ADeletedWorkflowTakesAnOlderLayoutWithIt) {
  const Json layout = {{"version", 1}, {"layers", {{"root", {{"pos", {{"a", {{"x", 5}, {"y", 7}}}}}}}}}};
  const auto flow = [](const char* id) {
    return Json{{"id", id}, {"name", id}, {"status", "Draft"},
                {"steps", Json::array({{{"id", "a"}, {"name", "Wait"}, {"do", {{"sleep", 1}}}}})}};
  };
  // Only in the older place, and in both places (the older one then hidden by the workflow's own).
  for (const bool own_too : {false, true}) {
    const char* id = own_too ? "both" : "old";
    SCOPED_TRACE(id);
    invoke("wf_save", Json{{"workflow", flow(id)}});
    home.dir().write(beside() / "workflows" / id / "canvas.layout.json", layout.dump());
    home.dir().write(beside() / "workflows" / id / "notes.txt", "kept");
    if (own_too) invoke("wf_layout_save", Json{{"id", id}, {"layout", {{"version", 1}}}});
    ASSERT_NE(invoke("wf_layout_get", Json{{"id", id}}), Json(nullptr));

    invoke("wf_delete", Json{{"id", id}});
    invoke("wf_save", Json{{"workflow", flow(id)}});
    EXPECT_EQ(invoke("wf_layout_get", Json{{"id", id}}), Json(nullptr));
    EXPECT_FALSE(fs::exists(beside() / "workflows" / id / "canvas.layout.json"));
    EXPECT_TRUE(fs::exists(beside() / "workflows" / id / "notes.txt"));
  }
}

}  // namespace
}  // namespace velkor::shell
