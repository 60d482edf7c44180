#include "core/json_builder.hpp"

#include <algorithm>
#include <numeric>
#include <string_view>

namespace velkor::json_reading {
namespace {

// Below this many members a direct look at the earlier ones is cheaper than sorting their names.
constexpr std::size_t kScanRepeatsUpTo = 16;

bool has_repeat_by_scan(const std::vector<Json::object_t::value_type>& members) {
  for (std::size_t i = 1; i < members.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (members[j].first == members[i].first) return true;
    }
  }
  return false;
}

}  // namespace

Json* TreeBuilder::put(Json&& value) {
  if (open_.empty()) {
    root_ = std::move(value);
    return &root_;
  }
  Json& parent = *open_.back();
  if (parent.is_array()) {
    auto& items = parent.get_ref<Json::array_t&>();
    items.push_back(std::move(value));
    return &items.back();
  }
  *member_ = std::move(value);
  return member_;
}

bool TreeBuilder::start_object(std::size_t) {
  const bool settled = !settled_member_.empty() && open_.size() == 1 && open_.back()->is_object() &&
                       members_of(*open_.back()).back().first == settled_member_;
  open_.push_back(put(Json::object()));
  if (settled) settled_object_ = open_.back();
  return true;
}

bool TreeBuilder::key(string_t& name) {
  auto& members = members_of(*open_.back());
  members.emplace_back(std::move(name), nullptr);
  member_ = &members.back().second;
  return true;
}

bool TreeBuilder::end_object() {
  Members& members = members_of(*open_.back());
  const bool settle = repeated_ == RepeatedNames::Settle || open_.back() == settled_object_;
  if (open_.back() == settled_object_) settled_object_ = nullptr;
  open_.pop_back();
  if (members.size() < 2) return true;
  // The names in order, each index beside the next with the same name; sorting keeps the work at n log n
  // whatever names a sender picks (a hash table could be flooded with colliding names).
  if (members.size() <= kScanRepeatsUpTo && !has_repeat_by_scan(members)) return true;
  std::vector<std::size_t> order(members.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return members[a].first < members[b].first; });
  // For each member, the index of the member whose value it ends with (itself unless named again later),
  // or none if an earlier member has its name.
  constexpr std::size_t kDropped = static_cast<std::size_t>(-1);
  std::vector<std::size_t> value_from(members.size());
  std::iota(value_from.begin(), value_from.end(), std::size_t{0});
  bool repeated = false;
  std::size_t first_second_mention = members.size();
  for (std::size_t run = 0; run < order.size();) {
    std::size_t end = run + 1;
    while (end < order.size() && members[order[end]].first == members[order[run]].first) ++end;
    if (end - run > 1) {
      repeated = true;
      first_second_mention = std::min(first_second_mention, order[run + 1]);  // stable: in reading order
      value_from[order[run]] = order[end - 1];
      for (std::size_t i = run + 1; i < end; ++i) value_from[order[i]] = kDropped;
    }
    run = end;
  }
  if (!repeated) return true;
  if (!settle) {
    repeated_name_ = members[first_second_mention].first;
    return false;
  }
  Members kept;
  kept.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (value_from[i] == kDropped) continue;
    kept.emplace_back(members[i].first, std::move(members[value_from[i]].second));
  }
  // The map's elements have constant names, so the vector is rebuilt rather than erased from.
  members.swap(kept);
  return true;
}

}  // namespace velkor::json_reading
