#pragma once
// A hand-off tree in a temporary folder, and the small outside programs the tests check files with.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "handoff/agent_dir.hpp"
#include "support/temp_env.hpp"
#include "utils/fs.hpp"
#include "utils/json.hpp"
#include "utils/process.hpp"

namespace velkor::handoff::testing {

struct HandoffTree {
  velkor::testing::TempDir dir;
  HandoffPlaces places;
  HandoffTree() {
    places.plugin_root = dir / "workspace" / "plugin";
    places.data_dir = dir / "data";
    places.config_dir = dir / "config";
    std::filesystem::create_directories(places.plugin_root);
  }
  std::filesystem::path root() const { return handoff_root(places); }
  std::string read(const std::filesystem::path& p) const { return read_file_bytes(p).value_or("<missing>"); }
};

// Runs a program and answers its exit code and output; the test fails when it cannot start.
// `env` changes the child's environment alone, so runs may go on from several threads at once.
inline std::pair<int, std::string> run_program(const std::string& program, const std::vector<std::string>& args,
                                               const std::filesystem::path& cwd = {},
                                               std::map<std::string, std::optional<std::string>> env = {}) {
  SpawnOptions options;
  options.program = program;
  options.args = args;
  options.env = std::move(env);
  if (!cwd.empty()) options.cwd = cwd;
  options.out = Stdio::Pipe;
  options.err = Stdio::Pipe;
  auto ran = run_capture(std::move(options), std::chrono::seconds(60));
  EXPECT_TRUE(ran) << program << ": " << (ran ? "" : ran.error().to_string());
  if (!ran) return {-1, ""};
  return {ran->status.code.value_or(-1), ran->out + ran->err};
}

// An external agent's shell following its brief: the token from the brief's token line, then the report
// command of that kind ("progress", "done", ...) run as it stands there. Answers the code and output.
inline std::pair<int, std::string> agent_reports(const std::filesystem::path& brief, const std::string& kind,
                                                 const std::filesystem::path& agent_dir) {
  const std::string script =
      "set -e\n"
      "token=$(sed -n 's/^令牌 token: //p' \"$1\")\n"
      "line=$(sed -n \"s/^  $2: *//p\" \"$1\" | sed \"s/<令牌见上>/$token/\")\n"
      "test -n \"$line\"\n"
      "eval \"$line\"\n";
  return run_program("sh", {"-c", script, "agent", brief.string(), kind}, agent_dir, {{"VELKOR_HANDOFF_TOKEN", std::nullopt}});
}

// A git repository with one commit; answers the commit.
inline std::string make_repo(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const auto git = [&](std::vector<std::string> args) {
    std::vector<std::string> full = {"-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@example.invalid"};
    full.insert(full.end(), args.begin(), args.end());
    return run_program("git", full);
  };
  EXPECT_EQ(git({"init", "-q", "-b", "main"}).first, 0);
  write_file_atomic(dir / "a.txt", "one\n").value();
  EXPECT_EQ(git({"add", "a.txt"}).first, 0);
  EXPECT_EQ(git({"commit", "-q", "-m", "one"}).first, 0);
  auto [rc, head] = run_program("git", {"-C", dir.string(), "rev-parse", "HEAD"});
  EXPECT_EQ(rc, 0);
  while (!head.empty() && (head.back() == '\n')) head.pop_back();
  return head;
}

}  // namespace velkor::handoff::testing
