#pragma once
// Annotations: short keyword-triggered notes put into the agent's prompt when a request mentions their
// keyword. The records and their JSON form as kept in annotations.json.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor::annotation {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 in UTC with "Z"; the fraction only when non-zero, with 3, 6 or 9 digits.
std::string format_rfc3339(Timestamp t);
// Any RFC 3339 date-time (offset "Z" or ±hh:mm), converted to UTC.
[[nodiscard]] Result<Timestamp> parse_rfc3339(std::string_view text);

Timestamp now_utc(const Clock& clock = system_clock());

// "custom": the group of annotations made without one.
std::string default_group();

struct Annotation {
  static constexpr std::string_view kCommandTypeName = "Annotation";
  std::string id;       // random v4 UUID
  std::string keyword;  // the primary trigger word; the key for add, update and remove
  std::vector<std::string> keywords;
  std::string description;  // the text that reaches the prompt
  std::vector<std::string> paths;
  std::vector<std::string> tags;
  std::string group;
  bool builtin = false;
  std::int32_t priority = 0;
  std::vector<std::string> relations;
  std::optional<std::string> memory_entry_id;
  Timestamp created_at{};
  Timestamp updated_at{};

  // A new annotation: fresh id, no further keywords or relations, no memory entry, both times now.
  static Annotation create(std::string keyword, std::string description, std::vector<std::string> paths,
                           std::vector<std::string> tags, std::string group, bool builtin, std::int32_t priority,
                           const Clock& clock = system_clock());

  bool operator==(const Annotation&) const = default;
};

struct AnnotationMetadata {
  Timestamp updated_at{};   // time of the last save
  std::uint64_t count = 0;  // annotations at the last save; informational only

  bool operator==(const AnnotationMetadata&) const = default;
};

// The whole annotations.json.
struct AnnotationStoreData {
  std::int32_t version = 1;
  AnnotationMetadata metadata;
  std::vector<Annotation> annotations;

  bool operator==(const AnnotationStoreData&) const = default;
};

void to_json(Json& j, const Annotation& a);
void to_json(Json& j, const AnnotationMetadata& m);
void to_json(Json& j, const AnnotationStoreData& d);

[[nodiscard]] Result<Annotation> annotation_from_json(const Json& j, std::string_view where = "annotation");
Result<AnnotationMetadata> metadata_from_json(const Json& j, std::string_view where = "metadata");
[[nodiscard]] Result<AnnotationStoreData> store_data_from_json(const Json& j);
// The text of annotations.json.
[[nodiscard]] Result<AnnotationStoreData> parse_store_data(std::string_view text);

}  // namespace velkor::annotation
