#include "core/api_messages.hpp"

#include <algorithm>
#include <limits>

#include "core/bounded_json.hpp"

namespace velkor {
namespace {

// A message's own text, written from a value held in memory: read with the depth limit, without a size cap.
constexpr JsonLimits kOwnTextLimits{.max_bytes = std::numeric_limits<std::size_t>::max()};

}  // namespace

ApiMessage::ApiMessage(Json form) : text_(dump_compact(form)) {
  if (form.is_object()) {
    if (auto role = form.find("role"); role != form.end() && role->is_string()) role_ = role->get_ref<const std::string&>();
    has_reasoning_ = form.contains("reasoning_content");
    const auto calls = form.find("tool_calls");
    std::vector<std::size_t> ends;
    if (calls != form.end() && calls->is_array()) {
      for (const Json& call : *calls) {
        const auto function = call.is_object() ? call.find("function") : call.end();
        if (function == call.end() || !function->is_object()) continue;
        if (auto name = function->find("name"); name != function->end() && name->is_string()) {
          names_ += name->get_ref<const std::string&>();
          ends.push_back(names_.size());
        }
      }
    }
    std::size_t begin = 0;
    for (const std::size_t end : ends) {
      call_names_.emplace_back(std::string_view(names_).substr(begin, end - begin));
      begin = end;
    }
  }
  // The text reads back as the very value unless writing it replaced something (or the value is beyond
  // the bounded reader's depth): compare once, here, and keep the value itself where it does not.
  const auto back = parse_bounded_json(text_, kOwnTextLimits);
  if (!back || *back != form) form_ = std::make_unique<const Json>(std::move(form));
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
    const std::lock_guard lock(derived_mutex_);
    for (const auto& [k, text] : derived_)
      if (k == key) return text;
  }
  // Made outside the lock: two threads asking at once both make it, and the texts are equal.
  auto text = std::make_shared<const Derived>(make(json()));
  const std::lock_guard lock(derived_mutex_);
  if (derived_.size() >= kDerivedKept) derived_.erase(derived_.begin());
  derived_.emplace_back(std::string(key), text);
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
