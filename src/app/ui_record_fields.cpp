// The records' readers and writers (ui_records.hpp), over their field descriptions.
#include "app/ui_record_fields.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "app/toolbar/toolbar_fields.hpp"
#include "app/ui_records.hpp"

namespace velkor::app {
namespace {

VelkorError missing_field(std::string_view key) { return VelkorError::json(fmt::format("missing field `{}`", key)); }

VelkorError wrong_type(std::string_view key, const Json& v, std::string_view expected) {
  return VelkorError::json(fmt::format("invalid type for `{}`: {}, expected {}", key, v.type_name(), expected));
}

// Reads one object's members; every error names the member.
class Fields {
 public:
  explicit Fields(const Json& j) : j_(j) {}

  [[nodiscard]] Result<std::string> required_string(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) return fail(missing_field(key));
    if (!v->is_string()) return fail(wrong_type(key, *v, "a string"));
    return v->get<std::string>();
  }

  // Missing or null gives nothing.
  [[nodiscard]] Result<std::optional<std::string>> optional_string(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return fail(wrong_type(key, *v, "a string"));
    return std::optional<std::string>(v->get<std::string>());
  }

  [[nodiscard]] Result<std::optional<std::uint64_t>> optional_u64(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>{};
    if (!v->is_number_unsigned()) return fail(wrong_type(key, *v, "an unsigned integer"));
    return std::optional<std::uint64_t>(v->get<std::uint64_t>());
  }

  // Missing gives the empty list; null or another kind is an error.
  [[nodiscard]] Result<std::vector<std::string>> string_list(std::string_view key) const {
    std::vector<std::string> out;
    const Json* v = find(key);
    if (v == nullptr) return out;
    if (!v->is_array()) return fail(wrong_type(key, *v, "a list of strings"));
    for (const auto& item : *v) {
      if (!item.is_string()) return fail(wrong_type(key, item, "a list of strings"));
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  const Json* find(std::string_view key) const {
    auto it = j_.find(key);
    return it == j_.end() ? nullptr : &*it;
  }

 private:
  const Json& j_;
};

VelkorError not_object(const Json& v, std::string_view record) {
  return VelkorError::json(fmt::format("invalid type: {}, expected struct {}", v.type_name(), record));
}

}  // namespace

Result<HistoryTraceItem> HistoryTraceItem::from_json(const Json& value) {
  if (!value.is_object()) return fail(not_object(value, "HistoryTraceItem"));
  Fields f(value);
  HistoryTraceItem item;
  auto kind = f.required_string("kind");
  if (!kind) return fail(kind.error());
  item.kind = std::move(*kind);
  const std::pair<const char*, std::optional<std::string>*> optionals[] = {
      {"callId", &item.call_id}, {"name", &item.name}, {"status", &item.status},
      {"params", &item.params},  {"text", &item.text}};
  for (const auto& [key, slot] : optionals) {
    auto v = f.optional_string(key);
    if (!v) return fail(v.error());
    *slot = std::move(*v);
  }
  return item;
}

void to_json(Json& j, const HistoryTraceItem& item) { j = records::write_record<ui_record_fields::kTraceItemRec>(item); }

Result<HistoryMessage> HistoryMessage::from_json(const Json& value) {
  if (!value.is_object()) return fail(not_object(value, "HistoryMessage"));
  Fields f(value);
  HistoryMessage m;
  auto role = f.required_string("role");
  if (!role) return fail(role.error());
  auto content = f.required_string("content");
  if (!content) return fail(content.error());
  auto kind = f.optional_string("kind");
  if (!kind) return fail(kind.error());
  auto message_id = f.optional_string("message_id");
  if (!message_id) return fail(message_id.error());
  auto images = f.string_list("images");
  if (!images) return fail(images.error());
  auto audio = f.string_list("audio");
  if (!audio) return fail(audio.error());
  auto timestamp = f.optional_u64("timestamp");
  if (!timestamp) return fail(timestamp.error());
  auto source = f.optional_string("source");
  if (!source) return fail(source.error());
  auto steps_count = f.optional_u64("steps_count");
  if (!steps_count) return fail(steps_count.error());
  m.source = std::move(*source);
  m.steps_count = *steps_count;
  m.role = std::move(*role);
  m.content = std::move(*content);
  m.kind = std::move(*kind);
  m.message_id = std::move(*message_id);
  m.images = std::move(*images);
  m.audio = std::move(*audio);
  m.timestamp = *timestamp;

  if (const Json* items = f.find("trace_items")) {
    if (!items->is_array()) return fail(wrong_type("trace_items", *items, "a list of trace items"));
    for (const auto& raw : *items) {
      auto item = HistoryTraceItem::from_json(raw);
      if (!item) return fail(item.error());
      m.trace_items.push_back(std::move(*item));
    }
  }
  if (const Json* meta = f.find("meta"); meta != nullptr && !meta->is_null()) {
    auto read = agent::TurnMeta::from_json(*meta);
    if (!read) return fail(read.error());
    m.meta = std::move(*read);
  }
  return m;
}

void to_json(Json& j, const HistoryMessage& m) { j = records::write_record<ui_record_fields::kChatRecordRec>(m); }

void to_json(Json& j, const PermissionItem& p) {
  j = records::write_record<toolbar_answers::fields::kPermissionItemRec>(p);
}

void to_json(Json& j, const MacosPermissionReport& r) {
  j = records::write_record<toolbar_answers::fields::kPermissionReportRec>(r);
}

void to_json(Json& j, const SessionInfo& s) { j = records::write_record<ui_record_fields::kSessionInfoRec>(s); }

void to_json(Json& j, const ExecutionSnapshot& s) { j = records::write_record<ui_record_fields::kExecutionStateRec>(s); }

void to_json(Json& j, const ProcessInputResponse& r) { j = records::write_record<ui_record_fields::kSubmitAnswerRec>(r); }

void from_json(const Json& j, HistoryArg& a) {
  auto read = HistoryMessage::from_json(j);
  if (!read) throw std::invalid_argument(read.error().to_string());
  a.value = std::move(*read);
}

}  // namespace velkor::app
