/*
 * Converts tool definitions, transport and provider kinds and risk grades to and from their JSON
 * or text forms, and fills in a model request step by step. Readers check one member at a time and
 * return the first error, worded with the record and member it concerns. Kinds are looked up in id
 * tables indexed by their enum value, so the same table serves writing, parsing and the list of
 * choices in an error message.
 */
#include "core/model_types.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace velkor {
namespace {

// Indexed by TransportKind::Value, so the order must match the enum. A new kind needs its id at
// the same position here and an entry in kAll, or parse never finds it.
constexpr std::array<std::string_view, 3> kTransportIds{"chat-completions", "anthropic", "responses"};

// Same rule as above, with ProviderKind::Value as the index: OpencodeGo is 12 and "opencode-go"
// stands at 12.
constexpr std::array<std::string_view, 15> kProviderIds{
    "openai", "minimax", "kimi",   "deepseek", "openrouter", "google", "qwen",  "zhipu",
    "bytedance", "anthropic", "custom", "local", "opencode-go", "xai", "stepfun"};

constexpr std::array<std::string_view, 4> kRiskNames{"low", "medium", "high", "critical"};

// For "grpc" as a transport this gives: unknown transport "grpc", expected one of:
// chat-completions, anthropic, responses.
template <std::size_t N>
std::string unknown_text(std::string_view what, std::string_view text, const std::array<std::string_view, N>& ids) {
  return fmt::format("unknown {} \"{}\", expected one of: {}", what, text, fmt::join(ids, ", "));
}

// The outer Result tells of a wrong type, the inner optional of absence. A missing member and an
// explicit null both give an empty optional and no error.
[[nodiscard]] Result<std::optional<std::string>> optional_text(const Json& object, const char* name, const char* record) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(VelkorError::json(fmt::format("{} member \"{}\" must be a string", record, name)));
  return std::optional<std::string>{it->get<std::string>()};
}

// Null is an error here, since it is not a string; an empty string passes.
[[nodiscard]] Result<std::string> required_text(const Json& object, const char* name, const char* record) {
  auto it = object.find(name);
  if (it == object.end()) return fail(VelkorError::json(fmt::format("{} is missing member \"{}\"", record, name)));
  if (!it->is_string()) return fail(VelkorError::json(fmt::format("{} member \"{}\" must be a string", record, name)));
  return it->get<std::string>();
}

}  // namespace

// ---- tool definitions ----

void to_json(Json& j, const FunctionDefinition& f) {
  j = Json::object();
  j["name"] = f.name;
  // An absent optional is left out rather than written as null; from_json reads either as absent.
  if (f.description) j["description"] = *f.description;
  j["parameters"] = f.parameters;
  if (f.permission) j["permission"] = *f.permission;
}

void to_json(Json& j, const ToolDefinition& t) {
  j = Json::object();
  j["type"] = t.type;
  j["function"] = t.function;
}

Result<FunctionDefinition> FunctionDefinition::from_json(const Json& value) {
  constexpr const char* kRecord = "function definition";
  if (!value.is_object()) return fail(VelkorError::json("function definition must be a JSON object"));
  FunctionDefinition f;
  auto name = required_text(value, "name", kRecord);
  if (!name) return fail(name.error());
  f.name = std::move(*name);
  auto description = optional_text(value, "description", kRecord);
  if (!description) return fail(description.error());
  f.description = std::move(*description);
  auto parameters = value.find("parameters");
  if (parameters == value.end()) return fail(VelkorError::json("function definition is missing member \"parameters\""));
  // Copied as it stands, whatever its JSON type; only its absence is an error.
  f.parameters = *parameters;
  auto permission = optional_text(value, "permission", kRecord);
  if (!permission) return fail(permission.error());
  f.permission = std::move(*permission);
  return f;
}

Result<ToolDefinition> ToolDefinition::from_json(const Json& value) {
  if (!value.is_object()) return fail(VelkorError::json("tool definition must be a JSON object"));
  ToolDefinition t;
  auto type = required_text(value, "type", "tool definition");
  if (!type) return fail(type.error());
  // Any string is accepted and kept, not just the default "function".
  t.type = std::move(*type);
  auto function = value.find("function");
  if (function == value.end()) return fail(VelkorError::json("tool definition is missing member \"function\""));
  auto f = FunctionDefinition::from_json(*function);
  if (!f) return fail(f.error());
  t.function = std::move(*f);
  return t;
}

// ---- request ----

MessageRequest MessageRequest::with_tools(std::vector<ToolDefinition> list) && {
  // An empty list still makes tools present, which differs from no tools offered.
  tools = std::move(list);
  // *this is an lvalue even in an && method, so without the move the whole request would be
  // copied.
  return std::move(*this);
}

MessageRequest MessageRequest::with_system(std::string text) && {
  system = std::move(text);
  return std::move(*this);
}

MessageRequest MessageRequest::with_merged_system(std::string text) && {
  merged_system = std::move(text);
  return std::move(*this);
}

// ---- kinds ----

std::string_view TransportKind::id() const { return kTransportIds[value_]; }

std::expected<TransportKind, std::string> TransportKind::parse(std::string_view text) {
  for (Value v : kAll)
    if (kTransportIds[v] == text) return TransportKind(v);
  return std::unexpected(unknown_text("transport", text, kTransportIds));
}

Result<TransportKind> TransportKind::from_json(const Json& value) {
  if (!value.is_string()) return fail(VelkorError::json("transport must be a string"));
  // The reference spares a copy of the string; parse only reads it during the call and formats its
  // own message.
  auto k = parse(value.get_ref<const std::string&>());
  if (!k) return fail(VelkorError::json(k.error()));
  return *k;
}

std::string_view ProviderKind::id() const { return kProviderIds[value_]; }

// Gives no reason for a miss, for callers that need only the answer; parse builds its message on
// top of it.
std::optional<ProviderKind> ProviderKind::from_id(std::string_view id) {
  for (Value v : kAll)
    if (kProviderIds[v] == id) return ProviderKind(v);
  return std::nullopt;
}

std::expected<ProviderKind, std::string> ProviderKind::parse(std::string_view text) {
  if (auto k = from_id(text)) return *k;
  return std::unexpected(unknown_text("provider kind", text, kProviderIds));
}

Result<ProviderKind> ProviderKind::from_json(const Json& value) {
  if (!value.is_string()) return fail(VelkorError::json("provider kind must be a string"));
  auto k = parse(value.get_ref<const std::string&>());
  if (!k) return fail(VelkorError::json(k.error()));
  return *k;
}

void to_json(Json& j, TransportKind k) { j = std::string(k.id()); }
void to_json(Json& j, TransportKind::Value k) { j = std::string(TransportKind(k).id()); }
void to_json(Json& j, ProviderKind k) { j = std::string(k.id()); }
void to_json(Json& j, ProviderKind::Value k) { j = std::string(ProviderKind(k).id()); }

// The enumerator is the index with no range check, so r must be one of the four declared grades.
std::string_view risk_level_name(RiskLevel r) { return kRiskNames[static_cast<std::size_t>(r)]; }
void to_json(Json& j, RiskLevel r) { j = std::string(risk_level_name(r)); }

}  // namespace velkor
