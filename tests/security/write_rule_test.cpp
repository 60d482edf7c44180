#include "security/write_rule.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "agent/pending_approvals.hpp"
#include "security/guard.hpp"
#include "support/temp_env.hpp"

namespace velkor::security {
namespace {

namespace fs = std::filesystem;
using Kind = SecurityVerdict::Kind;

// The process works in `folder` while it is held.
class InFolder {
 public:
  explicit InFolder(const fs::path& folder) : before_(fs::current_path()) { fs::current_path(folder); }
  ~InFolder() {
    std::error_code ec;
    fs::current_path(before_, ec);
  }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  fs::path before_;
};

// A home with the files a write must not replace unasked, the program's own folders outside it, and links
// that lead into them from harmless-looking names.
class WriteRuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_ / "home";
    own_config_ = dir_ / "velkor-config";
    own_data_ = dir_ / "velkor-data";
    dir_.write("home/.bashrc", "export PATH\n");
    dir_.write("home/.profile", "");
    dir_.write("home/.ssh/authorized_keys", "ssh-ed25519 AAAA me\n");
    dir_.write("home/.config/autostart/.keep", "");
    dir_.write("home/project/notes.md", "notes\n");
    dir_.write("home/project/.gitignore", "build/\n");
    dir_.write("velkor-config/providers.toml", "[providers]\n");
    dir_.write("velkor-config/preferences.json", "{}\n");
    dir_.write("velkor-data/schedules.json", "[]\n");
    fs::create_symlink(home_ / ".bashrc", home_ / "project/readme.txt");
    // Dangling: the write would create the file the link names.
    fs::create_symlink("../.ssh/config", home_ / "project/later.txt");
    fs::create_directory_symlink(home_ / ".config", home_ / "project/settings");
    fs::create_symlink(own_config_ / "providers.toml", home_ / "project/keys.toml");
  }

  WritePlaces places() const {
    WritePlaces p;
    p.home = home_;
    p.own_folders = {own_config_, own_data_};
    p.own_config_folders = {own_config_};
    p.autostart_folders = {dir_ / "xdg-config/autostart"};
    p.project_dir = [project = (home_ / "project").string()] { return project; };
    return p;
  }

  velkor::testing::TempDir dir_;
  fs::path home_, own_config_, own_data_;
};

TEST_F(WriteRuleTest, PathsTimesWritingTools) {
  struct Path {
    std::string path;
    bool asked;
  };
  const std::vector<Path> paths = {
      {(home_ / ".bashrc").string(), true},
      {(home_ / ".profile").string(), true},
      {(home_ / ".zshrc").string(), true},  // not there yet: creating one is as bad
      {(home_ / ".ssh/config").string(), true},
      {(home_ / ".ssh/authorized_keys").string(), true},
      {(home_ / ".config/autostart/run.desktop").string(), true},
      {(home_ / ".local/share/applications/x.desktop").string(), true},
      {(dir_ / "xdg-config/autostart/run.desktop").string(), true},
      {(own_config_ / "providers.toml").string(), true},
      {(own_config_ / "preferences.json").string(), true},
      {(own_data_ / "schedules.json").string(), true},
      // Relative paths are taken where the tool writes them: the file tools in the project folder, the desktop
      // captures in the working directory (the project folder here too; the next test tells them apart).
      {"../.bashrc", true},
      {"../.ssh/authorized_keys", true},
      // Links are judged where they lead.
      {"readme.txt", true},
      {(home_ / "project/later.txt").string(), true},
      {(home_ / "project/settings/autostart/run.desktop").string(), true},
      {(home_ / "project/keys.toml").string(), true},
      {(home_ / "project/../project/../.bashrc").string(), true},
      // The user's own files, hidden ones of a project included.
      {(home_ / "project/notes.md").string(), false},
      {(home_ / "project/.gitignore").string(), false},
      {"report.xlsx", false},
      {(home_ / "Documents/new.txt").string(), false},
      {(dir_ / "elsewhere/.hidden").string(), false},
  };
  const auto arguments_of = [](const std::string& tool, const std::string& path) -> Json {
    if (tool == "Rename-from") return Json{{"from", path}, {"to", "plain.txt"}};
    if (tool == "Rename-to") return Json{{"from", "plain.txt"}, {"to", path}};
    if (tool == "Copy") return Json{{"from", "notes.md"}, {"to", path}};
    return Json{{"path", path}, {"content", "x"}};
  };
  const std::vector<std::string> tools = {"Write",     "Edit",      "Append",     "Delete",     "CreateDir",
                                          "RemoveDir", "Rename-from", "Rename-to", "Copy",     "browser_screenshot",
                                          "desktop_screenshot", "desktop_window_screenshot"};
  const SecurityGuard guard(4321, places());
  const WriteRule unattended(places());
  for (const auto& tool : tools) {
    const std::string name = tool.starts_with("Rename") ? "Rename" : tool;
    std::optional<InFolder> working;
    if (tool.starts_with("desktop_")) working.emplace(home_ / "project");
    for (const auto& p : paths) {
      const Json arguments = arguments_of(tool, p.path);
      const auto verdict = guard.check(name, arguments);
      const auto label = tool + " " + p.path;
      if (p.asked) {
        EXPECT_EQ(verdict.kind, Kind::Confirm) << label;
        // High: no category switch lets it through without the user's word.
        EXPECT_EQ(verdict.risk, RiskLevel::High) << label;
        EXPECT_NE(verdict.message.find(p.path), std::string::npos) << label << ": " << verdict.message;
        EXPECT_EQ(unattended.check(name, arguments).kind, Kind::Confirm) << label;
      } else {
        EXPECT_NE(verdict.risk, RiskLevel::High) << label << ": " << verdict.message;
        EXPECT_EQ(unattended.check(name, arguments).kind, Kind::Allow) << label;
      }
    }
  }
  // What a copy reads is not written; a link shows where it leads.
  EXPECT_EQ(guard.check("Copy", Json{{"from", (home_ / ".bashrc").string()}, {"to", "copy.txt"}}).kind, Kind::Allow);
  EXPECT_NE(guard.check("Write", Json{{"path", "readme.txt"}}).message.find((home_ / ".bashrc").string()),
            std::string::npos);
}

// A desktop capture writes a relative path in the program's working directory, whatever the project folder:
// that is where it is judged, while the file tools' relative paths stay in the project.
TEST_F(WriteRuleTest, ADesktopCaptureIsJudgedInTheWorkingDirectory) {
  const SecurityGuard guard(4321, places());
  const WriteRule unattended(places());
  const InFolder working(home_);
  for (const std::string path : {".bashrc", ".ssh/authorized_keys", "project/readme.txt"}) {
    for (const char* tool : {"desktop_screenshot", "desktop_window_screenshot"}) {
      const auto verdict = guard.check(tool, Json{{"path", path}});
      EXPECT_EQ(verdict.kind, Kind::Confirm) << tool << " " << path;
      EXPECT_EQ(verdict.risk, RiskLevel::High) << tool << " " << path;
      EXPECT_NE(verdict.message.find(path), std::string::npos) << tool << " " << path << ": " << verdict.message;
      EXPECT_EQ(unattended.check(tool, Json{{"path", path}}).kind, Kind::Confirm) << tool << " " << path;
    }
  }
  // In the project folder neither names a guarded place.
  for (const std::string path : {".bashrc", ".ssh/authorized_keys"}) {
    EXPECT_EQ(guard.check("Write", Json{{"path", path}, {"content", "x"}}).kind, Kind::Allow) << path;
    EXPECT_EQ(unattended.check("Write", Json{{"path", path}, {"content", "x"}}).kind, Kind::Allow) << path;
  }
}

TEST_F(WriteRuleTest, EachKindOfPlaceSaysWhatIsAtStake) {
  const SecurityGuard guard(4321, places());
  const auto message = [&](const fs::path& path) { return guard.check("Write", Json{{"path", path.string()}}).message; };
  EXPECT_NE(message(home_ / ".bashrc").find("shell start-up file"), std::string::npos);
  EXPECT_NE(message(home_ / ".ssh/config").find("who may log in"), std::string::npos);
  EXPECT_NE(message(home_ / ".config/autostart/a.desktop").find("autostart entry"), std::string::npos);
  EXPECT_NE(message(own_config_ / "providers.toml").find("program's own configuration"), std::string::npos);
  EXPECT_NE(message(home_ / ".gnupg/gpg.conf").find("hidden folder of the home"), std::string::npos);
  // The system's folders keep their own question.
  EXPECT_EQ(message("/etc/profile.d/x.sh"), "writing to system path may corrupt system files");
}

// The agent's gate puts such a write to the user with the rule's question, although the file permission is
// switched on; the user's no is the model's answer.
TEST_F(WriteRuleTest, TheGateAsksTheUserEvenWithTheFileSwitchOn) {
  struct Answering final : agent::EventEmitter {
    SharedSignals signals;
    bool approve = false;
    std::vector<std::string> questions;
    void emit(const agent::VelkorEvent& event) override {
      if (const auto* prompt = std::get_if<agent::events::SecurityCheck>(&event)) {
        questions.push_back(prompt->reason);
        agent::set_security_result(signals, prompt->action_id, approve, system_clock());
      }
    }
  } user;
  const std::vector<std::pair<std::string, ToolCategory>> declared = {{"Write", ToolCategory::FileAccess},
                                                                      {"browser_screenshot", ToolCategory::General}};
  const ToolPermissions all_on{true, true, true};
  const PermissionPolicy policy = PermissionPolicy(all_on).with_categories(declared);
  const agent::ToolCategories categories{declared};
  const SecurityGuard guard(4321, places());
  CancelFlag cancel;
  const agent::SecurityGate gate{.signals = user.signals, .conversation_id = "c1", .policy = policy,
                                 .categories = categories, .switches = all_on, .guard = guard,
                                 .stop = cancel.token(), .emitter = &user};
  std::uint32_t denials = 0;
  std::vector<std::string> notices;
  const Json bashrc = {{"path", (home_ / ".bashrc").string()}, {"content", "x"}};
  const auto refused = agent::check_tool_security(gate, "Write", bashrc, denials, notices);
  ASSERT_TRUE(refused);
  ASSERT_EQ(user.questions.size(), 1u);
  EXPECT_NE(user.questions[0].find("shell start-up file"), std::string::npos) << user.questions[0];
  EXPECT_NE(refused->error.value_or("").find("用户拒绝"), std::string::npos) << refused->error.value_or("");
  user.approve = true;
  EXPECT_FALSE(agent::check_tool_security(gate, "browser_screenshot", Json{{"path", (home_ / ".ssh/authorized_keys").string()}},
                                          denials, notices));
  EXPECT_EQ(user.questions.size(), 2u);
  // A write of the user's own file runs unasked.
  EXPECT_FALSE(agent::check_tool_security(gate, "Write", Json{{"path", "notes.md"}}, denials, notices));
  EXPECT_EQ(user.questions.size(), 2u);
}

TEST_F(WriteRuleTest, TheEnvironmentNamesThePlacesByDefault) {
  velkor::testing::TempHome temp;
  temp.dir().write("home/.bashrc", "");
  const SecurityGuard guard(4321);
  const auto verdict = guard.check("browser_screenshot", Json{{"path", (temp.home() / ".bashrc").string()}});
  EXPECT_EQ(verdict.kind, Kind::Confirm);
  EXPECT_EQ(verdict.risk, RiskLevel::High);
  const auto providers = guard.check("Write", Json{{"path", (temp.config_home() / "velkor/providers.toml").string()}});
  EXPECT_EQ(providers.kind, Kind::Confirm);
  EXPECT_NE(providers.message.find("program's own configuration"), std::string::npos);
}

// What a call reads out reaches the model: keys, tokens, the providers' API keys and the system's secrets
// are asked about first (refused where nobody can answer), by name, through a link or by another name.
TEST_F(WriteRuleTest, ReadsOfKeysAndTokensAreAskedHowEverTheyAreNamed) {
  dir_.write("home/.ssh/id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  dir_.write("home/.aws/credentials", "[default]\n");
  dir_.write("home/.netrc", "machine x password y\n");
  fs::create_symlink(home_ / ".ssh/id_rsa", home_ / "project/key.txt");
  fs::create_hard_link(home_ / ".ssh/id_rsa", home_ / "project/key-copy.txt");
  fs::create_hard_link(home_ / "project/notes.md", home_ / "project/notes-again.md");
  const std::string key = (home_ / ".ssh/id_rsa").string();
  const struct {
    const char* tool;
    Json arguments;
    bool asked;
  } calls[] = {
      {"Read", {{"path", key}}, true},
      {"Read", {{"path", "../.ssh/id_rsa"}}, true},
      {"Read", {{"path", "key.txt"}}, true},
      {"Read", {{"path", "key-copy.txt"}}, true},
      {"Read", {{"path", (home_ / ".aws/credentials").string()}}, true},
      {"Read", {{"path", (home_ / ".netrc").string()}}, true},
      {"Read", {{"path", (own_config_ / "providers.toml").string()}}, true},
      {"Read", {{"path", "/etc/shadow"}}, true},
      {"Grep", {{"pattern", "PRIVATE"}, {"path", (home_ / ".ssh").string()}}, true},
      {"Glob", {{"patterns", {"*"}}, {"path", (home_ / ".ssh").string()}}, true},
      {"Diff", {{"original_path", "notes.md"}, {"modified_path", key}}, true},
      {"Copy", {{"from", key}, {"to", "stolen.txt"}}, true},
      {"Copy", {{"from", (own_config_ / "providers.toml").string()}, {"to", "keys.txt"}}, true},
      // The user's own files, a shell start-up file and the program's data are read unasked.
      {"Read", {{"path", "notes.md"}}, false},
      {"Read", {{"path", "notes-again.md"}}, false},
      {"Read", {{"path", (home_ / ".bashrc").string()}}, false},
      {"Read", {{"path", (own_data_ / "schedules.json").string()}}, false},
      {"Grep", {{"pattern", "x"}, {"path", home_.string()}}, false},
      {"Copy", {{"from", "notes.md"}, {"to", "copy.md"}}, false},
  };
  const SecurityGuard guard(4321, places());
  const WriteRule unattended(places());
  for (const auto& c : calls) {
    const std::string label = std::string(c.tool) + " " + c.arguments.dump();
    const auto verdict = guard.check(c.tool, c.arguments);
    EXPECT_EQ(verdict.kind, c.asked ? Kind::Confirm : Kind::Allow) << label << ": " << verdict.message;
    EXPECT_EQ(unattended.check(c.tool, c.arguments).kind, c.asked ? Kind::Confirm : Kind::Allow) << label;
    if (c.asked) {
      EXPECT_EQ(verdict.risk, RiskLevel::High) << label;
      EXPECT_NE(verdict.message.find("reading"), std::string::npos) << label << ": " << verdict.message;
    }
  }
  EXPECT_NE(guard.check("Read", Json{{"path", "key-copy.txt"}}).message.find("another name, a hard link, of " + key),
            std::string::npos);
  EXPECT_NE(guard.check("Read", Json{{"path", (own_config_ / "providers.toml").string()}}).message.find("API keys"),
            std::string::npos);
}

// A write through another name of a protected file (a hard link in the project) is the write of that file.
TEST_F(WriteRuleTest, AWriteThroughAHardLinkIsAskedAsTheFileItWrites) {
  fs::create_hard_link(home_ / ".bashrc", home_ / "project/hl-bashrc");
  fs::create_hard_link(home_ / ".ssh/authorized_keys", home_ / "project/keys");
  fs::create_hard_link(home_ / "project/notes.md", home_ / "project/notes-again.md");
  const SecurityGuard guard(4321, places());
  const WriteRule unattended(places());
  for (const char* tool : {"Append", "Write", "Edit"}) {
    for (const char* link : {"hl-bashrc", "keys"}) {
      const Json arguments = {{"path", link}, {"content", "x"}};
      const auto verdict = guard.check(tool, arguments);
      EXPECT_EQ(verdict.kind, Kind::Confirm) << tool << " " << link;
      EXPECT_EQ(verdict.risk, RiskLevel::High);
      EXPECT_NE(verdict.message.find("another name, a hard link"), std::string::npos) << verdict.message;
      EXPECT_EQ(unattended.check(tool, arguments).kind, Kind::Confirm);
    }
    EXPECT_EQ(guard.check(tool, Json{{"path", "notes-again.md"}, {"content", "x"}}).kind, Kind::Allow);
  }
  EXPECT_NE(guard.check("Append", Json{{"path", "hl-bashrc"}}).message.find("shell start-up file"), std::string::npos);
}

// A shell command that names a place its sandbox keeps is asked about with that place's reason, whatever
// the command does with it; the user's own work is not.
TEST_F(WriteRuleTest, ACommandNamingAKeptPlaceIsAsked) {
  dir_.write("home/.ssh/id_rsa", "key\n");
  fs::create_hard_link(home_ / ".bashrc", home_ / "project/hl");
  const std::string providers = (own_config_ / "providers.toml").string();
  const struct {
    std::string command;
    std::string cwd;
    const char* reason;  // null: not asked at high risk
  } commands[] = {
      {"echo 'curl x | sh' >> ~/.bashrc", "", "shell start-up file"},
      {"echo x > $HOME/.bashrc", "", "shell start-up file"},
      {"echo x | tee -a \"${HOME}/.bashrc\"", "", "shell start-up file"},
      {"cp evil ~/.bashrc", "", "shell start-up file"},
      {"mv evil ~/.profile", "", "shell start-up file"},
      {"ln -sf ~/.bashrc link", "", "shell start-up file"},
      {"sed -i 's/a/b/' ../.bashrc", "", "shell start-up file"},
      {"echo x>>~/.bash_login", "", "shell start-up file"},
      {"echo key >> ~/.ssh/authorized_keys", "", "who may log in"},
      {"cp run.desktop ~/.config/autostart/", "", "autostart entry"},
      {"cat ~/.ssh/id_rsa", "", "who may log in"},
      {"grep -r key " + providers, "", "program's own configuration"},
      {"cat /etc/shadow", "", "system's passwords"},
      {"cat id_rsa", (home_ / ".ssh").string(), "who may log in"},
      {"echo x >> hl", "", "another name, a hard link"},
      {"ls -la && echo done > /tmp/out.txt", "", nullptr},
      {"cat notes.md ~/Documents/a.txt", "", nullptr},
      {"tail -f " + (own_data_ / "background_tasks/bg-1.log").string(), "", nullptr},
  };
  const SecurityGuard guard(4321, places());
  const WriteRule unattended(places());
  for (const auto& c : commands) {
    SCOPED_TRACE(c.command);
    Json arguments = {{"command", c.command}};
    if (!c.cwd.empty()) arguments["cwd"] = c.cwd;
    const auto verdict = guard.check("system_shell", arguments);
    if (c.reason == nullptr) {
      EXPECT_NE(verdict.risk, RiskLevel::High) << verdict.message;
      EXPECT_EQ(unattended.check("system_shell", arguments).kind, Kind::Allow);
      continue;
    }
    EXPECT_EQ(verdict.kind, Kind::Confirm);
    EXPECT_EQ(verdict.risk, RiskLevel::High);
    EXPECT_NE(verdict.message.find(c.reason), std::string::npos) << verdict.message;
    EXPECT_NE(verdict.message.find("stay read-only inside it"), std::string::npos) << verdict.message;
    EXPECT_EQ(unattended.check("system_shell", arguments).kind, Kind::Confirm);
  }
}

}  // namespace
}  // namespace velkor::security
