// The session as provider messages (chat-completions shape), the token estimate, and the repair of tool
// calls that never got a result.

#include <algorithm>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "session/clip_estimate.hpp"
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

 private:
  struct Entry {
    std::size_t hash;
    std::string_view id;
    auto operator<=>(const Entry&) const = default;
  };
  std::vector<Entry> ids_;
};

IdSet answered_call_ids(const MessageList& messages) {
  IdSet ids;
  for (const auto& m : messages) {
    for (const auto& b : m.content) {
      if (const auto* r = b.get_if<ContentBlock::ToolResult>()) ids.insert(r->tool_call_id);
    }
  }
  ids.seal();
  return ids;
}

// A call of an assistant message that no result answers: where it stands, and its id.
struct UnansweredCall {
  std::size_t message;
  std::size_t block;
  std::string_view id;
  auto operator<=>(const UnansweredCall&) const = default;
};

// The assistant messages' calls that no result answers, in order. A result answers the open call before
// it under its id: a provider may number every reply's calls from the same id, so a result given long
// before does not answer a later call, and a call followed by another under its id before any result
// stays unanswered.
std::vector<UnansweredCall> unanswered_calls(const MessageList& messages) {
  std::unordered_map<std::string_view, UnansweredCall> open;
  std::vector<UnansweredCall> found;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& blocks = messages[i].content;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
      if (const auto* u = blocks[k].get_if<ContentBlock::ToolUse>()) {
        if (messages[i].role != MessageRole::Assistant) continue;
        const auto [at, fresh] = open.try_emplace(u->id, UnansweredCall{i, k, u->id});
        if (!fresh) {
          found.push_back(at->second);
          at->second = UnansweredCall{i, k, u->id};
        }
      } else if (const auto* r = blocks[k].get_if<ContentBlock::ToolResult>()) {
        open.erase(r->tool_call_id);
      }
    }
  }
  for (const auto& [id, call] : open) found.push_back(call);
  std::sort(found.begin(), found.end());
  return found;
}

// Which calls have a result: every one of the conversation's, when its calls are paired in order, else
// those of the assistant messages that `unanswered_calls` does not name (by where they stand: an id may be
// used again) and, elsewhere, those whose id some result carries.
class Answered {
 public:
  Answered(const MessageList& messages, bool paired_in_order) : messages_(messages), all_(paired_in_order) {
    if (all_) return;
    open_ = unanswered_calls(messages);
    set_ = answered_call_ids(messages);
  }
  bool all() const { return all_; }
  // Whether the call in block `block` of message `message` has its result.
  bool contains(std::size_t message, std::size_t block) const {
    if (all_) return true;
    const Message& m = messages_[message];
    if (m.role != MessageRole::Assistant) return set_.contains(m.content[block].get_if<ContentBlock::ToolUse>()->id);
    const auto it = std::lower_bound(open_.begin(), open_.end(), std::pair{message, block},
                                     [](const UnansweredCall& c, std::pair<std::size_t, std::size_t> at) {
                                       return std::pair{c.message, c.block} < at;
                                     });
    return it == open_.end() || it->message != message || it->block != block;
  }
  // Whether every call of the message has its result, as when a kept form of it was built.
  bool all_of(std::size_t message) const {
    if (all_) return true;
    const auto& blocks = messages_[message].content;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
      if (blocks[k].is<ContentBlock::ToolUse>() && !contains(message, k)) return false;
    }
    return true;
  }

 private:
  const MessageList& messages_;
  bool all_;
  std::vector<UnansweredCall> open_;  // sorted by place
  IdSet set_;
};

// A form built by writing media to files is built again for every request, so a file removed since is
// written again and a reused one is kept fresh.
bool converts_through_files(const Message& m, bool supports_vision) {
  return std::any_of(m.content.begin(), m.content.end(), [&](const ContentBlock& b) {
    return b.is<ContentBlock::Audio>() || (!supports_vision && b.is<ContentBlock::Image>());
  });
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

Json audio_content_part(const std::string& url, bool supports_audio, MediaFolder* media) {
  // A model that hears sound gets the clip itself, where its format is one the wire names.
  if (const auto format = supports_audio ? input_audio_format(url) : std::nullopt) {
    Json inner = Json::object();
    inner["data"] = url.substr(url.find(',') + 1);
    inner["format"] = std::string(*format);
    Json part = Json::object();
    part["type"] = "input_audio";
    part["input_audio"] = std::move(inner);
    return part;
  }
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
  // The registered name: the transport gives each offered tool its wire name and renames earlier calls
  // through the same map, which a name already flattened here would miss (a::b would become a_b's call).
  function["name"] = use.name;
  function["arguments"] = std::string(use.input.text());
  Json call = Json::object();
  call["id"] = use.id;
  call["type"] = "function";
  call["function"] = std::move(function);
  return call;
}

Json api_message(const MessageList& messages, std::size_t index, const Answered& answered, bool supports_vision, bool supports_audio,
                 MediaFolder* media) {
  const Message& m = messages[index];
  const std::string_view role = m.role == MessageRole::System ? "user" : to_string(m.role);

  std::vector<std::string_view> texts;
  const std::string* reasoning = nullptr;
  const ContentBlock::ToolResult* first_result = nullptr;
  std::vector<const ContentBlock::ToolUse*> answered_calls;
  bool has_media = false;
  for (std::size_t k = 0; k < m.content.size(); ++k) {
    const ContentBlock& b = m.content[k];
    if (const auto* t = b.get_if<ContentBlock::Text>()) {
      texts.push_back(t->text);
      if (reasoning == nullptr && t->reasoning) reasoning = &*t->reasoning;
    } else if (const auto* r = b.get_if<ContentBlock::ToolResult>()) {
      if (first_result == nullptr) first_result = r;
    } else if (const auto* u = b.get_if<ContentBlock::ToolUse>()) {
      // A call without its result would make the provider reject the whole request.
      if (answered.contains(index, k)) answered_calls.push_back(u);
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
      else if (const auto* a = b.get_if<ContentBlock::Audio>()) parts.push_back(audio_content_part(a->url, supports_audio, media));
    }
    out["content"] = std::move(parts);
    return out;
  }

  out["content"] = join(texts, '\n');
  return out;
}

}  // namespace

void Session::PairingScan::add(const Message& m) {
  ++scanned_;
  if (!in_order_) return;
  if (m.content.empty()) {
    in_order_ = false;
    return;
  }
  bool calls = false;
  bool results = false;
  for (const auto& b : m.content) {
    if (const auto* u = b.get_if<ContentBlock::ToolUse>()) {
      if (m.role != MessageRole::Assistant || results) {
        in_order_ = false;
        return;
      }
      if (!calls) {
        if (next_ != pending_.size()) {
          in_order_ = false;
          return;
        }
        pending_.clear();
        next_ = 0;
        calls = true;
      }
      pending_.push_back(u->id);
    } else if (const auto* r = b.get_if<ContentBlock::ToolResult>()) {
      if (calls || next_ == pending_.size() || pending_[next_] != r->tool_call_id) {
        in_order_ = false;
        return;
      }
      ++next_;
      results = true;
    }
  }
  if (!calls && !results && next_ != pending_.size()) in_order_ = false;
}

void Session::cut_block(std::size_t n) const {
  auto& block = kept_.value.block;
  if (!block || n >= block->size()) return;
  // A request made before may still be reading the block's texts past `n`.
  if (block.use_count() > 1) block = block->copy_first(n);
  else block->truncate(n);
}

const Session::Kept& Session::sync_kept() const {
  Kept& kept = kept_.value;
  const std::size_t from = messages.take_changed_from();
  const std::size_t lead = kept.block ? kept.block->size() : 0;
  if (from < lead) {
    cut_block(from);
    kept.forms.clear();
  } else if (kept.forms.size() > from - lead) {
    kept.forms.resize(from - lead);
  }
  // The pairing is read from the start again after a change before its end: edits are rare (a repair, a
  // summary), appends are every iteration.
  if (kept.pairing.scanned() > from) kept.pairing = PairingScan{};
  while (kept.pairing.scanned() < messages.size()) kept.pairing.add(messages[kept.pairing.scanned()]);
  return kept;
}

ApiMessages Session::to_api_messages(bool supports_vision, MediaFolder* media, bool supports_audio) const {
  sync_kept();
  Kept& kept = kept_.value;
  if (kept.supports_vision != supports_vision) {
    kept.block.reset();
    kept.forms.clear();
    kept.supports_vision = supports_vision;
  }
  const Answered answered(messages, kept.pairing.whole());
  if (!answered.all() && kept.block) {
    // A message of the block whose call lost its result is sent without the call now.
    for (std::size_t i = 0; i < kept.block->size(); ++i) {
      if (answered.all_of(i)) continue;
      cut_block(i);
      kept.forms.clear();
      break;
    }
  }
  const std::size_t lead = kept.block ? kept.block->size() : 0;
  auto& forms = kept.forms;
  forms.resize(messages.size() - lead);
  std::vector<ApiMessageRef> rest;
  rest.reserve(forms.size());
  for (std::size_t i = lead; i < messages.size(); ++i) {
    const Message& m = messages[i];
    ApiMessageRef& form = forms[i - lead];
    const bool keepable = answered.all_of(i);
    if (form && keepable) {
      rest.push_back(form);
      continue;
    }
    auto built = std::make_shared<const ApiMessage>(api_message(messages, i, answered, supports_vision, supports_audio, media));
    if (keepable && !converts_through_files(m, supports_vision)) form = built;
    else form.reset();
    rest.push_back(std::move(built));
  }
  // The leading kept forms go into the block, as far as it can hold them.
  std::size_t moved = 0;
  while (moved < forms.size() && forms[moved]) {
    if (!kept.block) kept.block = std::make_shared<MessageBlock>();
    if (!kept.block->append(*forms[moved])) break;
    ++moved;
  }
  forms.erase(forms.begin(), forms.begin() + static_cast<std::ptrdiff_t>(moved));
  rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(moved));
  return ApiMessages(kept.block, std::move(rest));
}

std::uint64_t Session::estimate_token_usage() const {
  // A picture is counted as a picture and a clip as sound: their data URLs' bytes stand for pixels and
  // sound, not for text, and one screenshot's Base64 alone would pass for millions of tokens.
  Json list = Json::array();
  std::uint64_t pictures = 0;
  std::uint64_t clip_tokens = 0;
  for (const auto& m : messages) {
    Json form = m;
    for (auto& block : form["content"]) {
      if (block["type"] == "image") {
        block["url"] = "";
        ++pictures;
      } else if (block["type"] == "audio") {
        if (const auto* url = block["url"].get_ptr<const std::string*>()) clip_tokens += clip_token_estimate(*url);
        block["url"] = "";
      }
    }
    list.push_back(std::move(form));
  }
  const std::uint64_t bytes = dump_compact(list).size();
  return std::max<std::uint64_t>(api_input_tokens, bytes / 4 + 100 + pictures * kPictureTokenEstimate + clip_tokens);
}

void Session::seal_interrupted_tools() {
  std::vector<std::pair<std::size_t, std::string>> unanswered;
  for (const auto& call : unanswered_calls(messages)) unanswered.emplace_back(call.message, call.id);
  // From the back, so the positions noted earlier stay valid and each message's results end up in the
  // order of its calls, directly after it.
  for (auto it = unanswered.rbegin(); it != unanswered.rend(); ++it) {
    messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(it->first + 1),
                    Message::tool_result(it->second, std::string(kInterruptedResult), true));
  }
}

void Session::strip_incomplete_tools() {
  // Every iteration of a loop calls this on a conversation that is nearly always whole: the pairing
  // kept of the messages read before says so after reading the new ones alone.
  if (sync_kept().pairing.whole()) return;
  std::vector<std::pair<std::size_t, std::size_t>> unanswered;  // (message, block)
  {
    const std::vector<UnansweredCall> open = unanswered_calls(messages);
    IdSet calls;
    bool whole = open.empty();
    for (const auto& m : messages) {
      whole = whole && !m.content.empty();
      for (const auto& b : m.content) {
        if (const auto* u = b.get_if<ContentBlock::ToolUse>()) calls.insert(u->id);
      }
    }
    calls.seal();
    for (const auto& m : messages) {
      for (const auto& b : m.content) {
        const auto* r = b.get_if<ContentBlock::ToolResult>();
        whole = whole && (r == nullptr || calls.contains(r->tool_call_id));
      }
    }
    if (whole) return;
    // The repair moves blocks, which the views point into: it works on their positions.
    for (const auto& call : open) unanswered.emplace_back(call.message, call.block);
  }
  std::vector<Message>& items = messages.edit_all();
  // From the back, so the positions noted earlier stay valid.
  for (auto it = unanswered.rbegin(); it != unanswered.rend(); ++it) {
    auto& content = items[it->first].content;
    content.erase(content.begin() + static_cast<std::ptrdiff_t>(it->second));
  }
  std::unordered_set<std::string> calls;
  for (const auto& m : items) {
    for (const auto& b : m.content) {
      if (const auto* u = b.get_if<ContentBlock::ToolUse>()) calls.insert(u->id);
    }
  }
  for (auto& m : items) {
    erase_if(m.content, [&](const ContentBlock& b) {
      const auto* r = b.get_if<ContentBlock::ToolResult>();
      return r != nullptr && !calls.contains(r->tool_call_id);
    });
  }
  std::erase_if(items, [](const Message& m) { return m.content.empty(); });
}

}  // namespace velkor::session
