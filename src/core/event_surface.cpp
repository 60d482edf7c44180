/*
 * Holds the table of event channels and checks JSON values against the notation their payloads are
 * declared in. check_fields and check_value both lead to kind_mismatch, which calls check_fields
 * again for a record of a known family, handing on the same families so that records can nest.
 * Problems come back as text, and an empty result means the value matches. Field lists are parsed
 * by surface_arguments, so events and command arguments share one syntax.
 */
#include "core/event_surface.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace velkor {

namespace {

constexpr auto kNotSent = CommandState::NotBuilt;

constexpr EventChannelEntry kChannels[] = {
    // How far the dictionary editor's comparison with every saved dictionary has come.
    {"auto-match-progress", "type: text, current: u64, total: u64, dict_name: text"},
    {"capture-overlay-start", "capture: u64"},
    {"desktop-tool-hotkey", "tool: text, source: text"},
    // The run's stage moved, with the change's number (the higher is the later); the page asks
    // get_execution_state for the rest.
    {"execution-stage", "stage: text, seq: u64"},
    {"hud-update", "text: text, phase: text"},
    {"mobile-security-resolved", "action_id: text"},
    {"mobile-user-input-resolved", "action_id: text"},
    {"model-metadata-updated", "provider: text, model: text"},
    {"models:download",
     "kind: text, [file: text], [downloaded: u64], [total: u64], [index: u64], [count: u64], [message: text]"},
    {"oauth-login-result", "provider: text, ok: bool, error: text or null"},
    // The conversation list changed; the page asks list_shelf_sessions for it.
    {"shelf-changed", "null"},
    {"splash:progress", "text: text, pct: u8 or null"},
    {"splash:skipped", "null"},
    {"stt:done", "reason: text"},
    {"stt:download",
     "kind: text, [file: text], [downloaded: u64], [total: u64], [index: u64], [count: u64], [message: text]"},
    {"stt:error", "message: text, recoverable: bool"},
    {"stt:final", "text: text, start_ms: i64, end_ms: i64"},
    {"stt:partial", "text: text"},
    {"stt:ready", "null"},
    {"toolbar:action", "action: text", kNotSent},
    {"update:progress", "event: text, [contentLength: u64], [chunkLength: u64]"},
    {"velkor-event", "seq: u64, event: AgentEvent"},
    {"video:progress", "stage: text, [percent: f64], message: text"},
    {"workflow-edit-progress", "request_id: text, phase: text"},
    // One record per run event, told apart by "event" (workflow_event_family()).
    {"workflow-event", "WorkflowEvent"},
};

// Comparing neighbours is enough: with strict order between each pair, equal names cannot stand
// anywhere in the table.
constexpr bool events_sorted() {
  for (std::size_t i = 1; i < std::size(kChannels); ++i) {
    if (!(kChannels[i - 1].name < kChannels[i].name)) return false;
  }
  return true;
}
static_assert(events_sorted(), "the event declarations must stay sorted with no name twice");

// The result points into the caller's families and is valid only as long as they are.
const EventFamily* find_family(std::span<const EventFamily> families, std::string_view type) {
  const auto it = std::find_if(families.begin(), families.end(), [&](const EventFamily& f) { return f.name == type; });
  return it == families.end() ? nullptr : &*it;
}

// Empty when `value` is of the JSON kind `type` says.
std::string kind_mismatch(const Json& value, std::string_view type, std::span<const EventFamily> families) {
  constexpr std::string_view kOrNull = " or null";
  // The suffix is taken off before the list prefix is looked at, so "list of text or null" lets
  // the whole list be null, not its items.
  if (type.ends_with(kOrNull)) {
    if (value.is_null()) return {};
    type.remove_suffix(kOrNull.size());
  }
  if (type.starts_with("list of ")) {
    if (!value.is_array()) return fmt::format("{} is not {}", value.dump(), type);
    for (const auto& item : value) {
      // 8 is the length of "list of ". The first item that fails ends the check; an empty list
      // passes.
      if (auto inner = kind_mismatch(item, type.substr(8), families); !inner.empty()) return inner;
    }
    return {};
  }
  if (const auto* family = find_family(families, type)) {
    const std::string tag(family->tag);
    // The order of these tests matters: indexing a const value needs a key that exists, so
    // contains comes before value[tag].
    if (!value.is_object() || !value.contains(tag) || !value[tag].is_string()) {
      return fmt::format("a {} without a text {}", type, tag);
    }
    const auto* kind = family->find(value[tag].get_ref<const std::string&>());
    if (kind == nullptr) return fmt::format("{} kind {} is not declared", type, value[tag].dump());
    // The tag is removed from a copy because a kind's fields do not list it; left in, check_fields
    // would report it as not declared.
    Json fields = value;
    fields.erase(tag);
    const auto lines = check_fields(fields, kind->fields, families);
    return lines.empty() ? std::string() : fmt::format("{} {}: {}", type, kind->kind, fmt::join(lines, "; "));
  }
  bool ok = value.is_object();  // a record named by its type
  if (type == "json") {
    ok = true;
  } else if (type == "text") {
    ok = value.is_string();
  } else if (type == "bool") {
    ok = value.is_boolean();
  } else if (type == "u8" || type == "u16" || type == "u32" || type == "u64") {
    // A number held signed, such as Json(4), passes if it is not negative. Width is not looked at,
    // so 300 passes as u8.
    ok = value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
  } else if (type == "i32" || type == "i64") {
    ok = value.is_number_integer();
  } else if (type == "f32" || type == "f64") {
    // Integers pass as well, so 3 is accepted for f64.
    ok = value.is_number();
  }
  return ok ? std::string() : fmt::format("{} is not {}", value.dump(), type);
}

}  // namespace

std::span<const EventChannelEntry> event_channels() { return kChannels; }

EventFamilyTable::EventFamilyTable(std::string_view name, std::vector<std::pair<std::string_view, std::string>> f,
                                   std::string_view tag)
    : fields(std::move(f)) {
  // EventFamily::find searches by halves and relies on this order.
  std::sort(fields.begin(), fields.end());
  // Each entry views the strings held in fields, so fields must be sorted before this and left
  // unchanged afterwards. Copying is deleted because a copy's views would still refer to the first
  // table.
  for (const auto& [kind, text] : fields) kinds.push_back({kind, text});
  // The span over kinds is taken last, as a push_back could move the elements it points to. The
  // name, tag and kind texts are views too, so the caller must keep them alive.
  family = {name, kinds, tag};
}

// The colon decides: "WorkflowEvent" is a record, "seq: u64, event: AgentEvent" a field list.
// Empty text counts as a list of no fields, which suits a kind that has only its tag.
bool is_record_payload(std::string_view payload) {
  return payload != "null" && !payload.empty() && payload.find(':') == std::string_view::npos;
}

const EventKindEntry* EventFamily::find(std::string_view kind) const {
  const auto it = std::lower_bound(kinds.begin(), kinds.end(), kind,
                                   [](const EventKindEntry& k, std::string_view n) { return k.kind < n; });
  // lower_bound gives the first kind not less than the one asked for, which may be a different
  // one, hence the comparison.
  return it != kinds.end() && it->kind == kind ? &*it : nullptr;
}

const EventChannelEntry* find_event_channel(std::string_view name) {
  const auto* it = std::find_if(std::begin(kChannels), std::end(kChannels),
                                [&](const EventChannelEntry& c) { return c.name == name; });
  return it == std::end(kChannels) ? nullptr : it;
}

std::vector<CommandArgInfo> parse_fields(std::string_view notation) {
  return surface_arguments(CommandSurfaceEntry{.name = {}, .owner = 0, .arguments = notation, .context = {}});
}

std::string check_value(const Json& value, std::string_view type, std::span<const EventFamily> families) {
  // "null" is settled here because kind_mismatch does not know it as a type: it would take it for
  // a record name and reject a null value.
  if (type == "null") return value.is_null() ? std::string() : fmt::format("{} is not null", value.dump());
  return kind_mismatch(value, type, families);
}

std::vector<std::string> check_fields(const Json& value, std::string_view fields,
                                      std::span<const EventFamily> families) {
  std::vector<std::string> out;
  if (fields == "null") {
    if (!value.is_null()) out.push_back(fmt::format("carries {} where nothing is declared", value.dump()));
    return out;
  }
  if (is_record_payload(fields)) {
    if (auto wrong = kind_mismatch(value, fields, families); !wrong.empty()) out.push_back(std::move(wrong));
    return out;
  }
  if (!value.is_object()) return {fmt::format("{} is not an object", value.dump())};
  const auto declared = parse_fields(fields);
  // For "text: text, pct: u8 or null", the value {"text": 5, "x": 1} gives "text: 5 is not text"
  // and "x: not declared" here, then "pct: declared but absent" from the loop below.
  for (const auto& [key, item] : value.items()) {
    const auto it =
        std::find_if(declared.begin(), declared.end(), [&](const CommandArgInfo& f) { return f.key == key; });
    if (it == declared.end()) {
      out.push_back(fmt::format("{}: not declared", key));
    } else if (auto wrong = kind_mismatch(item, it->type, families); !wrong.empty()) {
      out.push_back(fmt::format("{}: {}", key, wrong));
    }
  }
  for (const auto& f : declared) {
    // Brackets excuse a missing key only. An optional field present as null was already checked
    // against its type above, and fails unless that type ends in " or null" or is json.
    if (!f.optional && !value.contains(f.key)) out.push_back(fmt::format("{}: declared but absent", f.key));
  }
  return out;
}

}  // namespace velkor
