#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "support/fake_clock.hpp"
#include "support/held_pipe.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"
#include "utils/cancel.hpp"
#include "vault/vault.hpp"
#include "workflow/cron.hpp"
#include "workflow/json_read.hpp"
#include "workflow/json_write.hpp"
#include "workflow/scheduler.hpp"

namespace velkor::workflow {
namespace {

namespace fs = std::filesystem;

Timestamp instant(const char* rfc3339) { return parse_timestamp(rfc3339).value(); }
std::chrono::system_clock::time_point wall(const char* rfc3339) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(instant(rfc3339));
}

Workflow account_workflow() {
  Workflow wf;
  wf.id = "wf1";
  wf.name = "Nightly";
  wf.inputs = {InputSpec{.name = "account", .sensitive = true}, InputSpec{.name = "n", .type = InputKind::Number}};
  return wf;
}

ScheduleConfig cron_config(const char* cron, const char* zone) {
  ScheduleConfig c;
  c.cron = cron;
  c.timezone = zone;
  return c;
}

// The runs a scheduler started: when (on the fake clock) and with which inputs. A run can be held until
// the test lets it go, so that the fake clock stands still meanwhile.
class Fires {
 public:
  explicit Fires(const Clock& clock) : clock_(clock) {}
  ~Fires() { release(); }

  ScheduleRunFn fn(bool hold = false) {
    return [this, hold](const std::string& id, const Json& inputs) {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back({id, inputs, format_timestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.wall_now()))});
      }
      cv_.notify_all();
      if (hold) released_.wait_for(std::chrono::seconds(60));
    };
  }
  // Waits (bounded) until at least `n` runs have started; their fire times.
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return seen_.size() >= n; });
    std::vector<std::string> out;
    for (const auto& s : seen_) out.push_back(s.at);
    return out;
  }
  Json inputs(std::size_t i) {
    std::lock_guard lock(mutex_);
    return seen_.at(i).inputs;
  }
  void release() { released_.cancel(); }

 private:
  struct Seen {
    std::string id;
    Json inputs;
    std::string at;
  };
  const Clock& clock_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  CancelFlag released_;
};

class Scheduler : public ::testing::Test {
 protected:
  testing::TempDir dir;
  vault::SecretVault vault{dir / "keys/vault.key"};
  testing::FakeClock clock{wall("2026-03-07T12:00:00Z")};
  fs::path data() const { return dir / "data"; }
};

TEST_F(Scheduler, FiresOnTheFakeClockAndSurvivesARestart) {
  const Workflow wf = account_workflow();
  const Json inputs = {{"account", "abc"}, {"n", 1}};
  {
    Fires fires(clock);
    SchedulerEngine engine(data(), clock, vault);
    ASSERT_TRUE(engine.set_schedule(wf, cron_config("30 2 * * *", "America/New_York"), inputs, std::nullopt, fires.fn()));
    const auto at = fires.wait_for(2);
    ASSERT_GE(at.size(), 2u);
    // 02:30 does not exist on the day the clocks go forward: the run comes when the gap ends.
    EXPECT_EQ(at[0], "2026-03-08T07:00:00Z");
    EXPECT_EQ(at[1], "2026-03-09T06:30:00Z");
    EXPECT_EQ(fires.inputs(0), inputs);
    engine.stop();
  }
  // The secret input is stored sealed, never in clear.
  const std::string file = testing::read_file(data() / "schedules.json");
  EXPECT_EQ(file.find("abc"), std::string::npos) << file;
  const Json stored = Json::parse(file)["schedules"]["wf1"];
  EXPECT_TRUE(stored["inputs"]["account"].get<std::string>().starts_with("enc:v2:"));
  EXPECT_EQ(stored["inputs"]["n"], 1);

  clock.set_wall(wall("2026-11-01T05:10:00Z"));
  Fires fires(clock);
  SchedulerEngine restarted(data(), clock, vault);
  EXPECT_EQ(restarted.restore([&](const std::string& id) { return id == wf.id ? std::optional(wf) : std::nullopt; },
                              fires.fn()),
            1u);
  const auto at = fires.wait_for(1);
  ASSERT_FALSE(at.empty());
  EXPECT_EQ(at[0], "2026-11-01T07:30:00Z");
  EXPECT_EQ(fires.inputs(0), inputs);
}

// A schedule saved with an empty zone, which the dialog and the tool once let through, ran in the machine's
// zone: restored from its file it keeps running there, though a new one with an empty zone is refused.
TEST_F(Scheduler, AStoredEmptyZoneStillRunsInTheMachinesZone) {
  const Workflow wf = account_workflow();
  const std::string local = local_timezone().name();
  SchedulerEngine engine(data(), clock, vault);
  EXPECT_EQ(engine.set_schedule(wf, cron_config("0 9 * * *", ""), Json::object(), std::nullopt, nullptr).error().to_string(),
            "Agent error: Invalid IANA timezone: ''");
  EXPECT_EQ(engine.preview(cron_config("0 9 * * *", ""), 1).error().to_string(), "Agent error: Invalid IANA timezone: ''");

  dir.write("data/schedules.json", R"({"schedules": {"wf1": {"cron": "* * * * *", "timezone": "", "enabled": true}}})");
  Fires fires(clock);
  ASSERT_EQ(engine.restore([&](const std::string& id) { return id == wf.id ? std::optional(wf) : std::nullopt; },
                           fires.fn()),
            1u);
  EXPECT_EQ(engine.get_schedule("wf1").value().timezone, local);
  // It runs: the fake clock's sleeps end at once, so more runs may have come by the time this looks.
  EXPECT_FALSE(fires.wait_for(1).empty());
  engine.stop();
}

// A machine suspended while a timer waits: its steady clock stands still while the wall clock moves on. The
// run comes as the machine wakes past its fire time, not as many hours later as the machine slept.
TEST_F(Scheduler, AfterASuspendTheRunComesOnWakingNotAsLateAsTheMachineSlept) {
  clock.set_wall(wall("2026-03-06T23:00:00Z"));
  clock.hold_sleepers();
  Fires fires(clock);
  SchedulerEngine engine(data(), clock, vault);
  ASSERT_TRUE(engine.set_schedule(account_workflow(), cron_config("0 9 * * *", "UTC"), Json{{"n", 1}}, std::nullopt,
                                  fires.fn()));
  ASSERT_TRUE(testing::wait_until([&] { return clock.sleeps() >= 1; }, std::chrono::seconds(60))) << "the timer never waited";
  EXPECT_TRUE(fires.wait_for(0).empty());

  // Suspended at 23:00, woken at 09:00:30: ten hours on the wall clock, none on the steady one.
  clock.set_wall(wall("2026-03-07T09:00:30Z"));
  const auto at = fires.wait_for(1);
  ASSERT_EQ(at.size(), 1u) << "the 09:00 run did not come when the machine woke";
  EXPECT_EQ(at[0], "2026-03-07T09:00:30Z");
  engine.stop();
}

TEST_F(Scheduler, IntervalGridIsKeptOrRestartedAndRunsNeverOverlap) {
  clock.set_wall(wall("2026-05-01T10:00:07Z"));
  const Workflow wf = account_workflow();
  ScheduleConfig every15 = cron_config("* * * * *", "UTC");
  every15.interval_minutes = 15;
  Fires fires(clock);
  SchedulerEngine engine(data(), clock, vault);
  const auto anchor_in_file = [&] {
    return Json::parse(testing::read_file(data() / "schedules.json"))["schedules"]["wf1"]["anchor_at"];
  };

  ASSERT_TRUE(engine.set_schedule(wf, every15, Json::object(), std::nullopt, fires.fn(true)));
  EXPECT_EQ(anchor_in_file(), "2026-05-01T10:00:07Z");
  EXPECT_EQ(fires.wait_for(1).at(0), "2026-05-01T10:15:07Z");
  // While that run is held, the clock stands at 10:15:07. The same interval keeps the grid.
  ASSERT_TRUE(engine.set_schedule(wf, every15, Json::object(), std::nullopt, fires.fn(true)));
  EXPECT_EQ(anchor_in_file(), "2026-05-01T10:00:07Z");
  EXPECT_EQ(fires.wait_for(2).at(1), "2026-05-01T10:30:07Z");
  // Another interval starts a new grid now.
  ScheduleConfig every20 = every15;
  every20.interval_minutes = 20;
  ASSERT_TRUE(engine.set_schedule(wf, every20, Json::object(), std::nullopt, fires.fn(true)));
  EXPECT_EQ(anchor_in_file(), "2026-05-01T10:30:07Z");
  EXPECT_EQ(fires.wait_for(3).at(2), "2026-05-01T10:50:07Z");
  fires.release();
  engine.stop();
}

TEST_F(Scheduler, AFailedWriteKeepsThePreviousBinding) {
  const Workflow wf = account_workflow();
  SchedulerEngine engine(data(), clock, vault);
  ScheduleConfig disabled = cron_config("0 9 * * *", "UTC");
  disabled.enabled = false;
  ASSERT_TRUE(engine.set_schedule(wf, disabled, Json::object(), std::nullopt, nullptr));
  // A folder in the file's place: the replacement cannot be renamed over it.
  fs::remove(data() / "schedules.json");
  fs::create_directories(data() / "schedules.json" / "blocker");
  ScheduleConfig other = disabled;
  other.cron = "0 10 * * *";
  EXPECT_FALSE(engine.set_schedule(wf, other, Json::object(), std::nullopt, nullptr));
  ASSERT_TRUE(engine.get_schedule("wf1"));
  EXPECT_EQ(engine.get_schedule("wf1")->cron, "0 9 * * *");
  fs::remove_all(data() / "schedules.json");

  // Refusals change nothing either.
  const std::pair<ScheduleConfig, const char*> bad[] = {
      {cron_config("0 9 * * * *", "UTC"), "Agent error: Invalid cron expression '0 9 * * * *': expected exactly 5 fields"},
      {cron_config("0 9 * * *", "Nowhere/City"), "Agent error: Invalid IANA timezone: 'Nowhere/City'"},
  };
  for (const auto& [config, want] : bad) {
    auto r = engine.set_schedule(wf, config, Json::object(), std::nullopt, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), want);
  }
  EXPECT_EQ(engine.get_schedule("wf1")->cron, "0 9 * * *");
  EXPECT_FALSE(fs::exists(data() / "schedules.json"));
}

TEST_F(Scheduler, AnUnreadableSchedulesFileIsKeptAside) {
  dir.write("data/schedules.json", "{not json");
  SchedulerEngine engine(data(), clock, vault);
  EXPECT_TRUE(engine.load_current().empty());
  EXPECT_EQ(testing::read_file(data() / "schedules.json.unreadable"), "{not json");
  EXPECT_FALSE(fs::exists(data() / "schedules.json"));
}

// A schedules file edited by hand and broken: the warning places the fault in the file as it lies on disk
// (the copy kept aside is that file), and a key given twice in a schedule is not taken silently.
TEST_F(Scheduler, TheWarningPlacesTheFaultInTheSchedulesFileItself) {
  struct Case {
    const char* name;
    std::string from, to;  // the edit, in the second schedule
    std::string stop;      // the reader stops at the end of the first such text after the edit (the
                           // schedule's own closing brace, or the key seen again)
    const char* cause;
  };
  const Case cases[] = {
      {"a misspelt key", R"("cron": "30 2 * * *")", R"("corn": "30 2 * * *")", "\n    }", "missing field `cron`"},
      {"a key given twice", R"("cron": "30 2 * * *",)", R"("enabled": false, "cron": "30 2 * * *",)", R"("enabled")",
       "duplicate field `enabled`"},
  };
  Workflow second = account_workflow();
  second.id = "wf2";
  const Json inputs = {{"account", "abc"}, {"n", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    SchedulerEngine engine(data(), clock, vault);
    ASSERT_TRUE(engine.set_schedule(account_workflow(), cron_config("0 9 * * *", "UTC"), inputs, std::nullopt, nullptr));
    ASSERT_TRUE(engine.set_schedule(second, cron_config("30 2 * * *", "UTC"), inputs, std::nullopt, nullptr));
    engine.stop();
    std::string text = testing::read_file(data() / "schedules.json");
    const std::size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << text;
    ASSERT_GT(at, text.find("\"wf2\"")) << text;
    text.replace(at, c.from.size(), c.to);
    dir.write("data/schedules.json", text);
    const std::size_t end = text.find(c.stop, at + c.to.size()) + c.stop.size();
    const std::size_t line_start = text.rfind('\n', end - 1) + 1;
    const auto line = static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<long>(end), '\n')) + 1;
    ASSERT_GT(line, 2u);

    testing::LogCapture logs;
    SchedulerEngine restarted(data(), clock, vault);
    EXPECT_TRUE(restarted.load_current().empty());
    const auto warned = logs.matching("Failed to parse schedules file");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find(fmt::format("[scheduler] Failed to parse schedules file: {} at line {} column {}; kept as ",
                                         c.cause, line, end - line_start)),
              std::string::npos)
        << warned[0];
    EXPECT_EQ(testing::read_file(data() / "schedules.json.unreadable"), text);
  }
}

// The wall clocks of two copies of the program on one machine: each moves by its own timer's sleeps, and
// neither runs more than a minute ahead of the other (a sleep waits, bounded, for the other to catch up).
class PairedClocks {
 public:
  explicit PairedClocks(Clock::Wall::time_point start) : wall_{start, start} {}
  class One final : public Clock {
   public:
    One(PairedClocks& pair, int index) : pair_(pair), index_(index) {}
    Steady::time_point now() const override { return Steady::time_point(wall_now().time_since_epoch()); }
    Wall::time_point wall_now() const override {
      std::lock_guard lock(pair_.mutex_);
      return pair_.wall_[index_];
    }
    bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop = {}) const override {
      std::unique_lock lock(pair_.mutex_);
      const auto target = pair_.wall_[index_] + std::chrono::duration_cast<Wall::duration>(d);
      pair_.moved_.wait_for(lock, stop, std::chrono::seconds(10),
                            [&] { return target <= pair_.wall_[1 - index_] + std::chrono::minutes(1); });
      if (stop.stop_requested()) return false;
      pair_.wall_[index_] = target;
      pair_.moved_.notify_all();
      return true;
    }

   private:
    PairedClocks& pair_;
    int index_;
  };
  One& first() { return first_; }
  One& second() { return second_; }

 private:
  std::mutex mutex_;
  std::condition_variable_any moved_;
  Clock::Wall::time_point wall_[2];
  One first_{*this, 0};
  One second_{*this, 1};
};

// Two copies of the program in one home each keep a timer for the same every-minute schedule: each minute
// runs once, in one copy or the other.
TEST_F(Scheduler, TwoCopiesInOneFolderRunEachMinuteOnce) {
  Workflow wf;
  wf.id = "every-minute";
  std::mutex mutex;
  std::map<std::int64_t, int> runs_by_minute;
  const auto runs_on = [&](const Clock& own) -> ScheduleRunFn {
    return [&](const std::string&, const Json&) {
      const auto minute = std::chrono::floor<std::chrono::minutes>(own.wall_now().time_since_epoch()).count();
      std::lock_guard lock(mutex);
      ++runs_by_minute[minute];
    };
  };
  PairedClocks clocks{wall("2026-03-07T12:00:00Z")};
  SchedulerEngine first(data(), clocks.first(), vault);
  SchedulerEngine second(data(), clocks.second(), vault);
  ASSERT_TRUE(first.set_schedule(wf, cron_config("* * * * *", "UTC"), Json::object(), std::nullopt, runs_on(clocks.first())));
  ASSERT_TRUE(second.set_schedule(wf, cron_config("* * * * *", "UTC"), Json::object(), std::nullopt, runs_on(clocks.second())));
  // Both timers have gone past the first ten minutes.
  const auto past = [](const Clock& c) { return c.wall_now() > wall("2026-03-07T12:10:30Z"); };
  ASSERT_TRUE(testing::wait_until([&] { return past(clocks.first()) && past(clocks.second()); }, std::chrono::seconds(60)));
  first.stop();
  second.stop();
  const auto start = std::chrono::floor<std::chrono::minutes>(wall("2026-03-07T12:00:00Z").time_since_epoch()).count();
  {
    std::lock_guard lock(mutex);
    for (std::int64_t m = start + 1; m <= start + 10; ++m) EXPECT_EQ(runs_by_minute[m], 1) << "minute " << m - start;
    for (const auto& [m, n] : runs_by_minute) EXPECT_LE(n, 1) << "minute " << m - start;
  }
  // A clock set back by hours is no other copy: the schedule runs again from its new time.
  clock.set_wall(wall("2026-03-07T09:00:00Z"));
  Fires fires(clock);
  SchedulerEngine later(data(), clock, vault);
  ASSERT_TRUE(later.set_schedule(wf, cron_config("* * * * *", "UTC"), Json::object(), std::nullopt, fires.fn()));
  const auto at = fires.wait_for(1);
  ASSERT_FALSE(at.empty());
  EXPECT_EQ(at[0], "2026-03-07T09:01:00Z");
  later.stop();
}

TEST_F(Scheduler, PreviewOfIntervalAndCron) {
  clock.set_wall(wall("2026-03-06T02:00:00Z"));
  SchedulerEngine engine(data(), clock, vault);
  ScheduleConfig half_hour = cron_config("ignored", "Nowhere/Else");
  half_hour.interval_minutes = 30;
  half_hour.timezone = "UTC";
  std::vector<std::string> got;
  const auto grid = engine.preview(half_hour, 3);
  ASSERT_TRUE(grid);
  for (const auto& t : *grid) got.push_back(format_timestamp(t));
  EXPECT_EQ(got, (std::vector<std::string>{"2026-03-06T02:30:00Z", "2026-03-06T03:00:00Z", "2026-03-06T03:30:00Z"}));
  got.clear();
  const auto daily = engine.preview(cron_config("0 9 * * *", "Asia/Shanghai"), 2);
  ASSERT_TRUE(daily);
  for (const auto& t : *daily) got.push_back(format_timestamp(t));
  EXPECT_EQ(got, (std::vector<std::string>{"2026-03-07T01:00:00Z", "2026-03-08T01:00:00Z"}));
}

TEST(ScheduleBindingRecord, ReadWriteAndSealedInputs) {
  auto b = read_schedule_binding(Json::parse(R"({"cron": "0 9 * * *", "note": "ignored"})"));
  ASSERT_TRUE(b);
  // No zone given: the machine's own.
  EXPECT_EQ(b->config.timezone, local_timezone().name());
  EXPECT_TRUE(b->config.enabled);
  EXPECT_TRUE(b->inputs.empty());
  Json written = to_value(*b);
  std::vector<std::string> keys;
  for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cron", "timezone", "enabled"}));

  auto full = read_schedule_binding(Json::parse(
      R"({"anchor_at": "2026-05-01T10:00:07+02:00", "inputs": {"a": [1]}, "interval_minutes": 15, "timezone": "UTC", "cron": "x"})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(to_compact(full->config), R"({"cron":"x","timezone":"UTC","enabled":true,"interval_minutes":15})");
  EXPECT_EQ(dump_compact(to_value(*full)),
            R"({"cron":"x","timezone":"UTC","enabled":true,"interval_minutes":15,"inputs":{"a":[1]},"anchor_at":"2026-05-01T08:00:07Z"})");

  EXPECT_EQ(read_schedule_binding(Json::parse(R"({"timezone": "UTC"})")).error().message, "missing field `cron`");
  EXPECT_EQ(read_schedule_binding(Json::parse(R"({"cron": "x", "inputs": null})")).error().message,
            "invalid type: null, expected a map");
  EXPECT_EQ(schedule_config_field("interval_minutes"), 4u);
  EXPECT_FALSE(schedule_config_field("Cron"));

  testing::TempDir dir;
  const vault::SecretVault vault(dir / "vault.key");
  const Workflow wf = account_workflow();
  auto sealed = make_schedule_binding(cron_config("0 9 * * *", "UTC"), wf.inputs, {{"account", "abc"}, {"n", 5}}, vault);
  ASSERT_TRUE(sealed);
  EXPECT_NE(sealed->inputs["account"], "abc");
  EXPECT_EQ(sealed->inputs["n"], 5);
  EXPECT_EQ(decode_binding_inputs(*sealed, wf.inputs, vault).value(), (Json{{"account", "abc"}, {"n", 5}}));
  sealed->inputs["account"] = 7;
  EXPECT_EQ(decode_binding_inputs(*sealed, wf.inputs, vault).error().to_string(),
            "Agent error: 敏感调度输入 'account' 的持久化格式无效");
  sealed->inputs["account"] = "enc:v2:AAAA";
  EXPECT_EQ(decode_binding_inputs(*sealed, wf.inputs, vault).error().to_string(), "Agent error: 敏感调度输入 'account' 解密失败");
  EXPECT_FALSE(make_schedule_binding(cron_config("0 9 * * *", "UTC"), wf.inputs, {{"undeclared", 1}}, vault));
}

// An input the workflow does not mark sensitive that the caller held secret is sealed as the sensitive ones
// are and opened again; a file whose plain input is in clear, or only looks sealed, reads as it always did.
TEST(ScheduleBindingRecord, HeldInputsAreSealedAndEarlierFilesReadAsBefore) {
  testing::TempDir dir;
  const vault::SecretVault vault(dir / "vault.key");
  Workflow wf = account_workflow();
  wf.inputs.push_back(InputSpec{.name = "note"});
  const Json plain{{"account", "abc"}, {"n", 5}, {"note", "pin 0000"}};
  auto held = make_schedule_binding(cron_config("0 9 * * *", "UTC"), wf.inputs, plain, vault, {"n", "note"});
  ASSERT_TRUE(held);
  for (const char* name : {"account", "n", "note"}) {
    ASSERT_TRUE(held->inputs[name].is_string()) << name;
    EXPECT_TRUE(held->inputs[name].get<std::string>().starts_with("enc:v2:")) << name;
  }
  EXPECT_EQ(dump_compact(held->inputs).find("0000"), std::string::npos);
  EXPECT_EQ(held_binding_inputs(*held, wf.inputs), (std::set<std::string>{"n", "note"}));
  EXPECT_EQ(decode_binding_inputs(*held, wf.inputs, vault).value(), plain);
  const CallerSecrets secrets = held_run_secrets({"n", "note"}, plain);
  EXPECT_EQ(secrets.inputs, (std::set<std::string>{"n", "note"}));
  EXPECT_EQ(secrets.values, (std::vector<std::string>{"5", R"("pin 0000")", "pin 0000"}));

  struct Case {
    const char* name;
    Json note;
    Json decoded;
    bool held;
  };
  const Case cases[] = {
      {"clear", "pin 0000", "pin 0000", false},
      {"sealed under another key", "enc:v2:AAAA", "enc:v2:AAAA", true},
      {"another stored-secret form", "enc:v1:AAAA", "enc:v1:AAAA", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScheduleBinding earlier{cron_config("0 9 * * *", "UTC"), Json{{"n", 5}, {"note", c.note}}, std::nullopt};
    EXPECT_EQ(held_binding_inputs(earlier, wf.inputs).contains("note"), c.held);
    auto decoded = decode_binding_inputs(earlier, wf.inputs, vault);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, (Json{{"n", 5}, {"note", c.decoded}}));
  }
}

// ---- history ---------------------------------------------------------------------------------------

RunRecord run(const char* id, const char* started, RunStatus status) {
  RunRecord r;
  r.run_id = id;
  r.started_at = instant(started);
  r.status = std::move(status);
  return r;
}

TEST(ScheduleHistoryFile, NewestFirstReplacedByRunIdAndBounded) {
  testing::TempDir dir;
  ScheduleHistory history(dir / ".velkor/schedule_runs.json", 3);
  for (const char* id : {"A", "B", "C", "B"})
    ASSERT_TRUE(history.record(schedule_run_from_run("wf", "T", run(id, "2026-01-01T00:00:00Z", {}))));
  std::vector<std::string> ids;
  for (const auto& r : history.list()) ids.push_back(r.run_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "C", "A"}));
  ASSERT_TRUE(history.record(schedule_run_from_run("wf", "T", run("D", "2026-01-01T00:00:00Z", {}))));
  ids.clear();
  for (const auto& r : history.list()) ids.push_back(r.run_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"D", "B", "C"}));
  const Json file = Json::parse(testing::read_file(history.file()));
  EXPECT_FALSE(file["runs"][0].contains("step_names"));
  EXPECT_TRUE(file["runs"][0]["error"].is_null());
  EXPECT_TRUE(file["runs"][0]["finished_at"].is_null());
}

TEST(ScheduleHistoryFile, DeletionByFilter) {
  testing::TempDir dir;
  ScheduleHistory history(dir / "schedule_runs.json");
  ASSERT_TRUE(history.record(schedule_run_from_run("w1", "T", run("1", "2026-01-01T00:00:00Z", {RunStatus::Kind::Success}))));
  ASSERT_TRUE(history.record(schedule_run_from_run("w1", "T", run("2", "2026-01-02T00:00:00Z", RunStatus::error("x")))));
  ASSERT_TRUE(history.record(schedule_run_from_run("w2", "T", run("3", "2026-01-03T00:00:00Z", {RunStatus::Kind::Success}))));
  const std::string before = testing::read_file(history.file());
  EXPECT_EQ(history.remove({.status = "Success"}).value(), 0u);
  EXPECT_EQ(history.remove({.workflow_id = "nobody"}).value(), 0u);
  EXPECT_EQ(testing::read_file(history.file()), before);
  EXPECT_EQ(history.remove({.from = instant("2026-01-02T00:00:00Z"), .to = instant("2026-01-02T00:00:00Z")}).value(), 1u);
  EXPECT_EQ(history.remove({.workflow_id = "w1", .status = "success"}).value(), 1u);
  ASSERT_EQ(history.list().size(), 1u);
  EXPECT_EQ(history.list()[0].run_id, "3");
  EXPECT_EQ(history.remove({}).value(), 1u);
  EXPECT_EQ(Json::parse(testing::read_file(history.file())), Json::parse(R"({"runs": []})"));
}

TEST(ScheduleHistoryFile, AnUnreadableFileIsKeptAsideAndReplaced) {
  testing::TempDir dir;
  const fs::path file = dir.write("schedule_runs.json", "[]");
  ScheduleHistory history(file);
  EXPECT_TRUE(history.list().empty());
  EXPECT_EQ(testing::read_file(file), "[]");  // listing leaves it for the user
  EXPECT_FALSE(fs::exists(dir / "schedule_runs.json.unreadable"));
  ASSERT_TRUE(history.record(schedule_run_from_run("w", "T", run("1", "2026-01-01T00:00:00Z", {}))));
  EXPECT_EQ(testing::read_file(dir / "schedule_runs.json.unreadable"), "[]");
  EXPECT_EQ(history.list().size(), 1u);
}

// A history file edited by hand and broken: the warning places the fault in the file as it lies on disk
// (the copy kept aside for repair is that file), not in some other rendering of it.
TEST(ScheduleHistoryFile, TheWarningPlacesTheFaultInTheFileItself) {
  struct Case {
    const char* name;
    std::string from, to;  // the edit
    std::string stop;      // the reader stops at the end of this part of `to`
    const char* cause;
  };
  const Case cases[] = {
      {"a misspelt status in the second record", R"("status": "Cancelled")", R"("status": "cancelled")",
       R"("cancelled")", "unknown variant `cancelled`, expected one of `Running`, `Success`, `Error`, `Cancelled`, `Paused`"},
      {"a key given twice", R"("workflow_title": "Second",)", R"("workflow_title": "Second", "run_id": "3",)",
       R"(, "run_id")", "duplicate field `run_id`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    ScheduleHistory history(dir / "schedule_runs.json");
    ASSERT_TRUE(history.record(schedule_run_from_run("w", "First", run("1", "2026-01-01T00:00:00Z", {RunStatus::Kind::Cancelled}))));
    ASSERT_TRUE(history.record(schedule_run_from_run("w", "Second", run("2", "2026-01-02T00:00:00Z", {}))));
    std::string text = testing::read_file(history.file());
    const std::size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, c.from.size(), c.to);
    dir.write("schedule_runs.json", text);
    const std::size_t end = at + c.to.find(c.stop) + c.stop.size();
    const std::size_t line_start = text.rfind('\n', end - 1) + 1;
    const auto line = static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<long>(end), '\n')) + 1;
    ASSERT_GT(line, 2u);

    testing::LogCapture logs;
    EXPECT_TRUE(history.list().empty());
    const auto warned = logs.matching("Failed to parse schedule history");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_TRUE(warned[0].ends_with(fmt::format("[scheduler] Failed to parse schedule history: {} at line {} column {}",
                                                c.cause, line, end - line_start)))
        << warned[0];
  }
}

// A pipe where the schedules file, the run history or the claims file should be, whose ordinary open waits for
// a writer, reads as an empty file at once, and the next save or record replaces it.
TEST_F(Scheduler, APipeWhereAScheduleFileShouldBeReadsAsEmptyAndIsReplaced) {
  fs::create_directories(data());
  const fs::path schedules = data() / "schedules.json";
  ASSERT_TRUE(testing::make_pipe(schedules));
  const auto load_and_save = [&] {
    SchedulerEngine engine(data(), clock, vault);
    EXPECT_TRUE(engine.load_current().empty());
    ScheduleConfig disabled = cron_config("0 9 * * *", "UTC");
    disabled.enabled = false;
    EXPECT_TRUE(engine.set_schedule(account_workflow(), disabled, Json::object(), std::nullopt, nullptr));
    EXPECT_EQ(engine.load_current().size(), 1u);
  };
  EXPECT_TRUE(testing::ends_within_bound(load_and_save, schedules)) << "held by the schedules file";

  const fs::path runs = data() / "schedule_runs.json";
  ASSERT_TRUE(testing::make_pipe(runs));
  const auto list_and_record = [&] {
    ScheduleHistory history(runs);
    EXPECT_TRUE(history.list().empty());
    EXPECT_TRUE(history.record(schedule_run_from_run("w", "T", run("1", "2026-01-01T00:00:00Z", {}))));
    EXPECT_EQ(history.list().size(), 1u);
  };
  EXPECT_TRUE(testing::ends_within_bound(list_and_record, runs)) << "held by the run history";

  // The claims the copies sharing the folder make on each firing: a pipe there claims nothing, and it runs.
  const fs::path claims = data() / std::string(kScheduleClaimsFile);
  ASSERT_TRUE(testing::make_pipe(claims));
  const auto fire = [&] {
    Fires fires(clock);
    SchedulerEngine engine(data(), clock, vault);
    EXPECT_TRUE(engine.set_schedule(account_workflow(), cron_config("* * * * *", "UTC"), Json::object(),
                                    std::nullopt, fires.fn()));
    EXPECT_FALSE(fires.wait_for(1).empty()) << "it ran";  // each minute of the fake clock may fire by now
    engine.stop();
  };
  EXPECT_TRUE(testing::ends_within_bound(fire, claims)) << "held by the claims file";
}

// A file broken again after one was kept aside (a second crash, a hand edit) is kept beside it, never over
// it, and the warning names where each went. Both scheduler files, through the readers that replace them.
TEST_F(Scheduler, EachUnreadableFileIsKeptBesideTheOnesKeptBefore) {
  struct Case {
    const char* file;
    const char* warning;
    std::function<void()> read_and_replace;
  };
  ScheduleHistory history(data() / "schedule_runs.json");
  SchedulerEngine engine(data(), clock, vault);
  const Case cases[] = {
      {"schedule_runs.json", "Failed to parse schedule history",
       [&] { ASSERT_TRUE(history.record(schedule_run_from_run("w", "T", run("1", "2026-01-01T00:00:00Z", {})))); }},
      {"schedules.json", "Failed to parse schedules file", [&] { EXPECT_TRUE(engine.load_current().empty()); }},
  };
  const std::string broken[] = {"[]", R"({"runs": [{"run_id": "r1")", "{not json"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    for (std::size_t i = 0; i < std::size(broken); ++i) {
      testing::LogCapture logs;
      dir.write(std::string("data/") + c.file, broken[i]);
      c.read_and_replace();
      fs::path aside = data() / c.file;
      aside += i == 0 ? std::string(".unreadable") : ".unreadable." + std::to_string(i);
      const auto warned = logs.matching(c.warning);
      ASSERT_EQ(warned.size(), 1u) << i;
      EXPECT_TRUE(warned[0].starts_with("WARN ")) << warned[0];
      EXPECT_TRUE(warned[0].ends_with("; kept as " + aside.string())) << warned[0];
    }
    for (std::size_t i = 0; i < std::size(broken); ++i) {
      fs::path aside = data() / c.file;
      aside += i == 0 ? std::string(".unreadable") : ".unreadable." + std::to_string(i);
      EXPECT_EQ(testing::read_file(aside), broken[i]) << aside;
    }
  }
  ASSERT_EQ(history.list().size(), 1u);
  EXPECT_EQ(history.list()[0].run_id, "1");

  // A copy that cannot be made (its name is longer than the file system allows) is not reported as kept.
  testing::LogCapture logs;
  const fs::path longest = dir.write(std::string(250, 'h') + ".json", "{not json");
  ASSERT_TRUE(ScheduleHistory(longest).record(schedule_run_from_run("w", "T", run("2", "2026-01-02T00:00:00Z", {}))));
  const auto warned = logs.matching("Failed to parse schedule history");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("; could not keep it aside: "), std::string::npos) << warned[0];
  EXPECT_EQ(warned[0].find("kept as"), std::string::npos) << warned[0];
}

TEST(ScheduleHistoryFile, QueryArguments) {
  auto q = read_history_query(Json::parse(
      R"({"workflow_id": "w", "status": null, "from": "2026-01-01T08:00:00+08:00", "to": null, "page": 2, "other": 1})"));
  ASSERT_TRUE(q) << q.error().to_string();
  EXPECT_EQ(q->filter.workflow_id, "w");
  EXPECT_FALSE(q->filter.status);
  EXPECT_EQ(format_timestamp(*q->filter.from), "2026-01-01T00:00:00Z");
  EXPECT_EQ(q->page, 2u);
  EXPECT_FALSE(q->page_size);
  EXPECT_FALSE(read_history_query(Json::parse(R"({"from": "yesterday"})")));
  EXPECT_EQ(read_history_query(Json::parse(R"({"to": 5})")).error().to_string(),
            "JSON error: invalid type: integer `5`, expected an RFC 3339 formatted date and time string");
  EXPECT_FALSE(read_history_query(Json::parse(R"({"page": -1})")));
}

TEST(ScheduleHistoryFile, StepNamesOfNestedSteps) {
  auto steps = read_steps(Json::parse(R"([
    {"id": "s1", "name": "Seq", "do": {"seq": [{"id": "a", "name": "A", "do": {"tool": "t"}},
                                               {"id": "b", "name": "B", "do": {"tool": "t"}}]}},
    {"id": "i1", "name": "If", "do": {"if": {"condition": {"always": true},
      "then": [{"id": "c", "name": "C", "do": {"tool": "t"}}], "else": [{"id": "d", "name": "D", "do": {"tool": "t"}}]}}},
    {"id": "k", "name": "Call", "do": {"call": "other"}}
  ])"));
  ASSERT_TRUE(steps) << steps.error().to_string();
  Workflow wf;
  wf.id = "w";
  wf.name = "Title";
  wf.steps = *steps;
  const auto record = schedule_run_from_workflow(wf, run("r", "2026-01-01T00:00:00Z", {}));
  EXPECT_EQ(record.workflow_title, "Title");
  EXPECT_EQ(record.step_names, (std::map<std::string, std::string>{
                                   {"s1", "Seq"}, {"a", "A"}, {"b", "B"}, {"i1", "If"}, {"c", "C"}, {"d", "D"}, {"k", "Call"}}));
}

}  // namespace
}  // namespace velkor::workflow
