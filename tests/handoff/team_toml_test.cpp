/*
 * Checks reading and rewriting team.toml, which holds one table per external agent. The file is
 * split as text into a preamble and blocks, a save replaces or adds one block and puts the rest
 * back, and a real TOML parser is used for reading values. The writer tests go through the calls
 * for saving, listing and deleting, then compare the file's exact text, the agent's folder and
 * board, and the set of hidden agents. The last test covers the pictures used as icons.
 */
#include "handoff/team_toml.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "handoff/registry.hpp"
#include "handoff/status.hpp"
#include "handoff_fixture.hpp"

namespace velkor::handoff {
namespace {
namespace fs = std::filesystem;
using testing::HandoffTree;

// Python's own TOML reader takes every file the writer writes.
void expect_python_reads(const fs::path& file) {
  // tomllib takes files opened in binary mode, hence 'rb'.
  const auto [rc, out] = testing::run_program(
      "python3", {"-c", "import sys, tomllib; tomllib.load(open(sys.argv[1], 'rb'))", file.string()});
  EXPECT_EQ(rc, 0) << out << "\n" << read_file_bytes(file).value_or("");
}

TEST(TeamTomlSplit, HeadersAndOrdinaryLines) {
  // A block starts at a line holding one plain [name], with blanks or a comment allowed around it.
  // Dotted, doubled, quoted and empty headers, or one followed by other text, are ordinary lines
  // of the block they stand in.
  const std::string text =
      "# registry\r\n"
      "title = 1\n"
      "  [coder]  # the coder\n"
      "type = 'terminal'\n"
      "[coder.sub]\n"
      "[[coder.dispatch_steps]]\n"
      "[\"quoted\"]\n"
      "[]\n"
      "[web] trailing\n"
      "[web]\n"
      "x = 1";
  const TeamTomlDoc doc = split_doc(text);
  // The CRLF of the first line becomes a plain LF in the split, so a rewritten file has one kind
  // of line ending.
  EXPECT_EQ(doc.preamble, "# registry\ntitle = 1\n");
  ASSERT_EQ(doc.blocks.size(), 2u);
  EXPECT_EQ(doc.blocks[0].key, "coder");
  EXPECT_EQ(doc.blocks[0].text,
            "  [coder]  # the coder\ntype = 'terminal'\n[coder.sub]\n[[coder.dispatch_steps]]\n[\"quoted\"]\n[]\n[web] trailing");
  EXPECT_EQ(doc.blocks[1].key, "web");
  // A block's text is kept without its last line break and the join adds it, so a file that ended
  // without one, like this one, gains it.
  EXPECT_EQ(join_doc(doc), "# registry\ntitle = 1\n" + doc.blocks[0].text + "\n[web]\nx = 1\n");
}

TEST(TeamTomlValues, LiteralWherePossibleElseBasic) {
  // A backslash is what calls for a literal string, in single quotes, or in triple ones if the
  // text holds a quote or a line break. Literal strings have no escapes, so text that ends in a
  // quote or contains three in a row falls back to a basic string. TOML drops a line break right
  // after triple quotes, which is why multi-line values start on the next line.
  for (const auto& [text, expected] : std::vector<std::pair<std::string, std::string>>{
           {"plain", "\"plain\""},
           {"C:\\Tools\\agent.exe", "'C:\\Tools\\agent.exe'"},
           {"C:\\it's", "'''C:\\it's'''"},
           {"C:\\a\nb", "'''\nC:\\a\nb'''"},
           {"C:\\end'", "\"C:\\\\end'\""},
           {"C:\\'''x", "\"C:\\\\'''x\""},
           {"say \"hi\"\t", "\"say \\\"hi\\\"\\t\""},
           {"bell\x07" "del\x7f", "\"bell\\u0007del\\u007F\""},
           {"two\nlines", "\"\"\"\ntwo\nlines\"\"\""},
           {"中文", "\"中文\""}}) {
    EXPECT_EQ(toml_lit(text), expected) << text;
  }
  EXPECT_EQ(toml_inline_table(Json::object()), "{  }");
  EXPECT_EQ(toml_inline_table(Json::parse(R"({"ms": 300, "text": "{message}", "ok": true, "f": 0.5, "l": [1, "a"]})")),
            "{ ms = 300, text = \"{message}\", ok = true, f = 0.5, l = [1, \"a\"] }");
  // TOML has no null, so such fields are left out at every depth, and the inner table ends up
  // empty. Names with a blank or a dot are quoted; a bare k.x would be read as two nested names.
  EXPECT_EQ(toml_inline_table(Json::parse(R"({"a b": 1, "n": null, "k.x": {"z": null}})")), "{ \"a b\" = 1, \"k.x\" = {  } }");
}

// A team file of a megabyte (tens of thousands of agents) took minutes to read: each table's names went
// into the JSON object through an insert that scans every name before it. The agents come back in the
// file's order of names, dates as their TOML text.
TEST(TeamTomlValues, AWideTeamFileReadsInOnePass) {
  constexpr int kAgents = 60'000;
  std::string text;
  // The number is padded to five digits so that the order of names is also the order of the file.
  // An agent takes about 25 bytes, which brings 60,000 of them to some 1.5 MB.
  for (int i = 0; i < kAgents; ++i) text += fmt::format("[a{:05}]\nrole = \"r{}\"\n", i, i);
  text += "[zz]\nsince = 2026-12-29\nlist = [1, {x = 2}]\n";
  // Makes sure that the text stays above 1 MiB, the size this test is about, if the agents or
  // their fields are changed.
  ASSERT_GT(text.size(), std::size_t{1} << 20);
  const auto read = parse_team_toml_text(text);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), std::size_t{kAgents + 1});
  EXPECT_EQ(read->begin().key(), "a00000");
  EXPECT_EQ((*read)["a12345"]["role"], "r12345");
  EXPECT_EQ((*read)["zz"]["since"], "2026-12-29");
  EXPECT_EQ(dump_compact((*read)["zz"]["list"]), R"([1,{"x":2}])");
}

// Keys of many parts build tables as deep: 100,000 of them (200 KB) overflowed toml++'s stack, 200 would
// have the conversion recurse as deep. Both are refused; a key at the limit is read.
TEST(TeamTomlValues, DeepKeysAreRefusedBeforeTheyAreBuilt) {
  // Builds one key of the given number of parts inside the agent's table: dotted(3) gives k.k.k =
  // 1.
  const auto dotted = [](std::size_t parts) {
    std::string key = "[agent]\nk";
    for (std::size_t i = 1; i < parts; ++i) key += ".k";
    return key + " = 1\n";
  };
  // 127 parts and the table around them come to 128, the most that is accepted.
  EXPECT_TRUE(parse_team_toml_text(dotted(127)));
  const auto deep = parse_team_toml_text(dotted(200));
  ASSERT_FALSE(deep);
  // Two limits are at work, told apart by their messages. 200 parts are under 256 and are refused
  // by the limit of 128; 100,000 are stopped by the one of 256.
  EXPECT_NE(deep.error().find("more than 128"), std::string::npos) << deep.error();
  const auto deeper = parse_team_toml_text(dotted(100'000));
  ASSERT_FALSE(deeper);
  EXPECT_NE(deeper.error().find("more than 256 levels deep"), std::string::npos) << deeper.error();
}

TEST(TeamTomlWriter, OneBlockAtATimeOthersByteForByte) {
  HandoffTree tree;
  HiddenAgents hidden;
  const fs::path file = team_toml_path(tree.places.plugin_root);

  auto created = upsert_external_agent(tree.places, hidden, Json::parse(R"({"key": "coder", "description": "写代码"})"));
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(*created, "created");
  // Key and description are all that was sent. The rest are defaults: the mode is embedded, the
  // type follows from it, and the display name is the key.
  EXPECT_EQ(tree.read(file),
            "[coder]\ntype = \"terminal\"\nmode = \"embedded\"\ndisplay_name = \"coder\"\nicon = \"bot\"\n"
            "description = \"写代码\"\ncooldown_secs = 120\nawait_timeout_secs = 120\n\n");
  EXPECT_NE(tree.read(tree.root() / "coder/read.md").find("\n写代码\n"), std::string::npos) << "a new agent gets its folder";
  expect_python_reads(file);

  // Hand-written text around a block survives every save of another agent.
  const std::string hand = "# team\r\n[web]  # by hand\nmode = \"web\"\n# keep this\n\n";
  write_file_atomic(file, hand + tree.read(file)).value();
  // Gives the agent a board, so that the delete at the end has one to remove.
  ASSERT_TRUE(write_status_at(tree.root(), "coder", fresh_status("coder")));
  // Most fields here test a rule of the writer. The type "desktop" gives way to the one that
  // belongs to the mode, empty texts and a cooldown of 0 are not written, and -5 is. The number
  // among the keywords is dropped but the empty keyword stays. A step keeps its tool and arguments
  // alone, so "other" goes and the bare text becomes a step with no fields.
  const Json saved = Json::parse(R"({
    "key": "coder", "mode": "background", "type": "desktop", "display_name": "", "note": "tested by hand",
    "cooldown_secs": 0, "await_timeout_secs": -5, "timeout_action": "", "dir": "D:\\work",
    "confirm_keywords": ["yes", "", 3],
    "dispatch_steps": [{"tool": "type_text", "with": {}, "other": 1}, "bare",
                       {"tool": "__sleep", "with": {"ms": 300, "gone": null}}]})");
  auto updated = upsert_external_agent(tree.places, hidden, saved);
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(*updated, "updated");
  const std::string text = tree.read(file);
  EXPECT_TRUE(text.starts_with("# team\n[web]  # by hand\nmode = \"web\"\n# keep this\n\n[coder]\n")) << text;
  EXPECT_NE(text.find("type = \"terminal\"\nmode = \"background\"\ndisplay_name = \"coder\"\nicon = \"bot\"\n"
                      "dir = 'D:\\work'\nnote = \"tested by hand\"\nawait_timeout_secs = -5\n"
                      "confirm_keywords = [\"yes\", \"\"]\n"
                      "[[coder.dispatch_steps]]\ntool = \"type_text\"\nwith = {  }\n\n"
                      "[[coder.dispatch_steps]]\n\n"
                      "[[coder.dispatch_steps]]\ntool = \"__sleep\"\nwith = { ms = 300 }\n\n\n"),
            std::string::npos)
      << text;
  expect_python_reads(file);

  // Read back through the registry view.
  auto view = agent_config(tree.places, "coder");
  // Two things can be absent here: the outer check is for a failed read, the inner one for an
  // agent that is not in the file.
  ASSERT_TRUE(view && *view);
  const Json& v = **view;
  EXPECT_EQ(v["cooldown_secs"], 120) << "0 is not written and reads back as the default";
  EXPECT_EQ(v["await_timeout_secs"], -5);
  EXPECT_EQ(v["timeout_action"], "detect_confirm");
  EXPECT_EQ(v["note"], "tested by hand");
  EXPECT_EQ(v["dispatch_steps"], Json::parse(R"([{"tool": "type_text", "with": {}}, {}, {"tool": "__sleep", "with": {"ms": 300}}])"));
  // The view has the full set of fields whatever the file holds, the same 21 names that are listed
  // in order further down.
  EXPECT_EQ(v.size(), 21u);

  // A save without a note keeps it (and shows a hidden agent again); an empty note removes it; a bad mode
  // writes nothing.
  hidden.hide("coder", 1);
  hidden.hide("web", 1);
  ASSERT_TRUE(upsert_external_agent(tree.places, hidden, Json::parse(R"({"key": "coder"})")));
  EXPECT_EQ(hidden.all(), (HiddenAgents::Moments{{"web", 1}})) << "only the saved agent shows again";
  hidden.unhide("web");
  EXPECT_EQ((**agent_config(tree.places, "coder"))["note"], "tested by hand");
  ASSERT_TRUE(upsert_external_agent(tree.places, hidden, Json::parse(R"({"key": "coder", "note": ""})")));
  EXPECT_EQ((**agent_config(tree.places, "coder"))["note"], "");
  const std::string before_bad = tree.read(file);
  // A mode that is present but empty is an error, while the saves above that send no mode are
  // accepted.
  EXPECT_EQ(upsert_external_agent(tree.places, hidden, Json::parse(R"({"key": "coder", "mode": ""})")).error(),
            "非法 mode: （允许 background/embedded/standalone/web）");
  EXPECT_EQ(tree.read(file), before_bad);

  // Listing: by key, defaults filled in; plain values skipped.
  auto listed = list_external_agents(tree.places);
  ASSERT_TRUE(listed);
  const Json list = *listed;
  ASSERT_EQ(list.size(), 2u);
  // In the file web stands before coder, so this shows that the listing is ordered by key and not
  // by position.
  EXPECT_EQ(list[0]["key"], "coder");
  EXPECT_EQ(list[1]["key"], "web");
  EXPECT_EQ(list[1]["type"], "web-ui");
  EXPECT_EQ(list[1]["display_name"], "web");
  EXPECT_EQ(list[1].dump(),
            R"({"key":"web","display_name":"web","icon":"bot","type":"web-ui","mode":"web","open":"","args":"",)"
            R"("process":"","description":"","dir":"","note":"","launch":"","window_hint":"","cooldown_secs":120,)"
            R"("dispatch_steps":[],"await_timeout_secs":120,"timeout_action":"detect_confirm","timeout_script":"",)"
            R"("auto_approve":"","auto_approve_script":"","confirm_keywords":[]})");
  std::vector<std::string> keys;
  for (const auto& [k, val] : list[1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "display_name", "icon", "type", "mode", "open", "args", "process",
                                            "description", "dir", "note", "launch", "window_hint", "cooldown_secs",
                                            "dispatch_steps", "await_timeout_secs", "timeout_action", "timeout_script",
                                            "auto_approve", "auto_approve_script", "confirm_keywords"}));

  // Delete: the block and the board go, the folder stays; the hidden mark is cleared.
  hidden.hide("coder", 1);
  auto deleted = delete_external_agent(tree.places, hidden, "coder");
  ASSERT_TRUE(deleted && *deleted);
  // The web block comes back with its comments and its blank line. The file is what it was before
  // coder was added, apart from the CRLF.
  EXPECT_EQ(tree.read(file), "# team\n[web]  # by hand\nmode = \"web\"\n# keep this\n\n");
  EXPECT_FALSE(fs::exists(tree.root() / "coder/status.json"));
  EXPECT_TRUE(fs::exists(tree.root() / "coder/read.md"));
  EXPECT_FALSE(hidden.since("coder"));
  // Deleting an agent that is already gone answers false and is not an error.
  EXPECT_EQ(delete_external_agent(tree.places, hidden, "coder"), false);
}

// What the external-agent page sends for a stored agent: the record the listing gave, with the edited
// field changed. The older keys come back as they were; a key no table lists goes with the save.
TEST(TeamTomlWriter, AListedAgentSavedAgainKeepsItsOlderKeys) {
  HandoffTree tree;
  HiddenAgents hidden;
  const fs::path file = team_toml_path(tree.places.plugin_root);
  write_file_atomic(file, "[old]\nmode = \"embedded\"\nnote = \"tested\"\ncooldown_secs = 30\nawait_timeout_secs = -5\n"
                          "timeout_action = \"none\"\ntimeout_script = \"echo t\"\nauto_approve = \"yes\"\n"
                          "auto_approve_script = \"ok.sh\"\nconfirm_keywords = [\"继续\", \"y/n\"]\ncolour = \"red\"\n")
      .value();
  const auto listed = list_external_agents(tree.places);
  ASSERT_TRUE(listed && listed->size() == 1u);
  // The listing fills in defaults, so sending its record back writes a type, display name and icon
  // that the file did not have. "colour" is not among the listed fields, so it is missing from the
  // record and from the saved file.
  Json sent = Json((*listed)[0]);
  EXPECT_EQ(sent["icon"], "bot");
  sent["description"] = "reviews code";
  ASSERT_TRUE(upsert_external_agent(tree.places, hidden, sent));

  EXPECT_EQ(tree.read(file),
            "[old]\ntype = \"terminal\"\nmode = \"embedded\"\ndisplay_name = \"old\"\nicon = \"bot\"\n"
            "description = \"reviews code\"\nnote = \"tested\"\ncooldown_secs = 30\nawait_timeout_secs = -5\n"
            "timeout_action = \"none\"\ntimeout_script = \"echo t\"\nauto_approve = \"yes\"\n"
            "auto_approve_script = \"ok.sh\"\nconfirm_keywords = [\"继续\", \"y/n\"]\n\n");
  Json again = Json((*list_external_agents(tree.places))[0]);
  EXPECT_EQ(again, sent) << "the listing reads back what was saved";
}

TEST(TeamTomlWriter, RefusesToRewriteAFileItCannotRead) {
  HandoffTree tree;
  HiddenAgents hidden;
  const fs::path file = team_toml_path(tree.places.plugin_root);
  // A missing file reads as a team without agents.
  EXPECT_EQ(Json(list_external_agents(tree.places).value()).dump(), "[]");
  EXPECT_EQ(delete_external_agent(tree.places, hidden, "x"), false);
  EXPECT_FALSE(fs::exists(file)) << "a delete creates nothing";

  // TOML does not allow the same table twice, so this text splits into blocks but does not parse.
  const std::string twice = "[a]\nx = 1\n[a]\nx = 2\n";
  write_file_atomic(file, twice).value();
  auto refused = upsert_external_agent(tree.places, hidden, Json::parse(R"({"key": "b"})"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("现有 team.toml 解析失败（不写回）: ")) << refused.error();
  // A refused save must leave the file byte for byte, since rewriting what could not be understood
  // might lose hand-made entries.
  EXPECT_EQ(tree.read(file), twice);
  EXPECT_TRUE(list_external_agents(tree.places).error().starts_with("解析 team.toml 失败: "));
  // Both blocks named "a" go in one delete, which leaves the file empty and gives a way out of the
  // state that blocks saving.
  EXPECT_EQ(delete_external_agent(tree.places, hidden, "a"), true) << "a delete works on text alone";
  EXPECT_EQ(tree.read(file), "");

  // Only comments: not parsed, kept in front of the new block.
  write_file_atomic(file, "# only a comment\n\n").value();
  ASSERT_TRUE(upsert_external_agent(tree.places, hidden, Json::parse(R"({"key": "b", "mode": "standalone"})")));
  // The standalone mode brings the type "desktop", as embedded and background bring "terminal" and
  // web brings "web-ui".
  EXPECT_TRUE(tree.read(file).starts_with("# only a comment\n\n[b]\ntype = \"desktop\"\nmode = \"standalone\"\n"));
}

TEST(AgentIcons, PicturesOnlyAndCopiedIntoTheIconsFolder) {
  HandoffTree tree;
  // The eight bytes of the PNG signature are enough to be taken as a picture, and the upper-case
  // extension is accepted.
  const fs::path png = tree.dir.write("pics/logo.PNG", std::string("\x89PNG\r\n\x1a\n", 8));
  auto url = extract_agent_icon(png.string());
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, "data:image/png;base64,iVBORw0KGgo=");
  EXPECT_EQ(extract_agent_icon((tree.dir / "none.png").string()).error(), "图标文件不存在: " + (tree.dir / "none.png").string());
  for (const char* other : {"app.desktop", "agent.ico", "agent.EXE"}) {
    EXPECT_EQ(extract_agent_icon(tree.dir.write(other, "x").string()).error(),
              "当前平台暂不支持提取应用关联图标，请使用 PNG/JPG 图片作为自定义图标")
        << other;
  }
  // One byte over the limit, so the check is tested right at its edge.
  const fs::path big = tree.dir.write("big.jpg", std::string(kMaxIconBytes + 1, 'x'));
  EXPECT_TRUE(extract_agent_icon(big.string()).error().starts_with("读取图标失败: ")) << "a picture over 2 MiB is refused";

  // Icon values: a Unix path is never copied; a drive path that names no file is kept.
  EXPECT_EQ(localize_icon_field("coder", png.string(), icons_dir(tree.places)), png.string());
  // Neither drive path exists here. This one is refused, while the next, which already points into
  // a folder named icons, comes back unchanged.
  EXPECT_EQ(localize_icon_field("coder", "C:\\pics\\none.png", icons_dir(tree.places)).error(), "图标源文件不存在: C:\\pics\\none.png");
  EXPECT_EQ(localize_icon_field("coder", "D:\\x\\icons\\a.png", icons_dir(tree.places)), "D:\\x\\icons\\a.png");
}

}  // namespace
}  // namespace velkor::handoff
