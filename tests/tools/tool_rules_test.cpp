// Rules the system tools' handlers share with their descriptions: secret-looking environment names are
// refused, and a kill by name ends exactly the processes of that name and says when it ended none.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_env.hpp"
#include "tools/definitions/tool_rules.hpp"
#include "tools/definitions/tool_specs.hpp"
#include "utils/process.hpp"
#include "utils/uuid.hpp"

namespace velkor::tools {
namespace {

TEST(ToolRules, SecretLookingEnvNames) {
  struct Case {
    const char* name;
    bool secret;
  };
  const Case cases[] = {
      {"OPENAI_API_KEY", true}, {"github_token", true},   {"AWS_SECRET_ACCESS_KEY", true},
      {"DB_Password", true},    {"keyring_dir", true},    {"PATH", false},
      {"HOME", false},          {"LANG", false},          {"PASSWD", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_secret_env_name(c.name), c.secret) << c.name;
  EXPECT_NE(secret_env_refusal("MY_TOKEN").find("'MY_TOKEN'"), std::string::npos);
  // The description stays the fixed text; the refusal itself tells the model which rule it met.
  EXPECT_NE(secret_env_refusal("MY_TOKEN").find("KEY, TOKEN, SECRET or PASSWORD"), std::string::npos);
  EXPECT_EQ(find_tool_spec("system_env_get")->description, "Read an environment variable");
}

TEST(ToolRules, PkillArgumentsMatchTheWholeNameLiterally) {
  EXPECT_EQ(*pkill_exact_args("firefox", false), (std::vector<std::string>{"-TERM", "-x", "--", "firefox"}));
  EXPECT_EQ(*pkill_exact_args("-9", true), (std::vector<std::string>{"-KILL", "-x", "--", "-9"}));
  EXPECT_EQ(exact_name_pattern(".*"), "\\.\\*");
  EXPECT_EQ(exact_name_pattern("a+b(c)|[d]{2}^$\\?"), "a\\+b\\(c\\)\\|\\[d\\]\\{2\\}\\^\\$\\\\\\?");
  EXPECT_FALSE(pkill_exact_args("", false));
  EXPECT_FALSE(pkill_exact_args("a\nb", false));
  EXPECT_FALSE(pkill_exact_args(std::string_view("a\0b", 3), false));
}

TEST(ToolRules, PkillExitCodesNeverReportAnEmptyKillAsDone) {
  EXPECT_EQ(interpret_pkill_exit("x", 0).text, "Killed process 'x'");
  EXPECT_TRUE(interpret_pkill_exit("x", 0).success);
  for (int code : {1, 2, 3, -1}) EXPECT_FALSE(interpret_pkill_exit("x", code).success) << code;
  EXPECT_NE(interpret_pkill_exit("x", 1).text.find("No process named 'x' matched"), std::string::npos);
}

TEST(ToolRules, OwnProcessNameIsRecognised) {
  EXPECT_TRUE(is_own_process_name("velkor_tools_te"));  // the kernel keeps 15 bytes of the name
  EXPECT_FALSE(is_own_process_name("velkor_tools_tests_not_me"));
  EXPECT_FALSE(is_own_process_name(""));
}

// A copy of sleep under a name no other process on the machine has, so pkill can only reach ours.
struct NamedSleeper {
  std::string name;
  std::filesystem::path program;
  std::optional<Child> child;

  NamedSleeper(const velkor::testing::TempDir& dir, std::string base_name) : name(std::move(base_name)) {
    program = dir / name;
    std::filesystem::copy_file("/bin/sleep", program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    auto started = spawn(SpawnOptions{.program = program.string(), .args = {"300"}});
    if (started) child.emplace(std::move(*started));
  }
  ~NamedSleeper() {
    if (child && !child->status()) (void)child->terminate_group(std::chrono::milliseconds(200));
  }
  bool running() { return child && child->try_wait().value_or(std::nullopt) == std::nullopt; }
};

// Only children of this test program can match (-P): whatever the arguments under test come to, a real
// pkill never reaches the machine's other processes.
std::vector<std::string> children_only(std::vector<std::string> args) {
  args.insert(args.begin() + (args.empty() ? 0 : 1), {"-P", std::to_string(::getpid())});
  return args;
}

int run_pkill(const std::vector<std::string>& args) {
  auto done = run_capture("pkill", children_only(args), std::chrono::seconds(10));
  return done && done->status.code ? *done->status.code : -1;
}

TEST(ToolRules, PkillWithExactArgumentsEndsOnlyThatName) {
  velkor::testing::TempDir dir;
  const std::string tag = new_uuid_v4().substr(0, 6);
  NamedSleeper target(dir, "vk" + tag + "ab");
  NamedSleeper lookalike(dir, "vk" + tag + "abc");
  ASSERT_TRUE(target.running());
  ASSERT_TRUE(lookalike.running());
  // The process table shows the name only once exec has happened; wait for it, bounded.
  for (int i = 0; i < 100 && run_capture("pgrep", children_only({"-x", "--", target.name}), std::chrono::seconds(5))->status.code != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // A pattern character in the name does not widen the match: "vk<tag>a." names nothing.
  const auto dotted = interpret_pkill_exit("x", run_pkill(*pkill_exact_args("vk" + tag + "a.", true)));
  EXPECT_FALSE(dotted.success);

  const auto killed = interpret_pkill_exit(target.name, run_pkill(*pkill_exact_args(target.name, true)));
  EXPECT_TRUE(killed.success) << killed.text;
  ASSERT_TRUE(target.child->wait_for(std::chrono::seconds(10)).value_or(std::nullopt).has_value());
  EXPECT_TRUE(lookalike.running()) << "a longer name that merely starts the same was killed";

  const auto again = interpret_pkill_exit(target.name, run_pkill(*pkill_exact_args(target.name, true)));
  EXPECT_FALSE(again.success);
  EXPECT_NE(again.text.find("No process named"), std::string::npos);
}

}  // namespace
}  // namespace velkor::tools
