// The hook configuration file as a user writes it: each hook point, the options, and the mistakes that
// must make the whole file invalid rather than silently drop a hook.
#include "hooks/hook_file.hpp"

#include <gtest/gtest.h>

#include "support/temp_env.hpp"

namespace velkor::hooks {
namespace {

using namespace std::chrono_literals;

// The second argument is the folder that relative script paths are joined to. `sub/start.sh`
// becomes `/etc/velkor/hooks/sub/start.sh`, while `/opt/post.sh` is already absolute and stays as
// written.
TEST(HookFile, ReadsEveryHookPointAndOption) {
  auto config = parse_hook_config(
      "pre_tool_call: pre.sh\npost_tool_call: /opt/post.sh\nsession_start: sub/start.sh\nsession_end: end\n"
      "timeout_ms: 2500\nveto_when_unavailable: true\n",
      "/etc/velkor/hooks");
  ASSERT_TRUE(config) << config.error().to_string();
  EXPECT_EQ(config->pre_tool_call, std::filesystem::path("/etc/velkor/hooks/pre.sh"));
  EXPECT_EQ(config->post_tool_call, std::filesystem::path("/opt/post.sh"));
  EXPECT_EQ(config->session_start, std::filesystem::path("/etc/velkor/hooks/sub/start.sh"));
  EXPECT_EQ(config->session_end, std::filesystem::path("/etc/velkor/hooks/end"));
  EXPECT_EQ(config->timeout, 2500ms);
  EXPECT_TRUE(config->veto_when_unavailable);
}

TEST(HookFile, AnEmptyFileNamesNoScript) {
  // Three spellings of an empty document: no text, only a comment, and `~`, which is YAML's null.
  // All must parse successfully, unlike the list `- pre.sh` in the mistakes test, which is
  // refused.
  for (const char* text : {"", "# nothing yet\n", "~\n"}) {
    auto config = parse_hook_config(text, "/h");
    ASSERT_TRUE(config) << text;
    EXPECT_FALSE(config->any()) << text;
    EXPECT_EQ(config->timeout, kDefaultHookTimeout);
  }
}

TEST(HookFile, MistakesMakeTheWholeFileInvalidAndSayWhere) {
  struct Case {
    const char* text;
    const char* says;
  };
  // Each case holds one mistake and a fragment of its message. The numbers probe the edges of
  // `timeout_ms`: 0 and 600001 are refused for their size, 1.5 for its fraction. For the unclosed
  // bracket only `line ` is expected, so the YAML parser's own wording is not pinned.
  const Case cases[] = {
      {"pre_tool_cal: pre.sh\n", "unknown key `pre_tool_cal`"},
      {"pre_tool_call: a.sh\npre_tool_call: b.sh\n", "duplicate key `pre_tool_call`"},
      {"pre_tool_call: [a.sh]\n", "`pre_tool_call` must be the path of a script"},
      {"pre_tool_call: \"\"\n", "`pre_tool_call` must be the path of a script"},
      {"timeout_ms: 0\n", "`timeout_ms` must be a whole number"},
      {"timeout_ms: 600001\n", "`timeout_ms` must be a whole number"},
      {"timeout_ms: 1.5\n", "`timeout_ms` must be a whole number"},
      {"veto_when_unavailable: yes please\n", "`veto_when_unavailable` must be true or false"},
      {"- pre.sh\n", "expected a mapping"},
      {"pre_tool_call: [unclosed\n", "line "},
  };
  for (const auto& c : cases) {
    auto config = parse_hook_config(c.text, "/h");
    ASSERT_FALSE(config) << c.text;
    EXPECT_NE(config.error().to_string().find(c.says), std::string::npos) << c.text << " -> " << config.error().to_string();
  }
  EXPECT_NE(parse_hook_config("a: 1\nsessoin_end: x\n", "/h").error().to_string().find("line 1"), std::string::npos);
}

TEST(HookFile, LoadingAFileAnchorsItsScriptsAndNamesItWhenBroken) {
  velkor::testing::TempHome home;
  const auto dir = home.root() / "config" / "hooks";
  // The result is dereferenced without a check because a missing file has to give a usable, empty
  // configuration and not an error.
  EXPECT_FALSE(load_hook_config(dir / kHooksFileName)->any()) << "no file is no hook";

  home.dir().write("config/hooks/hooks.yaml", "session_end: end.sh\n");
  auto config = load_hook_config(dir / kHooksFileName);
  ASSERT_TRUE(config) << config.error().to_string();
  // No folder is passed when loading, so a relative script is joined to the folder that holds the
  // configuration file.
  EXPECT_EQ(config->session_end, dir / "end.sh");

  home.dir().write("config/hooks/hooks.yaml", "session_ends: end.sh\n");
  auto broken = load_hook_config(dir / kHooksFileName);
  ASSERT_FALSE(broken);
  // The message must carry the full path as well as the mistake, since the caller of the load
  // supplies no other context to it.
  EXPECT_NE(broken.error().to_string().find((dir / kHooksFileName).string()), std::string::npos);
  EXPECT_NE(broken.error().to_string().find("unknown key `session_ends`"), std::string::npos);
}

}  // namespace
}  // namespace velkor::hooks
