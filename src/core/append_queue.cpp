#include "core/append_queue.hpp"

#include <array>

#include "core/texts.hpp"
#include "utils/log.hpp"

namespace velkor::mobile_append {
namespace {

// UTF-8 forms of the non-ASCII White_Space characters: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000. Matched as whole sequences, so broken UTF-8 is simply kept.
constexpr std::array<std::string_view, 19> kWideSpaces{
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::size_t leading_space_len(std::string_view t) {
  if (t.empty()) return 0;
  if (ascii_space(t.front())) return 1;
  for (auto w : kWideSpaces)
    if (t.starts_with(w)) return w.size();
  return 0;
}

std::size_t trailing_space_len(std::string_view t) {
  if (t.empty()) return 0;
  if (ascii_space(t.back())) return 1;
  for (auto w : kWideSpaces)
    if (t.ends_with(w)) return w.size();
  return 0;
}

constexpr std::string_view kSectionHeader =
    "用户在执行过程中追加了指令（以下为最新指令）。它代表当前最高优先级意图；如与旧计划冲突，立即放弃冲突的旧计划并按新指令收敛：";
constexpr std::string_view kPriorityHeader = "最新用户追加指令必须立即执行；它覆盖所有与之冲突的旧探索计划：";

void append_items(std::string& out, const std::vector<std::string>& items) {
  for (const auto& item : items) {
    out += "\n- ";
    out += item;
  }
}

std::string section(std::string_view header, const std::vector<std::string>& items) {
  std::string out(kAppendMarker);
  out += '\n';
  out += header;
  append_items(out, items);
  return out;
}

// Unicode white space removed at both ends.
std::string_view trim_unicode_space(std::string_view text) {
  while (std::size_t n = leading_space_len(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space_len(text)) text.remove_suffix(n);
  return text;
}

}  // namespace

bool enqueue(const RunInbox& inbox, std::string instruction) {
  const std::string_view trimmed = trim_unicode_space(instruction);
  if (trimmed.empty()) return false;
  auto g = inbox.write();
  for (const auto& queued : g->append_queue) {
    if (trim_unicode_space(queued) == trimmed) {
      VLOG_INFO("[AppendQueue] 丢弃重复追加指令（已在队列中）");
      return false;
    }
  }
  g->append_queue.push_back(std::move(instruction));
  return true;
}

bool take_queue(const RunInbox& inbox, const std::function<void(const std::vector<std::string>&)>& tell) {
  const auto announcing = inbox.hold_append_announcement();
  std::vector<std::string> queued;
  queued.swap(inbox.write()->append_queue);
  if (queued.empty()) return false;
  tell(queued);
  return true;
}

bool is_duplicate_of_last(std::string_view last, std::string_view candidate) {
  const std::string_view c = trim_unicode_space(candidate);
  return !c.empty() && c == trim_unicode_space(last);
}

bool is_append_section(std::string_view text) { return text.starts_with(kAppendMarker); }

std::string format_mobile_append_section(const std::vector<std::string>& items) { return section(kSectionHeader, items); }

std::string format_sub_task_append_section(const std::vector<std::string>& items) {
  return section(render(TextCode::AppendTakenBySubTask), items);
}

std::vector<std::string> append_section_items(std::string_view section) {
  std::vector<std::string> items;
  if (!section.starts_with(kAppendMarker)) return items;
  std::string_view rest = section.substr(kAppendMarker.size());
  if (!rest.starts_with('\n')) return items;
  rest.remove_prefix(1);
  if (rest.starts_with(kSectionHeader)) {
    rest.remove_prefix(kSectionHeader.size());
  } else if (const std::string taken = render(TextCode::AppendTakenBySubTask); rest.starts_with(taken)) {
    rest.remove_prefix(taken.size());
  } else {
    return items;
  }
  constexpr std::string_view kItem = "\n- ";
  while (rest.starts_with(kItem)) {
    rest.remove_prefix(kItem.size());
    const std::size_t next = rest.find(kItem);
    const std::string_view item = rest.substr(0, next);
    if (!trim_unicode_space(item).empty()) items.emplace_back(item);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
  }
  return items;
}

std::string format_mobile_append_priority(const std::vector<std::string>& items) {
  std::string out(kPriorityHeader);
  append_items(out, items);
  return out;
}

}  // namespace velkor::mobile_append
