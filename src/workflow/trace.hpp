#pragma once
// The trace of one workflow run on disk: a folder per run under <store root>/.editor-runs/<workflow>/
// "normal"|"debug"/<run id>, holding index.json (the run), definition.json (what ran) and one file per step
// invocation. Every file is compact JSON, owner-only (0600), written to "<name>.json.tmp" and renamed into
// place, so a reader sees a whole old or a whole new file. The run's secrets are masked in everything
// written; the in-memory records keep the clear values.
//
// TraceRecorder writes one run's trace while it executes. It only observes: no storage failure changes
// the run's outcome; the newest failure is kept in the index's storage_error.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/clock.hpp"
#include "utils/json.hpp"
#include "workflow/step_seams.hpp"
#include "workflow/types.hpp"

namespace velkor::workflow {

namespace trace {

inline constexpr std::string_view kRunsDir = ".editor-runs";
inline constexpr std::string_view kMask = "[redacted]";
inline constexpr std::uint32_t kFormatVersion = 1;
// Run folders kept per workflow and kind (normal, debug); older ones are removed when a run starts.
inline constexpr std::size_t kRunsKept = 50;

struct InvocationSummary {
  std::uint64_t id = 0;
  std::optional<std::uint64_t> parent_id;
  std::string workflow_id;
  std::string step_id;
  std::string step_name;
  Timestamp started_at{};
  std::optional<Timestamp> finished_at;
  std::string status;  // "running", "success", "error", "interrupted"
  bool operator==(const InvocationSummary&) const = default;
};

struct InvocationTrace {
  InvocationSummary summary;
  Json definition;  // the step's JSON form
  std::map<std::string, Json> variables_before;
  std::map<std::string, Json> variables_after;
  Json inputs;
  std::optional<std::string> output;
  std::optional<std::string> error;
  Json attempts = Json::array();
  std::optional<Json> verification;
  bool operator==(const InvocationTrace&) const = default;
};

struct RunTrace {
  std::uint32_t version = kFormatVersion;
  std::string run_id;
  std::string workflow_id;
  bool debug = false;
  std::string revision;  // SHA-256 of the compact definition object, before masking
  Timestamp started_at{};
  std::optional<Timestamp> finished_at;
  std::string status;  // "running", "paused", then "success", "completed_with_skips", "error", "cancelled";
                      // "interrupted" for a run its program died with (end_interrupted_runs)
  std::vector<InvocationSummary> invocations;
  std::optional<std::string> storage_error;
  std::optional<Json> source;
  std::optional<std::string> error;
  bool operator==(const RunTrace&) const = default;
};

Json to_value(const InvocationSummary& s);
Json to_value(const InvocationTrace& t);
Json to_value(const RunTrace& r);

// Readers of the files: required fields must be there, a key given twice is refused, unknown keys are
// skipped. The error is the reader's text ("missing field `status`", ...).
[[nodiscard]] std::expected<RunTrace, std::string> read_run_trace(std::string_view text);
[[nodiscard]] std::expected<InvocationTrace, std::string> read_invocation(std::string_view text);

// One path component: not empty, ".", "..", and without "/", ":", "\" or NUL.
bool valid_segment(std::string_view text);
// Hyphenated, plain 32-digit, braced or URN form, either case.
bool is_uuid(std::string_view text);
// <root>/.editor-runs/<workflow id>/debug|normal/<run id>, or "invalid_run_id". Creates nothing.
[[nodiscard]] std::expected<std::filesystem::path, std::string> run_directory(const std::filesystem::path& root,
                                                                            std::string_view workflow_id,
                                                                            std::string_view run_id, bool debug);
// "<id>.json".
std::string invocation_file_name(std::uint64_t id);

// The verification summary of a result text: the keys verification, evidence, postcondition and delivery
// of the JSON object it holds (after an optional "tool_completed:" prefix); nothing when none is there.
std::optional<Json> verification(std::string_view text);

// The text with every secret replaced by kMask, longer secrets first, so a secret that contains another
// is masked whole and no part of it is left in clear.
std::string redact_text(std::string_view text, const std::vector<std::string>& secrets);
// Masks every string in `value` as a text; a number, boolean or null whose JSON text is a secret becomes
// the mask. Keys are never changed.
void redact(Json& value, const std::vector<std::string>& secrets);

// Masks the fields that a record of this shape exposes (a run, an invocation, else the whole value),
// then writes it compact and owner-only through "<name>.json.tmp" and a rename. The operating system's
// or the writer's text on failure.
[[nodiscard]] std::expected<void, std::string> write_json(const std::filesystem::path& target, Json value,
                                                          const std::vector<std::string>& secrets);

// The definition object {"id","name","steps","inputs"} of a workflow and its fingerprint (64 lower-case
// hex digits of SHA-256 over its compact text).
Json definition_object(const Workflow& wf);
std::string fingerprint(const Json& definition);

// The secrets of a run: for each sensitive input with a value, its JSON text and, for a string, the bare
// string (empty texts left out); then each sensitive input's default likewise.
std::vector<std::string> run_secrets(const std::vector<InputSpec>& inputs, const Json& resolved);

// The run records of a workflow's normal or debug runs, newest first; runs whose index is missing or
// damaged are left out. "invalid_workflow_id", or the listing's error text.
[[nodiscard]] std::expected<std::vector<RunTrace>, std::string> list(const std::filesystem::path& root,
                                                                   std::string_view workflow_id, bool debug);
// One invocation file. "invalid_run_id", the read error or the reader's error.
[[nodiscard]] std::expected<InvocationTrace, std::string> read(const std::filesystem::path& root,
                                                               std::string_view workflow_id, std::string_view run_id,
                                                               bool debug, std::uint64_t invocation);
// Removes the oldest run folders of the workflow's kind beyond `keep`, never `except`.
void prune_runs(const std::filesystem::path& root, std::string_view workflow_id, bool debug, std::size_t keep,
                std::string_view except);

// The status of a run whose program ended while the run was going on (or paused).
inline constexpr std::string_view kInterruptedStatus = "interrupted";
// Ends the traces that an earlier start of the program left open: every run of every workflow under
// `root` whose index still reads "running" or "paused" without a finish becomes "interrupted" at `now`,
// and so do its invocations still "running". Only for a start that knows no other copy of the program
// writes these traces. The number of runs ended; a file that cannot be read or written is logged and
// passed over.
std::size_t end_interrupted_runs(const std::filesystem::path& root, Timestamp now);

}  // namespace trace

// The writer of one run's trace. Every operation takes the state lock and holds it across its file
// writes, so index.json on disk is always an image of a state the record had, written in lock order.
// The secret list has a lock of its own, always taken after the state lock.
class TraceRecorder final : public StepTrace {
 public:
  struct Options {
    const Clock* clock = nullptr;  // the system clock when null
    std::size_t runs_kept = trace::kRunsKept;
  };

  // Creates the run folder with definition.json and the first index.json. `secrets` are the run's
  // sensitive values (trace::run_secrets); the workflow's sensitive defaults are added. The error text
  // ("invalid_run_id", the operating system's) when the trace cannot be made; the run then goes untraced.
  [[nodiscard]] static std::expected<std::shared_ptr<TraceRecorder>, std::string> create(
      std::vector<std::string> secrets, const std::filesystem::path& root, const Workflow& wf,
      const std::string& run_id, bool debug, Options options);
  [[nodiscard]] static std::expected<std::shared_ptr<TraceRecorder>, std::string> create(
      std::vector<std::string> secrets, const std::filesystem::path& root, const Workflow& wf,
      const std::string& run_id, bool debug) {
    return create(std::move(secrets), root, wf, run_id, debug, Options{});
  }

  // ---- StepTrace --------------------------------------------------------------------------------------
  const std::string& root_workflow_id() const override { return workflow_id_; }
  std::uint64_t begin(std::string_view workflow_id, const Step& step, const std::map<std::string, Json>& variables,
                      Json inputs) override;
  // Number 0 stands for the next number of the current invocation.
  void attempt(std::uint32_t number, const Json& input, bool ok, std::string_view text) override;
  void finish(std::uint64_t invocation, bool ok, std::string_view text, std::optional<Json> verification,
              const std::map<std::string, Json>& variables) override;
  void status(std::string_view status) override;
  void add_sensitive(const std::vector<InputSpec>& inputs, const std::map<std::string, Json>& values) override;
  void add_secret(std::string_view value) override;
  std::string redacted_text(std::string_view text) const override;
  std::optional<Json> verification(std::string_view result_text) const override {
    return trace::verification(result_text);
  }

  // ---- the run's life ----------------------------------------------------------------------------------
  // The run's error text (kept masked on disk); may come after complete, which it does not undo.
  void error(std::string_view message);
  // Final status and finish time; open invocations become "interrupted". Only the first call counts.
  void complete(std::string_view final_status);
  // Writes an extra file of the run folder (a debug run's workflows.json, provenance.json) masked whole.
  [[nodiscard]] std::expected<void, std::string> write_extra(std::string_view file_name, const Json& value);
  // Sets the run's source (a debug run's provenance) and rewrites index.json.
  void set_source(Json source);

  std::vector<std::string> secrets() const;
  const std::filesystem::path& directory() const { return dir_; }
  const std::string& run_id() const { return run_id_; }
  // A copy of the run record as it stands.
  trace::RunTrace snapshot() const;

  // Ends the trace of a run that the executor has finished: its error text (the record's, when the run
  // left one), then the final status from
  // the run's record ("cancelled" for a cancelled run, whether cancelled by the user or by a debug
  // control; "completed_with_skips" when a step was skipped). `record` is the run's entry of the run
  // history, if it was stored.
  void conclude(const Result<std::string>& outcome, const RunRecord* record, bool cancel_requested);

 private:
  struct State {
    trace::RunTrace run;
    std::vector<std::uint64_t> open_stack;
    std::map<std::uint64_t, trace::InvocationTrace> open;
  };
  TraceRecorder(std::string workflow_id, std::string run_id, std::filesystem::path dir, trace::RunTrace run,
                std::vector<std::string> secrets, const Clock& clock);
  Timestamp now() const;
  // Writes index.json from the record; a failure is logged and kept in storage_error. State lock held.
  void persist(State& s);
  // Writes an invocation file; a failure is kept in storage_error. State lock held.
  void write_invocation(State& s, const trace::InvocationTrace& inv);
  void replace_row(State& s, const trace::InvocationSummary& row);

  const std::string workflow_id_;
  const std::string run_id_;
  const std::filesystem::path dir_;
  const Clock& clock_;
  mutable std::mutex state_mutex_;
  State state_;
  mutable std::shared_mutex secrets_mutex_;
  std::vector<std::string> secrets_;
};

}  // namespace velkor::workflow
