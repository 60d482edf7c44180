/*
 * Builds, copies, compares and converts the records of a conversation, to and from JSON. A reader
 * checks one JSON value field by field and calls the factory for its block, which trims the
 * strings and puts the block behind a tagged pointer; the block list then takes that pointer in,
 * and the writers take the same path back through visit. JsonText, ContentBlock and BlockList each
 * manage raw storage by hand, and a few bits tell which layout is in use, so a change to those
 * bits and to the storage must go together. A moved-from object is left with its bits cleared, so
 * that its destructor frees nothing.
 */
#include "session/types.hpp"

#include <bit>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "core/bounded_json.hpp"
#include "session/json_read.hpp"

namespace velkor::session {

// The spellings here and in parse_message_role must stay paired, since a written role is read back
// through that function. The return after the switch serves a value outside the enumerators, which
// would be written as "user".
std::string_view to_string(MessageRole role) {
  switch (role) {
    case MessageRole::User: return "user";
    case MessageRole::Assistant: return "assistant";
    case MessageRole::Tool: return "tool";
    case MessageRole::System: return "system";
  }
  return "user";
}

std::optional<MessageRole> parse_message_role(std::string_view text) {
  if (text == "user") return MessageRole::User;
  if (text == "assistant") return MessageRole::Assistant;
  if (text == "tool") return MessageRole::Tool;
  if (text == "system") return MessageRole::System;
  return std::nullopt;
}

std::string_view to_string(RefineStrategy strategy) {
  return strategy == RefineStrategy::SemanticSummary ? "SemanticSummary" : "None";
}

std::optional<RefineStrategy> parse_refine_strategy(std::string_view text) {
  if (text == "SemanticSummary") return RefineStrategy::SemanticSummary;
  if (text == "None") return RefineStrategy::None;
  return std::nullopt;
}

// TurnError leaves the switch to share the last return, so a value outside the enumerators is also
// written as "turn_error". Each spelling has its match in parse_display_kind, and a kind missing
// there would be dropped on reading.
std::string_view to_string(DisplayRecord::Kind kind) {
  switch (kind) {
    case DisplayRecord::Kind::AppendNotRun: return "append_not_run";
    case DisplayRecord::Kind::AnswerCut: return "answer_cut";
    case DisplayRecord::Kind::AnswerRefused: return "answer_refused";
    case DisplayRecord::Kind::UnansweredQuestion: return "unanswered_question";
    case DisplayRecord::Kind::TurnError: break;
  }
  return "turn_error";
}

std::optional<DisplayRecord::Kind> parse_display_kind(std::string_view text) {
  if (text == "turn_error") return DisplayRecord::Kind::TurnError;
  if (text == "append_not_run") return DisplayRecord::Kind::AppendNotRun;
  if (text == "answer_cut") return DisplayRecord::Kind::AnswerCut;
  if (text == "answer_refused") return DisplayRecord::Kind::AnswerRefused;
  if (text == "unanswered_question") return DisplayRecord::Kind::UnansweredQuestion;
  return std::nullopt;
}

std::uint64_t timestamp_ms(const Clock& clock) {
  // Truncated toward zero, and a clock before 1970 reads as 0 rather than wrapping around.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
  // The sign is tested before the cast: -1 cast to 64 unsigned bits would be 18446744073709551615,
  // a time far in the future.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// ---- JSON values as text ----------------------------------------------------------------------------------

struct JsonText::Bytes {
  // The text is not closed by a null byte, so this count is the one record of where it ends. Being
  // 32 bits wide, it sets the longest text this layout can take.
  std::uint32_t size;  // the bytes follow
  const char* data() const { return reinterpret_cast<const char*>(this) + sizeof(Bytes); }
  char* data() { return reinterpret_cast<char*>(this) + sizeof(Bytes); }
};

// Allocated with new and owned through bits_ with kKeptBit set. The tree is null in one case, a
// text that reads back correctly but is too long for the 32-bit size in Bytes.
struct JsonText::Kept {
  std::string text;
  std::unique_ptr<const Json> tree;  // null when the text stands for the value
};

// Picks one of three forms. A true null allocates nothing and leaves bits_ at 0; a text that reads
// back equal goes into one Bytes allocation, so {"a":1} takes its 7 characters plus the size
// field; anything else becomes a Kept. The choice is made here once, and the other methods rely on
// it without checking again.
JsonText::JsonText(const Json& value) {
  std::string text = dump_compact(value);
  // The text is written with what is not UTF-8 replaced and numbers that are not finite as null: such a
  // value keeps its tree, so that it is read back as it was given.
  // Read back by the bounded reader, as the text is read later: a value it would refuse (deeper than any
  // the program reads) keeps its tree too.
  const auto back = parse_bounded_json(text);
  const bool stands_for = back && *back == value;
  // The text alone can't decide this. A NaN is also written as null, but it does not compare equal
  // to the null read back, so stands_for is false and it goes on to keep its tree.
  if (stands_for && text == "null") return;
  if (stands_for && text.size() <= std::numeric_limits<std::uint32_t>::max()) {
    void* raw = ::operator new(sizeof(Bytes) + text.size());
    auto* bytes = static_cast<Bytes*>(raw);
    bytes->size = static_cast<std::uint32_t>(text.size());
    std::memcpy(bytes->data(), text.data(), text.size());
    bits_ = reinterpret_cast<std::uintptr_t>(bytes);
    return;
  }
  auto kept = std::make_unique<Kept>(Kept{std::move(text), stands_for ? nullptr : std::make_unique<const Json>(value)});
  // The allocation's alignment leaves the lowest bit of the address at 0, so that bit can carry
  // the tag. Every use of the pointer must mask it off first.
  bits_ = reinterpret_cast<std::uintptr_t>(kept.release()) | kKeptBit;
}

// bits_ starts at 0 from its member initializer, so returning early makes a null. The tag is
// copied by taking the same branch as the source, with no new dump or parse.
JsonText::JsonText(const JsonText& other) {
  if (other.bits_ == 0) return;
  if ((other.bits_ & kKeptBit) != 0) {
    const auto* kept = reinterpret_cast<const Kept*>(other.bits_ & ~kKeptBit);  // NOLINT(performance-no-int-to-ptr)
    auto copy = std::make_unique<Kept>(Kept{kept->text, kept->tree ? std::make_unique<const Json>(*kept->tree) : nullptr});
    bits_ = reinterpret_cast<std::uintptr_t>(copy.release()) | kKeptBit;
    return;
  }
  const auto* bytes = reinterpret_cast<const Bytes*>(other.bits_);  // NOLINT(performance-no-int-to-ptr)
  void* raw = ::operator new(sizeof(Bytes) + bytes->size);
  // One copy takes the size and the text together, as they lie in one block.
  std::memcpy(raw, bytes, sizeof(Bytes) + bytes->size);
  bits_ = reinterpret_cast<std::uintptr_t>(raw);
}

JsonText& JsonText::operator=(const JsonText& other) {
  // The copy is finished before the old value is given up, so an allocation that throws leaves
  // this object as it was.
  if (this != &other) *this = JsonText(other);
  return *this;
}

JsonText& JsonText::operator=(JsonText&& other) noexcept {
  if (this != &other) {
    destroy();
    bits_ = std::exchange(other.bits_, 0);
  }
  return *this;
}

// The tag decides how the memory goes back: a Kept has a string and a tree to destroy, while Bytes
// came from plain operator new and needs no destructor. Clearing bits_ makes a second call do
// nothing, which the move assignment counts on.
void JsonText::destroy() noexcept {
  if (bits_ == 0) return;
  if ((bits_ & kKeptBit) != 0) {
    delete reinterpret_cast<Kept*>(bits_ & ~kKeptBit);  // NOLINT(performance-no-int-to-ptr)
  } else {
    ::operator delete(reinterpret_cast<Bytes*>(bits_));  // NOLINT(performance-no-int-to-ptr)
  }
  bits_ = 0;
}

std::string_view JsonText::text() const noexcept {
  if (bits_ == 0) return "null";
  if ((bits_ & kKeptBit) != 0) return reinterpret_cast<const Kept*>(bits_ & ~kKeptBit)->text;  // NOLINT
  const auto* bytes = reinterpret_cast<const Bytes*>(bits_);  // NOLINT(performance-no-int-to-ptr)
  return {bytes->data(), bytes->size};
}

// Without a tree, the text is parsed anew on each call, so a caller that needs the value several
// times does better to hold on to the result.
Json JsonText::value() const {
  if ((bits_ & kKeptBit) != 0) {
    const auto* kept = reinterpret_cast<const Kept*>(bits_ & ~kKeptBit);  // NOLINT(performance-no-int-to-ptr)
    if (kept->tree) return *kept->tree;
  }
  // The text was read back as this value when it was kept.
  return bits_ == 0 ? Json(nullptr) : parse_bounded_json(text()).value();
}

bool JsonText::is_null() const {
  if ((bits_ & kKeptBit) != 0) {
    const auto* kept = reinterpret_cast<const Kept*>(bits_ & ~kKeptBit);  // NOLINT(performance-no-int-to-ptr)
    // The tree is asked first because its text can mislead: a number that is not finite has the
    // text "null" but is not null.
    if (kept->tree) return kept->tree->is_null();
  }
  return text() == "null";
}

bool operator==(const JsonText& a, const JsonText& b) {
  const auto holds_tree = [](const JsonText& t) {
    return (t.bits_ & JsonText::kKeptBit) != 0 &&
           reinterpret_cast<const JsonText::Kept*>(t.bits_ & ~JsonText::kKeptBit)->tree != nullptr;  // NOLINT
  };
  // Equal texts prove equal values only when neither side holds a tree, since two different
  // strings that are not UTF-8 can be written as the same text after replacement. Different texts
  // prove nothing either way, so the values are then compared as trees.
  if (!holds_tree(a) && !holds_tree(b) && a.text() == b.text()) return true;
  return a.value() == b.value();
}

// ---- blocks ------------------------------------------------------------------------------------------------

namespace {

void fit(std::string& text) {
  if (text.capacity() > text.size()) text.shrink_to_fit();
}

}  // namespace

// Puts the value on the heap and packs its kind into the address. A ToolResult is kind 2, so at
// address 0x1000 it gives 0x1002; masking with 7 gives the 2 back, and clearing those bits gives
// 0x1000. Text is kind 0 and leaves the address unchanged, which still differs from the empty
// state because new never returns null here. Three bits have room for kinds 0 to 7.
template <typename T>
ContentBlock ContentBlock::make(T value) {
  static_assert(alignof(T) > kKindBits && alignof(std::max_align_t) > kKindBits, "the kind lies in the address's low bits");
  return ContentBlock(reinterpret_cast<std::uintptr_t>(new T(std::move(value))) | static_cast<std::uintptr_t>(kind_of<T>()));
}

ContentBlock ContentBlock::text(std::string text, RareText reasoning) {
  fit(text);
  if (reasoning) fit(*reasoning);
  return make(Text{std::move(text), std::move(reasoning)});
}

ContentBlock ContentBlock::tool_use(std::string id, std::string name, Json input) {
  fit(id);
  fit(name);
  // The tree turns into a JsonText here, so the dump and the check that it reads back happen once
  // for each tool call built this way.
  return make(ToolUse{std::move(id), std::move(name), std::move(input)});
}

ContentBlock ContentBlock::tool_result(std::string tool_call_id, std::string content, bool is_error) {
  fit(tool_call_id);
  fit(content);
  return make(ToolResult{std::move(tool_call_id), std::move(content), is_error});
}

ContentBlock ContentBlock::image(std::string url) {
  fit(url);
  return make(Image{std::move(url)});
}

ContentBlock ContentBlock::audio(std::string url) {
  fit(url);
  return make(Audio{std::move(url)});
}

// This allocates a Text and can therefore throw, unlike the moved-from state, which holds no
// allocation.
ContentBlock::ContentBlock() : ContentBlock(make(Text{})) {}

ContentBlock::ContentBlock(const ContentBlock& other) {
  // The test keeps a moved-from block empty in the copy. Without it, visit would hand over an
  // empty Text and the copy would no longer equal its source.
  if (other.bits_ != 0) other.visit([this](const auto& alternative) { *this = make(alternative); });
}

ContentBlock& ContentBlock::operator=(const ContentBlock& other) {
  if (this != &other) *this = ContentBlock(other);
  return *this;
}

ContentBlock& ContentBlock::operator=(ContentBlock&& other) noexcept {
  if (this != &other) {
    // The old alternative is freed before the new address is taken, so the check against
    // self-assignment is needed: without it a block moved onto itself would lose its content.
    destroy();
    bits_ = std::exchange(other.bits_, 0);
  }
  return *this;
}

// pointer() gives a void*, so the kind must select the type whose destructor runs. A new
// alternative needs its case here, or its memory is never freed.
void ContentBlock::destroy() noexcept {
  if (bits_ == 0) return;
  switch (kind()) {
    case Kind::Text: delete static_cast<Text*>(pointer()); break;
    case Kind::ToolUse: delete static_cast<ToolUse*>(pointer()); break;
    case Kind::ToolResult: delete static_cast<ToolResult*>(pointer()); break;
    case Kind::Image: delete static_cast<Image*>(pointer()); break;
    case Kind::Audio: delete static_cast<Audio*>(pointer()); break;
  }
  bits_ = 0;
}

bool ContentBlock::operator==(const ContentBlock& other) const {
  // A moved-from block has kind bits 0, the same as Text, so this case must be settled before
  // kind() is compared.
  if (bits_ == 0 || other.bits_ == 0) return bits_ == other.bits_;
  if (kind() != other.kind()) return false;
  return visit([&other](const auto& mine) {
    using T = std::decay_t<decltype(mine)>;
    // The dereference relies on the kinds having matched above, which makes get_if return a
    // pointer here.
    return mine == *other.get_if<T>();
  });
}

// ---- block lists -------------------------------------------------------------------------------------------

BlockList::BlockList(std::initializer_list<ContentBlock> blocks) {
  reserve(blocks.size());
  for (const ContentBlock& b : blocks) emplace_back(b);
}

BlockList::BlockList(std::vector<ContentBlock> blocks) {
  reserve(blocks.size());
  for (ContentBlock& b : blocks) emplace_back(std::move(b));
}

BlockList::BlockList(const BlockList& other) {
  reserve(other.size());
  for (const ContentBlock& b : other) emplace_back(b);
  // The note comes after the blocks. For a single block, reserve(1) leaves the list in place, and
  // a note that is present then moves it to an array; an absent note leaves it in place.
  set_note(other.note());
}

// note() returns a reference, so a list without an Apart needs a lasting empty object to refer to.
const RareText BlockList::kNoNote;

// A note can only live in front of an array, so setting one on a list held in place first moves
// its block, if it has one, to an array of capacity 1. Clearing the note later empties it but
// keeps the array.
void BlockList::set_note(RareText note) {
  if (!note && held_apart_ == 0) return;
  if (held_apart_ == 0) move_apart(1);
  apart()->note = std::move(note);
}

BlockList::BlockList(BlockList&& other) noexcept
    : size_(other.size_), log2_capacity_(other.log2_capacity_), held_apart_(other.held_apart_) {
  // An array changes hands by its pointer alone, while a block in place must be moved and then
  // destroyed here: size_ of the source drops to 0 below, so its own destructor will not reach
  // that block. Clearing held_apart_ keeps the source from freeing the array.
  if (held_apart_ != 0) {
    many_ = other.many_;
  } else if (size_ == 1) {
    ::new (static_cast<void*>(inline_block())) ContentBlock(std::move(*other.inline_block()));
    other.inline_block()->~ContentBlock();
  }
  other.size_ = 0;
  other.held_apart_ = 0;
}

BlockList& BlockList::operator=(const BlockList& other) {
  if (this != &other) *this = BlockList(other);
  return *this;
}

// Member by member: a message keeps its own fields in the bytes past the list's members, which building a
// new list in its place could overwrite.
BlockList& BlockList::operator=(BlockList&& other) noexcept {
  if (this == &other) return *this;
  // The blocks go first, because release() frees their memory without running their destructors.
  // After it the list is back in its in-place form, ready for either branch below.
  clear();
  release();
  if (other.held_apart_ != 0) {
    many_ = other.many_;
    log2_capacity_ = other.log2_capacity_;
    held_apart_ = 1;
  } else if (other.size_ == 1) {
    ::new (static_cast<void*>(inline_block())) ContentBlock(std::move(*other.inline_block()));
    other.inline_block()->~ContentBlock();
  }
  size_ = other.size_;
  other.size_ = 0;
  other.held_apart_ = 0;
  return *this;
}

BlockList::~BlockList() {
  clear();
  release();
}

// Neither destroys blocks nor changes size_, so the caller must already have destroyed them. many_
// points past the Apart, so the address to free is that of the Apart, where the allocation began.
void BlockList::release() noexcept {
  if (held_apart_ == 0) return;
  Apart* a = apart();
  a->~Apart();
  ::operator delete(a);
  held_apart_ = 0;
}

ContentBlock& BlockList::at(size_type i) {
  if (i >= size_) throw std::out_of_range("BlockList::at");
  return data()[i];
}

const ContentBlock& BlockList::at(size_type i) const {
  if (i >= size_) throw std::out_of_range("BlockList::at");
  return data()[i];
}

void BlockList::reserve(size_type n) {
  if (n <= capacity()) return;
  // The limit keeps size_ within its 26 bits. At the limit the capacity rounds up to 2^26, whose
  // exponent 26 still fits the 5 bits of log2_capacity_.
  if (n > kMaxSize) throw std::length_error("BlockList::reserve");
  move_apart(n);
}

// Needs n to be at least size_. The capacity is rounded up to a power of two because only its
// exponent is stored: n = 3 becomes 4, stored as 2, and capacity() gives 1 << 2 = 4. The
// allocation comes before any change, so if it throws the list is untouched.
void BlockList::move_apart(size_type n) {
  n = std::bit_ceil(n);
  void* raw = ::operator new(sizeof(Apart) + n * sizeof(ContentBlock));
  auto* fresh_apart = ::new (raw) Apart{held_apart_ != 0 ? std::move(apart()->note) : RareText()};
  auto* fresh = reinterpret_cast<ContentBlock*>(reinterpret_cast<unsigned char*>(fresh_apart) + sizeof(Apart));
  ContentBlock* old = data();
  for (std::uint32_t i = 0; i < size_; ++i) {
    ::new (static_cast<void*>(fresh + i)) ContentBlock(std::move(old[i]));
    old[i].~ContentBlock();
  }
  // The old array goes only after its note and blocks have been moved out. many_ is written after
  // that too, because it shares its bytes with the block in place and would overwrite it.
  release();
  many_ = fresh;
  log2_capacity_ = static_cast<std::uint32_t>(std::countr_zero(n));
  held_apart_ = 1;
}

// The array and its note stay, so a message whose content is cleared keeps its source and its
// capacity.
void BlockList::clear() noexcept {
  ContentBlock* blocks = data();
  for (std::uint32_t i = 0; i < size_; ++i) blocks[i].~ContentBlock();
  size_ = 0;
}

// The list must not be empty, as size_ - 1 has no meaning at 0.
void BlockList::pop_back() noexcept {
  data()[size_ - 1].~ContentBlock();
  --size_;
}

// The position is kept as an index because emplace_back may move the blocks to a new array and
// leave pos dangling. Inserting x at 1 in a, b, c first gives a, b, c, x, and the rotation of the
// last three makes it a, x, b, c.
BlockList::iterator BlockList::insert(const_iterator pos, ContentBlock block) {
  const auto at = static_cast<size_type>(pos - begin());
  emplace_back(std::move(block));
  std::rotate(begin() + at, end() - 1, end());
  return begin() + at;
}

// The later blocks are moved down over the gap, then as many are popped off the end as were
// erased. Erasing positions 1 and 2 of a, b, c, d moves d onto b and pops two, leaving a, d. An
// empty range returns early, since std::move must not be given a destination inside its source
// range.
BlockList::iterator BlockList::erase(const_iterator first, const_iterator last) {
  const auto from = static_cast<size_type>(first - begin());
  const auto count = static_cast<size_type>(last - first);
  if (count == 0) return begin() + from;
  std::move(begin() + from + count, end(), begin() + from);
  for (size_type i = 0; i < count; ++i) pop_back();
  return begin() + from;
}

BlockList single_block(ContentBlock block) {
  BlockList out;
  out.push_back(std::move(block));
  return out;
}

Message Message::user_text(std::string text, const Clock& clock) {
  return Message{MessageRole::User, single_block(ContentBlock::text(std::move(text))), false, timestamp_ms(clock)};
}

Message Message::tool_result(std::string tool_call_id, std::string content, bool is_error, const Clock& clock) {
  return Message{MessageRole::Tool,
                 single_block(ContentBlock::tool_result(std::move(tool_call_id), std::move(content), is_error)),
                 false,
                 timestamp_ms(clock)};
}

std::string Message::text_content() const {
  std::string out;
  bool first = true;
  for (const auto& block : content) {
    if (const auto* t = block.get_if<ContentBlock::Text>()) {
      // A flag is used instead of testing whether out is empty, so that an empty first text still
      // counts: "" and "b" give a line feed followed by "b".
      if (!first) out += '\n';
      out += t->text;
      first = false;
    }
  }
  return out;
}

std::vector<std::string> Message::image_urls() const {
  std::vector<std::string> out;
  for (const auto& block : content) {
    if (const auto* i = block.get_if<ContentBlock::Image>()) out.push_back(i->url);
  }
  return out;
}

std::vector<std::string> Message::audio_urls() const {
  std::vector<std::string> out;
  for (const auto& block : content) {
    if (const auto* a = block.get_if<ContentBlock::Audio>()) out.push_back(a->url);
  }
  return out;
}

// ---- writing -----------------------------------------------------------------------------------------------

void to_json(Json& j, MessageRole role) { j = std::string(to_string(role)); }
void to_json(Json& j, RefineStrategy strategy) { j = std::string(to_string(strategy)); }

namespace {

Json optional_text(const RareText& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

void to_json(Json& j, const ContentBlock& block) {
  j = Json::object();
  // A moved-from block is written as an empty text, because that is what visit passes on for it.
  block.visit(
      [&j](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, ContentBlock::Text>) {
          j["type"] = "text";
          j["text"] = b.text;
          j["reasoning"] = optional_text(b.reasoning);
        } else if constexpr (std::is_same_v<T, ContentBlock::ToolUse>) {
          j["type"] = "tool_use";
          j["id"] = b.id;
          j["name"] = b.name;
          // The arguments are put in as a JSON value, not as a quoted string, at the cost of
          // parsing their text on each write.
          j["input"] = b.input.value();
        } else if constexpr (std::is_same_v<T, ContentBlock::ToolResult>) {
          j["type"] = "tool_result";
          j["tool_call_id"] = b.tool_call_id;
          j["content"] = b.content;
          j["is_error"] = b.is_error;
        } else if constexpr (std::is_same_v<T, ContentBlock::Image>) {
          j["type"] = "image";
          j["url"] = b.url;
        } else {
          // Audio is what remains after the four tests, so a new alternative needs a branch of its
          // own above this one.
          j["type"] = "audio";
          j["url"] = b.url;
        }
      });
}

void to_json(Json& j, const Message& message) {
  j = Json::object();
  j["role"] = message.role;
  Json blocks = Json::array();
  for (const auto& b : message.content) blocks.push_back(b);
  j["content"] = std::move(blocks);
  j["internal"] = message.internal;
  j["timestamp"] = message.timestamp ? Json(*message.timestamp) : Json(nullptr);
  if (message.source()) j["source"] = *message.source();
}

void to_json(Json& j, const DisplayRecord& record) {
  j = Json::object();
  j["kind"] = std::string(to_string(record.kind));
  j["text"] = record.text;
  j["steps"] = record.steps;
  j["at"] = record.at;
  j["after"] = record.after;
  if (!record.images.empty()) j["images"] = record.images;
}

// ---- reading -----------------------------------------------------------------------------------------------

[[nodiscard]] Result<ContentBlock> content_block_from_json(const Json& j, std::string_view where) {
  ObjectReader r(j, where);
  if (!r.ok()) return r.error();
  auto type = r.required_string("type");
  if (!type) return fail(type.error());

  if (*type == "text") {
    auto text = r.required_string("text");
    if (!text) return fail(text.error());
    auto reasoning = r.optional_string("reasoning");
    if (!reasoning) return fail(reasoning.error());
    return ContentBlock::text(std::move(*text), std::move(*reasoning));
  }
  if (*type == "tool_use") {
    auto id = r.required_string("id");
    if (!id) return fail(id.error());
    auto name = r.required_string("name");
    if (!name) return fail(name.error());
    auto input = r.required_any("input");
    if (!input) return fail(input.error());
    return ContentBlock::tool_use(std::move(*id), std::move(*name), std::move(*input));
  }
  if (*type == "tool_result") {
    auto id = r.required_string("tool_call_id");
    if (!id) return fail(id.error());
    auto content = r.required_string("content");
    if (!content) return fail(content.error());
    auto is_error = r.optional_bool("is_error", false);
    if (!is_error) return fail(is_error.error());
    return ContentBlock::tool_result(std::move(*id), std::move(*content), *is_error);
  }
  if (*type == "image" || *type == "audio") {
    auto url = r.required_string("url");
    if (!url) return fail(url.error());
    return *type == "image" ? ContentBlock::image(std::move(*url)) : ContentBlock::audio(std::move(*url));
  }
  return fail(r.bad_value("type", fmt::format("unknown block type \"{}\" (expected text, tool_use, tool_result, "
                                              "image or audio)", *type)));
}

[[nodiscard]] Result<Message> message_from_json(const Json& j, std::string_view where) {
  ObjectReader r(j, where);
  if (!r.ok()) return r.error();
  auto role_text = r.required_string("role");
  if (!role_text) return fail(role_text.error());
  auto role = parse_message_role(*role_text);
  if (!role) {
    return fail(r.bad_value("role", fmt::format("unknown role \"{}\" (expected user, assistant, tool or system)",
                                                *role_text)));
  }
  auto blocks_json = r.required_array("content");
  if (!blocks_json) return fail(blocks_json.error());
  Message m;
  m.role = *role;
  // Checked before reserve, which would throw std::length_error, so that an oversized document
  // comes back as an ordinary error. The limit is 67108863 blocks.
  if ((*blocks_json)->size() > BlockList::kMaxSize) {
    return fail(r.bad_value("content", fmt::format("{} blocks, more than a message holds", (*blocks_json)->size())));
  }
  m.content.reserve((*blocks_json)->size());
  for (std::size_t i = 0; i < (*blocks_json)->size(); ++i) {
    // The place is extended at each level, so a fault in the first block of the third message is
    // reported at messages[2].content[0].
    auto block = content_block_from_json((**blocks_json)[i], fmt::format("{}.content[{}]", where, i));
    if (!block) return fail(block.error());
    m.content.push_back(std::move(*block));
  }
  auto internal = r.optional_bool("internal", false);
  if (!internal) return fail(internal.error());
  m.internal = *internal;
  auto ts = r.optional_unsigned("timestamp", std::numeric_limits<std::uint64_t>::max());
  if (!ts) return fail(ts.error());
  m.timestamp = *ts;
  auto source = r.optional_string("source");
  if (!source) return fail(source.error());
  m.set_source(std::move(*source));
  return m;
}

[[nodiscard]] Result<std::vector<Message>> messages_from_json(const Json& j, std::string_view where) {
  if (!j.is_array()) return fail(VelkorError::json(fmt::format("{}: expected an array, found {}", where, j.type_name())));
  std::vector<Message> out;
  out.reserve(j.size());
  for (std::size_t i = 0; i < j.size(); ++i) {
    auto m = message_from_json(j[i], fmt::format("{}[{}]", where, i));
    // The first bad message ends the reading, and those already read are discarded with out.
    if (!m) return fail(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

[[nodiscard]] Result<RefineStrategy> refine_strategy_from_json(const Json& j, std::string_view where) {
  if (!j.is_string()) {
    return fail(VelkorError::json(fmt::format("{}: expected a string, found {}", where, j.type_name())));
  }
  auto s = parse_refine_strategy(j.get_ref<const std::string&>());
  if (!s) {
    return fail(VelkorError::json(fmt::format("{}: unknown refine strategy \"{}\" (expected SemanticSummary or None)",
                                              where, j.get_ref<const std::string&>())));
  }
  return *s;
}

[[nodiscard]] Result<std::vector<DisplayRecord>> display_records_from_json(const Json& j, std::string_view where) {
  if (!j.is_array()) return fail(VelkorError::json(fmt::format("{}: expected an array, found {}", where, j.type_name())));
  std::vector<DisplayRecord> out;
  out.reserve(j.size());
  for (std::size_t i = 0; i < j.size(); ++i) {
    // Given a name so that the text lives as long as r, which is used through the rest of this
    // pass.
    const std::string at_where = fmt::format("{}[{}]", where, i);
    ObjectReader r(j[i], at_where);
    if (!r.ok()) return r.error();
    auto kind_text = r.required_string("kind");
    if (!kind_text) return fail(kind_text.error());
    auto text = r.required_string("text");
    if (!text) return fail(text.error());
    auto steps = r.unsigned_or("steps", 0);
    if (!steps) return fail(steps.error());
    auto at = r.required_unsigned("at");
    if (!at) return fail(at.error());
    auto after = r.required_unsigned("after");
    if (!after) return fail(after.error());
    auto images = r.string_list_or_empty("images");
    if (!images) return fail(images.error());
    const auto kind = parse_display_kind(*kind_text);
    // The skip comes after the fields have been read, so a record of an unknown kind must still be
    // well formed: one without "at", for instance, fails the whole list.
    if (!kind) continue;
    out.push_back(DisplayRecord{*kind, std::move(*text), *steps, *at, *after, std::move(*images)});
  }
  return out;
}

}  // namespace velkor::session
