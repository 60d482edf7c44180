#include "utils/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "../support/temp_env.hpp"
#include "utils/cancel.hpp"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Living (non-zombie) processes in a process group, from /proc.
std::vector<pid_t> live_members(pid_t pgid) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') out.push_back(std::stoi(name));
  }
  return out;
}

bool group_gone_within(pid_t pgid, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!live_members(pgid).empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

Child spawn_sh(const std::string& script, Stdio out = Stdio::Null) {
  SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", script};
  o.out = out;
  auto child = spawn(o);
  EXPECT_TRUE(child) << child.error().to_string();
  return std::move(*child);
}

TEST(Spawn, ExitCodesSignalsAndMissingPrograms) {
  struct Case {
    const char* script;
    ExitStatus status;
  };
  const Case cases[] = {
      {"exit 0", {0, std::nullopt}},
      {"exit 3", {3, std::nullopt}},
      {"kill -9 $$", {std::nullopt, SIGKILL}},
  };
  for (const auto& c : cases) {
    auto child = spawn_sh(c.script);
    auto status = child.wait_for(10s);
    ASSERT_TRUE(status && *status) << c.script;
    EXPECT_EQ(**status, c.status) << c.script;
    EXPECT_EQ(child.try_wait().value(), c.status) << "the status stays known after reaping";
  }
  SpawnOptions missing;
  missing.program = "/nonexistent/velkor-no-such-program";
  const auto r = spawn(missing);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("velkor-no-such-program"), std::string::npos) << r.error().to_string();
}

TEST(Spawn, WritingToTheStdinOfAChildThatEndedFailsTheWriteAndKeepsThisProcess) {
  // A hook script or server that exits without reading its input: the write answers EPIPE. With SIGPIPE at
  // its default this test program itself would end there.
  SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", "exit 0"};
  o.in = Stdio::Pipe;
  auto child = spawn(o);
  ASSERT_TRUE(child) << child.error().to_string();
  auto status = child->wait_for(10s);
  ASSERT_TRUE(status && *status);
  const std::string payload(1 << 16, 'x');
  errno = 0;
  EXPECT_EQ(::write(child->stdin_fd(), payload.data(), payload.size()), -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST(Spawn, ChildLeadsItsOwnGroupAndGetsEnvCwdAndArgsVerbatim) {
  velkor::testing::TempDir dir;
  velkor::testing::ScopedEnv env;
  env.set("VELKOR_TEST_DROPPED", "present");
  SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", "printf '%s|%s|%s|%s|' \"$1\" \"$VELKOR_TEST_SET\" \"${VELKOR_TEST_DROPPED-unset}\" \"$(pwd)\"; "
                  "cut -d' ' -f5 /proc/$$/stat",
            "sh", "a 'quoted' $arg; rm -rf /"};
  o.env = {{"VELKOR_TEST_SET", "yes"}, {"VELKOR_TEST_DROPPED", std::nullopt}};
  o.cwd = dir.path();
  auto r = run_capture(o, 10s);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->status.success()) << r->err;
  const std::string prefix = "a 'quoted' $arg; rm -rf /|yes|unset|" + dir.path().string() + "|";
  ASSERT_EQ(r->out.substr(0, prefix.size()), prefix);
  // The shell's group id is its own pid: it leads a fresh group, not ours.
  EXPECT_NE(std::stoi(r->out.substr(prefix.size())), ::getpgrp());
}

// A channel of the child's own: two pipes given as its descriptors 3 and 4, whatever numbers they have
// here, and nothing else of ours.
TEST(Spawn, ExtraDescriptorsBecomeTheChildsThreeAndFourAndNoOtherLeaks) {
  int commands[2];
  int replies[2];
  ASSERT_EQ(::pipe2(commands, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(replies, O_CLOEXEC), 0);
  UniqueFd child_reads(commands[0]), to_child(commands[1]), from_child(replies[0]), child_writes(replies[1]);
  UniqueFd leaked(::open("/dev/null", O_RDONLY));  // without O_CLOEXEC
  ASSERT_TRUE(leaked);
  SpawnOptions o;
  o.program = "sh";
  // The descriptors the shell itself has open, then the line it reads on 3, written back on 4.
  o.args = {"-c", "ls /proc/self/fd >&4; read line <&3; echo \"back: $line\" >&4"};
  o.extra_fds = {child_reads.get(), child_writes.get()};
  auto child = spawn(o);
  ASSERT_TRUE(child) << child.error().to_string();
  child_reads.reset();
  child_writes.reset();
  ASSERT_EQ(::write(to_child.get(), "ping\n", 5), 5);
  to_child.reset();
  std::string said;
  char buf[256];
  for (ssize_t n; (n = ::read(from_child.get(), buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ASSERT_TRUE(child->wait_for(10s).value().has_value());
  // ls lists what the shell gave it, and the folder it reads.
  EXPECT_EQ(said.substr(said.find("back:")), "back: ping\n") << said;
  std::istringstream fds(said.substr(0, said.find("back:")));
  std::vector<int> open;
  for (int fd; fds >> fd;) open.push_back(fd);
  ASSERT_GE(open.size(), 5u) << said;
  EXPECT_EQ(std::vector<int>(open.begin(), open.begin() + 5), (std::vector<int>{0, 1, 2, 3, 4})) << said;
  EXPECT_LE(open.size(), 6u) << "a descriptor of ours leaked: " << said;
}

TEST(Spawn, TerminateGroupStopsBackgroundedGrandchildren) {
  auto child = spawn_sh("sleep 30 & sleep 30");
  const pid_t pgid = child.pgid();
  // Wait (bounded) until both sleeps run inside the group.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (live_members(pgid).size() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(live_members(pgid).size(), 3u);

  const auto status = child.terminate_group(2s);
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ(status->signal, SIGTERM);
  EXPECT_TRUE(group_gone_within(pgid, 5s));
}

TEST(Spawn, TerminateGroupEscalatesToSigkill) {
  // Ignores SIGTERM, so only the SIGKILL after the grace period ends it.
  auto child = spawn_sh("trap '' TERM; echo ready; while :; do sleep 0.05; done", Stdio::Pipe);
  char c = 0;
  ASSERT_EQ(::read(child.stdout_fd(), &c, 1), 1);  // the trap is installed
  const auto status = child.terminate_group(100ms);
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(group_gone_within(child.pgid(), 5s));
}

TEST(Spawn, WaitForIsBoundedAndKillGroupEndsTheWait) {
  auto child = spawn_sh("sleep 30");
  auto early = child.wait_for(50ms);
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early) << "still running after the bound";
  EXPECT_FALSE(child.try_wait().value());
  ASSERT_TRUE(child.kill_group(SIGKILL));
  auto late = child.wait_for(10s);
  ASSERT_TRUE(late && *late);
  EXPECT_EQ((*late)->signal, SIGKILL);
}

TEST(RunCapture, CollectsLargeOutputOnBothStreamsWithoutDeadlock) {
  // 2 MiB on stdout and 1.5 MiB on stderr, written interleaved: a reader that drained one pipe at a time
  // would block the child on the other.
  auto r = run_capture("sh", {"-c", "head -c 2097152 /dev/zero | tr '\\0' o & head -c 1572864 /dev/zero | tr '\\0' e >&2; wait"},
                       60s);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->status.success());
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->out, std::string(2097152, 'o'));
  EXPECT_EQ(r->err, std::string(1572864, 'e'));
}

TEST(RunCapture, TimeOutKillsTheGroupAndKeepsPartialOutput) {
  // The time-out must fall after the shell printed its pid; a machine too busy to print within the bound
  // gets a doubled bound, a few times over.
  Result<Captured> r;
  for (auto bound = 300ms; bound <= 20s; bound *= 4) {
    r = run_capture("sh", {"-c", "echo $$; sleep 30 & sleep 30"}, bound);
    ASSERT_TRUE(r) << r.error().to_string();
    if (!r->out.empty()) break;
  }
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->cancelled);
  EXPECT_EQ(r->status.signal, SIGKILL);
  ASSERT_FALSE(r->out.empty());
  EXPECT_EQ(r->out.back(), '\n');
  EXPECT_TRUE(group_gone_within(std::stoi(r->out), 5s));
}

TEST(RunCapture, CancelKillsTheGroup) {
  velkor::testing::TempDir dir;
  const fs::path pid_file = dir.path() / "pid";
  CancelFlag cancel;
  // Cancels once the shell and both sleeps run in the group, however long the machine takes to get there.
  std::jthread canceller([&] {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(pid_file);
      pid_t pgid = 0;
      if (in >> pgid && live_members(pgid).size() == 3) break;
      std::this_thread::sleep_for(5ms);
    }
    cancel.cancel();
  });
  auto r = run_capture("sh", {"-c", "echo $$; sleep 30 & sleep 30 & echo $$ > '" + pid_file.string() + "'; wait"}, 120s,
                       cancel.token());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->cancelled);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
  ASSERT_FALSE(r->out.empty());
  EXPECT_TRUE(group_gone_within(std::stoi(r->out), 5s));
}

// Output beyond the cap is read and dropped, never held: the kept text ends on a whole character and says
// how much was cut.
TEST(RunCapture, OutputBeyondTheCapIsCutWithANote) {
  struct Case {
    const char* name;
    std::string script;
    std::size_t cap;
    std::string out;  // kept text before the note
    std::uint64_t cut;
  };
  const std::string mib(1 << 20, 'x');
  const Case cases[] = {
      {"under the cap", "printf abc", 10, "abc", 0},
      {"exactly the cap", "printf abcdefghij", 10, "abcdefghij", 0},
      {"one byte over", "printf abcdefghijk", 10, "abcdefghij", 1},
      // "é" is two bytes: a cap between them keeps neither.
      {"cap inside a character", "printf 'abcd\\303\\251fg'", 5, "abcd", 4},
      {"8 MiB to a 1 MiB cap", "head -c 8388608 /dev/zero | tr '\\0' x", mib.size(), mib, 7u << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_capture("sh", {"-c", c.script + "; printf e >&2"}, 60s, {}, c.cap);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(r->status.success());
    EXPECT_EQ(r->out_cut, c.cut);
    EXPECT_EQ(r->out, c.cut == 0 ? c.out : c.out + capture_cut_note(c.cut));
    EXPECT_EQ(r->err, "e");
    EXPECT_EQ(r->err_cut, 0u);
  }
  EXPECT_NE(capture_cut_note(7).find("7 more bytes"), std::string::npos);
}

TEST(RunCapture, BackgroundDescendantHoldingThePipeDoesNotHoldTheCaller) {
  // The shell exits at once but its background child keeps stdout open for 30 s.
  SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", "echo $$; sleep 30 &"};
  auto r = run_capture(o, 20s);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->status.code, 0);
  ASSERT_FALSE(r->out.empty());
  // The sleeper is still alive in the shell's group; stop it.
  const pid_t pgid = std::stoi(r->out);
  EXPECT_EQ(live_members(pgid).size(), 1u);
  ::kill(-pgid, SIGKILL);
  EXPECT_TRUE(group_gone_within(pgid, 5s));
}

TEST(ProcessStartTime, ReadsOwnAndRejectsMissing) {
  const auto self = process_start_time(::getpid());
  ASSERT_TRUE(self) << self.error().to_string();
  EXPECT_GT(*self, 0u);
  EXPECT_EQ(process_start_time(::getpid()).value(), *self);
  auto child = spawn_sh("sleep 30");
  const auto theirs = process_start_time(child.pid());
  ASSERT_TRUE(theirs);
  EXPECT_GE(*theirs, *self);
  ASSERT_TRUE(child.terminate_group(1s));
  EXPECT_FALSE(process_start_time(child.pid())) << "reaped, so gone from /proc";
}

}  // namespace
}  // namespace velkor
