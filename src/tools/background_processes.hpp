#pragma once
// How the background ledger probes and ends operating-system processes. A process is named by pid AND
// start time, and every probe or signal checks both, so a pid the kernel has handed to another process is
// never signalled.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace velkor::tools {

// One process as the ledger knows it.
struct ProcessRef {
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> start_ticks;
};

// How the ledger touches operating-system processes; tests stand in their own.
class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // The start time of the process now holding `pid`; nothing when no process holds it.
  virtual std::optional<std::uint64_t> start_ticks(std::uint32_t pid) const = 0;
  // Whether that very process still runs (a zombie has ended; a pid now held by another process has too).
  virtual bool is_alive(const ProcessRef& process) const = 0;
  // Ends the process with everything it started; the failure text says why nothing was done.
  [[nodiscard]] virtual std::expected<void, std::string> kill_tree(const ProcessRef& process) const = 0;
  // Asks the process and everything it started to end, and kills what still runs after `grace`.
  [[nodiscard]] virtual std::expected<void, std::string> end_tree(const ProcessRef& process, std::chrono::milliseconds) const {
    return kill_tree(process);
  }
};

// The real processes, read from /proc and signalled through pidfds.
class SystemProcessControl final : public ProcessControl {
 public:
  std::optional<std::uint64_t> start_ticks(std::uint32_t pid) const override;
  bool is_alive(const ProcessRef& process) const override;
  [[nodiscard]] std::expected<void, std::string> kill_tree(const ProcessRef& process) const override;
  [[nodiscard]] std::expected<void, std::string> end_tree(const ProcessRef& process, std::chrono::milliseconds grace) const override;
};

bool is_process_alive(const ProcessRef& process);
// Refuses pid 0 ("非法 pid: 0"), this program, its process group and its ancestors ("拒绝终止宿主自身进程"),
// an entry whose start time is unknown or no longer matches (the process has gone; its pid may be
// another's now) and a process that had already exited with nothing of its tree left. Otherwise it stops
// the process, its descendants and the members of the process group it leads (so none can start more
// while they are gathered), then sends them all SIGKILL.
[[nodiscard]] std::expected<void, std::string> kill_process_tree(const ProcessRef& process);
// Refuses what kill_process_tree refuses; otherwise sends the gathered tree SIGTERM, waits up to `grace`
// for all of it to end and then kills what still runs, with whatever it has started meanwhile.
[[nodiscard]] std::expected<void, std::string> end_process_tree(const ProcessRef& process, std::chrono::milliseconds grace);

}  // namespace velkor::tools
