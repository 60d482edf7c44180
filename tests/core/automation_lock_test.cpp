/*
 * Checks the automation lock, a JSON record in a file that lets one holder at a time operate the
 * desktop, both between processes and inside one. For the cross-process tests the binary starts
 * itself again through spawn_child with VELKOR_LOCK_* variables, which turn the Role test into a
 * holder or a contender. Parent and child talk through files: an .out file tells that the lock was
 * taken, a .go file asks for its release, and a shared log shows the order of critical sections.
 * The single-process tests replace wall time with a FakeClock, so expiry is reached by moving the
 * clock and records can be compared to the second.
 */
#include "core/automation_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <utility>

#include "../support/fake_clock.hpp"
#include "../support/log_capture.hpp"
#include "../support/temp_env.hpp"
#include "utils/fs.hpp"

// POSIX leaves it to the program to declare this; spawn_child copies it so that a child inherits
// the whole environment.
extern char** environ;

namespace velkor {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeClock;
using testing::TempDir;
using testing::read_file;

// A failed ASSERT returns from this helper only. The calling test is marked as failed but goes on
// running.
void put_record(const fs::path& path, const std::string& bytes) { ASSERT_TRUE(write_file_atomic(path, bytes)); }

// Counts direct entries only. Where a test expects 1, the lock file is the sole entry and no
// temporary or moved-aside file remains beside it.
int entries_in(const fs::path& folder) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
  return n;
}

// Polls `pred` every 10 ms for at most `limit`.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 30s) {
  // The limit counts sleeps, not time spent inside `pred`: 30s allows 3000 polls, and a slow
  // predicate stretches the real wait.
  for (auto waited = 0ms; waited < limit; waited += 10ms) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the final sleep, so a condition met during that sleep still counts.
  return pred();
}

// ---- child processes: this test binary started again in one role ----------------------------------------

// The roles a child plays. Run only in a child started by spawn_child (VELKOR_LOCK_CHILD set).
//   hold:    take the lock, write "OK" (or the error) to VELKOR_LOCK_OUT, wait for VELKOR_LOCK_GO to exist,
//            then release.
//   contend: VELKOR_LOCK_ROUNDS times: take the lock (retrying while busy), append "+id" and "-id" to
//            VELKOR_LOCK_LOG around a short critical section, release.
TEST(AutomationLockChild, Role) {
  // In an ordinary run of the whole binary the variable is unset and the test skips itself.
  // Otherwise it would read unset variables and wait for a parent that does not exist.
  const char* role = std::getenv("VELKOR_LOCK_CHILD");
  if (role == nullptr) GTEST_SKIP() << "runs only as a child process of the cross-process tests";
  const fs::path lock_path = std::getenv("VELKOR_LOCK_PATH");
  AutomationLock lock(lock_path);

  if (std::string(role) == "hold") {
    const fs::path out = std::getenv("VELKOR_LOCK_OUT");
    const fs::path go = std::getenv("VELKOR_LOCK_GO");
    // The guard lives until the function returns, so holding the lock needs no further code. The
    // tool name 'child-tool' is what the parent looks for in its refusal message.
    auto guard = lock.acquire("child-tool");
    // The result is written before it is asserted, so a failed acquire reaches the parent as
    // "ERR:..." instead of leaving it to poll until its time limit.
    ASSERT_TRUE(write_file_atomic(out, guard ? std::string("OK") : "ERR:" + guard.error()));
    ASSERT_TRUE(guard.has_value());
    // On success or timeout the function returns and the guard's destructor releases the lock. The
    // 60s exceed the 30s the parent may spend waiting for the .out file.
    ASSERT_TRUE(eventually([&] { return fs::exists(go); }, 60s));
    return;
  }

  ASSERT_EQ(std::string(role), "contend");
  const std::string id = std::getenv("VELKOR_LOCK_ID");
  const int rounds = std::atoi(std::getenv("VELKOR_LOCK_ROUNDS"));
  // Append mode makes each write land at the current end of the file, which the children share.
  // Without it they would overwrite each other's lines.
  std::ofstream log(std::getenv("VELKOR_LOCK_LOG"), std::ios::app);
  for (int i = 0; i < rounds; ++i) {
    // Declared inside the round, so the guard is destroyed at the end of each iteration, after
    // "-id" has been written. The optional lets the guard outlive the `if` that acquired it.
    std::optional<LockGuard> held;
    // The bound turns starvation into a failure: 20000 tries with a 1 ms pause are at least 20
    // seconds of waiting in one round.
    for (int tries = 0; tries < 20000 && !held; ++tries) {
      if (auto g = lock.acquire("contend-" + id)) held.emplace(std::move(*g));
      else std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(held.has_value()) << "child " << id << " never got the lock";
    // Flushed while the lock is held. Left in the buffer, the line could reach the file after the
    // release, and the log would no longer show the real order.
    log << "+" << id << "\n" << std::flush;
    // Keeps the section open long enough for a second process that wrongly got in to write its "+"
    // between the two lines.
    std::this_thread::sleep_for(2ms);
    log << "-" << id << "\n" << std::flush;
  }
}

// Owns one child process. A pid of -1 means there is nothing left to wait for or kill, and the
// destructor kills what still runs, so a test that stops at a failed ASSERT leaves no process
// behind. It is handed out in a unique_ptr because a copy would hold the same pid and kill it too.
struct Child {
  pid_t pid = -1;
  // Waits (bounded) for the child to end; its exit status, or -1 when it had to be killed.
  int wait() {
    // 6000 polls of 10 ms give the child about 60 seconds.
    for (int i = 0; i < 6000; ++i) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        // Once reaped, the pid may be given to an unrelated process. Clearing it keeps the
        // destructor from signalling that one.
        pid = -1;
        // Death by a signal is reported as in a shell: SIGKILL, signal 9, gives 137. It therefore
        // cannot be mistaken for exit status 0, which the tests read as success.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    kill();
    return -1;
  }
  void kill() {
    // Needed for more than tidiness: kill(-1, SIGKILL) would signal every process this user may
    // signal, and pid 0 stands for the caller's own process group.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Child() { kill(); }
};

// Starts this binary again in the child role; its standard output (gtest's report) goes to `output`.
std::unique_ptr<Child> spawn_child(const std::vector<std::pair<std::string, std::string>>& vars,
                                   const fs::path& output) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  for (const auto& [k, v] : vars) env_store.push_back(k + "=" + v);
  // Pointers are taken only after env_store is complete. Growing that vector moves its strings,
  // and short strings keep their characters inside the object, so earlier pointers would dangle.
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  // posix_spawn finds the end of the environment by this null pointer; argv below ends the same
  // way.
  envp.push_back(nullptr);

  // The link names the running binary itself, whatever the working directory or argv[0]. It exists
  // only where Linux's /proc is mounted.
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=AutomationLockChild.Role";
  std::vector<char*> argv = {exe.data(), filter.data(), nullptr};
  auto child = std::make_unique<Child>();
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // posix_spawn returns an error number and leaves the pid unspecified on failure, so it is set
  // back to -1. Callers then see a pid that is not positive, and the destructor does nothing.
  if (::posix_spawn(&child->pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) child->pid = -1;
  ::posix_spawn_file_actions_destroy(&actions);
  return child;
}

class AutomationLockProcesses : public ::testing::Test {
 protected:
  TempDir dir;
  // Initialised from `dir`, so it has to stay declared after it. The `locks` folder is not created
  // here.
  fs::path lock_path = dir / "locks/automation.lock";

  // Returns once the child has reported its attempt, so on "OK" the lock is already held by
  // another process. For the name "a" the test later creates a.go to let it go, and a.stdout keeps
  // the child's report for failure messages.
  std::unique_ptr<Child> start_holder(const std::string& name) {
    auto child = spawn_child({{"VELKOR_LOCK_CHILD", "hold"},
                              {"VELKOR_LOCK_PATH", lock_path.string()},
                              {"VELKOR_LOCK_OUT", (dir / (name + ".out")).string()},
                              {"VELKOR_LOCK_GO", (dir / (name + ".go")).string()}},
                             dir / (name + ".stdout"));
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void and this one
    // returns the child.
    EXPECT_GT(child->pid, 0);
    EXPECT_TRUE(eventually([&] { return fs::exists(dir / (name + ".out")); }));
    EXPECT_EQ(read_file(dir / (name + ".out")), "OK");
    return child;
  }
};

TEST_F(AutomationLockProcesses, HolderInAnotherProcessKeepsUsOutUntilItReleases) {
  auto holder = start_holder("a");
  AutomationLock lock(lock_path);
  // Kept to show that a refused acquire leaves the holder's record unchanged byte for byte.
  const std::string before = read_file(lock_path);

  auto refused = lock.acquire("Click");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "Automation is busy: another Agent (pid=" + std::to_string(holder->pid) +
                ") is running 'child-tool'. Only one Agent can operate the desktop/browser at a time; retry later.");
  EXPECT_EQ(read_file(lock_path), before);

  dir.write("a.go", "");
  // Waiting for the exit comes before the check on the file: the child releases the lock while
  // returning from its test body, so after status 0 the file must be gone.
  EXPECT_EQ(holder->wait(), 0) << read_file(dir / "a.stdout");
  EXPECT_FALSE(fs::exists(lock_path));
  auto guard = lock.acquire("Click");
  ASSERT_TRUE(guard.has_value()) << guard.error();
  EXPECT_EQ(read_lock_record(lock_path)->tool, "Click");
}

// Another agent program following the protocol publishes where the protocol puts the lock: `automation.lock`
// in `Velkor/velkor-mcp` of the OS data directory. The program's own lock must meet it there.
TEST(AutomationLockPlace, APeerHoldingTheSharedLockFileKeepsTheProgramOut) {
  testing::TempHome home;
  // Spelled out instead of asked from the program, so that a change of the program's default place
  // makes this test fail.
  const fs::path shared = home.data_home() / "Velkor/velkor-mcp/automation.lock";
  fs::create_directories(shared.parent_path());
  const fs::path out = home.root() / "peer.out";
  const fs::path go = home.root() / "peer.go";
  auto peer = spawn_child({{"VELKOR_LOCK_CHILD", "hold"},
                           {"VELKOR_LOCK_PATH", shared.string()},
                           {"VELKOR_LOCK_OUT", out.string()},
                           {"VELKOR_LOCK_GO", go.string()}},
                          home.root() / "peer.stdout");
  ASSERT_GT(peer->pid, 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(out); }));
  ASSERT_EQ(read_file(out), "OK");

  // Built without a path after TempHome is in place. The refusal below can only come about if the
  // default path resolves to `shared`.
  AutomationLock own;
  auto refused = own.acquire("desktop_click");
  ASSERT_FALSE(refused.has_value()) << "the program took a lock the peer holds";
  // The pid and the tool name show that the refusal came from reading the peer's record, not from
  // some other failure to acquire.
  EXPECT_NE(refused.error().find("(pid=" + std::to_string(peer->pid) + ") is running 'child-tool'"), std::string::npos)
      << refused.error();

  home.dir().write("peer.go", "");
  EXPECT_EQ(peer->wait(), 0) << read_file(home.root() / "peer.stdout");
  auto taken = own.acquire("desktop_click");
  ASSERT_TRUE(taken.has_value()) << taken.error();
  EXPECT_EQ(read_lock_record(shared)->tool, "desktop_click");
}

TEST_F(AutomationLockProcesses, ProcessesTakingTurnsNeverOverlap) {
  const fs::path log = dir / "critical.log";
  constexpr int kChildren = 4;
  constexpr int kRounds = 15;
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < kChildren; ++i) {
    children.push_back(spawn_child({{"VELKOR_LOCK_CHILD", "contend"},
                                    {"VELKOR_LOCK_PATH", lock_path.string()},
                                    {"VELKOR_LOCK_ID", std::to_string(i)},
                                    {"VELKOR_LOCK_ROUNDS", std::to_string(kRounds)},
                                    {"VELKOR_LOCK_LOG", log.string()}},
                                   dir / ("contend-" + std::to_string(i) + ".stdout")));
  }
  // All children must have ended before the log is read; otherwise the last sections could be
  // missing or cut in half.
  for (int i = 0; i < kChildren; ++i) {
    EXPECT_EQ(children[i]->wait(), 0) << read_file(dir / ("contend-" + std::to_string(i) + ".stdout"));
  }

  std::istringstream lines(read_file(log));
  std::string enter;
  std::string leave;
  int sections = 0;
  while (std::getline(lines, enter)) {
    ASSERT_TRUE(std::getline(lines, leave)) << "unfinished section " << enter;
    ASSERT_EQ(enter[0], '+') << "section " << sections << " did not start with an entry";
    // For "+2" the next line must be "-2". If child 3 had entered meanwhile, the log would read
    // "+2", "+3" and fail here.
    ASSERT_EQ(leave, "-" + enter.substr(1)) << "another process entered during section " << sections;
    ++sections;
  }
  // 4 children times 15 rounds make 60 sections, so a lost round is noticed even when the
  // remaining lines pair up.
  EXPECT_EQ(sections, kChildren * kRounds);
  EXPECT_FALSE(fs::exists(lock_path));
}

TEST_F(AutomationLockProcesses, LockOfAKilledHolderIsTakenOverOnceItsLeaseRanOut) {
  auto holder = start_holder("dead");
  const pid_t dead_pid = holder->pid;
  holder->kill();  // no release, no heartbeat: the file stays with its last expiry
  auto left = read_lock_record(lock_path);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->pid, static_cast<std::uint32_t>(dead_pid));

  // Within the lease the dead holder still counts.
  AutomationLock now_lock(lock_path);
  // This lock runs on the default clock, and the lease written moments ago has not run out, so the
  // dead holder's record still refuses us.
  EXPECT_FALSE(now_lock.acquire("Click").has_value());

  // One second past the recorded expiry. The fake clock makes the lease run out without waiting
  // for it.
  FakeClock later(std::chrono::system_clock::time_point(std::chrono::seconds(left->expires_at + 1)));
  AutomationLock lock(lock_path, later);
  auto guard = lock.acquire("Click");
  ASSERT_TRUE(guard.has_value()) << guard.error();
  auto mine = read_lock_record(lock_path);
  EXPECT_EQ(mine->pid, static_cast<std::uint32_t>(::getpid()));
  // The record must carry the token of the guard just handed out, which shows that the dead
  // holder's file was replaced and not merely tolerated.
  EXPECT_EQ(mine->token, guard->token());
  // No side file of the takeover is left behind.
  EXPECT_EQ(entries_in(lock_path.parent_path()), 1);
}

// ---- one process --------------------------------------------------------------------------------------

class AutomationLockFile : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path lock_path = dir / "lockdir/automation.lock";
  // The base for the literal times in the tests below: with a lease of 90 seconds, a record made
  // now expires at 1800000090.
  FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))};
};

TEST_F(AutomationLockFile, PublishesPrivateRecordAndRemovesItOnRelease) {
  AutomationLock lock(lock_path, clock);
  // Checked before any acquire, so it is the constructor that creates the folder, with access for
  // the owner alone.
  EXPECT_EQ(fs::status(lock_path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  {
    auto guard = lock.acquire("Screenshot");
    ASSERT_TRUE(guard.has_value()) << guard.error();
    const std::string text = read_file(lock_path);
    // Compared as text on purpose: member order and the lack of spaces are part of the format. The
    // expiry, 90 seconds after acquired_at, also pins the default lease.
    EXPECT_EQ(text, "{\"pid\":" + std::to_string(::getpid()) + ",\"token\":\"" + guard->token() +
                        "\",\"tool\":\"Screenshot\",\"acquired_at\":1800000000,\"expires_at\":1800000090}");
    EXPECT_EQ(fs::status(lock_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Our own second acquire is refused like anybody's: the lock is not re-entrant.
    auto again = lock.acquire("Click");
    ASSERT_FALSE(again.has_value());
    EXPECT_NE(again.error().find("is running 'Screenshot'"), std::string::npos);
  }
  // The guard went out of scope at the brace above, and its destructor removed the file. The
  // refused second acquire did not disturb that.
  EXPECT_FALSE(fs::exists(lock_path));
  EXPECT_TRUE(fs::is_empty(lock_path.parent_path()));
}

TEST_F(AutomationLockFile, ExistingFilesAreJudgedByTheirExpiry) {
  struct Case {
    const char* name;
    std::string content;
    bool busy;
  };
  const std::string future = std::to_string(1'800'000'000 + 5);
  const std::string past = std::to_string(1'800'000'000 - 1);
  // A record blocks only if it is well formed and expires later than now; an expiry equal to now
  // has already run out. A missing token is tolerated, but a missing tool or a repeated member
  // makes the record count as stale even with an expiry in the future.
  const Case cases[] = {
      {"live", R"({"pid":4242,"token":"t","tool":"Click","acquired_at":1,"expires_at":)" + future + "}", true},
      {"live without token", R"({"pid":4242,"tool":"Click","acquired_at":1,"expires_at":)" + future + "}", true},
      {"expiring right now", R"({"pid":4242,"tool":"Click","acquired_at":1,"expires_at":1800000000})", false},
      {"expired", R"({"pid":4242,"token":"t","tool":"Click","acquired_at":1,"expires_at":)" + past + "}", false},
      {"not json", "garbage{", false},
      {"missing tool", R"({"pid":4242,"acquired_at":1,"expires_at":)" + future + "}", false},
      {"member twice", R"({"pid":4242,"tool":"Click","tool":"x","acquired_at":1,"expires_at":)" + future + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Constructed before put_record, because on the first pass this is what creates the folder the
    // record is written to.
    AutomationLock lock(lock_path, clock);
    put_record(lock_path, c.content);
    auto guard = lock.acquire("Type");
    if (c.busy) {
      ASSERT_FALSE(guard.has_value());
      EXPECT_EQ(guard.error(),
                "Automation is busy: another Agent (pid=4242) is running 'Click'. Only one Agent can operate the "
                "desktop/browser at a time; retry later.");
      EXPECT_EQ(read_file(lock_path), c.content);
      // Nobody else removes the foreign record of a busy case. In the other branch the guard does
      // so at the end of the iteration.
      fs::remove(lock_path);
    } else {
      ASSERT_TRUE(guard.has_value()) << guard.error();
      EXPECT_EQ(read_lock_record(lock_path)->token, guard->token());
    }
  }
}

TEST_F(AutomationLockFile, HeartbeatMovesExpiryAndKeepsAcquiredAt) {
  AutomationLock lock(lock_path, clock, {.lease = 90s, .heartbeat = 5ms});
  auto guard = lock.acquire("Drag");
  ASSERT_TRUE(guard.has_value());
  // Moves past the 90s lease. A holder whose record is still in place can renew it even then.
  clock.advance(100s);
  ASSERT_TRUE(eventually([&] {
    auto r = read_lock_record(lock_path);
    // The new expiry counts from the time of the beat: 1800000000 + 100 + 90 = 1800000190. Adding
    // the lease to the old expiry would give 1800000180. An unreadable record just means another
    // poll.
    return r && r->expires_at == 1'800'000'000u + 100 + 90;
  }));
  auto r = read_lock_record(lock_path);
  EXPECT_EQ(r->acquired_at, 1'800'000'000u);
  EXPECT_EQ(r->token, guard->token());
}

TEST_F(AutomationLockFile, RenewOnlyTouchesOurOwnRecord) {
  fs::create_directories(lock_path.parent_path());
  put_record(lock_path, R"({"pid":1,"token":"theirs","tool":"Click","acquired_at":5,"expires_at":10})");
  EXPECT_FALSE(renew(lock_path, "mine", 90s, clock));
  EXPECT_EQ(read_lock_record(lock_path)->expires_at, 10u);
  // The token alone decides ownership: the record names pid 1 and expired at 10, yet the renewal
  // succeeds.
  EXPECT_TRUE(renew(lock_path, "theirs", 90s, clock));
  auto r = read_lock_record(lock_path);
  EXPECT_EQ(r->expires_at, 1'800'000'090u);
  EXPECT_EQ(r->acquired_at, 5u);
  fs::remove(lock_path);
  EXPECT_FALSE(renew(lock_path, "theirs", 90s, clock));
}

// A clock whose reading runs `on_read` once: renew reads the time between reading the record and
// publishing the renewed one, the moment a suspended holder loses its lease to another process.
class InterruptingClock final : public Clock {
 public:
  // Only a reference to `inner` is kept, so the fake clock must outlive this object.
  InterruptingClock(const FakeClock& inner, std::function<void()> on_read) : inner_(inner), on_read_(std::move(on_read)) {}
  Steady::time_point now() const override { return inner_.now(); }
  Wall::time_point wall_now() const override {
    // The hook is taken out before it runs, so later readings, including one made from within the
    // hook, do not run it again. The member is mutable because wall_now is const.
    if (auto hook = std::exchange(on_read_, nullptr)) hook();
    return inner_.wall_now();
  }
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop) const override { return inner_.sleep_for(d, stop); }

 private:
  const FakeClock& inner_;
  mutable std::function<void()> on_read_;
};

TEST_F(AutomationLockFile, RenewalAfterAReclaimLeavesTheNewHolderInPlace) {
  fs::create_directories(lock_path.parent_path());
  put_record(lock_path, R"({"pid":1,"token":"mine","tool":"Click","acquired_at":5,"expires_at":10})");
  const std::string theirs = R"({"pid":77,"token":"theirs","tool":"Type","acquired_at":20,"expires_at":9999999999})";
  // While "mine" is suspended after reading its record, another process moves the stale file aside and
  // publishes its own lock with a link, as acquire does.
  InterruptingClock suspended(clock, [&] {
    const auto aside = lock_path.parent_path() / "automation.reclaim.x";
    ASSERT_EQ(::rename(lock_path.c_str(), aside.c_str()), 0);
    ::unlink(aside.c_str());
    const auto tmp = lock_path.parent_path() / "automation.tmp.theirs";
    put_record(tmp, theirs);
    // link fails when the name already exists, unlike rename, which would replace it. Success here
    // therefore shows that the name was free after the move aside.
    ASSERT_EQ(::link(tmp.c_str(), lock_path.c_str()), 0);
    ::unlink(tmp.c_str());
  });
  // renew has already read a record with its own token, so comparing tokens at the start is not
  // enough. It must notice the change when publishing and return false.
  EXPECT_FALSE(renew(lock_path, "mine", 90s, suspended));
  EXPECT_EQ(read_file(lock_path), theirs);
  EXPECT_EQ(entries_in(lock_path.parent_path()), 1) << "a side file of the renewal was left behind";

  // Without the interruption the renewal goes through and leaves nothing beside the lock.
  EXPECT_TRUE(renew(lock_path, "theirs", 90s, clock));
  EXPECT_EQ(read_lock_record(lock_path)->expires_at, 1'800'000'090u);
  EXPECT_EQ(entries_in(lock_path.parent_path()), 1);
}

TEST_F(AutomationLockFile, ReleaseAfterReplacementPutsTheOtherLockBack) {
  AutomationLock lock(lock_path, clock, {.lease = 90s, .heartbeat = 5ms});
  auto guard = lock.acquire("Click");
  ASSERT_TRUE(guard.has_value());
  const std::string foreign = R"({"pid":77,"token":"other","tool":"Type","acquired_at":1,"expires_at":9999999999})";
  testing::LogCapture logs(&clock);
  // Replaces the record while the guard still believes it holds the lock, as after a takeover by
  // another process.
  put_record(lock_path, foreign);
  // Stays within the 90s lease, so it is the foreign token that stops the heartbeat, not an
  // expiry.
  clock.advance(60s);
  // The heartbeat stops once a beat meets the foreign record; no beat may replace it, before or after.
  ASSERT_TRUE(eventually([&] { return !logs.matching("heartbeat stopped").empty(); }));
  EXPECT_EQ(read_file(lock_path), foreign);
  // Release must recognise that the file is no longer its own and leave the other holder's lock
  // under the same name.
  guard->release();
  EXPECT_EQ(read_file(lock_path), foreign);
  EXPECT_EQ(entries_in(lock_path.parent_path()), 1) << "a side file of the release was left behind";
}

TEST_F(AutomationLockFile, PutBackNeverReplacesALockPublishedMeanwhile) {
  fs::create_directories(lock_path.parent_path());
  const auto moved = lock_path.parent_path() / "automation.release.tok";
  put_record(moved, "old");
  put_record(lock_path, "newer");
  // With the name taken, the newer file wins: the call returns false and discards the moved one.
  // The second half has the name free, so the old bytes return and the result is true. The
  // contents need not be valid records.
  EXPECT_FALSE(restore_lock_file(moved, lock_path));
  EXPECT_EQ(read_file(lock_path), "newer");
  EXPECT_FALSE(fs::exists(moved));

  put_record(moved, "old");
  fs::remove(lock_path);
  EXPECT_TRUE(restore_lock_file(moved, lock_path));
  EXPECT_EQ(read_file(lock_path), "old");
  EXPECT_FALSE(fs::exists(moved));
}

TEST_F(AutomationLockFile, ReclaimingAStaleLockWarnsWithTheLockPath) {
  testing::LogCapture logs(&clock);
  AutomationLock lock(lock_path, clock);
  put_record(lock_path, R"({"pid":4242,"token":"t","tool":"Click","acquired_at":1,"expires_at":2})");
  auto guard = lock.acquire("Type");
  ASSERT_TRUE(guard.has_value()) << guard.error();
  // Compared with a list of exactly one line, so a second warning for the same reclaim would fail
  // as well.
  EXPECT_EQ(logs.matching("stale lock"),
            std::vector<std::string>{"WARN [automation-lock] stale lock detected, reclaiming (" + lock_path.string() + ")"});
}

TEST_F(AutomationLockFile, ThreeLostReclaimRacesEndInContention) {
  AutomationLock lock(lock_path, clock);
  const std::string stale = R"({"pid":4242,"token":"t","tool":"Click","acquired_at":1,"expires_at":2})";
  put_record(lock_path, stale);
  // Every attempt draws two tokens, its record's and then the reclaim name's. Folders standing at the three
  // reclaim names make each move aside fail, as when another process has reclaimed the file first.
  const std::string probe = new_token(clock);  // "{pid}-{n}-{nanos}"
  const auto first_dash = probe.find('-');
  const auto last_dash = probe.rfind('-');
  // Takes the counter out of the middle: "812-7-1800000000000000000" gives 7. The pid and the
  // nanoseconds stay the same because the process is the same and the clock stands still.
  const std::uint64_t n = std::stoull(probe.substr(first_dash + 1, last_dash - first_dash - 1));
  // With the probe at n, the attempts draw n+1 and n+2, n+3 and n+4, n+5 and n+6, and the second
  // of each pair names the reclaim file. Another new_token call between the probe and acquire
  // would shift these names and the folders would miss.
  for (std::uint64_t k : {2, 4, 6}) {
    fs::create_directory(lock_path.parent_path() / ("automation.reclaim." + probe.substr(0, first_dash + 1) +
                                                    std::to_string(n + k) + probe.substr(last_dash)));
  }
  auto refused = lock.acquire("Type");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "automation lock contention: could not acquire after reclaiming a stale lock; retry later.");
  // A failed reclaim must leave the stale record where it was, for a later attempt to deal with.
  EXPECT_EQ(read_file(lock_path), stale);
}

TEST(AutomationLockToken, PidCounterAndNanosAreUnique) {
  FakeClock clock;
  auto a = new_token(clock);
  auto b = new_token(clock);
  // The clock does not move between the two calls and the pid is the same, so only the counter can
  // tell the tokens apart.
  EXPECT_NE(a, b);
  const std::string prefix = std::to_string(::getpid()) + "-";
  EXPECT_EQ(a.rfind(prefix, 0), 0u);
  // The default FakeClock stands at 1700000000 seconds, written here in nanoseconds with nine more
  // zeros.
  EXPECT_TRUE(a.ends_with("-1700000000000000000"));
}

}  // namespace
}  // namespace velkor
