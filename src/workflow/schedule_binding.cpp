/*
 * Converts a workflow's schedule between three forms: the plain inputs a caller gives, the stored
 * binding with secret inputs sealed, and the JSON text of the schedules file.
 * make_schedule_binding checks and seals, decode_binding_inputs opens and checks again before the
 * values are used, and held_binding_inputs recognises from the stored form which inputs were
 * sealed on the caller's account alone. The readers and writers move bindings to and from JSON
 * without opening anything, so sealed values pass through them unchanged.
 */
#include "workflow/schedule_binding.hpp"

#include <array>

#include "core/bounded_json.hpp"
#include "vault/vault.hpp"
#include "workflow/capture.hpp"
#include "workflow/cron.hpp"
#include "workflow/inputs.hpp"
#include "workflow/json_read_detail.hpp"
#include "workflow/json_records.hpp"
#include "workflow/json_write.hpp"

namespace velkor::workflow {
namespace {

constexpr std::array<std::string_view, 5> kConfigKeys = {"cron", "timezone", "enabled", "label", "interval_minutes"};

ReadError read_error(std::string message) { return ReadError{std::move(message), 0, 0}; }

std::string found(const Json& v) { return detail::Node::from_json(v).found(); }

}  // namespace

// The result is the key's index in kConfigKeys, so the order of that array is part of the
// contract: "label" gives 3, "Label" gives nothing.
std::optional<std::size_t> schedule_config_field(std::string_view key) {
  for (std::size_t i = 0; i < kConfigKeys.size(); ++i)
    if (kConfigKeys[i] == key) return i;
  return std::nullopt;
}

Result<ScheduleBinding> make_schedule_binding(ScheduleConfig config, const std::vector<InputSpec>& specs,
                                              const Json& inputs, const vault::SecretVault& vault,
                                              const std::set<std::string>& held) {
  // The check must see the plain values, so it comes before sealing. Only its verdict is used; the
  // binding stores the inputs as they were given.
  if (auto checked = resolve_declared_only(specs, inputs, held); !checked) return fail(checked.error());
  ScheduleBinding b{std::move(config), inputs.is_object() ? inputs : Json::object(), std::nullopt};
  for (const auto& spec : specs) {
    // An input that was not given is passed over. Without the contains test, operator[] below
    // would add it as null and a sealed null would be stored.
    if (!(spec.sensitive || held.contains(spec.name)) || !b.inputs.contains(spec.name)) continue;
    // Sealing the JSON text rather than the bare value keeps the type: the number 5 is sealed as 5
    // and the string "5" with its quotes, so decoding gives back the same kind of value.
    auto sealed = vault.encrypt(dump_compact(b.inputs[spec.name]));
    if (!sealed) return fail(VelkorError::agent("无法序列化敏感调度输入 '" + spec.name + "': " + sealed.error().to_string()));
    b.inputs[spec.name] = std::move(*sealed);
  }
  return b;
}

// Works on a copy, so the binding keeps its sealed form. Sensitive inputs are strict: one that is
// not a string, does not decrypt or does not parse fails the whole call, with a message that names
// the input but not its content.
Result<Json> decode_binding_inputs(const ScheduleBinding& binding, const std::vector<InputSpec>& specs,
                                   const vault::SecretVault& vault) {
  Json out = binding.inputs.is_object() ? binding.inputs : Json::object();
  for (const auto& spec : specs) {
    if (!spec.sensitive || !out.contains(spec.name)) continue;
    const Json& stored = out[spec.name];
    if (!stored.is_string()) return fail(VelkorError::agent("敏感调度输入 '" + spec.name + "' 的持久化格式无效"));
    auto plain = vault.decrypt(stored.get_ref<const std::string&>());
    if (!plain) return fail(VelkorError::agent("敏感调度输入 '" + spec.name + "' 解密失败"));
    auto parsed = parse_json(*plain);
    if (!parsed) return fail(VelkorError::agent("敏感调度输入 '" + spec.name + "' 解密后的 JSON 无效"));
    out[spec.name] = std::move(*parsed);
  }
  // Taken from the binding and not from `out`, because the sealed prefix is the only sign of a
  // held input and opening the value removes it.
  const std::set<std::string> held = held_binding_inputs(binding, specs);
  for (const auto& name : held) {
    // The reference is valid because held_binding_inputs returns only names whose stored value is
    // a string, and the loop above changed only sensitive inputs, which are never in `held`.
    auto plain = vault.decrypt(out[name].get_ref<const std::string&>());
    if (!plain) continue;
    if (auto parsed = parse_json(*plain)) out[name] = std::move(*parsed);
  }
  // Declared types apply to the opened values, so this check has to follow both loops.
  if (auto checked = resolve_declared_only(specs, out, held); !checked) return fail(checked.error());
  return out;
}

// Needs the stored form of the binding. A sensitive input is left out even though it is sealed,
// since its declaration already says it is secret.
std::set<std::string> held_binding_inputs(const ScheduleBinding& binding, const std::vector<InputSpec>& specs) {
  std::set<std::string> out;
  if (!binding.inputs.is_object()) return out;
  for (const auto& spec : specs) {
    if (spec.sensitive) continue;
    const auto it = binding.inputs.find(spec.name);
    if (it != binding.inputs.end() && it->is_string() && it->get_ref<const std::string&>().starts_with(vault::kSealedPrefix))
      out.insert(spec.name);
  }
  return out;
}

// Expects opened inputs: given sealed ones, it would collect the sealed text for masking instead
// of the secret. A held name without a value adds nothing.
CallerSecrets held_run_secrets(const std::set<std::string>& held, const Json& inputs) {
  CallerSecrets out;
  if (!inputs.is_object()) return out;
  for (const auto& name : held) {
    const auto it = inputs.find(name);
    if (it == inputs.end()) continue;
    out.inputs.insert(name);
    for (auto& text : secret_texts(*it)) out.values.push_back(std::move(text));
  }
  return out;
}

Json to_value(const ScheduleBinding& b) {
  Json out = to_value(b.config);
  if (b.inputs.is_object() && !b.inputs.empty()) out["inputs"] = b.inputs;
  if (b.anchor_at) out["anchor_at"] = format_timestamp(*b.anchor_at);
  return out;
}

ReadResult<ScheduleBinding> read_schedule_binding(const Json& value) {
  if (!value.is_object()) return std::unexpected(read_error("invalid type: " + found(value) + ", expected struct ScheduleBinding"));
  ScheduleBinding b;
  Json settings = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() == "inputs") {
      if (!it.value().is_object()) return std::unexpected(read_error("invalid type: " + found(it.value()) + ", expected a map"));
      b.inputs = it.value();
    } else if (it.key() == "anchor_at") {
      // A null anchor reads as no anchor, whereas null for "inputs" is refused above as not being
      // a map.
      if (it.value().is_null()) continue;
      if (!it.value().is_string())
        return std::unexpected(read_error("invalid type: " + found(it.value()) + ", expected an RFC 3339 formatted date and time string"));
      auto t = parse_timestamp(it.value().get_ref<const std::string&>());
      if (!t) return std::unexpected(read_error(t.error()));
      b.anchor_at = *t;
    } else if (schedule_config_field(it.key())) {
      // The optional is tested for having a value, not for its number, so "cron" at index 0 passes
      // too. Keys that are not known are dropped without an error.
      settings[it.key()] = it.value();
    }
  }
  const bool zone_given = settings.contains("timezone");
  auto config = read_schedule(settings);
  if (!config) return std::unexpected(config.error());
  b.config = std::move(*config);
  // An empty zone, as schedules saved before it was refused hold, ran in the machine's zone and still does.
  if (!zone_given || b.config.timezone.empty()) b.config.timezone = local_timezone().name();
  return b;
}

// One unreadable file fails as a whole; no partial map is returned.
ReadResult<std::map<std::string, ScheduleBinding>> read_persisted_schedules(std::string_view text) {
  auto file = detail::read_persisted_schedules_text(text);
  if (!file) return std::unexpected(std::move(file.error()));
  std::map<std::string, ScheduleBinding> out;
  for (auto& [id, stored] : file->schedules) {
    ScheduleBinding b;
    // Filled by position, so this list must follow the field order of ScheduleConfig; two swapped
    // strings would still compile.
    b.config = ScheduleConfig{std::move(stored.cron), std::move(stored.timezone), stored.enabled, std::move(stored.label),
                              stored.interval_minutes};
    // An absent or empty zone (schedules saved before an empty one was refused hold it) is the machine's.
    if (b.config.timezone.empty()) b.config.timezone = local_timezone().name();
    b.inputs = std::move(stored.inputs);
    b.anchor_at = stored.anchor_at;
    out.emplace(id, std::move(b));
  }
  return out;
}

std::string write_persisted_schedules(const std::map<std::string, ScheduleBinding>& bindings) {
  // Starting from an object makes an empty map write {"schedules": {}}, not null.
  Json all = Json::object();
  for (const auto& [id, b] : bindings) all[id] = to_value(b);
  Json doc = Json::object();
  doc["schedules"] = std::move(all);
  return dump_pretty(doc);
}

}  // namespace velkor::workflow
