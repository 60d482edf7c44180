/*
 * Checks how skills are installed from a folder or a git repository, listed and removed, partly on
 * SkillInstaller directly and partly through the registered commands. An accepted source ends up
 * under skills/community by the name from its metadata, or by its folder's name when a local
 * folder gives none. Each test works in its own temporary folder, which holds the builtin and
 * community skills as well as the place for clones, and looks there afterwards for leftovers.
 * Clones run against a loopback HTTP server that can stall, or against a real git daemon that must
 * be polled before use.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "../support/http_server.hpp"
#include "../support/temp_env.hpp"
#include "skill/commands.hpp"
#include "skill/install.hpp"
#include "utils/fs.hpp"
#include "utils/process.hpp"

namespace velkor::skill {
namespace {

using namespace std::chrono_literals;

class InstallTest : public ::testing::Test {
 protected:
  // Also creates the tmp folder. tmp_empty() relies on that, because is_empty throws on a path
  // that does not exist, so options() or installer() has to be called first.
  InstallOptions options() {
    InstallOptions o;
    o.temp_dir = dir / "tmp";
    o.allow_loopback_git = true;
    o.git_timeout = 60s;
    std::filesystem::create_directories(o.temp_dir);
    return o;
  }
  // These folders are only named here, not created, so a test can take the mere existence of
  // "skills" as a sign that an installation got as far as writing.
  SkillFolders folders() { return {dir / "skills/builtin", dir / "skills/community"}; }
  SkillInstaller installer() { return SkillInstaller(SkillRegistry(folders()), options()); }
  bool tmp_empty() { return std::filesystem::is_empty(dir / "tmp"); }

  velkor::testing::TempDir dir;
};

// Synthesis takes the name from plugin.json or the front matter, falls back to the folder's name,
// and writes the result into the folder as skill.json.
TEST_F(InstallTest, SynthesisFromFrontMatterAndPluginMetadata) {
  dir.write("s1/SKILL.md", "---\nname: \"PDF Tools\"\ndescription: Reads PDF files\n---\nbody");
  auto m = synthesize_manifest(dir / "s1");
  ASSERT_TRUE(m.has_value()) << m.error();
  // The space is not allowed in a skill name and becomes a hyphen. The display name gets the same
  // cleaned text, and 0.1.0 stands in for the version that the front matter does not give.
  EXPECT_EQ(m->name, "PDF-Tools");
  EXPECT_EQ(m->display_name, "PDF-Tools");
  EXPECT_EQ(m->version, "0.1.0");
  EXPECT_EQ(m->description, "Reads PDF files");
  EXPECT_EQ(read_file_bytes(dir / "s1/skill.json").value_or(""), Json(*m).dump(2));

  // The front matter has to start on the very first line. The blank line before it turns it into
  // ordinary text, so its name is not used.
  dir.write("folder_name/SKILL.md", "\n---\nname: ignored\n---\n");
  EXPECT_EQ(synthesize_manifest(dir / "folder_name")->name, "folder_name");

  // plugin.json takes precedence over the front matter, and a name of blanks only leads to the
  // folder's name "plug" rather than to "fm". The author is read from inside its object, and the
  // keyword that is not a string is dropped.
  dir.write("plug/.claude-plugin/plugin.json", R"({"name":"   ","version":"2.0","author":{"name":"Ann"},"keywords":["k",1]})");
  dir.write("plug/SKILL.md", "---\nname: fm\n---\n");
  auto p = synthesize_manifest(dir / "plug");
  EXPECT_EQ(p->name, "plug");
  EXPECT_EQ(p->author, "Ann");
  EXPECT_EQ(p->version, "2.0");
  EXPECT_EQ(p->keywords, std::vector<std::string>{"k"});

  // No character of this name is allowed, so cleaning leaves nothing. That is an error, and the
  // valid folder name "good" is not used in its place.
  dir.write("good/SKILL.md", "---\nname: 技能\n---\n");
  EXPECT_EQ(synthesize_manifest(dir / "good").error(), "invalid skill name length: ''");
}

// The copy never follows links, stays within its bounds, and a synthesized manifest lands in the copy.
TEST_F(InstallTest, LocalInstallCopiesSafely) {
  dir.write("secret.txt", "private");
  dir.write("src/my-skill/SKILL.md", "---\nname: my-skill\n---\nDo it.");
  dir.write("src/my-skill/data/a.txt", "data");
  std::filesystem::create_symlink(dir / "secret.txt", dir / "src/my-skill/data/leak.txt");
  // Points back at the temporary root, which contains the source itself. Following it would copy
  // the tree into itself again and again.
  std::filesystem::create_directory_symlink(dir.path(), dir / "src/my-skill/data/up");
  auto inst = installer();
  auto m = inst.install_from_path((dir / "src/my-skill").string());
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->name, "my-skill");
  const auto installed = dir / "skills/community/my-skill";
  EXPECT_TRUE(std::filesystem::exists(installed / "skill.json"));
  EXPECT_TRUE(std::filesystem::exists(installed / "data/a.txt"));
  // symlink_status looks at the entry and not at its target, so a link that was copied but leads
  // nowhere would still be noticed.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(installed / "data/leak.txt")));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(installed / "data/up")));
  EXPECT_FALSE(std::filesystem::exists(dir / "src/my-skill/skill.json"));  // the user's folder is untouched
  EXPECT_EQ(inst.install_from_path((dir / "src/my-skill").string()).error(), "skill 'my-skill' already installed");

  dir.write("deep/SKILL.md", "x");
  std::filesystem::path nested = dir / "deep";
  // Twenty nested folders go past the depth the copy allows. The failure must leave no partly
  // copied "deep" behind.
  for (int i = 0; i < 20; ++i) nested /= "d";
  dir.write(std::filesystem::relative(nested / "f.txt", dir.path()), "deep");
  auto too_deep = inst.install_from_path((dir / "deep").string());
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_TRUE(too_deep.error().starts_with("copy skill dir failed: ")) << too_deep.error();
  EXPECT_FALSE(std::filesystem::exists(dir / "skills/community/deep"));

  // A name given in skill.json is checked but not cleaned: "has space" is refused, while "PDF
  // Tools" in the front matter became PDF-Tools.
  dir.write("spaced/skill.json", R"({"name":"has space"})");
  dir.write("spaced/SKILL.md", "x");
  EXPECT_EQ(inst.install_from_path((dir / "spaced").string()).error(), "invalid skill name (allowed: A-Z a-z 0-9 _ -): 'has space'");
  EXPECT_FALSE(std::filesystem::exists(dir / "skills/community/has space"));
  dir.write("nomd/readme.txt", "x");
  EXPECT_TRUE(inst.install_from_path((dir / "nomd").string()).error().starts_with("无法从目录安装技能: "));
  EXPECT_EQ(inst.install_from_path((dir / "nowhere").string()).error(), "source path does not exist: " + (dir / "nowhere").string());

  // The builtin skill has no skill.json, yet its folder name is enough to reserve "core" against
  // an installation.
  dir.write("skills/builtin/core/SKILL.md", "builtin");
  dir.write("src/core/skill.json", R"({"name":"core"})");
  dir.write("src/core/SKILL.md", "x");
  EXPECT_EQ(inst.install_from_path((dir / "src/core").string()).error(), "'core' conflicts with a builtin skill");

  // Three separate refusals: a builtin skill stays, a name containing a slash is rejected as a
  // name before it can act as a path, and a valid but unknown name is reported as not found.
  EXPECT_EQ(inst.remove("core").error(), "'core' is a builtin skill and cannot be removed");
  EXPECT_EQ(inst.remove("a/b").error(), "invalid skill name (allowed: A-Z a-z 0-9 _ -): 'a/b'");
  EXPECT_EQ(inst.remove("gone").error(), "skill 'gone' not found in community");
  EXPECT_TRUE(inst.remove("my-skill").has_value());
  EXPECT_FALSE(std::filesystem::exists(installed));
}

// A folder whose SKILL.md names no skill installs under the folder's own name, as given by the user (the
// copy is staged elsewhere under a name of its own).
TEST_F(InstallTest, AFolderWithoutNameMetadataInstallsUnderItsOwnName) {
  auto commands = std::make_shared<SkillCommands>(installer());
  CommandRegistry registry;
  register_skill_commands(registry, commands);
  // The second source ends in a slash. The last component of such a path is empty, so the name
  // must be found in spite of it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report-writer", (dir / "src/report-writer").string()},
      {"notes_2", (dir / "src/notes_2").string() + "/"},
  };
  for (const auto& [name, source] : cases) {
    dir.write("src/" + name + "/SKILL.md", "# Steps\nWrite it down.");
    auto installed = registry.invoke("skill_install", {{"path", source}});
    ASSERT_TRUE(installed.has_value()) << source << ": " << installed.error();
    EXPECT_EQ((*installed)["name"], name) << source;
    EXPECT_EQ((*installed)["display_name"], name) << source;
    EXPECT_TRUE(std::filesystem::exists(dir / "skills/community" / name / "SKILL.md")) << source;
  }
  auto listed = registry.invoke("skill_list", Json::object());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  std::vector<std::string> names;
  for (const auto& entry : *listed) names.push_back(entry["name"].get<std::string>());
  // Sorted so that the test does not depend on the order in which the skills are listed.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"notes_2", "report-writer"}));
}

// A source that cannot be a skill is refused from what the folder itself shows, before a single file is
// copied: the staging area is never made. "." would otherwise copy the whole working folder first.
TEST_F(InstallTest, ASourceThatCannotBeASkillIsRefusedBeforeAnythingIsCopied) {
  for (int i = 0; i < 50; ++i) dir.write("bulky/f" + std::to_string(i) + ".txt", "x");
  dir.write("manifest-only/skill.json", R"({"name":"manifest-only"})");
  dir.write("linked/real.md", "---\nname: linked\n---\n");
  // The target is a proper SKILL.md, but the copy leaves links out, so the installed skill would
  // have none. The link therefore does not count as the file.
  std::filesystem::create_symlink(dir / "linked/real.md", dir / "linked/SKILL.md");
  dir.write("plain.txt", "x");
  // Each source comes with a fragment of its error. The fragment only has to occur in the message,
  // because some messages carry more text around it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".", "skill folder must be given as an absolute path, got \".\""},
      {"src/my-skill", "skill folder must be given as an absolute path"},
      {(dir / "bulky").string(), "无法从目录安装技能: " + (dir / "bulky").string() + "\nskill.json 缺失或无法解析"},
      {(dir / "manifest-only").string(), "技能目录根没有 SKILL.md"},
      {(dir / "linked").string(), "技能目录根没有 SKILL.md"},
      {(dir / "plain.txt").string(), "skill source is not a folder"},
  };
  auto inst = installer();
  for (const auto& [source, want] : cases) {
    const auto got = inst.install_from_path(source);
    ASSERT_FALSE(got.has_value()) << source;
    EXPECT_NE(got.error().find(want), std::string::npos) << source << ": " << got.error();
    EXPECT_FALSE(std::filesystem::exists(dir / "skills")) << source << ": something was staged";
  }
}

TEST_F(InstallTest, GitAddressesOtherThanHttpsAreRefusedBeforeGitRuns) {
  auto o = options();
  o.allow_loopback_git = false;
  SkillInstaller inst(SkillRegistry(folders()), o);
  for (const char* url : {"--upload-pack=touch /tmp/x", "file:///etc", "/tmp/repo", "http://127.0.0.1:1/x", "ext::sh -c id"}) {
    auto r = inst.install_from_git(url);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("Git clone failed: only https://")) << r.error();
  }
  EXPECT_TRUE(tmp_empty());
}

// The copy or clone of an installation runs without the registry lock: while a clone hangs on a server
// that has not answered yet, the list answers at once (with what is installed), a folder installation goes
// through, and two installations of one name still end with one skill and one refusal.
TEST_F(InstallTest, ASlowCloneHoldsNoLockAndOneNameIsInstalledOnce) {
  velkor::testing::HttpServer server;
  std::promise<void> entered;
  std::promise<void> release;
  // Shared because git may send the request more than once, and each handler call waits on it. For
  // the same reason `entered` is set through call_once: setting a promise twice throws.
  auto released = release.get_future().share();
  std::once_flag once;
  server.route("GET", "/slow/info/refs", [&](const velkor::testing::ReceivedRequest&, velkor::testing::HttpResponder& out) {
    std::call_once(once, [&] { entered.set_value(); });
    (void)released.wait_for(60s);
    out.respond(404, {{"Content-Type", "text/plain"}}, "gone");
  });
  auto commands = std::make_shared<SkillCommands>(installer());
  CommandRegistry registry;
  register_skill_commands(registry, commands);
  dir.write("src/a/SKILL.md", "---\nname: alpha\n---\nA.");
  ASSERT_TRUE(registry.invoke("skill_install", {{"path", (dir / "src/a").string()}}).has_value());

  auto clone = std::async(std::launch::async, [&] { return registry.invoke("skill_install_git", {{"url", server.url("/slow")}}); });
  // Only after git's request has arrived is the clone known to be in progress. Without this wait
  // the list could answer before the clone had begun and prove nothing.
  ASSERT_EQ(entered.get_future().wait_for(60s), std::future_status::ready) << "git never reached the server";
  auto listed = std::async(std::launch::async, [&] { return registry.invoke("skill_list", Json::object()); });
  // Kept in a variable and asserted later. An ASSERT at this point would leave the test with the
  // server still holding the request, and the futures from std::async would block in their
  // destructors.
  const bool answered = listed.wait_for(30s) == std::future_status::ready;
  dir.write("src/b/SKILL.md", "---\nname: beta\n---\nB.");
  // Skipped when the list hangs, since this installation runs on the test's own thread and could
  // then hang as well before the clone is released.
  auto folder = answered ? registry.invoke("skill_install", {{"path", (dir / "src/b").string()}}) : CommandResult{};
  release.set_value();
  auto cloned = clone.get();
  ASSERT_TRUE(answered) << "skill_list waited for the clone";
  // Just alpha: the list had finished before the installation of beta began.
  EXPECT_EQ(listed.get()->size(), 1u);
  ASSERT_TRUE(folder.has_value()) << folder.error();
  ASSERT_FALSE(cloned.has_value());
  EXPECT_TRUE(cloned.error().starts_with("Git clone failed: ")) << cloned.error();
  EXPECT_TRUE(tmp_empty());

  dir.write("src/c/SKILL.md", "---\nname: gamma\n---\nC.");
  std::vector<std::future<CommandResult>> racing;
  // All four use the same source and name. Which one wins is open, but exactly one may succeed,
  // and the others must get the ordinary "already installed" error rather than a failed copy.
  for (int i = 0; i < 4; ++i) {
    racing.push_back(std::async(std::launch::async, [&] { return registry.invoke("skill_install", {{"path", (dir / "src/c").string()}}); }));
  }
  int installed = 0;
  for (auto& r : racing) {
    auto out = r.get();
    if (out) ++installed;
    else EXPECT_EQ(out.error(), "skill 'gamma' already installed");
  }
  EXPECT_EQ(installed, 1);
  // alpha, beta and gamma. The failed clone and the three refused installations add nothing.
  EXPECT_EQ(registry.invoke("skill_list", Json::object())->size(), 3u);
  // Staging folders would lie directly under "skills" with this prefix. Neither the winner nor the
  // losers may leave one.
  for (const auto& entry : std::filesystem::directory_iterator(dir / "skills")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".installing")) << entry.path();
  }
}

// A repository served by `git daemon` on loopback.
class GitInstallTest : public InstallTest {
 protected:
  // The daemon listens on loopback only and maps /name to repos/name. --export-all serves
  // repositories without the marker file git otherwise asks for. spawn returns before the daemon
  // is ready, so make_repo does the waiting.
  void SetUp() override {
    port = velkor::testing::unused_loopback_port();
    std::filesystem::create_directories(dir / "repos");
    SpawnOptions s;
    s.program = "git";
    s.args = {"daemon", "--reuseaddr", "--export-all", "--listen=127.0.0.1", "--port=" + std::to_string(port),
              "--base-path=" + (dir / "repos").string(), (dir / "repos").string()};
    s.out = Stdio::Null;
    s.err = Stdio::Null;
    auto child = spawn(s);
    ASSERT_TRUE(child.has_value()) << child.error().to_string();
    daemon = std::make_unique<Child>(std::move(*child));
  }
  // Ends the whole process group, because git runs the daemon as a process of its own that starts
  // further ones for connections. The pointer is empty when SetUp could not start it.
  void TearDown() override {
    if (daemon) (void)daemon->terminate_group(5s);
  }

  void make_repo(const std::string& name, const std::map<std::string, std::string>& files) {
    const auto repo = dir / "repos" / name;
    for (const auto& [rel, text] : files) dir.write("repos/" + name + "/" + rel, text);
    // The identity is given on the command line, so the commit works on a machine where git has no
    // user configured.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"init", "-q"}, {"add", "-A"}, {"-c", "user.email=t@t", "-c", "user.name=t", "commit", "-q", "-m", "init"}}) {
      SpawnOptions s;
      s.program = "git";
      s.args = args;
      s.cwd = repo;
      auto r = run_capture(s, 60s);
      ASSERT_TRUE(r && r->status.success()) << (r ? r->err : r.error().to_string());
    }
    // Wait (bounded) until the daemon answers for this repository.
    for (int i = 0; i < 200; ++i) {
      auto r = run_capture("git", {"ls-remote", url(name)}, 10s);
      if (r && r->status.success()) return;
      // Serves as the pause between tries and as a check on the daemon: a status means it has
      // exited and further tries are pointless. An error from wait_for counts as still running.
      // The pauses add up to at most 200 x 50 ms = 10 s.
      if (daemon->wait_for(50ms).value_or(std::nullopt)) break;  // the daemon died
    }
    FAIL() << "git daemon never served " << name;
  }
  std::string url(const std::string& name) { return "git://127.0.0.1:" + std::to_string(port) + "/" + name; }

  std::uint16_t port = 0;
  std::unique_ptr<Child> daemon;
};

TEST_F(GitInstallTest, InstallsFromALoopbackRepositoryAndCleansUp) {
  make_repo("named", {{"SKILL.md", "---\nname: git-skill\ndescription: from git\n---\nSteps."}, {"data/x.txt", "x"}});
  auto commands = std::make_shared<SkillCommands>(SkillInstaller(SkillRegistry(folders()), options()));
  CommandRegistry registry;
  register_skill_commands(registry, commands);
  // The repository is called "named" but the skill installs as "git-skill", the name from its
  // front matter.
  auto r = registry.invoke("skill_install_git", {{"url", url("named")}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["name"], "git-skill");
  EXPECT_TRUE(std::filesystem::exists(dir / "skills/community/git-skill/data/x.txt"));
  EXPECT_TRUE(tmp_empty());
  EXPECT_EQ(registry.invoke("skill_list", Json::object())->size(), 1u);
  EXPECT_EQ(*registry.invoke("skill_remove", {{"name", "git-skill"}}), Json(nullptr));

  // Unlike a local folder, a repository without metadata does not fall back to a folder name; it
  // is refused, and its clone is removed from tmp.
  make_repo("anonymous", {{"SKILL.md", "no front matter"}});
  auto anon = registry.invoke("skill_install_git", {{"url", url("anonymous")}});
  ASSERT_FALSE(anon.has_value());
  EXPECT_TRUE(anon.error().starts_with("仓库未提供任何名称元数据")) << anon.error();
  EXPECT_TRUE(tmp_empty());

  // No such repository was made, so git itself fails. The cleanup must work on this path too.
  auto missing = registry.invoke("skill_install_git", {{"url", url("nope")}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("Git clone failed: ")) << missing.error();
  EXPECT_TRUE(tmp_empty());
}

}  // namespace
}  // namespace velkor::skill
