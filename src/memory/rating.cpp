/*
 * Turns one user rating of a finished run into a single Pattern entry and inserts it in the memory
 * store. The rating picks one of three branches: below 3 is recorded as negative, exactly 3 as
 * neutral, above 3 as a reusable strategy that also carries steps and, when tools were named, a
 * pattern text. The helpers turn the caller's tool summary and steps JSON into typed values before
 * the insert, which comes last, so an error there means no confirmation text is returned.
 */
#include <chrono>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/bounded_json.hpp"
#include "memory/entry_build.hpp"
#include "memory/memory_commands.hpp"
#include "store/memory.hpp"
#include "utils/utf8.hpp"

namespace velkor::memory {
namespace {

constexpr std::size_t kMaxRatedSteps = 20;

// Splits on comma plus space only: "read, edit" gives two names, while "read,edit" stays one.
// Empty pieces are dropped, so an empty summary gives an empty list.
std::vector<std::string> split_tools(std::string_view summary) {
  std::vector<std::string> out;
  while (true) {
    const auto at = summary.find(", ");
    const auto piece = summary.substr(0, at);
    if (!piece.empty()) out.emplace_back(piece);
    if (at == std::string_view::npos) break;
    summary.remove_prefix(at + 2);
  }
  return out;
}

// The steps of a rated run: elements without a tool name are skipped; a text that is not an array records
// nothing.
std::vector<PersistedStep> rated_steps(std::string_view steps_json) {
  if (trim_white_space(steps_json).empty()) return {};
  auto parsed = parse_json(steps_json);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<PersistedStep> steps;
  for (const auto& item : *parsed) {
    if (!item.is_object()) continue;
    const auto tool = item.find("tool");
    if (tool == item.end() || !tool->is_string() || tool->get_ref<const std::string&>().empty()) continue;
    // Missing fields have lenient defaults: no params becomes an empty object, and a missing or
    // non-boolean success counts as true. A string result wins over a string error.
    const auto params = item.find("params");
    const auto success = item.find("success");
    std::optional<std::string> result;
    if (const auto r = item.find("result"); r != item.end() && r->is_string()) {
      result = r->get<std::string>();
    } else if (const auto e = item.find("error"); e != item.end() && e->is_string()) {
      result = e->get<std::string>();
    }
    std::optional<std::uint64_t> duration;
    // A negative or fractional duration is not an unsigned number, so the step is kept without
    // one.
    if (const auto d = item.find("durationMs"); d != item.end() && d->is_number_unsigned()) duration = d->get<std::uint64_t>();
    steps.push_back(make_persisted_step(tool->get<std::string>(), params == item.end() ? Json::object() : *params,
                                        result, success == item.end() || !success->is_boolean() || success->get<bool>(),
                                        duration));
  }
  // Keeps the latest steps: of 23, the first 3 are erased.
  if (steps.size() > kMaxRatedSteps) steps.erase(steps.begin(), steps.end() - static_cast<std::ptrdiff_t>(kMaxRatedSteps));
  return steps;
}

}  // namespace

std::expected<std::string, std::string> submit_execution_rating(store::Database& db, const RatingArgs& a) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A negative count would wrap to a huge value in the unsigned cast for wall_clock_ms below.
  if (since_epoch.count() < 0) return std::unexpected(std::string("时间错误: time is before the Unix epoch"));
  const auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // The key serves in the id and in both arguments after it. With stamp 1700000000000, session
  // "s1" gives the id "rating-s1-1700000000000"; without a session the key itself is
  // "user-rating-1700000000000".
  const std::string key = a.sessionId.empty() ? fmt::format("user-rating-{}", stamp) : a.sessionId;
  MemoryEntry entry =
      MemoryEntry::create(fmt::format("rating-{}-{}", key, stamp), key, key, AgentType::Leader, MemoryKind::Pattern);
  const unsigned r = a.rating;
  entry.success = r >= 3;
  entry.wall_clock_ms = static_cast<std::uint64_t>(stamp);
  entry.user_message = a.goal;
  entry.assistant_message = a.comment;
  entry.tools_used = split_tools(a.toolsSummary);
  const auto goal60 = take_chars(a.goal, 60);
  const auto comment200 = take_chars(a.comment, 200);
  std::vector<std::string> tags{"user_rating", fmt::format("rating_{}", r)};
  std::string answer;
  if (r < 3) {
    entry.intent = fmt::format("[低质] {}⭐ · {}", r, goal60);
    entry.summary = fmt::format("用户评分 {}⭐ | 需改进: {}", r, comment200);
    tags.insert(tags.end(), {"negative", "error_record"});
    answer = "已记录反馈";
  } else if (r == 3) {
    entry.intent = fmt::format("用户评分: {}⭐ · {}", r, goal60);
    entry.summary = fmt::format("用户评分 {}⭐ | {}", r, comment200);
    tags.emplace_back("neutral");
    answer = "点评已保存";
  } else {
    entry.intent = fmt::format("[策略] {}⭐ · {}", r, goal60);
    entry.summary = fmt::format("用户评分 {}⭐ | 可复用策略: {}", r, comment200);
    tags.emplace_back("positive");
    // Strategy tags and the pattern need at least one tool name; the steps are stored either way.
    if (!entry.tools_used.empty()) tags.insert(tags.end(), {"strategy", "high_quality", "check_pattern"});
    entry.execution_steps = rated_steps(a.stepsJson);
    if (!entry.tools_used.empty()) {
      const std::string chain = fmt::format("{}", fmt::join(entry.tools_used, " → "));
      const auto goal100 = take_chars(a.goal, 100);
      // Goal "Fix build" with tools "read, edit" and a blank comment gives "Fix build", a line
      // break, then "read → edit"; a comment adds its own line between the two.
      entry.pattern = trim_white_space(a.comment).empty()
                          ? fmt::format("{}\n{}", goal100, chain)
                          : fmt::format("{}\n→ {}\n{}", goal100, comment200, chain);
    }
    answer = "策略已保存";
  }
  entry.tags = normalize_tags(tags);
  if (auto st = store::insert_entry(db, entry); !st) return std::unexpected("保存评分失败: " + st.error().to_string());
  return fmt::format("{} ({}⭐)", answer, r);
}

}  // namespace velkor::memory
