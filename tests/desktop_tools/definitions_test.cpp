// The desktop, semantic desktop and browser definitions as the model receives them: the whole assembled
// list byte for byte for each registry state with the application's families, the shapes the model relies
// on, the options put into the semantic tools, what the families declare of their tools, every parameter
// schema compiled by Ajv as draft-07, and the request body the LLM client sends.

#include "desktop_tools/definitions.hpp"

#include <gtest/gtest.h>

#include <set>

#include "browser_tools/definitions.hpp"
#include "browser_tools/entry.hpp"
#include "browser_tools/operations.hpp"
#include "desktop/client.hpp"
#include "desktop_tools/family.hpp"
#include "llm/client.hpp"
#include "llm/transports/chat_completions.hpp"
#include "semantic_desktop/definitions.hpp"
#include "support/mock_model_server.hpp"
#include "support/temp_env.hpp"
#include "tools/declared_tools.hpp"
#include "tools/family_definitions.hpp"
#include "tools/registry.hpp"
#include "utils/json.hpp"
#include "utils/process.hpp"

namespace velkor::desktop_tools {
namespace {

using namespace std::chrono_literals;
using browser_tools::browser_tool_schemas;
using semantic_desktop::add_semantic_verification;
using semantic_desktop::semantic_desktop_tool_schemas;
using semantic_desktop::semantic_supported_actions;
using tools::DesktopClient;
using tools::LeaseNeed;
using tools::SemanticDesktopBackend;
using tools::tool_def;
using tools::ToolFamily;
using tools::ToolRegistry;
using tools::ToolServices;
using velkor::testing::fixture;
using velkor::testing::read_file;
using velkor::testing::TempDir;

// A browser backend that carries out every operation of the table, so the browser entry offers all the
// definitions.
class EveryOperation final : public browser_tools::BrowserToolBackend {
 public:
  // Looks the name up in the real operation table and marks the copy it returns as built. A name
  // the table lacks stays empty, so this backend adds no operations of its own.
  std::optional<browser_tools::BrowserOperationRow> operation(std::string_view name) const override {
    auto row = browser_tools::find_operation(name);
    if (row) row->built = true;
    return row;
  }
  // From here on the overrides give fixed answers and start no browser. The tests below read
  // definitions and declarations from the entry and run no operation.
  std::optional<std::string> ensure_browser(std::stop_token) const override { return "unused"; }
  browser_tools::BrowserOpAnswer run(std::string_view, const Json&, std::string_view, std::stop_token) const override {
    return {std::unexpected(std::string("unused")), false};
  }
  std::optional<std::string> reconnect(std::stop_token) const override { return "unused"; }
  bool unresponsive_but_alive() const override { return false; }
};

// The application's desktop family: the semantic tools are part of its offer whenever the registry holds
// a UI-tree backend.
std::shared_ptr<const DesktopExecutorFamily> semantic_family() {
  // The client wraps a null pointer, which is enough here because the tests ask this family for
  // definitions and declarations and execute none of its tools.
  return std::make_shared<const DesktopExecutorFamily>(desktop::DesktopClient(nullptr));
}

// What a test registry has installed. The defaults are the automation switch on and nothing else,
// so a designated initialiser such as {.client = true} names just what a case adds, and {} means
// an empty but switched-on registry.
struct State {
  bool switch_on = true;
  bool backend = false;
  bool enhanced = false;
  bool client = false;
  bool browser_entry = false;
};

// Builds a registry for one State. The desktop family and the browser entry belong to the
// services, so they must be set before the services are moved into a shared const object; the
// backend, client, mode and switch are set on the finished registry. The desktop family is
// installed in every state, which lets the cases show that the family alone offers nothing.
ToolRegistry registry_in(const State& s) {
  auto services = ToolServices::in_memory();
  services.desktop_family = semantic_family();
  if (s.browser_entry) services.browser_tools = browser_tools::make_browser_entry(std::make_shared<EveryOperation>());
  ToolRegistry registry(std::make_shared<const ToolServices>(std::move(services)));
  if (s.backend) registry.set_semantic_backend(SemanticDesktopBackend{});
  if (s.client) registry.set_desktop_client(DesktopClient());
  registry.set_enhanced_mode(s.enhanced);
  registry.set_automation_tools_enabled(s.switch_on);
  return registry;
}

// Converts each definition with the same Json conversion the other checks use and keeps the list
// order, so a comparison of the dumped text also covers the order of tools and keys.
Json as_sent(const std::vector<ToolDefinition>& list) {
  Json out = Json::array();
  for (const auto& d : list) out.push_back(Json(d));
  return out;
}

// Keeps list order and duplicates, so comparing with a literal vector checks the sequence as well
// as the membership.
std::vector<std::string> names_of(const std::vector<ToolDefinition>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.function.name);
  return out;
}

// Returns the keys in the order the object holds them, which is insertion order for Json here:
// tool_def given z and then a is expected to write z first. Sorting them would make the key-order
// checks below meaningless.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Returns a reference into the list, to the first match if a name occurs twice. The list must
// outlive the reference; with a temporary list the result has to be copied within the same
// expression. A missing name throws, which ends the test as a failure instead of reading a wrong
// definition.
const ToolDefinition& named(const std::vector<ToolDefinition>& list, std::string_view name) {
  for (const auto& d : list) {
    if (d.function.name == name) return d;
  }
  throw std::runtime_error("no definition named " + std::string(name));
}

// The result points into the list, as with named. The read goes through a const object and inserts
// nothing, so it needs a tool whose parameters have a properties key.
const Json& props(const std::vector<ToolDefinition>& list, std::string_view name) {
  return named(list, name).function.parameters["properties"];
}

// The counts follow from the parts. The semantic builder gives 6 tools, or 7 in enhanced mode, and
// the assembly adds desktop_verify_state, hence 7 and 8. The client brings 20 and the browser
// entry 23, so all families give 7 + 20 + 23 + 1 = 51. A tool added to a family changes its count,
// its golden file and the totals of 50 or 51 in the tests below.
TEST(DesktopSchemas, TheAssembledListIsTheGoldenTextInEveryRegistryState) {
  struct Case {
    const char* golden;
    State state;
    std::size_t count;
  };
  const Case cases[] = {
      // The switch off hides everything, whatever is installed.
      {"switch_off", {.switch_on = false, .backend = true, .enhanced = true, .client = true, .browser_entry = true}, 0},
      {"pixel_with_client", {.client = true}, 20},
      {"semantic", {.backend = true}, 7},
      {"semantic_enhanced", {.backend = true, .enhanced = true}, 8},
      {"browser_entry", {.browser_entry = true}, 23},
      // Families in the order semantic, pixel and window, browser, then desktop_verify_state; unsorted.
      {"all_families", {.backend = true, .enhanced = true, .client = true, .browser_entry = true}, 51},
  };
  for (const Case& c : cases) {
    // The cases share the same assertion lines, so the trace is what tells which state failed.
    SCOPED_TRACE(c.golden);
    const auto list = registry_in(c.state).get_desktop_schemas();
    EXPECT_EQ(list.size(), c.count);
    // The golden files end in a newline that dump_pretty does not write, so it is added here.
    // Comparing text and not parsed JSON makes a changed key order, number form or character
    // escape fail too.
    EXPECT_EQ(dump_pretty(as_sent(list)) + "\n",
              read_file(fixture(std::string("desktop_tools/definitions/") + c.golden + ".json")));
  }
  // Without a browser entry, no state offers a browser tool.
  for (const auto& d : registry_in({.backend = true, .enhanced = true, .client = true}).get_desktop_schemas()) {
    EXPECT_FALSE(d.function.name.starts_with("browser_")) << d.function.name;
  }
  // The switch is on and the family is installed, yet without a backend, a client or a browser
  // entry there is nothing to offer.
  EXPECT_TRUE(registry_in({}).get_desktop_schemas().empty());
}

// The layers below the families (the security guard, the content scan, the workflow steps) read a family
// tool's traits by its name; they are the ones the registry runs it by.
TEST(DesktopSchemas, WhatIsDeclaredByNameIsWhatTheRegistryDeclares) {
  // Uses the state with everything installed, so that the loop meets the tools of all the families
  // at once.
  const auto registry = registry_in({.backend = true, .enhanced = true, .client = true, .browser_entry = true});
  // Treats the two desktop families as one. The lookup by name and the registry may answer Desktop
  // and SemanticDesktop for the same tool and still agree, but a browser tool declared as a
  // desktop one fails.
  const auto is_desktop = [](ToolFamily f) { return f == ToolFamily::Desktop || f == ToolFamily::SemanticDesktop; };
  std::size_t compared = 0;
  for (const auto& d : registry.get_desktop_schemas()) {
    const std::string& name = d.function.name;
    const tools::ToolDeclaration registered = registry.declared(name);
    const tools::ToolDeclaration* by_name = tools::declared_or_family(name);
    // A null pointer means nothing is declared under that name. The assertion must stop the test
    // here, because the lines below dereference it.
    ASSERT_NE(by_name, nullptr) << name;
    EXPECT_EQ(by_name->guard, registered.guard) << name;
    EXPECT_EQ(by_name->written_paths, registered.written_paths) << name;
    EXPECT_EQ(by_name->outside_content, registered.outside_content) << name;
    EXPECT_EQ(by_name->chat_step, registered.chat_step) << name;
    EXPECT_EQ(is_desktop(by_name->family), is_desktop(registered.family)) << name;
    ++compared;
  }
  // Proves that the loop covered the full list; with an empty or shortened list the comparisons
  // above would pass without checking much.
  EXPECT_EQ(compared, 51u);
  // Two guards are pinned to fixed values, since the loop shows just that both sides agree and
  // would accept the same wrong rule on both.
  EXPECT_EQ(registry.declared("browser_navigate").guard, tools::GuardRule::PrivatePage);
  EXPECT_EQ(registry.declared("desktop_mouse").guard, tools::GuardRule::DesktopOperation);
}

TEST(DesktopSchemas, ToolDefAlwaysWritesDescriptionAndRequiredAndNeverPermission) {
  Json properties = Json::object();
  properties["z"] = Json{{"type", "string"}};
  properties["a"] = Json{{"type", "integer"}};
  // The required list names q twice and q is no property. The expected text repeats q, z, q as
  // given, so tool_def neither sorts, removes duplicates nor checks the names against the
  // properties. The empty description is written out too.
  const ToolDefinition def = tool_def("t", "", properties, {"q", "z", "q"});
  EXPECT_EQ(dump_compact(Json(def)),
            R"({"type":"function","function":{"name":"t","description":"","parameters":{"type":"object",)"
            R"("properties":{"z":{"type":"string"},"a":{"type":"integer"}},"required":["q","z","q"]}}})");
  EXPECT_EQ(dump_compact(Json(tool_def("e", "d", Json::object(), {})).at("function").at("parameters")),
            R"({"type":"object","properties":{},"required":[]})");

  // Collects the builders' own output, 20 + 23 + 7 = 50. It is one less than the assembled 51
  // because desktop_verify_state comes from the assembly and not from a builder.
  std::vector<ToolDefinition> all = desktop_tool_schemas();
  for (auto& list : {browser_tool_schemas(), semantic_desktop_tool_schemas(true)}) all.insert(all.end(), list.begin(), list.end());
  ASSERT_EQ(all.size(), 50u);
  for (const auto& d : all) {
    const Json sent(d);
    // The key list is compared whole, so an additional key such as a permission fails for
    // whichever tool carries it.
    EXPECT_EQ(keys_of(sent["function"]), (std::vector<std::string>{"name", "description", "parameters"})) << d.function.name;
    const auto keys = keys_of(d.function.parameters);
    // Just the first three keys are compared, because browser_click and browser_type have anyOf as
    // a fourth. Taking begin() + 3 relies on every schema having at least three keys.
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 3),
              (std::vector<std::string>{"type", "properties", "required"}))
        << d.function.name;
  }
}

TEST(DesktopSchemas, PixelAndWindowToolsKeepTheirOrderKeysAndNumberForms) {
  const auto list = desktop_tool_schemas();
  EXPECT_EQ(names_of(list),
            (std::vector<std::string>{"desktop_mouse", "desktop_mouse_drag", "desktop_input", "desktop_screenshot",
                                      "desktop_screen_size", "desktop_windows_list", "desktop_window_activate",
                                      "desktop_window_screenshot", "desktop_window_move", "desktop_window_resize",
                                      "desktop_window_info", "desktop_vision", "desktop_perceive",
                                      "desktop_clipboard_clean", "desktop_clipboard_write", "desktop_find_image",
                                      "desktop_find_color", "desktop_find_multi_color", "desktop_wait_for",
                                      "desktop_find_text"}));
  // A tool without arguments still writes an empty properties object and an empty required array,
  // the same three keys as the other tools.
  for (const char* empty : {"desktop_screen_size", "desktop_windows_list", "desktop_clipboard_clean"}) {
    EXPECT_EQ(dump_compact(named(list, empty).function.parameters), R"({"type":"object","properties":{},"required":[]})");
  }
  EXPECT_EQ(named(list, "desktop_window_move").function.parameters["required"], Json::parse(R"(["hwnd","x","y"])"));
  EXPECT_EQ(named(list, "desktop_find_text").function.parameters["required"],
            Json::parse(R"(["dict_name","words","region"])"));
  // Checking the keys and not the values fixes their order without tying this test to the
  // description text, which the golden files cover.
  EXPECT_EQ(keys_of(props(list, "desktop_mouse")["element_id"]), (std::vector<std::string>{"type", "minimum", "description"}));
  EXPECT_EQ(dump_compact(props(list, "desktop_mouse_drag")["start_element_id"]), R"({"type":"integer","minimum":0})");
  EXPECT_EQ(keys_of(props(list, "desktop_input")["keys"]), (std::vector<std::string>{"type", "items", "description"}));
  EXPECT_EQ(keys_of(props(list, "desktop_wait_for")["timeout_ms"]),
            (std::vector<std::string>{"type", "minimum", "maximum", "default", "description"}));
  // Floating-point defaults keep their fraction; integer ones stay integers.
  EXPECT_EQ(dump_compact(props(list, "desktop_find_image")["threshold"]["default"]), "0.9");
  EXPECT_EQ(dump_compact(props(list, "desktop_find_multi_color")["min_match_ratio"]["default"]), "0.8");
  // The defaults are compared as text because JSON numbers 1.0 and 1 compare equal. A default that
  // lost its fraction would pass a comparison by value but fails against the string "1.0".
  EXPECT_EQ(dump_compact(props(list, "desktop_find_text")["sim"]["default"]), "1.0");
  EXPECT_EQ(dump_compact(props(list, "desktop_mouse")["clicks"]["default"]), "1");
  EXPECT_EQ(props(list, "desktop_find_color")["direction"], props(list, "desktop_find_multi_color")["direction"]);
  // Characters that look alike but are other bytes: two em dashes, an arrow, full-width parentheses.
  EXPECT_NE(named(list, "desktop_input").function.description->find("hwnd\u2014\u2014窗口"), std::string::npos);
  EXPECT_NE(named(list, "desktop_input").function.description->find("(mode=type)"), std::string::npos);
  EXPECT_NE(named(list, "desktop_input").function.description->find("（来自成功语义动作"), std::string::npos);
  EXPECT_NE(named(list, "desktop_mouse_drag").function.description->find("起点\u2192终点"), std::string::npos);
  // Checks the end of the description, so a text cut short fails even if its beginning is right.
  EXPECT_TRUE(named(list, "desktop_perceive").function.description->ends_with("Untracked images yield screen_center=null."));
}

TEST(DesktopSchemas, BrowserToolsCarryAnyOfOnlyOnClickAndType) {
  const auto list = browser_tool_schemas();
  ASSERT_EQ(list.size(), 23u);
  std::set<std::string> names;
  for (const auto& d : list) {
    EXPECT_TRUE(d.function.name.starts_with("browser_")) << d.function.name;
    names.insert(d.function.name);
    // The expectation works both ways: the two named tools must have anyOf, and the other 21 must
    // not.
    const bool any_of = d.function.name == "browser_click" || d.function.name == "browser_type";
    EXPECT_EQ(d.function.parameters.contains("anyOf"), any_of) << d.function.name;
  }
  // The set drops repeats, so 23 names from 23 definitions means that no two tools share a name.
  EXPECT_EQ(names.size(), 23u);
  EXPECT_EQ(list.front().function.name, "browser_navigate");
  EXPECT_EQ(list.back().function.name, "browser_switch_tab");
  const auto& click = named(list, "browser_click").function.parameters;
  EXPECT_EQ(keys_of(click), (std::vector<std::string>{"type", "properties", "required", "anyOf"}));
  // The required list is empty because anyOf carries the demand. Arguments with a ref alone match
  // the second branch, arguments with both keys match as well, and an empty object matches neither
  // and is invalid.
  EXPECT_EQ(dump_compact(click["required"]), "[]");
  EXPECT_EQ(dump_compact(click["anyOf"]), R"([{"required":["selector"]},{"required":["ref"]}])");
  // For browser_type text is required on top of the same anyOf: {"text":"a"} alone is invalid
  // until a selector or a ref is added.
  EXPECT_EQ(dump_compact(named(list, "browser_type").function.parameters["required"]), R"(["text"])");
  EXPECT_EQ(named(list, "browser_type").function.parameters["anyOf"], click["anyOf"]);
  // The snapshot option differs between tools: browser_click states no default, while
  // browser_press states false. Sharing one property between them would break one of these two
  // lines.
  EXPECT_FALSE(props(list, "browser_click")["snapshot"].contains("default"));
  EXPECT_EQ(props(list, "browser_press")["snapshot"]["default"], false);
  EXPECT_EQ(keys_of(props(list, "browser_drag_files")["file_paths"]),
            (std::vector<std::string>{"type", "items", "minItems", "description"}));
  EXPECT_EQ(dump_compact(props(list, "browser_wait_for")["state"]["enum"]), R"(["attached","visible","hidden"])");
  // Building the list a second time must give the same result, so no call may leave a change
  // behind that the next one sees.
  EXPECT_EQ(as_sent(list), as_sent(browser_tool_schemas()));
}

TEST(DesktopSchemas, SemanticToolsHaveTheAgentStepOnlyInEnhancedMode) {
  const std::vector<std::string> six = {"desktop_targets_list",     "desktop_target_bind",
                                        "desktop_semantic_observe", "desktop_semantic_candidate",
                                        "desktop_semantic_execute", "desktop_semantic_action"};
  EXPECT_EQ(names_of(semantic_desktop_tool_schemas(false)), six);
  // The enhanced list is the plain one with a single tool put at the end; the first six keep their
  // places.
  auto seven = six;
  seven.push_back("desktop_agent_step");
  EXPECT_EQ(names_of(semantic_desktop_tool_schemas(true)), seven);
  const auto list = semantic_desktop_tool_schemas(true);
  EXPECT_EQ(keys_of(props(list, "desktop_semantic_execute")["value"]), (std::vector<std::string>{"type", "description", "maxLength"}));
  EXPECT_EQ(keys_of(props(list, "desktop_semantic_action")["locator"]),
            (std::vector<std::string>{"type", "description", "properties", "required"}));
  EXPECT_EQ(dump_compact(props(list, "desktop_semantic_observe")["cursor"]), R"({"type":"integer","minimum":0})");
  // The role of the element itself and the role of an ancestor in its chain must have the same
  // schema, so a change to one has to be made to the other.
  EXPECT_EQ(props(list, "desktop_semantic_action")["locator"]["properties"]["role"],
            props(list, "desktop_semantic_action")["locator"]["properties"]["ancestor_chain"]["items"]["properties"]["role"]);
}

TEST(DesktopSchemas, AssemblyAddsVerificationAndOptionsToTheSemanticTools) {
  const auto plain = registry_in({.backend = true}).get_desktop_schemas();
  const auto enhanced = registry_in({.backend = true, .enhanced = true}).get_desktop_schemas();
  // The verification tool stands last in both modes, also behind desktop_agent_step, although the
  // builder puts that one at the end of its own list.
  EXPECT_EQ(plain.back().function.name, "desktop_verify_state");
  EXPECT_EQ(enhanced.back().function.name, "desktop_verify_state");
  // Collects the names of the tools that have a delivery_mode property, in list order, so the
  // comparison below also shows which tools lack it.
  auto with_delivery_mode = [](const std::vector<ToolDefinition>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) {
      if (d.function.parameters["properties"].contains("delivery_mode")) out.push_back(d.function.name);
    }
    return out;
  };
  EXPECT_EQ(with_delivery_mode(plain), (std::vector<std::string>{"desktop_target_bind", "desktop_semantic_observe",
                                                                 "desktop_semantic_execute", "desktop_semantic_action"}));
  // Enhanced mode brings one more tool and one more delivery_mode: five in place of four.
  EXPECT_EQ(with_delivery_mode(enhanced).size(), 5u);

  // A reference into enhanced, which stays unchanged for the rest of the test; the expectation
  // taken from it further down depends on that too.
  const Json& action = props(enhanced, "desktop_semantic_action");
  const auto keys = keys_of(action);
  // Options are appended behind the builder's own properties, so they are found as the last six
  // keys, in this order. The subtraction needs an object with at least six keys.
  EXPECT_EQ(std::vector<std::string>(keys.end() - 6, keys.end()),
            (std::vector<std::string>{"delivery_mode", "checked", "direction", "amount", "completion_policy",
                                      "expectation"}));
  const Json eleven = semantic_supported_actions();
  EXPECT_EQ(eleven.size(), 11u);
  // The eleven actions appear in three places: as the values of action, as supported_action in the
  // locator, and as supported_action in the locator of the expectation. All must follow
  // semantic_supported_actions, or the model could name an action in one place that another
  // refuses.
  EXPECT_EQ(action["action"]["enum"], eleven);
  EXPECT_EQ(action["locator"]["properties"]["supported_action"]["enum"], eleven);
  EXPECT_EQ(action["expectation"], props(enhanced, "desktop_verify_state")["expectation"]);
  const Json& expectation = action["expectation"];
  EXPECT_EQ(keys_of(expectation), (std::vector<std::string>{"type", "additionalProperties", "properties", "required"}));
  EXPECT_EQ(expectation["properties"]["locator"]["properties"]["supported_action"]["enum"], eleven);
  // The added options are all optional: required still holds just the locator and the action.
  EXPECT_EQ(named(enhanced, "desktop_semantic_action").function.parameters["required"],
            Json::parse(R"(["locator","action"])"));
  // Untouched: the tools without options and the builder's own output.
  EXPECT_EQ(as_sent({named(enhanced, "desktop_targets_list"), named(enhanced, "desktop_semantic_candidate")}),
            as_sent({named(semantic_desktop_tool_schemas(true), "desktop_targets_list"),
                     named(semantic_desktop_tool_schemas(true), "desktop_semantic_candidate")}));
  // The builder itself lists 7 actions. The assembly widens its copy to 11, and a fresh call to
  // the builder still gives 7.
  EXPECT_EQ(props(semantic_desktop_tool_schemas(false), "desktop_semantic_action")["action"]["enum"].size(), 7u);
}

// A semantic list whose bind tool already has a delivery_mode (first) and whose action tool's locator has
// no supported_action: the option replaces the key where it stands, the rest is appended or created.
TEST(DesktopSchemas, AnOptionReplacesAKeyInPlaceAndANewOneGoesLast) {
  // The old delivery_mode is a plain string placed before app_ref, so the test can tell replacing
  // in place from erasing and appending, which would move the key behind app_ref.
  Json bind = Json::object();
  bind["delivery_mode"] = "old";
  bind["app_ref"] = Json{{"type", "string"}};
  Json action = Json::object();
  action["locator"] = Json{{"type", "object"}};
  action["action"] = Json{{"type", "string"}};
  // The two action tools share a name but differ: the first has a locator without properties, the
  // second has no properties at all. That tells which one supplies the locator and whether both
  // are widened.
  std::vector<ToolDefinition> list = {tool_def("desktop_target_bind", "b", bind, {"app_ref"}),
                                      tool_def("desktop_semantic_action", "a", action, {}),
                                      tool_def("desktop_semantic_action", "second", Json::object(), {})};
  // Works on the list in place: it changes the tools it knows by name and appends
  // desktop_verify_state.
  add_semantic_verification(list);
  // Must stop the test on a mismatch, since the lines below index the list up to element 3.
  ASSERT_EQ(names_of(list), (std::vector<std::string>{"desktop_target_bind", "desktop_semantic_action",
                                                      "desktop_semantic_action", "desktop_verify_state"}));
  const Json& bound = list[0].function.parameters["properties"];
  EXPECT_EQ(keys_of(bound), (std::vector<std::string>{"delivery_mode", "app_ref"}));
  EXPECT_EQ(bound["delivery_mode"]["enum"], Json::parse(R"(["foreground","auto","background"])"));
  // The first action tool gives the locator; the missing path is created in the copy.
  const Json& locator = list[3].function.parameters["properties"]["expectation"]["properties"]["locator"];
  EXPECT_EQ(dump_compact(locator["properties"]["supported_action"]["enum"]), dump_compact(Json(semantic_supported_actions())));
  // The type written by the first action tool survives, which shows that its locator was copied
  // and extended and not replaced by a new one.
  EXPECT_EQ(locator["type"], "object");
  // Duplicates stay; each one named desktop_semantic_action is widened.
  EXPECT_EQ(list[2].function.parameters["properties"]["expectation"], list[1].function.parameters["properties"]["expectation"]);

  // Without an action tool the list is left as it is.
  std::vector<ToolDefinition> plain = {tool_def("desktop_target_bind", "b", bind, {"app_ref"})};
  // With no action tool there is no locator to copy. No verification tool is appended, and even
  // the bind tool keeps its "old" delivery_mode.
  add_semantic_verification(plain);
  EXPECT_EQ(as_sent(plain), as_sent({tool_def("desktop_target_bind", "b", bind, {"app_ref"})}));
}

// What the families declare of every tool they offer (the registry routes by it), and what a name of
// their namespace declares when the family does not run it.
TEST(DesktopSchemas, TheFamiliesDeclareEveryOfferedTool) {
  const DesktopExecutorFamily family(desktop::DesktopClient(nullptr));
  const auto browser = browser_tools::make_browser_entry(std::make_shared<EveryOperation>());
  struct Case {
    const char* name;
    // The family the declaration must name; empty means the desktop family must declare nothing
    // for that name, as for browser_click and for desktop_verify, which is a mere beginning of a
    // real name.
    std::optional<ToolFamily> routed;
  };
  // The semantic names are run by the semantic entry whether the registry offers them or not (without a
  // backend it answers that there is none).
  const Case cases[] = {
      {"desktop_semantic_action", ToolFamily::SemanticDesktop},
      {"desktop_agent_step", ToolFamily::SemanticDesktop},
      // Offered by the assembly beside the semantic set, carried out by the semantic tools.
      {"desktop_verify_state", ToolFamily::SemanticDesktop},
      {"desktop_find_text", ToolFamily::Desktop},
      {"browser_click", std::nullopt},
      {"desktop_verify", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto declared = family.declaration(c.name);
    // Turns a missing declaration into an empty optional, so one comparison serves both the
    // declared and the undeclared names.
    EXPECT_EQ(declared ? std::optional(declared->family) : std::nullopt, c.routed) << c.name;
    if (declared && declared->family == ToolFamily::SemanticDesktop) {
      // The semantic tools must ask for the desktop lease, including desktop_verify_state and the
      // agent step.
      EXPECT_EQ(declared->lease.kind, LeaseNeed::Kind::Desktop) << c.name;
    }
  }
  for (const auto& d : browser_tool_schemas()) {
    const auto declared = browser->declaration(d.function.name);
    ASSERT_TRUE(declared) << d.function.name;
    EXPECT_EQ(declared->family, ToolFamily::Browser) << d.function.name;
    EXPECT_EQ(declared->prompt_group, "浏览器") << d.function.name;
  }
  // The separation holds in the other direction too: the browser entry declares nothing for a
  // desktop name.
  EXPECT_FALSE(browser->declaration("desktop_find_text"));

  // An entry's own declarations: the vision tool's role, the agent step kept out of workflows, with the
  // family's traits; a guessed name of the namespace reads them too while the family does not offer it.
  const auto vision = family.declaration("desktop_vision");
  ASSERT_TRUE(vision);
  EXPECT_EQ(vision->role, tools::LoopRole::Vision);
  EXPECT_EQ(vision->prompt_group, "桌面");
  EXPECT_EQ(vision->hud, tools::HudReport::Everywhere);
  const auto step = family.declaration("desktop_agent_step");
  ASSERT_TRUE(step);
  // Being kept out of workflows is a flag of its own. The step still carries the family's workflow
  // group, so code must read the flag and not conclude from the group that the tool can be a step.
  EXPECT_FALSE(step->workflow_step);
  EXPECT_EQ(step->workflow_group, "desktop");
  EXPECT_FALSE(family.guessed_declaration(ToolFamily::Desktop, "desktop_agent_step").workflow_step);
  EXPECT_EQ(family.guessed_declaration(ToolFamily::Desktop, "desktop_vision").role, tools::LoopRole::Vision);
  // A name no entry declares still gets an answer from guessed_declaration, with the Ordinary
  // role, while desktop_vision above keeps its own role when guessed.
  EXPECT_EQ(family.guessed_declaration(ToolFamily::Desktop, "desktop_guess").role, tools::LoopRole::Ordinary);
  EXPECT_EQ(browser_tools::browser_declaration("browser_navigate").workflow_group, "browser");
  EXPECT_EQ(browser_tools::browser_declaration("browser_navigate").role, tools::LoopRole::Ordinary);
}

// Points at the script itself, which ajv_compile hands to node as its first argument.
std::filesystem::path ajv_cli() {
  return velkor::testing::source_dir() / "tests/npm/json-schema/node_modules/ajv-cli/dist/index.js";
}

// Ajv compiles each file as a draft-07 schema in strict mode (unknown keywords refused); answers the run.
Result<Captured> ajv_compile(const std::vector<std::filesystem::path>& files) {
  // Builds one command for all the files, with a -s before each path, so 51 schemas cost a single
  // node start.
  std::vector<std::string> args = {ajv_cli().string(), "compile", "--spec=draft7"};
  for (const auto& f : files) {
    args.push_back("-s");
    args.push_back(f.string());
  }
  // The Result tells whether the run could be carried out and captured. Whether Ajv accepted the
  // schemas is in the captured status, so callers must check both.
  return run_capture("node", args, 120s);
}

TEST(DesktopSchemas, EveryParameterSchemaCompilesAsDraft07WithAjv) {
  ASSERT_TRUE(std::filesystem::exists(ajv_cli()))
      << "tests/npm/json-schema/node_modules is missing: run scripts/install-deps.sh (a missing peer fails the run)";
  // Holds the schema files that the node process reads, so it has to live until the last run below
  // has ended.
  TempDir dir;
  std::vector<std::filesystem::path> files;
  for (const auto& d : registry_in({.backend = true, .enhanced = true, .client = true, .browser_entry = true}).get_desktop_schemas()) {
    // Each file is named after its tool, which lets Ajv's output show which schema was refused.
    files.push_back(dir.write(d.function.name + ".json", dump_pretty(d.function.parameters)));
  }
  ASSERT_EQ(files.size(), 51u);
  auto run = ajv_compile(files);
  ASSERT_TRUE(run) << run.error().to_string();
  EXPECT_TRUE(run->status.success()) << run->out << run->err;
  std::size_t valid = 0;
  // Counts Ajv's reports of accepted schemas. A refused one is reported as "is invalid", which
  // does not contain the searched text. Each search starts one character past the last match, so
  // the loop moves on and ends at npos.
  for (std::size_t at = run->out.find("is valid"); at != std::string::npos; at = run->out.find("is valid", at + 1)) ++valid;
  // The exit status alone would not show that each file was looked at; one report for each file
  // does.
  EXPECT_EQ(valid, files.size()) << run->out;

  // The check has teeth: a misspelt type and an unknown keyword are refused.
  for (const char* bad : {R"({"type":"object","properties":{"a":{"type":"nmber"}}})",
                          R"({"type":"object","properties":{"a":{"type":"string","minLenght":1}}})"}) {
    auto refused = ajv_compile({dir.write("bad.json", bad)});
    // The run itself must have worked. Otherwise a node that failed to start would pass for a
    // refused schema.
    ASSERT_TRUE(refused) << refused.error().to_string();
    EXPECT_FALSE(refused->status.success()) << bad;
  }
}

TEST(DesktopSchemas, TheLlmClientSendsTheDefinitionsUnchanged) {
  velkor::testing::TempHome home;
  velkor::testing::MockModelServer server;
  velkor::testing::MockAnswer answer;
  answer.text = {"ok"};
  // The answer is queued before the client sends anything, so the mock server has a reply ready
  // for the one request it gets.
  server.push(velkor::testing::WireProtocol::ChatCompletions,
              velkor::testing::MockReply::sse(velkor::testing::chat_completions_sse(answer)));
  llm::ChatCompletionsConfig config;
  config.provider_name = "custom";
  config.base_url = server.base_url();
  config.api_key = "sk-test-key-1234567890";
  config.model = "mock-model";
  config.provider_kind = ProviderKind::Custom;
  const auto client = llm::LlmClient::with_transport_arc(std::make_shared<llm::ChatCompletionsTransport>(config));

  // Takes the registry's general list, not the desktop one. Its count is the same 51 in this
  // state.
  const auto tools = registry_in({.backend = true, .enhanced = true, .client = true, .browser_entry = true}).get_schemas();
  ASSERT_EQ(tools.size(), 51u);
  MessageRequest request;
  request.messages.push_back(Json{{"role", "user"}, {"content", "hi"}});
  request.stream = true;
  request.tools = tools;
  auto events = client.collect(request);
  // If the exchange failed there may be no request to look at, so this comes before the server's
  // records are read.
  ASSERT_TRUE(events) << events.error().to_string();

  const auto requests = server.requests();
  // Exactly one request also means that the client did not send it a second time; requests[0]
  // below relies on it.
  ASSERT_EQ(requests.size(), 1u);
  const std::string expected = dump_compact(as_sent(tools));
  // Parsing and dumping again compares the content and key order but hides the form on the wire:
  // an escaped Chinese character would parse to the same text. The raw search that follows catches
  // that difference.
  EXPECT_EQ(dump_compact(Json::parse(requests[0].body)["tools"]), expected);
  // The wire text itself: key order, 0.9 and 1.0, the Chinese texts unescaped.
  EXPECT_NE(requests[0].body.find("\"tools\":" + expected), std::string::npos);
}

}  // namespace
}  // namespace velkor::desktop_tools
