#include "annotation/types.hpp"

#include <limits>

#include <fmt/format.h>

#include "annotation/annotation_fields.hpp"
#include "core/bounded_json.hpp"
#include "session/json_read.hpp"
#include "utils/uuid.hpp"

namespace velkor::annotation {

using session::ObjectReader;

// ---- RFC 3339 ----------------------------------------------------------------------------------------------

std::string format_rfc3339(Timestamp t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const auto since_midnight = t - day;
  const hh_mm_ss<nanoseconds> hms{since_midnight};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  const auto ns = hms.subseconds().count();
  if (ns != 0) {
    if (ns % 1'000'000 == 0) out += fmt::format(".{:03}", ns / 1'000'000);
    else if (ns % 1'000 == 0) out += fmt::format(".{:06}", ns / 1'000);
    else out += fmt::format(".{:09}", ns);
  }
  out += 'Z';
  return out;
}

namespace {

// Reads exactly `n` ASCII digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

[[nodiscard]] Result<Timestamp> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  const auto bad = [&](std::string_view why) {
    return fail(VelkorError::json(fmt::format("invalid RFC 3339 date-time \"{}\": {}", text, why)));
  };
  // YYYY-MM-DDTHH:MM:SS
  const auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
  const auto h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
  if (!y || !mo || !d || !h || !mi || !s || text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') {
    return bad("expected YYYY-MM-DDTHH:MM:SS");
  }
  if (const char sep = text[10]; sep != 'T' && sep != 't' && sep != ' ') return bad("expected T between date and time");
  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  if (!ymd.ok()) return bad("no such date");
  // Nanoseconds in 64 bits span the years 1677 to 2262.
  if (*y < 1678 || *y > 2261) return bad("year outside 1678-2261");
  // 60 is a leap second; it is folded into the next second.
  if (*h > 23 || *mi > 59 || *s > 60) return bad("time out of range");

  std::size_t pos = 19;
  nanoseconds fraction{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int64_t ns = 0;
    int kept = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (kept < 9) {  // finer digits than nanoseconds are dropped
        ns = ns * 10 + (text[pos] - '0');
        ++kept;
      }
      ++pos;
    }
    if (pos == start) return bad("empty fraction");
    for (; kept < 9; ++kept) ns *= 10;
    fraction = nanoseconds{ns};
  }

  minutes offset{0};
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const auto oh = digits(text, pos + 1, 2), om = digits(text, pos + 4, 2);
    if (!oh || !om || pos + 3 >= text.size() || text[pos + 3] != ':' || *oh > 23 || *om > 59) {
      return bad("invalid offset");
    }
    offset = hours{*oh} + minutes{*om};
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return bad("missing offset (Z or ±hh:mm)");
  }
  if (pos != text.size()) return bad("unexpected text after the offset");

  const auto local = sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{*s};
  return Timestamp{local - offset + fraction};
}

Timestamp now_utc(const Clock& clock) { return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now()); }

std::string default_group() { return "custom"; }

Annotation Annotation::create(std::string keyword, std::string description, std::vector<std::string> paths,
                              std::vector<std::string> tags, std::string group, bool builtin, std::int32_t priority,
                              const Clock& clock) {
  Annotation a;
  a.id = new_uuid_v4();
  a.keyword = std::move(keyword);
  a.description = std::move(description);
  a.paths = std::move(paths);
  a.tags = std::move(tags);
  a.group = std::move(group);
  a.builtin = builtin;
  a.priority = priority;
  a.created_at = now_utc(clock);
  a.updated_at = a.created_at;
  return a;
}

// ---- JSON --------------------------------------------------------------------------------------------------

void to_json(Json& j, const Annotation& a) { j = records::write_record<annotation_fields::kAnnotationRec>(a); }

void to_json(Json& j, const AnnotationMetadata& m) {
  j = Json::object();
  j["updated_at"] = format_rfc3339(m.updated_at);
  j["count"] = m.count;
}

void to_json(Json& j, const AnnotationStoreData& d) {
  j = Json::object();
  j["version"] = d.version;
  j["metadata"] = d.metadata;
  Json list = Json::array();
  for (const auto& a : d.annotations) list.push_back(a);
  j["annotations"] = std::move(list);
}

namespace {

[[nodiscard]] Result<Timestamp> required_time(const ObjectReader& r, std::string_view key) {
  auto text = r.required_string(key);
  if (!text) return fail(text.error());
  auto t = parse_rfc3339(*text);
  if (!t) return fail(r.bad_value(key, t.error().detail()));
  return *t;
}

}  // namespace

[[nodiscard]] Result<Annotation> annotation_from_json(const Json& j, std::string_view where) {
  ObjectReader r(j, where);
  if (!r.ok()) return r.error();
  Annotation a;
  auto id = r.required_string("id");
  if (!id) return fail(id.error());
  a.id = std::move(*id);
  auto keyword = r.required_string("keyword");
  if (!keyword) return fail(keyword.error());
  a.keyword = std::move(*keyword);
  auto keywords = r.string_list_or_empty("keywords");
  if (!keywords) return fail(keywords.error());
  a.keywords = std::move(*keywords);
  auto description = r.required_string("description");
  if (!description) return fail(description.error());
  a.description = std::move(*description);
  auto paths = r.string_list_or_empty("paths");
  if (!paths) return fail(paths.error());
  a.paths = std::move(*paths);
  auto tags = r.string_list_or_empty("tags");
  if (!tags) return fail(tags.error());
  a.tags = std::move(*tags);
  auto group = r.string_or("group", default_group());
  if (!group) return fail(group.error());
  a.group = std::move(*group);
  auto builtin = r.optional_bool("builtin", false);
  if (!builtin) return fail(builtin.error());
  a.builtin = *builtin;
  auto priority = r.signed_or("priority", 0, std::numeric_limits<std::int32_t>::min(),
                              std::numeric_limits<std::int32_t>::max());
  if (!priority) return fail(priority.error());
  a.priority = static_cast<std::int32_t>(*priority);
  auto relations = r.string_list_or_empty("relations");
  if (!relations) return fail(relations.error());
  a.relations = std::move(*relations);
  auto memory = r.optional_string("memory_entry_id");
  if (!memory) return fail(memory.error());
  a.memory_entry_id = std::move(*memory);
  auto created = required_time(r, "created_at");
  if (!created) return fail(created.error());
  a.created_at = *created;
  auto updated = required_time(r, "updated_at");
  if (!updated) return fail(updated.error());
  a.updated_at = *updated;
  return a;
}

[[nodiscard]] Result<AnnotationMetadata> metadata_from_json(const Json& j, std::string_view where) {
  ObjectReader r(j, where);
  if (!r.ok()) return r.error();
  AnnotationMetadata m;
  auto updated = required_time(r, "updated_at");
  if (!updated) return fail(updated.error());
  m.updated_at = *updated;
  auto count = r.required_unsigned("count");
  if (!count) return fail(count.error());
  m.count = *count;
  return m;
}

[[nodiscard]] Result<AnnotationStoreData> store_data_from_json(const Json& j) {
  ObjectReader r(j, "annotations.json");
  if (!r.ok()) return r.error();
  AnnotationStoreData d;
  // Any version is accepted; saving always writes 1.
  auto version = r.required_signed("version", std::numeric_limits<std::int32_t>::min(),
                                   std::numeric_limits<std::int32_t>::max());
  if (!version) return fail(version.error());
  d.version = static_cast<std::int32_t>(*version);
  auto meta_json = r.required_object("metadata");
  if (!meta_json) return fail(meta_json.error());
  auto meta = metadata_from_json(**meta_json, "annotations.json.metadata");
  if (!meta) return fail(meta.error());
  d.metadata = *meta;
  if (const Json* list = r.find("annotations")) {
    if (!list->is_array()) return fail(r.wrong_type("annotations", "an array", *list));
    d.annotations.reserve(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
      auto a = annotation_from_json((*list)[i], fmt::format("annotations[{}]", i));
      if (!a) return fail(a.error());
      d.annotations.push_back(std::move(*a));
    }
  }
  return d;
}

[[nodiscard]] Result<AnnotationStoreData> parse_store_data(std::string_view text) {
  auto j = parse_json(text);
  if (!j) return fail(j.error());
  return store_data_from_json(*j);
}

}  // namespace velkor::annotation
