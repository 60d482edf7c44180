/*
 * Answers the window's schedule and run history requests by reading and changing the state that
 * ScheduleService reaches through its store, scheduler and history. Configs and filters arrive as
 * raw JSON and are parsed by read_config and read_query, so a malformed one is refused with the
 * command and argument named. Failures travel back as text in std::expected. Reading and saving a
 * schedule are two halves of one exchange: schedule_get hands out names in place of secret values,
 * and schedule_set merges the stored values back under the names it is given. Nothing is cached
 * here; the registered handlers hold the service by reference, so it must outlive them.
 */
#include "wfengine/schedule_commands.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <tuple>

#include "core/command_registry.hpp"
#include "wfengine/schedule_service.hpp"
#include "wfengine/written_answer.hpp"
#include "workflow/answers.hpp"
#include "workflow/run_records.hpp"
#include "workflow/cron.hpp"
#include "workflow/human_step.hpp"
#include "workflow/json_read.hpp"
#include "workflow/json_write.hpp"
#include "workflow/schedule_history.hpp"
#include "workflow/scheduler.hpp"
#include "workflow/store.hpp"

namespace velkor::wfengine {
namespace {

using workflow::InputSpec;

// Rows on a history page when the filter gives no page size.
constexpr std::uint64_t kDefaultPageSize = 50;
constexpr std::uint64_t kMaxPageSize = 200;
constexpr std::size_t kPreviewCount = 3;

struct ScheduleIdArgs {
  std::string id;
  static constexpr auto kArgs = std::tuple{command_arg("id", &ScheduleIdArgs::id)};
};

// The schedule's timing as the window sends it; the command reads it.
struct ScheduleConfigArg {
  static constexpr std::string_view kCommandTypeName = "ScheduleConfig";
  Json value;
  // Takes the JSON as it stands, so decoding the arguments does not judge the config; read_config
  // does that later and can name the command in its error.
  friend void from_json(const Json& j, ScheduleConfigArg& a) { a.value = j; }
};

struct ScheduleSetArgs {
  std::string id;
  ScheduleConfigArg config;
  Json inputs;
  std::vector<std::string> preserveSensitive;
  static constexpr auto kArgs =
      std::tuple{command_arg("id", &ScheduleSetArgs::id), command_arg("config", &ScheduleSetArgs::config),
                 command_arg("inputs", &ScheduleSetArgs::inputs),
                 command_arg("preserveSensitive", &ScheduleSetArgs::preserveSensitive)};
};

struct SchedulePreviewArgs {
  ScheduleConfigArg config;
  // The workflow whose schedule is being edited: an interval schedule it would keep previews on its grid.
  std::optional<std::string> id;
  static constexpr auto kArgs =
      std::tuple{command_arg("config", &SchedulePreviewArgs::config), command_arg("id", &SchedulePreviewArgs::id)};
};

// The history filter as the window sends it; the command reads it.
struct HistoryFilterArg {
  static constexpr std::string_view kCommandTypeName = "WfScheduleHistoryFilter";
  Json value;
  friend void from_json(const Json& j, HistoryFilterArg& a) { a.value = j; }
};
struct HistoryDeleteArgs {
  // Absent and present filters stay distinct up to read_query, which reads an absent one as an
  // empty object.
  std::optional<HistoryFilterArg> filter;
  static constexpr auto kArgs = std::tuple{command_arg("filter", &HistoryDeleteArgs::filter)};
};

struct HistoryFilterArgs {
  std::optional<HistoryFilterArg> filter;
  static constexpr auto kArgs = std::tuple{command_arg("filter", &HistoryFilterArgs::filter)};
};

struct HistoryGetArgs {
  std::string runId;
  static constexpr auto kArgs = std::tuple{command_arg("runId", &HistoryGetArgs::runId)};
};

std::string workflow_not_found(const std::string& id) { return "Workflow not found: " + id; }

// The schedule settings the window sends; a schedule without a zone reads in the machine's own zone.
std::expected<workflow::ScheduleConfig, std::string> read_config(std::string_view command, const Json& value) {
  // The parse comes first, so the zone lookup below runs just for a value that read_schedule
  // accepted.
  auto config = workflow::read_schedule(value);
  if (!config) return std::unexpected(invalid_args_text(command, "config", config.error().to_string()));
  // A null zone counts as a missing one. The name is written into the config, so what gets saved
  // or previewed carries an explicit zone.
  if (!value.contains("timezone") || value["timezone"].is_null()) config->timezone = workflow::local_timezone().name();
  return std::move(*config);
}

std::expected<workflow::ScheduleHistoryQuery, std::string> read_query(std::string_view command,
                                                                      const std::optional<Json>& filter) {
  // An absent filter goes through the same parser as an empty object, so both give the same query.
  auto query = workflow::read_history_query(filter ? *filter : Json::object());
  if (!query) return std::unexpected(invalid_args_text(command, "filter", query.error().to_string()));
  return std::move(*query);
}

// RFC 3339 in UTC with the offset written out, as the editor shows it.
std::string preview_instant(workflow::Timestamp t) {
  // The formatted text ends in one "Z", which is cut before the offset is added: a time ending in
  // "05Z" comes out ending in "05+00:00".
  std::string text = workflow::format_timestamp(t);
  text.pop_back();  // "Z"
  return text + "+00:00";
}

using StateAnswer = Written<workflow::ScheduleState, "WfScheduleState">;
using HistoryPageAnswer = Written<workflow::ScheduleHistoryPage, "WfScheduleHistoryPage">;
using RunAnswer = Written<workflow::ScheduleRunRecord, "ScheduleRunRecord">;

std::expected<StateAnswer, std::string> schedule_get(ScheduleService& service, const std::string& id) {
  auto wf = service.store().get(id);
  if (!wf) return std::unexpected(workflow_not_found(id));
  // A decoding failure ends the command, while a workflow with no stored inputs goes on with an
  // empty object.
  auto stored = service.scheduler().get_decoded_inputs(id, wf->inputs);
  if (!stored) return std::unexpected(stored.error().to_string());
  auto split = sanitized_schedule_inputs(wf->inputs, stored->value_or(Json::object()),
                                         service.scheduler().get_held_inputs(id, wf->inputs));
  // Calls are followed here as when the schedule is saved, so the editor never offers a schedule that
  // the save would then refuse.
  auto blocker = workflow::human_blocker_with_calls(service.store(), wf->steps, wf->id);

  StateAnswer answer;
  workflow::ScheduleState& state = answer.value;
  // The scheduler's live config wins; the copy in the workflow document is used when nothing is
  // bound, and may itself be empty.
  if (auto live = service.scheduler().get_schedule(id)) state.config = std::move(*live);
  else state.config = wf->schedule;
  state.inputs = std::move(split.inputs);
  state.sensitive_inputs = std::move(split.sensitive_names);
  // Eligibility is reported beside the config and does not hide it, so a workflow that gained a
  // blocking step after its schedule was set still shows that schedule, with the reason.
  state.eligible = !blocker.has_value();
  if (blocker) state.ineligible_reason = workflow::schedule_ineligible_reason(*blocker);
  return answer;
}

std::expected<void, std::string> schedule_set(ScheduleService& service, ScheduleSetArgs args) {
  // Checked before anything else because the merge below looks up and writes inputs by name, which
  // needs an object.
  if (!args.inputs.is_object()) return std::unexpected(std::string("inputs 必须是 JSON 对象"));
  auto config = read_config("wf_schedule_set", args.config.value);
  if (!config) return std::unexpected(std::move(config.error()));
  auto wf = service.store().get(args.id);
  if (!wf) return std::unexpected(workflow_not_found(args.id));
  // An input kept sealed although not marked sensitive stays sealed, its stored value kept or replaced.
  std::set<std::string> held = service.scheduler().get_held_inputs(args.id, wf->inputs);
  // Stored inputs are decoded here just when there are names to preserve, so a save that brings
  // all its values anew does not fail on old ones that cannot be decoded.
  if (!args.preserveSensitive.empty()) {
    auto stored = service.scheduler().get_decoded_inputs(args.id, wf->inputs);
    if (!stored) return std::unexpected(stored.error().to_string());
    // Fills args.inputs in place; the service then receives new and preserved values together and
    // cannot tell them apart.
    if (auto merged = merge_preserved_sensitive(wf->inputs, stored->value_or(Json::object()), args.preserveSensitive,
                                                args.inputs, held);
        !merged)
      return merged;
  }
  // No anchor is passed for an edit, unlike a restore, which hands over the stored one. The held
  // names go along so that the new binding seals the same inputs.
  if (auto set = service.set_schedule(args.id, std::move(*config), args.inputs, std::nullopt, held); !set)
    return std::unexpected(set.error().to_string());
  return {};
}

std::expected<HistoryPageAnswer, std::string> history_list(ScheduleService& service, const std::optional<Json>& filter) {
  auto query = read_query("wf_schedule_history_list", filter);
  if (!query) return std::unexpected(std::move(query.error()));
  // Pages count from 0.
  const std::uint64_t page = query->page.value_or(0);
  // The lower bound of 1 also keeps the division below from dividing by zero. A requested size of
  // 0 becomes 1 and one of 1000 becomes 200.
  const std::uint64_t page_size = std::clamp<std::uint64_t>(query->page_size.value_or(kDefaultPageSize), 1, kMaxPageSize);

  std::vector<workflow::ScheduleRunRecord> kept;
  for (auto& record : service.scheduler().history().list())
    if (workflow::history_filter_matches(query->filter, record)) kept.push_back(std::move(record));
  // Newest start first. The sort is stable, so runs with the same start keep the order of the
  // history list and paging stays consistent between calls.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.started_at > b.started_at; });

  // Counts the matches on all pages, which lets the window work out how many pages there are.
  const std::uint64_t total = kept.size();
  std::uint64_t start = total;
  // The division tests whether page * page_size would overflow; if so, start stays at total and
  // the page is empty. With 120 matches and 50 a page, page 2 covers 100 to 120 and gives 20 rows,
  // while page 3 is cut from 150 to 120 and gives none.
  if (page <= std::numeric_limits<std::uint64_t>::max() / page_size) start = std::min(total, page * page_size);
  const std::uint64_t end = std::min(total, start + page_size);

  // The answer carries the page size after clamping, which may differ from the one asked for.
  HistoryPageAnswer out{{total, page, page_size, {}}};
  for (std::uint64_t i = start; i < end; ++i) out.value.runs.push_back(std::move(kept[i]));
  return out;
}

std::expected<RunAnswer, std::string> history_get(ScheduleService& service, const std::string& run_id) {
  // A linear search through the whole history that returns the first record with this id; no
  // filter or paging applies.
  for (auto& record : service.scheduler().history().list())
    if (record.run_id == run_id) return RunAnswer{std::move(record)};
  return std::unexpected("Schedule run not found: " + run_id);
}

std::expected<std::uint64_t, std::string> history_delete(ScheduleService& service, const std::optional<Json>& filter) {
  auto query = read_query("wf_schedule_history_delete", filter);
  if (!query) return std::unexpected(std::move(query.error()));
  // Just the filter part of the query is used; a page or page size sent along has no effect on
  // what is removed.
  auto removed = service.scheduler().history().remove(query->filter);
  if (!removed) return std::unexpected(removed.error().to_string());
  return static_cast<std::uint64_t>(*removed);
}

}  // namespace

SanitizedInputs sanitized_schedule_inputs(const std::vector<InputSpec>& specs, const Json& stored,
                                          const std::set<std::string>& held) {
  auto secret = workflow::sensitive_names(specs);
  // Declared and held names form one set, so the loop treats both alike.
  secret.insert(held.begin(), held.end());
  SanitizedInputs out;
  // Stored inputs that are not an object give an empty object and no names, not an error.
  if (!stored.is_object()) return out;
  for (auto it = stored.begin(); it != stored.end(); ++it) {
    // With "token" sensitive, stored inputs {"city": "Rome", "token": "x"} become inputs {"city":
    // "Rome"} and the name list ["token"].
    if (secret.contains(it.key())) out.sensitive_names.push_back(it.key());
    else out.inputs[it.key()] = it.value();
  }
  std::stable_sort(out.sensitive_names.begin(), out.sensitive_names.end());
  return out;
}

std::expected<void, std::string> merge_preserved_sensitive(const std::vector<InputSpec>& specs, const Json& stored,
                                                           const std::vector<std::string>& preserve, Json& received,
                                                           const std::set<std::string>& held) {
  auto secret = workflow::sensitive_names(specs);
  secret.insert(held.begin(), held.end());
  for (const auto& name : preserve) {
    // Tested before looking for a value, so a name that is not secret is refused even if the
    // window also sent a value for it.
    if (!secret.contains(name)) return std::unexpected(std::string("preserve_sensitive 只能包含已声明的敏感输入"));
    // A new value beats the stored one. Presence alone decides, so a null that was sent counts as
    // a value and is kept.
    if (received.contains(name)) continue;
    if (stored.is_object() && stored.contains(name)) {
      // Written straight into `received`: if a later name fails, the earlier ones are already
      // filled in, so a caller must drop the object on failure, as schedule_set does.
      received[name] = stored[name];
      continue;
    }
    // Neither a new nor a stored value exists. Refusing here keeps the schedule from being saved
    // without an input the window believes is set.
    return std::unexpected("敏感调度输入 '" + name + "' 没有可保留的旧值");
  }
  return {};
}

void register_schedule_commands(CommandRegistry& registry, ScheduleService& service) {
  registry.add_typed<ScheduleIdArgs>("wf_schedule_get",
                                     [&service](ScheduleIdArgs a) { return schedule_get(service, a.id); });
  registry.add_typed<ScheduleSetArgs>("wf_schedule_set",
                                      [&service](ScheduleSetArgs a) { return schedule_set(service, std::move(a)); });
  registry.add_typed<ScheduleIdArgs>("wf_schedule_remove",
                                     [&service](ScheduleIdArgs a) -> std::expected<void, std::string> {
                                       // The service's own removal accepts an unknown id and
                                       // returns no result, so the lookup here is what lets the
                                       // command answer with an error.
                                       if (!service.store().get(a.id)) return std::unexpected(workflow_not_found(a.id));
                                       service.remove_schedule(a.id);
                                       return {};
                                     });
  registry.add_typed<SchedulePreviewArgs>(
      "wf_schedule_preview", [&service](SchedulePreviewArgs a) -> std::expected<std::vector<std::string>, std::string> {
        auto config = read_config("wf_schedule_preview", a.config.value);
        if (!config) return std::unexpected(std::move(config.error()));
        // Saving an interval schedule unchanged in interval, zone and switch keeps its grid, so the times
        // shown are those of that grid, not of a new one starting now.
        const auto anchor = a.id ? service.scheduler().kept_anchor(*a.id, *config) : std::nullopt;
        auto fires = service.scheduler().preview(*config, kPreviewCount, anchor);
        if (!fires) return std::unexpected(fires.error().to_string());
        std::vector<std::string> out;
        for (const auto& t : *fires) out.push_back(preview_instant(t));
        return out;
      });
  registry.add_typed<HistoryFilterArgs>("wf_schedule_history_list",
                                        [&service](HistoryFilterArgs a) {
    // Unwraps the argument type to plain JSON, leaving an absent filter absent.
    return history_list(service, a.filter ? std::optional<Json>(a.filter->value) : std::nullopt);
  });
  registry.add_typed<HistoryGetArgs>("wf_schedule_history_get",
                                     [&service](HistoryGetArgs a) { return history_get(service, a.runId); });
  registry.add_typed<HistoryDeleteArgs>("wf_schedule_history_delete", [&service](HistoryDeleteArgs a) {
    return history_delete(service, a.filter ? std::optional<Json>(a.filter->value) : std::nullopt);
  });
}

}  // namespace velkor::wfengine
