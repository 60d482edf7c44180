#pragma once
// The ledger of dispatched sub-task runs of the current leader run (one per application, held by its
// services and shared with the leader's agent), mirrored to
// `tasks/task-runs.json` in the data directory after every change, and the guard that settles a run
// its dispatcher left without an outcome.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/task_run_record.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"
#include "utils/locked.hpp"

namespace velkor::agent {

class EventEmitter;

inline constexpr std::string_view kTaskRunsFileName = "task-runs.json";
inline constexpr std::string_view kSweptRunSummary = "进程重启前未结算";
inline constexpr std::string_view kGuardDropReason = "派发异常中断（未结算：早退/panic/未走完退出路径）";
inline constexpr std::string_view kRunListPoisoned = "task_run 锁中毒";

// The file's array of runs. Fails as a whole on a missing required key, a value of the wrong type or
// an unknown state.
[[nodiscard]] Result<std::vector<TaskRun>> parse_task_runs(std::string_view text);

// The sequence number of a run id "run-<n>" (a leading "+" accepted); nothing for any other id.
std::optional<std::uint64_t> run_id_number(std::string_view run_id);

class TaskRunRegistry {
 public:
  explicit TaskRunRegistry(const Clock& clock = system_clock());
  TaskRunRegistry(const TaskRunRegistry&) = delete;
  TaskRunRegistry& operator=(const TaskRunRegistry&) = delete;

  // The first directory bound stays; later calls are ignored.
  void bind_persistence(std::filesystem::path dir);
  std::optional<std::filesystem::path> persist_path() const;

  // Once per process: loads the file, continues the id sequence past its ids, interrupts the runs it
  // left running and writes it back. Returns how many runs were interrupted (0 on later calls).
  std::size_t load_and_sweep();
  // Every running run becomes interrupted; writes the file when one changed.
  [[nodiscard]] Result<std::size_t> sweep_unsettled();
  // A new leader run: forgets every run (the id sequence goes on) and writes the empty list.
  void start_generation();

  // Adds a running run and returns its id. The attempt counts earlier runs of the same task in the list:
  // same plan entry when the run has an origin, same title when neither has one.
  [[nodiscard]] Result<std::string> open(std::string title, std::string task, std::string goal_type,
                           std::optional<RunOrigin> origin);
  // Settles the run when it is still running (true); otherwise changes and writes nothing (false).
  [[nodiscard]] Result<bool> settle(std::string_view run_id, bool success, std::string summary);
  Result<bool> settle_interrupted(std::string_view run_id, std::string reason);

  std::vector<TaskRun> snapshot() const;
  // Writes the list when a directory is bound; file errors are not reported.
  void flush() const;

 private:
  // Everything a call reads or changes together; one lock, so no call sees half of another's change.
  struct State {
    std::vector<TaskRun> runs;
    std::optional<std::filesystem::path> dir;
    std::uint64_t seq = 0;
    bool loaded = false;
  };

  [[nodiscard]] Result<bool> settle_as(std::string_view run_id, RunState state, bool ok, std::string summary);
  // Settles every running run as interrupted; how many were.
  std::size_t interrupt_running(std::vector<TaskRun>& runs) const;
  std::uint64_t now_ms() const;

  const Clock& clock_;
  mutable Locked<State> state_;
  // Orders whole file writes only; never held by anything but flush().
  mutable std::mutex flush_mutex_;
};

// Settles one open run exactly once: explicitly through settle(), else as interrupted when the guard
// goes out of scope. Either way the current list is sent as a `task_runs` event when a sink is given.
class RunGuard {
 public:
  RunGuard(std::string run_id, std::shared_ptr<TaskRunRegistry> registry, std::shared_ptr<EventEmitter> emitter);
  RunGuard(RunGuard&& other) noexcept;
  RunGuard& operator=(RunGuard&&) = delete;
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;
  ~RunGuard();

  void settle(bool success, std::string summary);
  const std::string& run_id() const { return run_id_; }
  bool settled() const { return settled_; }

 private:
  void emit_runs() const;

  std::string run_id_;
  std::shared_ptr<TaskRunRegistry> registry_;
  std::shared_ptr<EventEmitter> emitter_;
  bool settled_ = false;
};

}  // namespace velkor::agent
