// The session as provider messages (chat-completions shape), the token estimate, and the repair of tool
// calls that never got a result.

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <unordered_set>

#include "session/media.hpp"
#include "session/session.hpp"
#include "text/image_data_url.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::session {

namespace {

// What the model reads in place of a result when the user stopped the run before the tool answered.
constexpr std::string_view kInterruptedResult =
    "[中断] 用户强制中断了本次执行，该工具调用未产生任何结果。请等待用户的下一步指令，不要假设此调用已成功。";

// Call ids as views into the messages (valid while they are not changed), sorted in one block: every
// request and every iteration head asks, so the set is built without an allocation per id. Sorted by
// hash first, so sorting and looking up compare integers and only equal hashes compare text.
class IdSet {
 public:
  void insert(std::string_view id) { ids_.push_back({std::hash<std::string_view>{}(id), id}); }
  void seal() { std::sort(ids_.begin(), ids_.end()); }
  bool contains(std::string_view id) const {
    return std::binary_search(ids_.begin(), ids_.end(), Entry{std::hash<std::string_view>{}(id), id});
  }
  template <class F>
  bool all_of(F&& f) const {
    return std::all_of(ids_.begin(), ids_.end(), [&](const Entry& e) { return f(e.id); });
  }
  template <class F>
  void for_each(F&& f) const {
    for (const Entry& e : ids_) f(e.id);
  }

 private:
  struct Entry {
    std::size_t hash;
    std::string_view id;
    auto operator<=>(const Entry&) const = default;
  };
  std::vector<Entry> ids_;
};

IdSet answered_call_ids(const std::vector<Message>& messages) {
  IdSet ids;
  for (const auto& m : messages) {
    for (const auto& b : m.content) {
      if (const auto* r = b.get_if<ContentBlock::ToolResult>()) ids.insert(r->tool_call_id);
    }
  }
  ids.seal();
  return ids;
}

// Whether every tool call has a result and every result its call, found in one pass without a set for
// the shape a loop leaves behind: each assistant message's calls answered, in their order, by the result
// messages that directly follow it, and no message empty. Other shapes are not judged here (false).
bool calls_paired_in_order(const std::vector<Message>& messages) {
  std::vector<std::string_view> pending;
  std::size_t next = 0;
  for (const auto& m : messages) {
    if (m.content.empty()) return false;
    bool calls = false;
    bool results = false;
    for (const auto& b : m.content) {
      if (const auto* u = b.get_if<ContentBlock::ToolUse>()) {
        if (m.role != MessageRole::Assistant || results) return false;
        if (!calls) {
          if (next != pending.size()) return false;
          pending.clear();
          next = 0;
          calls = true;
        }
        pending.push_back(u->id);
      } else if (const auto* r = b.get_if<ContentBlock::ToolResult>()) {
        if (calls || next == pending.size() || pending[next] != r->tool_call_id) return false;
        ++next;
        results = true;
      }
    }
    if (!calls && !results && next != pending.size()) return false;
  }
  return next == pending.size();
}

// Which call ids have a result: every one of the conversation's, when its calls are paired in order,
// else those in the set of result ids.
class Answered {
 public:
  explicit Answered(const std::vector<Message>& messages) : all_(calls_paired_in_order(messages)) {
    if (!all_) set_ = answered_call_ids(messages);
  }
  bool contains(std::string_view id) const { return all_ || set_.contains(id); }

 private:
  bool all_;
  IdSet set_;
};

// Which of the message's tool calls have a result, one bit per call in order: the part of the rest of
// the conversation that its provider form depends on. Nothing for a message of more calls than bits,
// whose form is then built for every request.
std::optional<std::uint64_t> answered_mask(const Message& m, const Answered& answered) {
  std::uint64_t mask = 0;
  std::size_t i = 0;
  for (const auto& b : m.content) {
    if (const auto* u = b.get_if<ContentBlock::ToolUse>()) {
      if (i == 64) return std::nullopt;
      if (answered.contains(u->id)) mask |= std::uint64_t{1} << i;
      ++i;
    }
  }
  return mask;
}

// A form built by writing media to files is built again for every request, so a file removed since is
// written again and a reused one is kept fresh.
bool converts_through_files(const Message& m, bool supports_vision) {
  return std::any_of(m.content.begin(), m.content.end(), [&](const ContentBlock& b) {
    return b.is<ContentBlock::Audio>() || (!supports_vision && b.is<ContentBlock::Image>());
  });
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

std::string join(const std::vector<std::string_view>& parts, char sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out.append(parts[i]);
  }
  return out;
}

Json text_part(std::string text) {
  Json part = Json::object();
  part["type"] = "text";
  part["text"] = std::move(text);
  return part;
}

Json image_part(std::string url) {
  Json inner = Json::object();
  inner["url"] = std::move(url);
  Json part = Json::object();
  part["type"] = "image_url";
  part["image_url"] = std::move(inner);
  return part;
}

std::string display_path(const std::filesystem::path& p) { return sanitize_utf8(p.native()); }

Json image_content_part(const std::string& url, bool supports_vision, MediaFolder* media) {
  if (supports_vision) {
    if (url.starts_with("data:image/bmp")) {
      auto png = text::convert_bmp_data_url_to_png(url);
      if (png) return image_part(std::move(*png));
      VLOG_WARN("[transform] BMP→PNG conversion failed: {}. Sending original.", png.error());
    }
    return image_part(url);
  }
  auto saved = media != nullptr ? media->save_png(url)
                                 : std::expected<std::filesystem::path, std::string>(std::unexpected("no media folder"));
  if (saved) {
    const std::string path = display_path(*saved);
    VLOG_INFO("[transform] Image saved to temp file: {}", path);
    return text_part("[📷 用户附带图片，已保存至: " + path + "]");
  }
  VLOG_WARN("[transform] Failed to save image to temp: {}", saved.error());
  return text_part("[📷 用户附带图片，但保存失败]");
}

Json audio_content_part(const std::string& url, MediaFolder* media) {
  auto saved = media != nullptr ? media->save_raw(url, "audio")
                                : std::expected<std::filesystem::path, std::string>(std::unexpected("no media folder"));
  if (saved) {
    const std::string path = display_path(*saved);
    VLOG_INFO("[transform] Audio saved to temp file: {}", path);
    return text_part("[🎤 用户附带音频，已保存至: " + path + "]");
  }
  VLOG_WARN("[transform] Failed to save audio to temp: {}", saved.error());
  return text_part("[🎤 用户附带音频，但保存失败]");
}

Json tool_call_json(const ContentBlock::ToolUse& use) {
  Json function = Json::object();
  function["name"] = replace_all(use.name, "::", "_");
  function["arguments"] = dump_compact(use.input);
  Json call = Json::object();
  call["id"] = use.id;
  call["type"] = "function";
  call["function"] = std::move(function);
  return call;
}

Json api_message(const Message& m, const Answered& answered, bool supports_vision, MediaFolder* media) {
  const std::string_view role = m.role == MessageRole::System ? "user" : to_string(m.role);

  std::vector<std::string_view> texts;
  const std::string* reasoning = nullptr;
  const ContentBlock::ToolResult* first_result = nullptr;
  std::vector<const ContentBlock::ToolUse*> answered_calls;
  bool has_media = false;
  for (const auto& b : m.content) {
    if (const auto* t = b.get_if<ContentBlock::Text>()) {
      texts.push_back(t->text);
      if (reasoning == nullptr && t->reasoning) reasoning = &*t->reasoning;
    } else if (const auto* r = b.get_if<ContentBlock::ToolResult>()) {
      if (first_result == nullptr) first_result = r;
    } else if (const auto* u = b.get_if<ContentBlock::ToolUse>()) {
      // A call without a result anywhere would make the provider reject the whole request.
      if (answered.contains(u->id)) answered_calls.push_back(u);
    } else {
      has_media = true;
    }
  }

  Json out = Json::object();
  out["role"] = std::string(role);

  if (first_result != nullptr) {
    out["tool_call_id"] = first_result->tool_call_id;
    out["content"] = first_result->content;
    return out;
  }

  if (role == "assistant" && reasoning != nullptr && !reasoning->empty()) out["reasoning_content"] = *reasoning;

  if (!answered_calls.empty()) {
    std::vector<std::string_view> trimmed;
    for (auto t : texts) {
      if (auto s = trim_white_space(t); !s.empty()) trimmed.push_back(s);
    }
    out["content"] = trimmed.empty() ? Json(nullptr) : Json(join(trimmed, '\n'));
    Json calls = Json::array();
    for (const auto* u : answered_calls) calls.push_back(tool_call_json(*u));
    out["tool_calls"] = std::move(calls);
    return out;
  }

  if (has_media) {
    Json parts = Json::array();
    for (auto t : texts) {
      if (!t.empty()) parts.push_back(text_part(std::string(t)));
    }
    for (const auto& b : m.content) {
      if (const auto* i = b.get_if<ContentBlock::Image>()) parts.push_back(image_content_part(i->url, supports_vision, media));
      else if (const auto* a = b.get_if<ContentBlock::Audio>()) parts.push_back(audio_content_part(a->url, media));
    }
    out["content"] = std::move(parts);
    return out;
  }

  out["content"] = join(texts, '\n');
  return out;
}

}  // namespace

namespace {

// The bytes a message's fingerprint is taken of: every field, each length-prefixed and every value tagged
// with its type, so no two different messages write the same bytes. Stricter than equality of JSON values
// (an integer and an equal float write differently), which can only make a form be built again.
// Every request fingerprints every message, so the bytes go through a buffer on the stack and are hashed
// in one call for a message that fits it (nearly all do); a longer one is hashed as a stream, which gives
// the digest a single call over the same bytes would.
class FingerprintBytes {
 public:
  explicit FingerprintBytes(std::uint64_t seed) : seed_(seed) {}
  FingerprintBytes(const FingerprintBytes&) = delete;
  FingerprintBytes& operator=(const FingerprintBytes&) = delete;
  ~FingerprintBytes() {
    if (state_ != nullptr) XXH3_freeState(state_);
  }

  void byte(std::uint8_t b) {
    if (used_ == kBuffer) flush();
    buffer_[used_++] = static_cast<char>(b);
  }
  void word(std::uint64_t v) { put(&v, sizeof v); }
  void text(std::string_view t) {
    word(t.size());
    put(t.data(), t.size());
  }
  void json(const Json& j) {
    byte(static_cast<std::uint8_t>(j.type()));
    switch (j.type()) {
      case Json::value_t::object:
        word(j.size());
        for (const auto& [key, value] : j.get_ref<const Json::object_t&>()) {
          text(key);
          json(value);
        }
        break;
      case Json::value_t::array:
        word(j.size());
        for (const Json& value : j) json(value);
        break;
      case Json::value_t::string: text(j.get_ref<const std::string&>()); break;
      case Json::value_t::boolean: byte(j.get<bool>() ? 1 : 0); break;
      case Json::value_t::number_integer: word(static_cast<std::uint64_t>(j.get<std::int64_t>())); break;
      case Json::value_t::number_unsigned: word(j.get<std::uint64_t>()); break;
      case Json::value_t::number_float: {
        const double d = j.get<double>();
        std::uint64_t bits = 0;
        std::memcpy(&bits, &d, sizeof bits);
        word(bits);
        break;
      }
      case Json::value_t::binary: {
        const auto& b = j.get_binary();
        word(b.size());
        put(b.data(), b.size());
        byte(b.has_subtype() ? 1 : 0);
        word(b.has_subtype() ? b.subtype() : 0);
        break;
      }
      case Json::value_t::null:
      case Json::value_t::discarded: break;
    }
  }

  XXH128_hash_t digest() {
    if (state_ == nullptr) return XXH3_128bits_withSeed(buffer_, used_, seed_);
    flush();
    return XXH3_128bits_digest(state_);
  }

 private:
  static constexpr std::size_t kBuffer = 1024;

  void put(const void* data, std::size_t n) {
    if (n == 0) return;  // the data of an empty view may be null
    if (n <= kBuffer - used_) {
      std::memcpy(buffer_ + used_, data, n);
      used_ += n;
      return;
    }
    flush();
    if (n < kBuffer) {
      std::memcpy(buffer_, data, n);
      used_ = n;
    } else {
      XXH3_128bits_update(state_, data, n);
    }
  }
  void flush() {
    if (state_ == nullptr) {
      state_ = XXH3_createState();
      if (state_ == nullptr) throw std::bad_alloc();
      XXH3_128bits_reset_withSeed(state_, seed_);
    }
    XXH3_128bits_update(state_, buffer_, used_);
    used_ = 0;
  }

  std::uint64_t seed_;
  XXH3_state_t* state_ = nullptr;
  std::size_t used_ = 0;
  char buffer_[kBuffer];
};

// The hash's seed, drawn once per process: no text can be made to collide with another on purpose.
std::uint64_t fingerprint_seed() {
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  return seed;
}

}  // namespace

Session::Fingerprint Session::fingerprint(const Message& m) {
  FingerprintBytes out(fingerprint_seed());
  out.byte(static_cast<std::uint8_t>(m.role));
  out.byte(m.internal ? 1 : 0);
  out.byte(m.timestamp ? 1 : 0);
  out.word(m.timestamp.value_or(0));
  out.word(m.content.size());
  for (const ContentBlock& b : m.content) {
    out.byte(static_cast<std::uint8_t>(b.value.index()));
    if (const auto* t = b.get_if<ContentBlock::Text>()) {
      out.text(t->text);
      out.byte(t->reasoning ? 1 : 0);
      out.text(t->reasoning ? std::string_view(*t->reasoning) : std::string_view());
    } else if (const auto* u = b.get_if<ContentBlock::ToolUse>()) {
      out.text(u->id);
      out.text(u->name);
      out.json(u->input);
    } else if (const auto* r = b.get_if<ContentBlock::ToolResult>()) {
      out.text(r->tool_call_id);
      out.text(r->content);
      out.byte(r->is_error ? 1 : 0);
    } else if (const auto* i = b.get_if<ContentBlock::Image>()) {
      out.text(i->url);
    } else if (const auto* a = b.get_if<ContentBlock::Audio>()) {
      out.text(a->url);
    }
  }
  const XXH128_hash_t h = out.digest();
  return Fingerprint{h.low64, h.high64};
}

ApiMessages Session::to_api_messages(bool supports_vision, MediaFolder* media) const {
  const Answered answered(messages);
  auto& forms = api_forms_.forms;
  forms.resize(messages.size());
  ApiMessages out;
  out.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    ApiForm& cached = forms[i];
    const Fingerprint print = fingerprint(m);
    const std::optional<std::uint64_t> mask = answered_mask(m, answered);
    if (cached.form && cached.supports_vision == supports_vision && cached.source == print && mask &&
        cached.answered == *mask) {
      out.push_back(cached.form);
      continue;
    }
    auto form = std::make_shared<const ApiMessage>(api_message(m, answered, supports_vision, media));
    if (!mask || converts_through_files(m, supports_vision)) {
      cached = ApiForm{};
      out.push_back(std::move(form));
      continue;
    }
    cached = ApiForm{print, *mask, supports_vision, form};
    out.push_back(std::move(form));
  }
  return out;
}

std::uint64_t Session::estimate_token_usage() const {
  Json list = Json::array();
  for (const auto& m : messages) list.push_back(m);
  const std::uint64_t bytes = dump_compact(list).size();
  return std::max<std::uint64_t>(api_input_tokens, bytes / 4 + 100);
}

void Session::seal_interrupted_tools() {
  const auto answered = answered_call_ids(messages);
  std::vector<std::pair<std::size_t, std::string>> unanswered;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].role != MessageRole::Assistant) continue;
    for (const auto& b : messages[i].content) {
      if (const auto* u = b.get_if<ContentBlock::ToolUse>(); u != nullptr && !answered.contains(u->id)) {
        unanswered.emplace_back(i, u->id);
      }
    }
  }
  // From the back, so the positions noted earlier stay valid and each message's results end up in the
  // order of its calls, directly after it.
  for (auto it = unanswered.rbegin(); it != unanswered.rend(); ++it) {
    messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(it->first + 1),
                    Message::tool_result(it->second, std::string(kInterruptedResult), true));
  }
}

void Session::strip_incomplete_tools() {
  // Every iteration of a loop calls this on a conversation that is nearly always whole: find that out
  // without copying an id, and change nothing.
  if (calls_paired_in_order(messages)) return;
  std::unordered_set<std::string> answered;
  {
    const IdSet answered_views = answered_call_ids(messages);
    IdSet calls;
    bool whole = true;
    for (const auto& m : messages) {
      whole = whole && !m.content.empty();
      for (const auto& b : m.content) {
        if (const auto* u = b.get_if<ContentBlock::ToolUse>()) {
          calls.insert(u->id);
          whole = whole && (m.role != MessageRole::Assistant || answered_views.contains(u->id));
        }
      }
    }
    calls.seal();
    whole = whole && answered_views.all_of([&](std::string_view id) { return calls.contains(id); });
    if (whole) return;
    // The repair moves blocks, which the views point into: it works on copies of the ids.
    answered_views.for_each([&](std::string_view id) { answered.emplace(id); });
  }
  for (auto& m : messages) {
    if (m.role != MessageRole::Assistant) continue;
    std::erase_if(m.content, [&](const ContentBlock& b) {
      const auto* u = b.get_if<ContentBlock::ToolUse>();
      return u != nullptr && !answered.contains(u->id);
    });
  }
  std::unordered_set<std::string> calls;
  for (const auto& m : messages) {
    for (const auto& b : m.content) {
      if (const auto* u = b.get_if<ContentBlock::ToolUse>()) calls.insert(u->id);
    }
  }
  for (auto& m : messages) {
    std::erase_if(m.content, [&](const ContentBlock& b) {
      const auto* r = b.get_if<ContentBlock::ToolResult>();
      return r != nullptr && !calls.contains(r->tool_call_id);
    });
  }
  std::erase_if(messages, [](const Message& m) { return m.content.empty(); });
}

}  // namespace velkor::session
