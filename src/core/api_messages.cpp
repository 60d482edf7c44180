/*
 * Holds chat messages as compact JSON text and hands out views of that text, so a list can be
 * written or scanned without building JSON values. ApiMessage is one message with its role and
 * call names taken out once; MessageBlock packs many of them into chunks of joined text with an
 * entry of end offsets for each. ApiMessages is a list made of a leading block, seen through the
 * spans recorded in Lead, followed by single messages in refs_. An index below lead_count_ goes to
 * the block, and the others go to refs_. JSON values of block messages are built on demand and
 * kept by the block.
 */
#include "core/api_messages.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "core/bounded_json.hpp"

namespace velkor {
namespace {

// A message's own text, written from a value held in memory: read with the depth limit, without a size cap.
constexpr JsonLimits kOwnTextLimits{.max_bytes = std::numeric_limits<std::size_t>::max()};

// The lock of a message's derived texts, one of a few picked by its address.
std::mutex& derived_lock(const void* message) {
  static std::array<std::mutex, 16> locks;
  // The shift drops the low address bits, which differ little between objects: 0x1040 gives 65, so
  // lock 1. Messages that share a lock only wait for each other, as no lock is held while a text
  // is made.
  return locks[(reinterpret_cast<std::uintptr_t>(message) >> 6) % locks.size()];
}

}  // namespace

// Writes the text first, then reads role and call names from the value while it is still whole; it
// is moved away only at the end. A value that is not an object, or has no text role, keeps the
// default role.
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
        // A call that is not an object, or has no function object, is passed over and adds no
        // name.
        if (function == call.end() || !function->is_object()) continue;
        if (auto name = function->find("name"); name != function->end() && name->is_string()) {
          names += name->get_ref<const std::string&>();
          // Only end offsets are noted while names grows, since views taken now would dangle when
          // it reallocates. Calls to "read" and "grep" give "readgrep" with ends 4 and 8.
          ends.push_back(names.size());
        }
      }
    }
    // Most of this data is needed only for messages with calls or an unlisted role, so the others
    // carry just an empty pointer.
    if (role_ == Role::Other || !ends.empty()) {
      auto rare = std::make_unique<Rare>(Rare{std::move(other_role), std::move(names), {}});
      std::size_t begin = 0;
      for (const std::size_t end : ends) {
        // The views point into the string inside the heap object, which does not move when the
        // pointer is handed to rare_.
        rare->call_names.emplace_back(std::string_view(rare->names).substr(begin, end - begin));
        begin = end;
      }
      rare_ = std::move(rare);
    }
  }
  // The text reads back as the very value unless writing it replaced something (or the value is beyond
  // the bounded reader's depth): compare once, here, and keep the value itself where it does not.
  const auto back = parse_bounded_json(text_, kOwnTextLimits);
  // form must still be intact here, so the move comes after the comparison. MessageBlock refuses
  // messages with exact_ false, because it keeps nothing but the text.
  if (!back || *back != form) {
    form_ = std::make_unique<const Json>(std::move(form));
    exact_ = false;
  }
}

// Role::Other is set only in the constructor, which then also makes rare_, so the pointer is there
// to follow.
std::string_view ApiMessage::role() const { return role_ == Role::Other ? std::string_view(rare_->role) : MessageBlock::role_text(role_); }

const std::vector<std::string_view>& ApiMessage::call_names() const {
  static const std::vector<std::string_view> none;
  return rare_ ? rare_->call_names : none;
}

const Json& ApiMessage::json() const {
  // Concurrent first callers wait for one result, and the reference stays good as long as the
  // message lives.
  std::call_once(form_once_, [&] {
    // Without a kept value the text was read back whole and equal when the message was made.
    if (!form_) form_ = std::make_unique<const Json>(parse_bounded_json(text_, kOwnTextLimits).value());
  });
  return *form_;
}

// Looks the key up among the few texts kept for this message, or makes and keeps it. The shared
// pointer keeps a text alive for its caller even after its entry is dropped. The same key must
// always go with the same make, since a hit never calls it.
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
  // Another thread may have added the same key meanwhile; the second entry does no harm, as a
  // lookup takes the first match.
  const std::lock_guard lock(derived_lock(this));
  if (!derived_) derived_ = std::make_unique<DerivedKept>();
  // Entries are added at the back, so the front one is the oldest.
  if (derived_->size() >= kDerivedKept) derived_->erase(derived_->begin());
  derived_->emplace_back(std::string(key), text);
  return text;
}

// ---- MessageBlock ------------------------------------------------------------------------------------------

// A chunk takes this many bytes of text (or one message's, when longer): a few large pieces for a body,
// and little held unused at the end. Its room for messages and call names is sized by what the chunk
// before held per byte of text.
constexpr std::size_t kChunkText = 16 * 1024;
// These two apply only when there is no earlier chunk with text to measure.
constexpr std::size_t kFirstChunkEntries = 128;
constexpr std::size_t kFirstChunkNames = 256;

// Its buffers are reserved when it is made and never grow past that, so what a request read of them
// stays where it is while later messages are appended.
struct MessageBlock::Chunk {
  std::size_t first = 0;  // the block's position of its first entry
  // Message texts joined by commas, without brackets around them.
  std::string text;
  // Call names of all entries in order, each ended by a line break.
  std::string names;
  std::vector<Entry> entries;

  // Sizes the three buffers. If the chunk before held 40 entries in 16000 bytes, a room of 16384
  // gives 40, then 45 with the margin, then 53 entries. The added constants keep the room above
  // zero, and the text and name sizes passed in make sure the message that caused the chunk fits,
  // since append_entry does not ask fits again.
  Chunk(std::size_t first_entry, std::size_t text_bytes, std::size_t name_bytes, const Chunk* before) : first(first_entry) {
    const std::size_t room = std::max(kChunkText, text_bytes);
    std::size_t entries_room = kFirstChunkEntries;
    std::size_t names_room = kFirstChunkNames;
    if (before != nullptr && !before->text.empty()) {
      // What the chunk before held per byte, with a margin: a chunk is full when any of the three is.
      entries_room = before->entries.size() * room / before->text.size() * 9 / 8 + 8;
      names_room = before->names.size() * room / before->text.size() * 9 / 8 + 64;
    }
    text.reserve(room);
    names.reserve(std::max(names_room, name_bytes));
    entries.reserve(entries_room);
  }
  // Must be true before anything is added to a chunk in use: going past a capacity would move the
  // buffer and break the views that lists hold. The extra byte is for the comma.
  bool fits(std::size_t text_bytes, std::size_t name_bytes) const {
    return entries.size() < entries.capacity() && text.size() + 1 + text_bytes <= text.capacity() &&
           names.size() + name_bytes <= names.capacity() && names.size() + name_bytes < Entry::kNamesLimit;
  }
  // Skips the comma after the entry before. Texts of 7 and 8 bytes end at 7 and 16, and the second
  // begins at 8.
  std::size_t begin_of(std::size_t k) const { return k == 0 ? 0 : entries[k - 1].end + 1; }
  // Names carry their own line break, so there is no separator to skip.
  std::size_t names_begin_of(std::size_t k) const { return k == 0 ? 0 : entries[k - 1].names_end; }
};

MessageBlock::MessageBlock() = default;
MessageBlock::~MessageBlock() = default;

std::string_view MessageBlock::role_text(ApiMessage::Role role) {
  switch (role) {
    case ApiMessage::Role::User: return "user";
    case ApiMessage::Role::Assistant: return "assistant";
    case ApiMessage::Role::Tool: return "tool";
    case ApiMessage::Role::System: return "system";
    // Neither has a fixed text; for Other the message keeps its own.
    case ApiMessage::Role::None:
    case ApiMessage::Role::Other: break;
  }
  return {};
}

// Answers false, with the block unchanged, for a message it cannot hold without loss: text that
// does not read back as the value, a role outside the enum, a name containing the separator, or
// too many bytes of names. The caller then has to keep the message elsewhere.
bool MessageBlock::append(const ApiMessage& m) {
  if (!m.exact() || m.role_ == ApiMessage::Role::Other) return false;
  std::string names;
  for (const std::string_view name : m.call_names()) {
    if (name.find('\n') != std::string_view::npos) return false;
    names.append(name).push_back('\n');
    if (names.size() >= Entry::kNamesLimit) return false;
  }
  append_entry(m.text(), names, m.role_, m.has_reasoning());
  return true;
}

// Adds one message to the tally. names must be empty or end with a line break, as the step past
// each name relies on finding one.
void MessageBlock::count(ApiMessage::Role role, bool has_reasoning, std::string_view names) {
  if (role == ApiMessage::Role::Assistant) {
    (has_reasoning ? tally_.assistants_with_reasoning : tally_.assistants_without_reasoning)++;
  }
  auto& known = tally_.call_names;
  for (std::size_t at = 0; at < names.size();) {
    const std::size_t end = names.find('\n', at);
    const std::string_view name = names.substr(at, end - at);
    // The list stays sorted and free of duplicates, which the binary search needs.
    if (auto it = std::lower_bound(known.begin(), known.end(), name); it == known.end() || *it != name) {
      known.emplace(it, name);
    }
    at = end + 1;
  }
}

// Adds text and names already in stored form; append and copy_first both end here. A full chunk is
// left as it is and a new one started, so earlier texts never move.
void MessageBlock::append_entry(std::string_view text, std::string_view names, ApiMessage::Role role, bool has_reasoning) {
  if (chunks_.empty() || !chunks_.back()->fits(text.size(), names.size())) {
    const Chunk* before = chunks_.empty() ? nullptr : chunks_.back().get();
    chunks_.push_back(std::make_unique<Chunk>(count_, text.size(), names.size(), before));
  }
  Chunk& c = *chunks_.back();
  // The comma belongs between entries of one chunk, so a chunk never starts or ends with one.
  if (!c.entries.empty()) c.text.push_back(',');
  c.text.append(text);
  c.names.append(names);
  Entry entry;
  // Taken after the text is added, so it marks the end of this message without the comma that may
  // follow.
  entry.end = static_cast<std::uint32_t>(c.text.size());
  entry.names_end = static_cast<std::uint32_t>(c.names.size());
  entry.role_bits = static_cast<std::uint32_t>(role);
  entry.has_reasoning = has_reasoning ? 1 : 0;
  c.entries.push_back(entry);
  ++count_;
  count(role, has_reasoning, names);
}

// Keeps the first n messages. Lists hold views into the chunks, so none may still be reading this
// block when it is cut; copy_first gives a separate block instead.
void MessageBlock::truncate(std::size_t n) {
  if (n >= count_) return;
  while (!chunks_.empty() && chunks_.back()->first >= n) chunks_.pop_back();
  if (!chunks_.empty()) {
    Chunk& c = *chunks_.back();
    // The remaining chunk starts below n, so at least one entry is left and back() is valid. With
    // chunks starting at 0, 3 and 8 and n = 5, the third goes and the second keeps 2 entries.
    c.entries.resize(n - c.first);
    const Entry& last = c.entries.back();
    // Cuts the comma after the last entry too. The capacity stays, so later appends still fit
    // without moving the buffer.
    c.text.resize(last.end);
    c.names.resize(last.names_end);
  }
  count_ = n;
  // Counted again from what is left: a cut is rare (an edit of an earlier message), an append is every turn.
  tally_ = MessageTally{};
  for (const auto& c : chunks_) {
    for (std::size_t k = 0; k < c->entries.size(); ++k) {
      const Entry& e = c->entries[k];
      count(e.role(), e.has_reasoning != 0, std::string_view(c->names).substr(c->names_begin_of(k), e.names_end - c->names_begin_of(k)));
    }
  }
  const std::lock_guard lock(objects_mutex_);
  // Values kept for removed positions must go, or object would answer them for new messages
  // appended there.
  if (objects_.size() > n) objects_.resize(n);
}

// Copies stored text and names directly, without parsing, since append has already checked them.
// An n beyond the size copies everything. Values built by object are not taken along.
std::shared_ptr<MessageBlock> MessageBlock::copy_first(std::size_t n) const {
  auto copy = std::make_shared<MessageBlock>();
  for (const auto& c : chunks_) {
    for (std::size_t k = 0; k < c->entries.size(); ++k) {
      if (copy->count_ >= n) return copy;
      const Entry& e = c->entries[k];
      copy->append_entry(std::string_view(c->text).substr(c->begin_of(k), e.end - c->begin_of(k)),
                         std::string_view(c->names).substr(c->names_begin_of(k), e.names_end - c->names_begin_of(k)),
                         e.role(), e.has_reasoning != 0);
    }
  }
  return copy;
}

// i is the position in the block and text must be that message's text. Building under the lock
// gives all callers the same object, which the block then keeps.
ApiMessageRef MessageBlock::object(std::size_t i, std::string_view text) const {
  const std::lock_guard lock(objects_mutex_);
  // Positions not asked for yet stay null.
  if (objects_.size() <= i) objects_.resize(i + 1);
  // The text was written from a value it reads back as.
  if (!objects_[i]) objects_[i] = std::make_shared<const ApiMessage>(parse_bounded_json(text, kOwnTextLimits).value());
  return objects_[i];
}

// ---- ApiMessages -------------------------------------------------------------------------------------------

struct ApiMessages::Lead {
  // One chunk as it was when the list was made. The count and view lengths are fixed, so messages
  // appended to the block later do not show in the list.
  struct Span {
    std::size_t first;
    std::string_view text;
    std::string_view names;
    const MessageBlock::Entry* entries;
    std::size_t count;

    std::size_t begin_of(std::size_t k) const { return k == 0 ? 0 : entries[k - 1].end + 1; }
    std::string_view text_of(std::size_t k) const { return text.substr(begin_of(k), entries[k].end - begin_of(k)); }
    std::string_view names_of(std::size_t k) const {
      const std::size_t begin = k == 0 ? 0 : entries[k - 1].names_end;
      return names.substr(begin, entries[k].names_end - begin);
    }
    Note note_of(std::size_t k) const {
      Note n;
      n.text = text_of(k);
      n.role = MessageBlock::role_text(entries[k].role());
      n.has_reasoning = entries[k].has_reasoning != 0;
      n.names = names_of(k);
      // A call with an empty name still leaves its line break in names, so this holds for it as
      // well.
      n.has_calls = !n.names.empty();
      return n;
    }
  };
  // Keeps alive the chunks that the spans point into.
  std::shared_ptr<const MessageBlock> block;
  std::vector<Span> spans;
  MessageTally tally;  // of the block's messages when the list was made

  // The span holding message `i` and the message's place in it.
  std::pair<const Span*, std::size_t> find(std::size_t i) const {
    // Finds the first span that starts after i and steps back one. With spans starting at 0, 3 and
    // 8, i = 5 gives the second span and place 2. The first span starts at 0, so there is always
    // one to step back to, provided i is below the list's lead count.
    auto it = std::upper_bound(spans.begin(), spans.end(), i, [](std::size_t n, const Span& s) { return n < s.first; });
    const Span& s = *(it - 1);
    return {&s, i - s.first};
  }
};

ApiMessages::ApiMessages(std::shared_ptr<const MessageBlock> block, std::vector<ApiMessageRef> rest) : refs_(std::move(rest)) {
  // A null or empty block leaves lead_ null and the count 0, so every index goes to refs_.
  if (block && block->size() > 0) {
    auto lead = std::make_shared<Lead>();
    lead->spans.reserve(block->chunks_.size());
    for (const auto& c : block->chunks_) {
      lead->spans.push_back({c->first, c->text, c->names, c->entries.data(), c->entries.size()});
    }
    lead_count_ = block->size();
    lead->tally = block->tally();
    // Moved last, because the size, chunks and tally are read through block above.
    lead->block = std::move(block);
    lead_ = std::move(lead);
  }
}

ApiMessages::ApiMessages(std::initializer_list<Json> messages) {
  refs_.reserve(messages.size());
  for (const Json& m : messages) refs_.push_back(std::make_shared<const ApiMessage>(m));
}

ApiMessages::ApiMessages(const std::vector<Json>& messages) {
  refs_.reserve(messages.size());
  for (const Json& m : messages) refs_.push_back(std::make_shared<const ApiMessage>(m));
}

// New messages go into refs_ and never into the block, which other lists may share.
void ApiMessages::push_back(Json message) { refs_.push_back(std::make_shared<const ApiMessage>(std::move(message))); }

void ApiMessages::push_back(ApiMessageRef message) { refs_.push_back(std::move(message)); }

void ApiMessages::clear() {
  // Pointer and count are reset together, since lookups test only the count before following
  // lead_.
  lead_.reset();
  lead_count_ = 0;
  refs_.clear();
}

const Json& ApiMessages::at(std::size_t i) const {
  if (i >= size()) throw std::out_of_range("ApiMessages::at");
  return (*this)[i];
}

// A block message is parsed on its first request. The reference points to an object kept by the
// block, so it does not outlive it.
const ApiMessage& ApiMessages::message(std::size_t i) const {
  if (i >= lead_count_) return *refs_[i - lead_count_];
  const auto [span, k] = lead_->find(i);
  return *lead_->block->object(i, span->text_of(k));
}

// Builds an object for each block message not yet asked for; note and append_texts avoid that
// cost.
std::vector<ApiMessageRef> ApiMessages::refs() const {
  std::vector<ApiMessageRef> out;
  out.reserve(size());
  for (std::size_t i = 0; i < lead_count_; ++i) {
    const auto [span, k] = lead_->find(i);
    out.push_back(lead_->block->object(i, span->text_of(k)));
  }
  out.insert(out.end(), refs_.begin(), refs_.end());
  return out;
}

// Describes a message from its stored text and marks, without building JSON. Call names come in
// two forms: a message from refs_ sets names_list, one from the block sets names with line breaks,
// so readers must handle both.
ApiMessages::Note ApiMessages::note(std::size_t i) const {
  if (i >= lead_count_) {
    Note n;
    const ApiMessage& m = *refs_[i - lead_count_];
    n.text = m.text();
    n.role = m.role();
    n.has_reasoning = m.has_reasoning();
    n.has_calls = !m.call_names().empty();
    n.names_list = &m.call_names();
    return n;
  }
  const auto [span, k] = lead_->find(i);
  return span->note_of(k);
}

void ApiMessages::for_each_note(const std::function<void(std::size_t, const Note&)>& f, std::size_t from) const {
  std::size_t i = from;
  if (lead_ && from < lead_count_) {
    // Looks up the span once and then walks on. Only the first span can start in its middle; for
    // the next ones i equals the span's first, so k starts at 0.
    for (const Lead::Span* span = lead_->find(from).first; i < lead_count_; ++span) {
      for (std::size_t k = i - span->first; k < span->count; ++k, ++i) f(i, span->note_of(k));
    }
  }
  for (; i < size(); ++i) f(i, note(i));
}

// Covers only the block's messages; those in refs_ are not counted here.
const MessageTally& ApiMessages::tally() const {
  static const MessageTally none;
  return lead_ ? lead_->tally : none;
}

// Adds pieces of text for messages from up to to, the latter excluded and cut to the size. A piece
// from the block can hold several messages already joined by commas, so the number of pieces is
// not the number of messages.
void ApiMessages::append_texts(std::size_t from, std::size_t to, std::vector<std::string_view>& out) const {
  to = std::min(to, size());
  if (from < std::min(to, lead_count_)) {
    const std::size_t lead_to = std::min(to, lead_count_);
    for (const Lead::Span* span = lead_->find(from).first; from < lead_to; ++span) {
      const std::size_t last = std::min(lead_to, span->first + span->count);  // past the span's last one taken
      const std::size_t begin = span->begin_of(from - span->first);
      // With spans 0 to 2 and 3 to 7, from 1 and to 5 give two pieces: messages 1 and 2, then 3
      // and 4.
      out.push_back(span->text.substr(begin, span->entries[last - 1 - span->first].end - begin));
      from = last;
    }
  }
  for (; from < to; ++from) out.push_back(refs_[from - lead_count_]->text());
}

// Holding this keeps the block's views valid after the list is gone. It is null without a block
// and does not cover the texts in refs_.
std::shared_ptr<const void> ApiMessages::holder() const { return lead_; }

// Sums the message texts alone; commas and brackets of a written array are not included.
std::size_t ApiMessages::text_size() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < lead_count_; ++i) n += note(i).text.size();
  for (const auto& r : refs_) n += r->text().size();
  return n;
}

bool operator==(const ApiMessages& a, const ApiMessages& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const ApiMessage& x = a.message(i);
    const ApiMessage& y = b.message(i);
    // A message shared by both lists is equal by its address, which spares comparing its JSON.
    if (&x != &y && x.json() != y.json()) return false;
  }
  return true;
}

void to_json(Json& j, const ApiMessages& messages) {
  j = Json::array();
  for (const Json& m : messages) j.push_back(m);
}

}  // namespace velkor
