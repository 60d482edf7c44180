#include "agent/task_runs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent_state_fakes.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_env.hpp"
#include "utils/json.hpp"

namespace velkor::agent {
namespace {

namespace fs = std::filesystem;
using testing::RecordingEmitter;
using velkor::testing::FakeClock;
using velkor::testing::read_file;
using velkor::testing::TempDir;

constexpr std::uint64_t kStartMs = 1'700'000'000'000;

struct Ledger {
  TempDir dir;
  FakeClock clock;
  std::shared_ptr<TaskRunRegistry> registry = std::make_shared<TaskRunRegistry>(clock);

  Ledger() { registry->bind_persistence(dir / "tasks"); }
  fs::path file() const { return dir / "tasks" / "task-runs.json"; }
  Json on_disk() const { return Json::parse(read_file(file())); }
  std::string open(std::string title, std::optional<RunOrigin> origin = std::nullopt) {
    auto id = registry->open(title, "do " + title, "code_generation", std::move(origin));
    EXPECT_TRUE(id.has_value());
    return id.value_or("");
  }
};

RunOrigin plan(std::string path, std::optional<std::uint64_t> no) { return RunOrigin{no, std::move(path)}; }

TEST(TaskRunRegistry, OpenWritesTheRunAndCountsAttemptsPerTaskWithinAGeneration) {
  Ledger l;
  EXPECT_EQ(l.open("build", plan("/p/.plan.md", 3)), "run-1");
  l.open("build again", plan("/p/.plan.md", 3));
  l.open("other task no", plan("/p/.plan.md", 4));
  l.open("no number", plan("/p/.plan.md", std::nullopt));
  l.open("build", std::nullopt);  // same title, but no origin: a task of its own
  l.open("build", std::nullopt);
  l.open("title", plan("/p/.plan.md", 3));

  std::vector<std::uint32_t> attempts;
  for (const auto& run : l.registry->snapshot()) attempts.push_back(run.attempt);
  EXPECT_EQ(attempts, (std::vector<std::uint32_t>{1, 2, 1, 1, 1, 2, 3}));

  const Json disk = l.on_disk();
  ASSERT_EQ(disk.size(), 7u);
  EXPECT_EQ(disk[0].dump(),
            R"({"run_id":"run-1","title":"build","task":"do build","goal_type":"code_generation",)"
            R"("origin":{"plan_path":"/p/.plan.md","task_no":3},"attempt":1,"state":"running",)"
            R"("started_at":1700000000000,"settled_at":null,"duration_ms":null,"ok":null,"summary":null})");
  EXPECT_EQ(read_file(l.file()), disk.dump()) << "written compactly";

  l.registry->start_generation();
  EXPECT_EQ(read_file(l.file()), "[]");
  EXPECT_EQ(l.open("again", plan("/p/.plan.md", 3)), "run-8") << "the sequence goes on across generations";
  EXPECT_EQ(l.registry->snapshot()[0].attempt, 1u);
}

TEST(TaskRunRegistry, SettleOnlyOnceAndOnlyKnownRuns) {
  Ledger l;
  const std::string id = l.open("t");
  l.clock.advance(std::chrono::milliseconds(1500));

  EXPECT_EQ(l.registry->settle(id, true, "done well"), true);
  const TaskRun run = l.registry->snapshot()[0];
  EXPECT_EQ(run.state, RunState::Completed);
  EXPECT_EQ(run.ok, true);
  EXPECT_EQ(run.settled_at, kStartMs + 1500);
  EXPECT_EQ(run.duration_ms, 1500u);
  EXPECT_EQ(run.summary, "done well");

  const auto written = fs::last_write_time(l.file());
  const std::string before = read_file(l.file());
  EXPECT_EQ(l.registry->settle(id, false, "again"), false) << "settled runs never change";
  EXPECT_EQ(l.registry->settle_interrupted(id, "late"), false);
  EXPECT_EQ(l.registry->settle("run-99", true, "?"), false);
  EXPECT_EQ(read_file(l.file()), before);
  EXPECT_EQ(fs::last_write_time(l.file()), written) << "a refused settle does not rewrite the file";

  const std::string failed = l.open("u");
  EXPECT_EQ(l.registry->settle(failed, false, "broke"), true);
  EXPECT_EQ(l.registry->snapshot()[1].state, RunState::Failed);
  EXPECT_EQ(l.registry->snapshot()[1].ok, false);
}

TEST(TaskRunRegistry, DurationIsZeroWhenTheClockWentBack) {
  Ledger l;
  const std::string id = l.open("t");
  l.clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1'600'000'000)));
  ASSERT_EQ(l.registry->settle(id, true, "ok"), true);
  EXPECT_EQ(l.registry->snapshot()[0].duration_ms, 0u);
}

TEST(TaskRunRegistry, LoadAndSweepInterruptsLeftoversAndContinuesTheSequence) {
  TempDir dir;
  fs::create_directories(dir / "tasks");
  std::ofstream(dir / "tasks" / "task-runs.json")
      << R"([{"run_id":"run-41","title":"a","task":"x","goal_type":"g","origin":null,"attempt":1,"state":"completed",)"
         R"("started_at":5,"settled_at":9,"duration_ms":4,"ok":true,"summary":"fine","extra":1},)"
         R"({"run_id":"run-7","title":"b","task":"y","goal_type":"g","attempt":2,"state":"running","started_at":6},)"
         R"({"run_id":"run-x","title":"c","task":"z","goal_type":"g","origin":{"plan_path":"/q"},"attempt":1,)"
         R"("state":"running","started_at":7},)"
         R"({"run_id":"task-300","title":"d","task":"w","goal_type":"g","attempt":1,"state":"failed","started_at":8}])";
  FakeClock clock;
  TaskRunRegistry registry(clock);
  registry.bind_persistence(dir / "tasks");
  registry.bind_persistence(dir / "elsewhere");  // the first binding stays
  EXPECT_EQ(registry.persist_path(), dir / "tasks" / "task-runs.json");

  EXPECT_EQ(registry.load_and_sweep(), 2u);
  EXPECT_EQ(registry.load_and_sweep(), 0u) << "once per process";

  const auto runs = registry.snapshot();
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[1].state, RunState::Interrupted);
  EXPECT_EQ(runs[1].summary, "进程重启前未结算");
  EXPECT_EQ(runs[1].ok, false);
  EXPECT_EQ(runs[1].settled_at, kStartMs);
  EXPECT_EQ(runs[2].origin, plan("/q", std::nullopt));
  EXPECT_EQ(runs[0].state, RunState::Completed) << "settled runs are left alone";

  const Json disk = Json::parse(read_file(dir / "tasks" / "task-runs.json"));
  EXPECT_EQ(disk[1]["state"], "interrupted");
  EXPECT_FALSE(disk[0].contains("extra"));

  registry.start_generation();
  EXPECT_EQ(read_file(dir / "tasks" / "task-runs.json"), "[]");
  EXPECT_EQ(registry.open("n", "t", "g", std::nullopt), "run-42");
}

TEST(TaskRunRegistry, AnUnreadableFileIsSkippedWholeAndLeavesTheSequence) {
  const std::string bad_files[] = {
      // one record's state is outside the four
      R"([{"run_id":"run-50","title":"a","task":"x","goal_type":"g","attempt":1,"state":"running","started_at":1},)"
      R"({"run_id":"run-60","title":"b","task":"y","goal_type":"g","attempt":1,"state":"paused","started_at":2}])",
      // a record without started_at
      R"([{"run_id":"run-50","title":"a","task":"x","goal_type":"g","attempt":1,"state":"running"}])",
      "not json",
  };
  for (const auto& text : bad_files) {
    TempDir dir;
    fs::create_directories(dir / "tasks");
    std::ofstream(dir / "tasks" / "task-runs.json") << text;
    TaskRunRegistry registry;
    registry.bind_persistence(dir / "tasks");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(registry.load_and_sweep(), 0u);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[TaskRun] 旧快照解析失败（忽略）: "), std::string::npos) << text;
    EXPECT_TRUE(registry.snapshot().empty());
    EXPECT_EQ(read_file(dir / "tasks" / "task-runs.json"), "[]");
    EXPECT_EQ(registry.open("n", "t", "g", std::nullopt), "run-1") << text;
  }
}

TEST(TaskRunRegistry, WithoutAPersistenceDirectoryEverythingStaysInMemory) {
  TempDir dir;
  TaskRunRegistry registry;
  EXPECT_EQ(registry.persist_path(), std::nullopt);
  EXPECT_EQ(registry.load_and_sweep(), 0u);
  auto id = registry.open("t", "task", "g", std::nullopt);
  ASSERT_TRUE(id);
  EXPECT_EQ(registry.sweep_unsettled(), 1u);
  EXPECT_EQ(registry.snapshot()[0].state, RunState::Interrupted);
  registry.start_generation();
  EXPECT_TRUE(registry.snapshot().empty());
}

TEST(TaskRunRegistry, ConcurrentOpensGetDistinctIdsAndTheFileEndsWithTheWholeList) {
  Ledger l;
  constexpr int kThreads = 6;
  constexpr int kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto id = l.registry->open("t" + std::to_string(t), "x", "g", std::nullopt);
        if (id) (void)l.registry->settle(*id, i % 2 == 0, "s");
      }
    });
  }
  for (auto& th : threads) th.join();

  const auto runs = l.registry->snapshot();
  ASSERT_EQ(runs.size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<std::string> ids;
  for (const auto& r : runs) ids.insert(r.run_id);
  EXPECT_EQ(ids.size(), runs.size());
  auto on_disk = parse_task_runs(read_file(l.file()));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, runs) << "the last write holds the final list";
}

TEST(TaskRunRegistry, ConcurrentLoadsAppendTheFileOnceAndLaterOpensNumberPastIt) {
  TempDir dir;
  fs::create_directories(dir / "tasks");
  std::ofstream(dir / "tasks" / "task-runs.json")
      << R"([{"run_id":"run-30","title":"a","task":"x","goal_type":"g","attempt":1,"state":"running","started_at":1},)"
         R"({"run_id":"run-31","title":"b","task":"y","goal_type":"g","attempt":1,"state":"completed","started_at":2}])";
  FakeClock clock;
  TaskRunRegistry registry(clock);
  registry.bind_persistence(dir / "tasks");

  // Every thread loads, then opens a run: whichever load did the work, it is complete for all of them
  // once their own call returns.
  constexpr int kThreads = 4;
  std::atomic<int> ready{0};
  std::atomic<std::size_t> swept{0};
  std::vector<std::string> opened(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      for (int spins = 0; ready.load() < kThreads && spins < 1'000'000; ++spins) std::this_thread::yield();
      swept += registry.load_and_sweep();
      opened[t] = registry.open("n" + std::to_string(t), "x", "g", std::nullopt).value_or("");
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(swept.load(), 1u) << "one load interrupts the file's one running run";
  const auto runs = registry.snapshot();
  ASSERT_EQ(runs.size(), 2u + kThreads) << "the file's runs appended once";
  std::set<std::string> ids;
  for (const auto& run : runs) ids.insert(run.run_id);
  EXPECT_EQ(ids.size(), runs.size());
  for (const auto& id : opened) {
    const auto n = run_id_number(id);
    ASSERT_TRUE(n.has_value()) << id;
    EXPECT_GT(*n, 31u) << "numbered past the file's ids";
  }
  auto on_disk = parse_task_runs(read_file(dir / "tasks" / "task-runs.json"));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, runs);
}

TEST(RunIdNumber, OnlyRunDashDecimal) {
  EXPECT_EQ(run_id_number("run-41"), 41u);
  EXPECT_EQ(run_id_number("run-+7"), 7u);
  EXPECT_EQ(run_id_number("run-x"), std::nullopt);
  EXPECT_EQ(run_id_number("run-"), std::nullopt);
  EXPECT_EQ(run_id_number("run--1"), std::nullopt);
  EXPECT_EQ(run_id_number("task-3"), std::nullopt);
  EXPECT_EQ(run_id_number("run-99999999999999999999"), std::nullopt) << "beyond 64 bits";
}

TEST(RunGuard, SettlesOnceThenEmitsTheList) {
  Ledger l;
  auto emitter = std::make_shared<RecordingEmitter>();
  {
    RunGuard guard(l.open("t"), l.registry, emitter);
    guard.settle(true, "all good");
    guard.settle(false, "ignored");
  }
  const auto runs = l.registry->snapshot();
  EXPECT_EQ(runs[0].state, RunState::Completed);
  EXPECT_EQ(runs[0].summary, "all good");
  const auto sent = emitter->of<events::TaskRuns>();
  ASSERT_EQ(sent.size(), 1u) << "leaving the scope after a settle sends nothing more";
  EXPECT_EQ(sent[0].runs, runs);
}

TEST(RunGuard, LeavingUnsettledInterruptsTheRun) {
  Ledger l;
  auto emitter = std::make_shared<RecordingEmitter>();
  {
    RunGuard guard(l.open("t"), l.registry, emitter);
    RunGuard moved(std::move(guard));  // only the guard moved into counts
  }
  const auto runs = l.registry->snapshot();
  EXPECT_EQ(runs[0].state, RunState::Interrupted);
  EXPECT_EQ(runs[0].ok, false);
  EXPECT_EQ(runs[0].summary, "派发异常中断（未结算：早退/panic/未走完退出路径）");
  EXPECT_EQ(emitter->of<events::TaskRuns>().size(), 1u);
  EXPECT_EQ(l.on_disk()[0]["state"], "interrupted");
}

TEST(RunGuard, ARunDroppedByANewGenerationStaysGone) {
  Ledger l;
  auto emitter = std::make_shared<RecordingEmitter>();
  {
    RunGuard guard(l.open("t"), l.registry, emitter);
    l.registry->start_generation();
    guard.settle(true, "late");
  }
  EXPECT_TRUE(l.registry->snapshot().empty());
  EXPECT_EQ(read_file(l.file()), "[]");
  const auto sent = emitter->of<events::TaskRuns>();
  ASSERT_EQ(sent.size(), 1u) << "the guard still reports the list";
  EXPECT_TRUE(sent[0].runs.empty());
}

TEST(RunGuard, WithoutASinkStillSettles) {
  Ledger l;
  { RunGuard guard(l.open("t"), l.registry, nullptr); }
  EXPECT_EQ(l.registry->snapshot()[0].state, RunState::Interrupted);
}

}  // namespace
}  // namespace velkor::agent
