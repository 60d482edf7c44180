#include "core/api_messages.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "core/bounded_json.hpp"

namespace velkor {
namespace {

// A message's own text, written from a value held in memory: read with the depth limit, without a size cap.
constexpr JsonLimits kOwnTextLimits{.max_bytes = std::numeric_limits<std::size_t>::max()};

// The lock of a message's derived texts, one of a few picked by its address.
std::mutex& derived_lock(const void* message) {
  static std::array<std::mutex, 16> locks;
  return locks[(reinterpret_cast<std::uintptr_t>(message) >> 6) % locks.size()];
}

}  // namespace

ApiMessage::ApiMessage(Json form) : text_(dump_compact(form)) {
  text_.shrink_to_fit();
  if (form.is_object()) {
    std::string other_role;
    std::string names;
    if (auto role = form.find("role"); role != form.end() && role->is_string()) {
      const std::string& r = role->get_ref<const std::string&>();
      role_ = r == "user" ? Role::User : r == "assistant" ? Role::Assistant : r == "tool" ? Role::Tool
              : r == "system" ? Role::System : Role::Other;
      if (role_ == Role::Other) other_role = r;
    }
    has_reasoning_ = form.contains("reasoning_content");
    const auto calls = form.find("tool_calls");
    std::vector<std::size_t> ends;
    if (calls != form.end() && calls->is_array()) {
      for (const Json& call : *calls) {
        const auto function = call.is_object() ? call.find("function") : call.end();
        if (function == call.end() || !function->is_object()) continue;
        if (auto name = function->find("name"); name != function->end() && name->is_string()) {
          names += name->get_ref<const std::string&>();
          ends.push_back(names.size());
        }
      }
    }
    if (role_ == Role::Other || !ends.empty()) {
      auto rare = std::make_unique<Rare>(Rare{std::move(other_role), std::move(names), {}});
      std::size_t begin = 0;
      for (const std::size_t end : ends) {
        rare->call_names.emplace_back(std::string_view(rare->names).substr(begin, end - begin));
        begin = end;
      }
      rare_ = std::move(rare);
    }
  }
  // The text reads back as the very value unless writing it replaced something (or the value is beyond
  // the bounded reader's depth): compare once, here, and keep the value itself where it does not.
  const auto back = parse_bounded_json(text_, kOwnTextLimits);
  if (!back || *back != form) form_ = std::make_unique<const Json>(std::move(form));
}

std::string_view ApiMessage::role() const {
  switch (role_) {
    case Role::None: return {};
    case Role::User: return "user";
    case Role::Assistant: return "assistant";
    case Role::Tool: return "tool";
    case Role::System: return "system";
    case Role::Other: return rare_->role;
  }
  return {};
}

const std::vector<std::string_view>& ApiMessage::call_names() const {
  static const std::vector<std::string_view> none;
  return rare_ ? rare_->call_names : none;
}

const Json& ApiMessage::json() const {
  std::call_once(form_once_, [&] {
    // Without a kept value the text was read back whole and equal when the message was made.
    if (!form_) form_ = std::make_unique<const Json>(parse_bounded_json(text_, kOwnTextLimits).value());
  });
  return *form_;
}

std::shared_ptr<const ApiMessage::Derived> ApiMessage::derived(std::string_view key,
                                                               const std::function<Derived(const Json&)>& make) const {
  {
    const std::lock_guard lock(derived_lock(this));
    if (derived_)
      for (const auto& [k, text] : *derived_)
        if (k == key) return text;
  }
  // Made outside the lock: two threads asking at once both make it, and the texts are equal.
  auto text = std::make_shared<const Derived>(make(json()));
  const std::lock_guard lock(derived_lock(this));
  if (!derived_) derived_ = std::make_unique<DerivedKept>();
  if (derived_->size() >= kDerivedKept) derived_->erase(derived_->begin());
  derived_->emplace_back(std::string(key), text);
  return text;
}

ApiMessages::ApiMessages(std::initializer_list<Json> messages) {
  refs_.reserve(messages.size());
  for (const Json& m : messages) refs_.push_back(std::make_shared<const ApiMessage>(m));
}

ApiMessages::ApiMessages(const std::vector<Json>& messages) {
  refs_.reserve(messages.size());
  for (const Json& m : messages) refs_.push_back(std::make_shared<const ApiMessage>(m));
}

void ApiMessages::push_back(Json message) { refs_.push_back(std::make_shared<const ApiMessage>(std::move(message))); }

void ApiMessages::push_back(ApiMessageRef message) { refs_.push_back(std::move(message)); }

std::size_t ApiMessages::text_size() const {
  std::size_t n = 0;
  for (const auto& r : refs_) n += r->text().size();
  return n;
}

bool operator==(const ApiMessages& a, const ApiMessages& b) {
  return std::equal(a.refs_.begin(), a.refs_.end(), b.refs_.begin(), b.refs_.end(),
                    [](const ApiMessageRef& x, const ApiMessageRef& y) { return x == y || x->json() == y->json(); });
}

void to_json(Json& j, const ApiMessages& messages) {
  j = Json::array();
  for (const Json& m : messages) j.push_back(m);
}

}  // namespace velkor
