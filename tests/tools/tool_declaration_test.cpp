/*
 * Checks how a tool's JSON "declares" object becomes a ToolDeclaration, from the reader alone up
 * to the real tool tables. The first two tests hand read_declaration small texts and compare the
 * resulting fields or the exact error. The next two do the same for DefinitionFile, whose
 * complete() joins a family's traits with the keys an entry declares itself. The last three look
 * real tools up by name, so adding, renaming or redeclaring a tool can require changing the
 * expectations here. The tests share no variables, and none needs another to run first.
 */
#include "tools/definitions/tool_declaration.hpp"

#include <set>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "tools/definitions/tool_specs.hpp"
#include "tools/declared_tools.hpp"
#include "tools/family_definitions.hpp"

namespace velkor::tools {
namespace {

// The base sets only prompt_group and the JSON leaves that key out, so the result has to merge
// both sources: nine fields from the text, one from the base, and the rest from ToolDeclaration's
// own defaults.
TEST(ToolDeclaration, ADeclaresObjectOverridesOnlyWhatItNames) {
  ToolDeclaration base;
  base.prompt_group = "文件";
  const auto read = read_declaration(Json::parse(R"({"timeout_seconds": 900, "hud": "leader", "role": "journal",
                                                     "workflow_step": false, "activity": "等待中",
                                                     "outside_content": true, "guard": "private_page",
                                                     "outside_path": "file", "relative_paths": "working_directory"})"),
                                     base);
  // A refusal has to end the test here, because the lines below dereference the result and a
  // refused one holds only an error.
  ASSERT_TRUE(read) << read.error();
  // The JSON gives a bare whole number; the reader turns 900 into a chrono duration of 900
  // seconds.
  EXPECT_EQ(read->timeout, std::chrono::seconds(900));
  EXPECT_EQ(read->hud, HudReport::Leader);
  EXPECT_EQ(read->role, LoopRole::Journal);
  EXPECT_FALSE(read->workflow_step);
  EXPECT_EQ(read->activity, "等待中");
  EXPECT_TRUE(read->outside_content);
  EXPECT_EQ(read->guard, GuardRule::PrivatePage);
  EXPECT_EQ(read->outside_path, "file");
  EXPECT_EQ(read->relative_paths, PathBase::WorkingDirectory);
  EXPECT_EQ(read->prompt_group, "文件") << "kept from the base";
  // Neither the base nor the JSON sets timeout_notice or output, so these two show the struct's
  // defaults coming through untouched.
  EXPECT_EQ(read->timeout_notice, TimeoutNotice::Generic);
  EXPECT_EQ(read->output, OutputCut::Limit);
  // The base may be omitted and an empty object is a valid declaration. A relative path then
  // resolves against the project, the opposite of the "working_directory" named above.
  EXPECT_EQ(read_declaration(Json::object())->relative_paths, PathBase::Project);

  // head_and_tail is accepted only together with a limit; the next test holds the refusal for
  // leaving it out.
  const auto cut = read_declaration(Json::parse(R"({"output": "head_and_tail", "output_limit": 120})"));
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut->output, OutputCut::HeadAndTail);
  EXPECT_EQ(cut->output_limit, 120u);
  // A plain cut may name a limit of its own (a transcript the model needs whole), or leave the caller's.
  const auto own = read_declaration(Json::parse(R"({"output": "limit", "output_limit": 150000})"));
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(own->output, OutputCut::Limit);
  EXPECT_EQ(own->output_limit, 150000u);
  // A declared limit has to be at least 1, so 0 in the field is free to mean that the declaration
  // named none.
  EXPECT_EQ(read_declaration(Json::parse(R"({"output": "limit"})"))->output_limit, 0u);
}

// Errors are compared whole, so their wording is fixed: the path of the key, then the reason. An
// unknown value is echoed as JSON, which is why "sometimes" keeps its quotes while 3 and true have
// none.
TEST(ToolDeclaration, AMalformedDeclarationNamesTheKeyAtFault) {
  // Each text is valid JSON whose fault lies in its meaning. Most rows break one key's own type or
  // range, such as 10000001, one past the largest limit. Others break a rule between two keys:
  // "head_and_tail" without output_limit, or "whole" and "whole_when_json" with one. An empty
  // "writes" list is refused too, so a tool that writes nothing leaves the key out.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"([])", "declares: must be an object"},
      {R"({"timeout": 5})", "declares: unknown key 'timeout'"},
      {R"({"timeout_seconds": 0})", "declares.timeout_seconds: must be a whole number of seconds, 1 to 86400"},
      {R"({"timeout_seconds": -3})", "declares.timeout_seconds: must be a whole number of seconds, 1 to 86400"},
      {R"({"timeout_seconds": 1.5})", "declares.timeout_seconds: must be a whole number of seconds, 1 to 86400"},
      {R"({"hud": "sometimes"})", R"(declares.hud: unknown value "sometimes")"},
      {R"({"role": 3})", "declares.role: unknown value 3"},
      {R"({"timeout_notice": "loud"})", R"(declares.timeout_notice: unknown value "loud")"},
      {R"({"prompt_group": ""})", "declares.prompt_group: must be a non-empty text"},
      {R"({"cacheable": "yes"})", "declares.cacheable: must be true or false"},
      {R"({"chat_step": "yes"})", "declares.chat_step: must be true or false"},
      {R"({"outside_content": 1})", "declares.outside_content: must be true or false"},
      {R"({"output": "half"})", R"(declares.output: unknown value "half")"},
      {R"({"cache_life": "forever"})", R"(declares.cache_life: unknown value "forever")"},
      {R"({"guard": "ask"})", R"(declares.guard: unknown value "ask")"},
      {R"({"guard": true})", "declares.guard: unknown value true"},
      {R"({"outside_path": ""})", "declares.outside_path: must be a non-empty text"},
      {R"({"outside_path": ["path"]})", "declares.outside_path: must be a non-empty text"},
      {R"({"relative_paths": "home"})", R"(declares.relative_paths: unknown value "home")"},
      {R"({"writes": "path"})", "declares.writes: must be a list of argument names"},
      {R"({"writes": []})", "declares.writes: must be a list of argument names"},
      {R"({"writes": ["path", 3]})", "declares.writes: must be a list of argument names"},
      {R"({"output": "head_and_tail", "output_limit": 0})",
       "declares.output_limit: must be a whole number of characters, 1 to 10000000"},
      {R"({"output": "head_and_tail"})", R"(declares.output_limit: needed with "output": "head_and_tail")"},
      {R"({"output": "whole", "output_limit": 40})",
       R"(declares.output_limit: given with "output": "limit" or "head_and_tail" only)"},
      {R"({"output": "whole_when_json", "output_limit": 40})",
       R"(declares.output_limit: given with "output": "limit" or "head_and_tail" only)"},
      {R"({"output_limit": 10000001})", "declares.output_limit: must be a whole number of characters, 1 to 10000000"},
  };
  for (const auto& [text, error] : cases) {
    const auto read = read_declaration(Json::parse(text));
    // The row's text goes into the message because the loop gives no other hint of which case
    // failed. error() is read only after the refusal is certain.
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), error) << text;
  }
}

// A family's definitions file: its entries in order, "anyOf" after "required", and a family tool's
// declaration completed by the family's traits and its entry's "declares".
TEST(ToolDeclaration, AFamilyFileGivesItsDefinitionsAndCompletesItsToolsDeclarations) {
  // The two entries complement each other: fam_look has "declares" and no "anyOf", fam_pick the
  // reverse. fam_pick also shows that an empty description is accepted, while the next test
  // refuses a missing one.
  const auto file = DefinitionFile::read(R"([
    {"name": "fam_look", "declares": {"role": "vision"}, "description": "looks",
     "properties": {"at": {"type": "string"}}, "required": ["at"]},
    {"name": "fam_pick", "description": "", "properties": {}, "required": [], "anyOf": [{"required": ["x"]}]}
  ])");
  ASSERT_TRUE(file) << file.error();
  const auto definitions = file->definitions();
  ASSERT_EQ(definitions.size(), 2u);
  // The whole text is compared, so key order counts. It also proves that "declares" stays out of
  // the definition and that an absent "anyOf" leaves no key behind.
  EXPECT_EQ(dump_compact(Json(definitions[0])),
            R"({"type":"function","function":{"name":"fam_look","description":"looks","parameters":{"type":"object",)"
            R"("properties":{"at":{"type":"string"}},"required":["at"]}}})");
  EXPECT_EQ(dump_compact(definitions[1].function.parameters),
            R"({"type":"object","properties":{},"required":[],"anyOf":[{"required":["x"]}]})");
  // Lookup takes the full name; "fam" begins both entries' names and still matches neither.
  EXPECT_TRUE(file->contains("fam_pick"));
  EXPECT_FALSE(file->contains("fam"));

  // complete() takes the family from the declaration passed in, not from the file, which is why
  // one file can serve Desktop and Browser below. For fam_look, role comes from the entry's
  // "declares", and prompt_group from the Desktop traits, replacing the value set here.
  ToolDeclaration leased;
  leased.family = ToolFamily::Desktop;
  leased.lease = LeaseNeed::desktop();
  leased.prompt_group = "文件";
  const ToolDeclaration look = file->complete(leased, "fam_look");
  EXPECT_EQ(look.role, LoopRole::Vision);
  EXPECT_EQ(look.prompt_group, "桌面") << "the family's traits, not what the caller had";
  EXPECT_EQ(look.hud, HudReport::Everywhere);
  EXPECT_EQ(look.lease.kind, LeaseNeed::Kind::Desktop);
  // Only the family is set, so workflow_group and outside_content can come from nowhere but the
  // Browser traits. fam_pick declares nothing, so its role stays Ordinary.
  ToolDeclaration page;
  page.family = ToolFamily::Browser;
  EXPECT_EQ(file->complete(page, "fam_pick").workflow_group, "browser");
  EXPECT_TRUE(file->complete(page, "fam_pick").outside_content) << "a page's text comes back from every browser tool";
  EXPECT_EQ(file->complete(page, "fam_pick").role, LoopRole::Ordinary);
  // For the General family the file is not consulted: fam_look declares the vision role, yet the
  // result keeps Ordinary along with its own prompt_group.
  ToolDeclaration general;
  general.prompt_group = "系统";
  EXPECT_EQ(file->complete(general, "fam_look").prompt_group, "系统") << "a general tool keeps its own";
  EXPECT_EQ(file->complete(general, "fam_look").role, LoopRole::Ordinary);

  // The underscore belongs to the namespace. "desktop_" matches with nothing after it, "desktop"
  // does not, and a capital letter breaks the match.
  EXPECT_EQ(family_by_namespace("desktop_"), ToolFamily::Desktop);
  EXPECT_EQ(family_by_namespace("browser_x"), ToolFamily::Browser);
  EXPECT_FALSE(family_by_namespace("desktop").has_value());
  EXPECT_FALSE(family_by_namespace("Desktop_x").has_value());
}

// Runs each broken text through both entry points: read() hands the error to its caller, while
// read_compiled() logs it and gives a file without definitions.
TEST(ToolDeclaration, AMalformedFamilyFileIsRefusedWholeAndACompiledOneReadsEmpty) {
  // Five rows share this one sentence, so it does not tell which field was wrong. In the first of
  // them a well-formed entry precedes the stray 3, and the file is still refused as a whole.
  const std::string entry_fault =
      "an entry lacks a text name or description, an object of properties or an array of required names";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {R"([{"name": "a")", "not valid JSON"},
      {R"({"name": "a"})", "must hold an array of definitions"},
      {R"([{"name": "a", "description": "d", "properties": {}, "required": []}, 3])", entry_fault},
      {R"([{"name": 1, "description": "d", "properties": {}, "required": []}])", entry_fault},
      {R"([{"name": "a", "properties": {}, "required": []}])", entry_fault},
      {R"([{"name": "a", "description": "d", "properties": [], "required": []}])", entry_fault},
      {R"([{"name": "a", "description": "d", "properties": {}, "required": [1]}])", entry_fault},
  };
  for (const auto& [text, error] : cases) {
    const auto read = DefinitionFile::read(text);
    ASSERT_FALSE(read) << text;
    // Only the start is compared, which leaves the reader room to add detail after it, such as
    // where the JSON stopped parsing.
    EXPECT_TRUE(read.error().starts_with(error)) << text << ": " << read.error();
    // Opened anew for each row, after read() and before read_compiled(), so the comparison below
    // sees one row's messages and demands exactly one ERROR.
    velkor::testing::LogCapture logs;
    EXPECT_TRUE(DefinitionFile::read_compiled("broken.json", text).definitions().empty()) << text;
    EXPECT_EQ(logs.messages("ERROR"), std::vector<std::string>{"[Tools] family definition file broken.json: " + read.error()})
        << text;
  }
}

// Every tool definition's "declares" object is read with its definition (one the reader refuses drops its
// whole file, which the definition tests catch), and a definition without one declares the defaults.
TEST(ToolDeclaration, TheSpecsCarryTheirDeclarations) {
  // A name without a spec gives null, so both pointers are asserted before their declarations are
  // read.
  const ToolSpec* shell = find_tool_spec("system_shell");
  ASSERT_NE(shell, nullptr);
  EXPECT_EQ(shell->declared.role, LoopRole::Shell);
  EXPECT_EQ(shell->declared.timeout_notice, TimeoutNotice::BackgroundShell);
  const ToolSpec* plain = find_tool_spec("skill_read");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->declared.timeout, kDefaultToolTimeout);
  EXPECT_EQ(plain->declared.role, LoopRole::Ordinary);
}

// The declarations read by a tool's name below the families: the general specs, the tools built in code and
// each family's file completed with its traits; a guess in a family's namespace gets the family's traits.
TEST(ToolDeclaration, EveryDefinedToolIsFoundByItsNameWithWhatItDeclares) {
  // One expected row per tool; writes lists argument names, not paths, and its order matters
  // because vectors are compared.
  struct Case {
    std::string name;
    ToolFamily family;
    GuardRule guard;
    std::vector<std::string> writes;
    bool outside;
  };
  // The rows mix sources of a declaration. Rename writes through two arguments, "from" and "to".
  // browser_screenshot has no guard and writes "path", yet still counts as outside content, as the
  // Browser traits make it.
  const std::vector<Case> cases = {
      {"system_shell", ToolFamily::General, GuardRule::Command, {}, true},
      {"http_request", ToolFamily::General, GuardRule::HttpRequest, {}, true},
      {"RemoveDir", ToolFamily::General, GuardRule::RecursiveDelete, {"path"}, false},
      {"Rename", ToolFamily::General, GuardRule::None, {"from", "to"}, false},
      {"web_search", ToolFamily::General, GuardRule::None, {}, true},
      {"browser_navigate", ToolFamily::Browser, GuardRule::PrivatePage, {}, true},
      {"browser_import_cookies", ToolFamily::Browser, GuardRule::CookieImport, {}, true},
      {"browser_screenshot", ToolFamily::Browser, GuardRule::None, {"path"}, true},
      {"desktop_screenshot", ToolFamily::Desktop, GuardRule::DesktopCapture, {"path"}, false},
      {"desktop_targets_list", ToolFamily::SemanticDesktop, GuardRule::DesktopOperation, {}, false},
  };
  for (const auto& c : cases) {
    const ToolDeclaration* d = declared_tool(c.name);
    ASSERT_NE(d, nullptr) << c.name;
    EXPECT_EQ(d->family, c.family) << c.name;
    EXPECT_EQ(d->guard, c.guard) << c.name;
    EXPECT_EQ(d->written_paths, c.writes) << c.name;
    EXPECT_EQ(d->outside_content, c.outside) << c.name;
    // Compares addresses, not contents: for a defined tool both lookups must return the very same
    // object, so the family fallback never shadows a tool's own declaration.
    EXPECT_EQ(declared_or_family(c.name), d) << c.name;
  }
  EXPECT_EQ(declared_tool("Read")->outside_path, "path");
  // The file tools resolve a relative path in the project, the desktop captures in the working directory.
  EXPECT_EQ(declared_tool("Write")->relative_paths, PathBase::Project);
  EXPECT_EQ(declared_tool("desktop_screenshot")->relative_paths, PathBase::WorkingDirectory);
  EXPECT_EQ(declared_tool("desktop_window_screenshot")->relative_paths, PathBase::WorkingDirectory);
  // An undefined name separates the two lookups. declared_tool gives null, while
  // declared_or_family falls back to the traits its prefix selects, so a guessed desktop name
  // still carries the DesktopOperation guard.
  EXPECT_EQ(declared_tool("desktop_guessed"), nullptr);
  ASSERT_NE(declared_or_family("desktop_guessed"), nullptr);
  EXPECT_EQ(declared_or_family("desktop_guessed")->guard, GuardRule::DesktopOperation);
  EXPECT_EQ(declared_or_family("browser_guessed")->family, ToolFamily::Browser);
  // With no matching prefix there is no fallback, so callers of declared_or_family must still
  // expect null.
  EXPECT_EQ(declared_or_family("Desktop_guessed"), nullptr);
  EXPECT_EQ(declared_or_family("read"), nullptr) << "names are exact";
}

// What a workflow's chat step offers its model is what the tools declare: these general tools by their
// own "declares", and every tool of the browser and desktop families by its family's traits (so the
// semantic family's post-condition tool, whose schema is built in code and which no file defines, is
// offered by its family's). A tool added to a family joins the offer; a general one only by declaring it.
TEST(ToolDeclaration, TheChatStepOffersExactlyTheToolsThatDeclareIt) {
  // These 22 names are the general part of the offer, and a general tool that starts or stops
  // declaring chat_step has to be changed here too.
  const std::set<std::string> general = {
      "Read", "Write", "Edit", "Append", "Copy", "CreateDir", "ListDir", "FilesInfo", "Glob", "Grep", "Diff",
      "system_info", "system_env_get", "system_sleep", "process_list", "web_search", "web_extract",
      "video_subtitle_extract", "knowledge_search", "skill_query", "skill_read", "ui_maps_search"};
  std::set<std::string> offered;
  std::set<std::string> expected = general;
  std::size_t family_tools = 0;
  // Builds both sides in one pass: offered collects what chat_step says, expected gains every tool
  // outside the General family whatever its chat_step says. A family tool that opts out therefore
  // shows up as a difference.
  for (const std::string_view name : declared_tool_names()) {
    const ToolDeclaration* declared = declared_tool(name);
    ASSERT_NE(declared, nullptr) << name;
    if (declared->chat_step) offered.emplace(name);
    if (declared->family != ToolFamily::General) {
      expected.emplace(name);
      ++family_tools;
    }
  }
  EXPECT_EQ(offered, expected);
  // The set comparison alone would still hold if a family's tools vanished, since both sets would
  // shrink together; the fixed count catches that.
  EXPECT_EQ(family_tools, 50u) << "the browser, the pixel and window, and the semantic tools";
  // 22 general names plus 50 family tools make 72. Sets fold duplicates, so the sum also shows
  // that no name is counted twice.
  EXPECT_EQ(offered.size(), 72u);
  EXPECT_EQ(declared_tool("desktop_verify_state"), nullptr);
  ASSERT_NE(declared_or_family("desktop_verify_state"), nullptr);
  EXPECT_TRUE(declared_or_family("desktop_verify_state")->chat_step);
  // request_user_input waits for an answer, and nobody attends a chat step to give one.
  for (const char* never : {"system_shell", "Delete", "RemoveDir", "Rename", "task_dispatch", "workflow_run",
                            "memory_search", "http_request", "schedule_cron", "request_user_input"}) {
    // Existence is asserted first, so a renamed tool fails here instead of passing as one that is
    // not offered.
    ASSERT_NE(declared_tool(never), nullptr) << never;
    EXPECT_FALSE(declared_tool(never)->chat_step) << never;
  }
  // The General traits must not offer anything themselves, or every general tool would join the
  // offer without declaring it.
  EXPECT_FALSE(family_traits(ToolFamily::General).chat_step);
}

}  // namespace
}  // namespace velkor::tools
