// The preference commands over a real preferences file in a temporary home.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/agent_state.hpp"
#include "agent/system_prompt.hpp"
#include "app/application.hpp"
#include "app/settings_service.hpp"
#include "config/preferences.hpp"
#include "config/value_checks.hpp"
#include "core/command_registry.hpp"
#include "core/project.hpp"
#include "src/commands/prefs.hpp"
#include "support/temp_env.hpp"
#include "utils/data_folder.hpp"
#include "utils/fs.hpp"

namespace velkor::shell::prefs_test {
using namespace velkor::app;
namespace {

namespace fs = std::filesystem;
using config::UserPreferences;

// With no flag given, the entry leaves out "archived" altogether instead of sending false, so a
// test can tell a bookmark that says nothing about archiving from one that says it is not
// archived.
Json bookmark(const char* name, const char* path, std::optional<bool> archived = std::nullopt) {
  Json b{{"name", name}, {"path", path}};
  if (archived) b["archived"] = *archived;
  return b;
}

// The commands run here without an Application: the inbox and the list of invalidations stand in
// for the leader and its caches, so a test can count what a command told them. The preferences lie
// at UserPreferences::path(), which the temporary home redirects.
class PrefsCommands : public ::testing::Test {
 protected:
  PrefsCommands() {
    // The callback holds this fixture's address, so the registry must not outlive the fixture's
    // other members.
    prefs::register_prefs_commands(registry, prefs::PrefsDeps{.inbox = inbox,
                                                               .invalidate_prompts = [this](const std::optional<std::string>& dir) {
                                                                 invalidations.push_back(dir);
                                                               }});
  }

  // Runs a command that must succeed and returns its answer. The error text is read only when the
  // check fails, which is when there is one. A failure does not end the test: a null value comes
  // back, and comparisons with it then fail too.
  Json ok(const std::string& name, const Json& args = Json::object()) {
    auto answer = registry.invoke(name, args);
    EXPECT_TRUE(answer) << name << ": " << answer.error();
    return answer ? *answer : Json();
  }
  // The counterpart for a command that must be refused. An unexpected success gives an empty text,
  // which matches none of the expected refusals.
  std::string refused(const std::string& name, const Json& args) {
    auto answer = registry.invoke(name, args);
    EXPECT_FALSE(answer) << name << " answered " << answer->dump();
    return answer ? std::string() : answer.error();
  }
  // Copies the notices without taking them out, so they add up over a test: a size check counts
  // everything since the fixture was built, and back() is the latest.
  std::vector<std::string> notices() const { return inbox.read()->notices; }
  // A missing file gets its own text, so that it cannot pass for an empty one in a
  // before-and-after comparison.
  std::string file_bytes() const { return read_file_bytes(UserPreferences::path()).value_or("<missing>"); }

  // Declared first, so the home is in place before the other members are built and is torn down
  // after them.
  velkor::testing::TempHome home;
  RunInbox inbox;
  // One entry for each call, in order. An entry of nullopt means the call came with no project,
  // which differs from no call at all.
  std::vector<std::optional<std::string>> invalidations;
  CommandRegistry registry;
};

// As the application wires them: a command writes the data folder's file and has it published, and the
// next model request build (the prompt's environment section, the cross-session memory) and the readers
// take the published value; the file is not read again, so garbage put there afterwards changes nothing.
TEST(ApplicationPrefsCommands, AWrittenPreferenceReachesTheNextRequestBuildFromTheSnapshot) {
  velkor::testing::TempHome home;
  // The data folder is deliberately not the one the environment names, so a command that fell back
  // to UserPreferences::path() would leave a file there and be caught below.
  Application state(Services::create({}, DataFolder::under(home.root() / "folder")));
  const fs::path file = state.services().folder->preferences_file();
  CommandRegistry registry;
  prefs::register_prefs_commands(registry, state.services(), state.inbox(), state.agents());
  // Two saved changes follow, so the generation must grow by at least two; the check leaves room
  // for further publishing.
  const std::uint64_t before = state.services().settings->current()->generation;

  const std::string project = "/srv/commanded-app";
  ASSERT_TRUE(registry.invoke("set_project_dir", Json{{"path", project}}));
  ASSERT_TRUE(registry.invoke("set_language", Json{{"lang", "en"}}));
  EXPECT_GE(state.services().settings->current()->generation, before + 2) << "each saved change is published";
  EXPECT_EQ(UserPreferences::load_from(file).project_dir, project);
  EXPECT_FALSE(fs::exists(UserPreferences::path())) << "the environment's home is left alone";
  home.dir().write(active_memory_md_path(state.services().folder->data(), project), "[2024-05-01] 命令写下的项目记忆\n");

  // Taken after both changes, so the last checks can show that building the request and reading
  // the settings published nothing new.
  const std::uint64_t published = state.services().settings->current()->generation;
  // From here on, a reader that went back to the file could not find the project or the language
  // in it.
  home.dir().write(file, "\x01 garbage");
  agent::ReactAgent leader(agent::AgentConfig{}, nullptr, tools::ToolRegistry());
  // The leader shares the application's prompt services, and through them finds the project whose
  // journal was written above.
  leader.prompt_services = state.services().prompts;
  const std::string section =
      agent::prompt::env_info_section(*state.services().prompts, "m", "p", std::nullopt, false, std::nullopt, true);
  EXPECT_NE(section.find("\n项目目录: " + project + "\n"), std::string::npos) << section;
  EXPECT_NE(section.find("\n语言偏好: en\n"), std::string::npos) << section;
  const auto memory = leader.load_cross_session_context("S1");
  ASSERT_TRUE(memory);
  EXPECT_NE(memory->find("命令写下的项目记忆"), std::string::npos) << *memory;
  EXPECT_EQ(registry.invoke("get_project_dir", Json::object()).value()["path"], project);
  EXPECT_EQ(registry.invoke("get_language", Json::object()).value(), "en");
  EXPECT_EQ(state.services().settings->current()->generation, published);
  // The garbage is still there: no reader repaired the file or wrote the published values back
  // over it.
  EXPECT_EQ(read_file_bytes(file).value_or(""), "\x01 garbage");
}

// The notice of a changed project names the memory journal the leader reads for it, also for a folder
// whose name a file name cannot carry as it is (blanks, dots, brackets).
TEST(ApplicationPrefsCommands, TheNoticeNamesTheJournalTheLeaderReads) {
  velkor::testing::TempHome home;
  Application state(Services::create({}, DataFolder::under(home.root() / "folder")));
  CommandRegistry registry;
  prefs::register_prefs_commands(registry, state.services(), state.inbox(), state.agents());
  for (const std::string project : {"/srv/My Project.v2", "/srv/plain-app", "/srv/报表 (2024)"}) {
    SCOPED_TRACE(project);
    ASSERT_TRUE(registry.invoke("set_project_dir", Json{{"path", project}}));
    // Taking the notices empties the inbox, so each round sees exactly the one its own change
    // caused.
    const auto notices = state.inbox().take_notices();
    ASSERT_EQ(notices.size(), 1u);
    // The file name is cut out from between this lead and the full-width closing bracket. The
    // ASCII bracket in "报表 (2024)" is a different character and does not end the search early.
    const std::string lead = "记忆文件 memory/";
    const auto start = notices[0].find(lead);
    const auto end = notices[0].find("）", start);
    ASSERT_NE(start, std::string::npos) << notices[0];
    ASSERT_NE(end, std::string::npos) << notices[0];
    const std::string named = notices[0].substr(start + lead.size(), end - start - lead.size());
    // The journal is written under the name the notice gave, not one worked out here, so the
    // leader finds it only if it arrives at the same name by itself.
    home.dir().write(state.services().folder->data() / "memory" / named, "[2024-05-01] 通知所指的项目记忆\n");

    agent::ReactAgent leader(agent::AgentConfig{}, nullptr, tools::ToolRegistry());
    leader.prompt_services = state.services().prompts;
    const auto memory = leader.load_cross_session_context("S1");
    ASSERT_TRUE(memory) << "no journal read for the file the notice names: memory/" << named;
    EXPECT_NE(memory->find("通知所指的项目记忆"), std::string::npos) << named << ": " << *memory;
  }
}

// Unlike a project path, a language is not trimmed: " en-US " comes back with its blanks. An empty
// text is a stored value too and does not bring back the "zh-CN" answered when nothing is set.
TEST_F(PrefsCommands, LanguageIsStoredExactlyAsGiven) {
  EXPECT_EQ(ok("get_language"), "zh-CN");
  for (const char* lang : {" en-US ", ""}) {
    EXPECT_EQ(ok("set_language", {{"lang", lang}}), lang);
    EXPECT_EQ(ok("get_language"), lang);
  }
}

// A value the setting cannot hold is refused before anything is loaded or saved: the file stays byte for
// byte, the leader hears nothing and no cache is dropped, and nothing of it survives a restart.
TEST_F(PrefsCommands, ValuesASettingCannotHoldAreRefusedAndNothingIsKept) {
  // Gives the file real content to lose. The project folder is not set here, as its notice would
  // spoil the check for an empty inbox at the end.
  ok("set_language", {{"lang", "en"}});
  ok("set_pinned_sessions", {{"ids", Json::array({"a"})}});
  ok("set_project_bookmarks", {{"bookmarks", Json::array({bookmark("A", "/p/a")})}});
  const std::string before = file_bytes();
  const std::string huge(10 * 1024 * 1024, 'x');
  Json many_ids = Json::array();
  // Counting up to and including the limit makes one id too many. The ids all differ, because
  // repeated ones are dropped and could bring the list back under the limit.
  for (std::size_t i = 0; i <= config::kMaxPinnedSessions; ++i) many_ids.push_back("s" + std::to_string(i));
  struct Case {
    const char* command;
    Json args;
    const char* refusal;
  };
  // Each row pairs a command with a part of the refusal it must answer. The texts holding a NUL
  // are built with an explicit length, since they would otherwise end at it: "en\0" would arrive
  // as plain "en" and be accepted.
  const std::vector<Case> cases = {
      {"set_language", {{"lang", "\xff"}}, "language is not valid UTF-8"},
      {"set_language", {{"lang", "../../etc"}}, "language must be a language tag"},
      {"set_language", {{"lang", std::string("en\0", 3)}}, "language must not contain control characters"},
      {"set_language", {{"lang", huge}}, "language is too long"},
      {"set_project_dir", {{"path", "/srv/\xff"}}, "project folder is not valid UTF-8"},
      {"set_project_dir", {{"path", " work/app "}}, "project folder must be an absolute path"},
      {"set_project_dir", {{"path", "/" + huge}}, "project folder is too long"},
      {"set_project_dir", {{"path", std::string("/srv/a\0b", 9)}}, "control characters"},
      {"set_project_bookmarks", {{"bookmarks", Json::array({bookmark("A", ("/" + huge).c_str())})}}, "folder path is too long"},
      {"set_project_bookmarks", {{"bookmarks", Json::array({bookmark(huge.c_str(), "/p/b")})}}, "bookmark name is too long"},
      {"set_project_folder_archived", {{"path", "/" + huge}, {"archived", true}}, "folder path is too long"},
      {"set_pinned_sessions", {{"ids", Json::array({huge})}}, "conversation id is too long"},
      {"set_pinned_sessions", {{"ids", many_ids}}, "too many pinned conversations"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    const std::string error = refused(c.command, c.args);
    EXPECT_NE(error.find(c.refusal), std::string::npos) << error.substr(0, 300);
    // The refusal must not quote the value back: with the 10 MiB text in it, the message would be
    // far over this bound.
    EXPECT_LT(error.size(), 400u);
    // Compared after every row, so a write is pinned to the command that made it.
    EXPECT_EQ(file_bytes(), before);
  }
  EXPECT_TRUE(notices().empty()) << "a refused change tells the leader nothing";
  EXPECT_TRUE(invalidations.empty());
  EXPECT_EQ(ok("get_language"), "en");
}

// A save that fails answers its message, and a project change that was not saved tells nobody.
TEST_F(PrefsCommands, AFailedSaveAnswersItsMessageAndTellsNobody) {
  const fs::path folder = UserPreferences::path().parent_path();
  // Creates the levels above the preferences folder but not the folder itself, whose place a plain
  // file then takes. The save fails when it tries to create the folder.
  fs::create_directories(folder.parent_path());
  ASSERT_TRUE(write_file_atomic(folder, "a file where the folder belongs"));
  for (const auto& [command, args] : {std::pair<const char*, Json>{"set_language", {{"lang", "en"}}},
                                      std::pair<const char*, Json>{"set_project_dir", {{"path", "/srv/app"}}}}) {
    const std::string error = refused(command, args);
    // Just the beginning is compared, as what follows it is the reason for the failure.
    EXPECT_TRUE(error.starts_with("create prefs dir failed: ")) << command << ": " << error;
  }
  EXPECT_TRUE(notices().empty());
  EXPECT_TRUE(invalidations.empty());
}

// Follows one project through being set, set again unchanged, moved to the root folder and
// cleared. Notices and invalidations pile up along the way, so an unchanged count shows that a
// step told nobody.
TEST_F(PrefsCommands, ProjectDirPayloadNoticeAndInvalidation) {
  EXPECT_EQ(ok("get_project_dir"), (Json{{"path", ""}, {"name", ""}, {"tag", "default"}}));

  // Blanks and tabs are cut from the ends only; the one inside "alpha app" belongs to the folder's
  // name and stays.
  const Json payload = ok("set_project_dir", {{"path", "  /work/alpha app \t"}});
  const std::string tag = derive_project_tag_from_dir("/work/alpha app").value();
  EXPECT_EQ(payload, (Json{{"path", "/work/alpha app"}, {"name", "alpha app"}, {"tag", tag}}));
  EXPECT_EQ(UserPreferences::load().project_dir, "/work/alpha app");
  EXPECT_EQ(ok("get_project_dir"), payload);
  ASSERT_EQ(notices().size(), 1u);
  // The journal's file name is the tag made file-safe: the blank becomes a dash.
  const std::string journal = "alpha-app-" + tag.substr(std::string("alpha app-").size()) + ".md";
  EXPECT_EQ(notices()[0], "当前项目目录：/work/alpha app（项目「alpha app」，记忆文件 memory/" + journal +
                              "）——相对路径以该目录为基准；其它项目的路径与既有结论不再沿用。"
                              "此前注入的用户原则清单不再适用，以本次系统提示中的原则为准。");
  // The caches are told the trimmed path, the same text that was stored, not the one sent.
  EXPECT_EQ(invalidations, (std::vector<std::optional<std::string>>{"/work/alpha app"}));

  // The same folder with blanks around it changes nothing and tells nobody.
  EXPECT_EQ(ok("set_project_dir", {{"path", " /work/alpha app "}}), payload);
  EXPECT_EQ(notices().size(), 1u);
  EXPECT_EQ(invalidations.size(), 1u);

  // The root folder has no name and no tag of its own.
  EXPECT_EQ(ok("set_project_dir", {{"path", "/"}}), (Json{{"path", "/"}, {"name", ""}, {"tag", "default"}}));
  EXPECT_NE(notices().back().find("记忆文件 memory/default.md"), std::string::npos) << notices().back();

  // Blanks only clear it: the leader hears that no project is set, the caches are dropped for none.
  EXPECT_EQ(ok("set_project_dir", {{"path", "   "}}), (Json{{"path", ""}, {"name", ""}, {"tag", "default"}}));
  EXPECT_EQ(notices().back(),
            "当前项目目录：未设置（相对路径以运行目录为准）。此前注入的用户原则清单不再适用，以本次系统提示中的原则为准。");
  // Clearing passes nullopt to the caches, not an empty path, although the stored preference is an
  // empty text.
  EXPECT_EQ(invalidations.back(), std::nullopt);
  EXPECT_EQ(UserPreferences::load().project_dir, "");
}

TEST_F(PrefsCommands, BookmarksAreCleanedAndArchivedFoldersStayArchived) {
  // The folder is not bookmarked yet, so this adds it as archived; the list sent next tries to
  // overrule that.
  ok("set_project_folder_archived", {{"path", " /p/old "}, {"archived", true}});
  Json old = bookmark("Old", "/p/old", false);
  old["extra"] = 1;
  // Five entries go in and three come out. " /p/a " is trimmed and, without a flag, counts as not
  // archived; "dup" has the same path, so the first entry wins and its archived flag is lost. The
  // blank name becomes the last folder of its path, whose trailing slash stays. The blank path is
  // dropped. "/p/old" stays archived although false was sent, and its extra field is gone.
  const Json stored = ok("set_project_bookmarks",
                         {{"bookmarks", Json::array({Json{{"name", "A"}, {"path", " /p/a "}}, bookmark("dup", "/p/a", true),
                                                     bookmark("  ", "/p/named-by-folder/"), bookmark("blank", "  "), old})}});
  const Json expected = Json::array({bookmark("A", "/p/a", false),
                                     bookmark("named-by-folder", "/p/named-by-folder/", false),
                                     bookmark("Old", "/p/old", true)});
  EXPECT_EQ(stored, expected);
  EXPECT_EQ(ok("get_project_bookmarks"), expected);

  // An empty list clears everything, the archived folder included: archiving protects the flag of
  // a folder that is sent, not its place in the list.
  EXPECT_EQ(ok("set_project_bookmarks", {{"bookmarks", Json::array()}}), Json::array());
  EXPECT_TRUE(UserPreferences::load().project_bookmarks.empty());
}

TEST_F(PrefsCommands, ArchivingAFolder) {
  ok("set_project_bookmarks", {{"bookmarks", Json::array({bookmark("A", "/p/a")})}});
  // The path is trimmed before it is checked, so blanks alone count as empty.
  EXPECT_EQ(refused("set_project_folder_archived", {{"path", "  "}, {"archived", true}}), "empty_path");

  Json list = ok("set_project_folder_archived", {{"path", " /p/a "}, {"archived", true}});
  EXPECT_EQ(list, Json::array({bookmark("A", "/p/a", true)}));
  // This command can take the flag back, which sending a whole bookmark list with false does not.
  list = ok("set_project_folder_archived", {{"path", "/p/a"}, {"archived", false}});
  EXPECT_EQ(list, Json::array({bookmark("A", "/p/a", false)}));

  // An unknown folder is appended when archived, and left out when un-archived.
  list = ok("set_project_folder_archived", {{"path", "/p/b"}, {"archived", false}});
  EXPECT_EQ(list.size(), 1u);
  list = ok("set_project_folder_archived", {{"path", "/p/b"}, {"archived", true}});
  // A folder added this way has no name given, so it takes the last part of its path.
  EXPECT_EQ(list.back(), bookmark("b", "/p/b", true));
}

TEST_F(PrefsCommands, SessionListPreferences) {
  // Ids are trimmed before they are compared: " s1" becomes a second "s1" and is dropped, the
  // empty one goes too, and the order of the rest is kept.
  EXPECT_EQ(ok("set_pinned_sessions", {{"ids", Json::array({"s1", " s1", "", "s2 "})}}), Json::array({"s1", "s2"}));
  EXPECT_EQ(UserPreferences::load().pinned_sessions, (std::vector<std::string>{"s1", "s2"}));

  struct Case {
    const char* group;
    const char* key;
    const char* stored_group;
    const char* stored_key;
  };
  // The first row shows that case and surrounding blanks do not matter. In the second, an unknown
  // order and an empty key are not refused but stored as "bookmark" and "updated".
  for (const Case& c : {Case{"RECENT", "  CreaTed ", "recent", "created"}, Case{"newest", "", "bookmark", "updated"}}) {
    EXPECT_EQ(ok("set_session_sort_prefs", {{"groupOrder", c.group}, {"sortKey", c.key}}),
              (Json{{"group_order", c.stored_group}, {"sort_key", c.stored_key}}));
    const auto prefs = UserPreferences::load();
    EXPECT_EQ(prefs.session_group_order, c.stored_group);
    EXPECT_EQ(prefs.session_sort_key, c.stored_key);
  }

  EXPECT_EQ(ok("set_session_group_collapsed_limit", {{"limit", 1}}), 1);
  EXPECT_EQ(refused("set_session_group_collapsed_limit", {{"limit", 0}}), "invalid_limit");
  // The refused zero left the earlier limit of 1 in the file.
  EXPECT_EQ(UserPreferences::load().session_group_collapsed_limit, 1u);
  // The largest 32-bit unsigned value passes through without being cut or turning negative.
  EXPECT_EQ(ok("set_session_group_collapsed_limit", {{"limit", 4294967295u}}), 4294967295u);
}

// A change keeps every field it does not own, including the browser settings it never touches.
TEST_F(PrefsCommands, ChangesKeepTheOtherFields) {
  // Saved directly, since the browser address has no command in this test; the commands must then
  // load the whole file, change their own field and write the rest back.
  UserPreferences seeded;
  seeded.browser_cdp_url = "http://127.0.0.1:9222";
  seeded.pinned_sessions = {"keep"};
  ASSERT_TRUE(seeded.save());
  ok("set_language", {{"lang", "en"}});
  // A second command on another field also shows that it keeps what the first one has just
  // written.
  ok("set_session_group_collapsed_limit", {{"limit", 3}});
  const auto after = UserPreferences::load();
  EXPECT_EQ(after.browser_cdp_url, seeded.browser_cdp_url);
  EXPECT_EQ(after.pinned_sessions, seeded.pinned_sessions);
  EXPECT_EQ(after.language, "en");
}

}  // namespace
}  // namespace velkor::shell::prefs_test
