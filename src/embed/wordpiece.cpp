/*
 * Parses a tokenizer.json text into a WordPieceTokenizer and uses it to turn text into WordPiece
 * ids. from_json_text runs once and refuses settings it can't reproduce; the encoding methods are
 * const and only read what it filled in. encode cuts special added tokens out of the raw text and
 * sends the stretches between them through normalize, pre_tokenize and word_piece, which append to
 * one shared Encoding. TokenVocabulary answers the id lookups of both phases, so it has to be
 * filled before the parser resolves the unknown token and the template's tokens.
 */
#include "embed/wordpiece.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <bit>
#include <functional>
#include <iterator>
#include <utility>

#include <utf8.h>

#include "core/bounded_json.hpp"
#include "text/unicode.hpp"
#include "utils/json.hpp"
#include "utils/utf8.hpp"

namespace velkor::embed {
namespace {

// The tokenizer file is only read, and its vocabulary is one object of tens of thousands of members.
using Doc = nlohmann::json;

void append_utf8(std::string& out, char32_t c) { utf8::unchecked::append(static_cast<std::uint32_t>(c), std::back_inserter(out)); }

// Calls f with each decoded code point and steps by the byte length of that character, so the loop
// relies on decode_char_at reporting a length above zero.
template <typename F>
void for_each_char(std::string_view text, F&& f) {
  for (std::size_t i = 0; i < text.size();) {
    const auto d = decode_char_at(text, i);
    f(d.value);
    i += d.length;
  }
}

// Tab, line feed and carriage return are named by hand because Unicode files them under control
// characters. The category test adds spaces such as U+00A0 and U+3000.
bool is_bert_whitespace(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool is_bert_control(char32_t c) {
  // These three have the control category too. Without this exemption normalize would drop them
  // and "a\tb" would become the single word "ab".
  if (c == '\t' || c == '\n' || c == '\r') return false;
  const auto t = u_charType(static_cast<UChar32>(c));
  return t == U_CONTROL_CHAR || t == U_FORMAT_CHAR || t == U_UNASSIGNED || t == U_PRIVATE_USE_CHAR;
}

// Japanese kana and Korean Hangul lie outside these ranges, so normalize does not space them out
// as it does ideographs.
bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_bert_punctuation(char32_t c) {
  // The ASCII ranges take in characters that Unicode classes as symbols, such as '$' (36), '+'
  // (43) and '^' (94). Going by category alone would leave them inside words.
  if (c < 0x80) return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_START_PUNCTUATION: return true;
    default: return false;
  }
}

// Decomposition turns "é" into "e" followed by U+0301, a non-spacing mark, which the loop then
// drops. The result stays decomposed, so a Hangul syllable comes out as its separate jamo. If ICU
// reports a failure the text is returned unchanged. The normalizer instance belongs to ICU and
// must not be deleted.
std::string strip_accents(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return text;
  icu::UnicodeString decomposed = nfd->normalize(icu::UnicodeString::fromUTF8(text), status);
  if (U_FAILURE(status)) return text;
  std::string utf8;
  decomposed.toUTF8String(utf8);
  std::string out;
  out.reserve(utf8.size());
  for_each_char(utf8, [&](char32_t c) {
    if (u_charType(static_cast<UChar32>(c)) != U_NON_SPACING_MARK) append_utf8(out, c);
  });
  return out;
}

// Answers null both for a missing key and for a value that is not an object, which lets callers
// look up without checking the type first. The pointer leads into the parsed document and is valid
// only while that lives. A member whose value is JSON null still gives a non-null pointer.
const Doc* member(const Doc& j, const char* key) {
  if (!j.is_object()) return nullptr;
  const auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

bool flag(const Doc& j, const char* key, bool fallback) {
  const Doc* v = member(j, key);
  return v != nullptr && v->is_boolean() ? v->get<bool>() : fallback;
}

VelkorError tokenizer_error(std::string what) { return VelkorError::json("tokenizer.json: " + std::move(what)); }

}  // namespace

Result<WordPieceTokenizer> WordPieceTokenizer::from_json_text(std::string_view text) {
  auto parsed = parse_json_unordered(text);
  if (!parsed) return fail(parsed.error());
  const Doc& root = *parsed;
  if (!root.is_object()) return fail(tokenizer_error("not an object"));
  WordPieceTokenizer tok;

  const Doc* model = member(root, "model");
  if (model == nullptr || !model->is_object()) return fail(tokenizer_error("no model"));
  // A model without a type is accepted; only a type that differs is refused.
  if (const Doc* type = member(*model, "type"); type != nullptr && *type != "WordPiece") {
    return fail(tokenizer_error("model type " + type->dump() + " is not WordPiece"));
  }
  const Doc* vocab = member(*model, "vocab");
  if (vocab == nullptr || !vocab->is_object() || vocab->empty()) return fail(tokenizer_error("model.vocab is not a token map"));
  std::size_t bytes = 0;
  for (const auto& [token, id] : vocab->items()) bytes += token.size();
  // TokenVocabulary keeps the end of each token as a 32-bit offset into one string, so the summed
  // length has to fit before anything is inserted.
  if (bytes > 0xFFFFFFFFu) return fail(tokenizer_error("model.vocab is too large"));
  tok.vocab_.reserve(vocab->size(), bytes);
  for (const auto& [token, id] : vocab->items()) {
    if (!id.is_number_unsigned() || id.get<std::uint64_t>() > 0xFFFFFFFFu) return fail(tokenizer_error("vocab id of " + token));
    tok.vocab_.insert(token, static_cast<std::uint32_t>(id.get<std::uint64_t>()));
  }
  if (const Doc* unk = member(*model, "unk_token"); unk != nullptr && unk->is_string()) tok.unk_token_ = *unk;
  if (const Doc* p = member(*model, "continuing_subword_prefix"); p != nullptr && p->is_string()) tok.prefix_ = *p;
  if (const Doc* m = member(*model, "max_input_chars_per_word"); m != nullptr && m->is_number_unsigned()) {
    tok.max_chars_per_word_ = m->get<std::size_t>();
  }
  // word_piece falls back to this id for words it can't build, so a vocabulary without it is
  // refused here and not in the middle of an encoding.
  auto unk_id = tok.token_id(tok.unk_token_);
  if (!unk_id) return fail(tokenizer_error("unknown token " + tok.unk_token_ + " is not in the vocabulary"));
  tok.unk_id_ = *unk_id;

  if (const Doc* norm = member(root, "normalizer"); norm != nullptr && !norm->is_null()) {
    if (!norm->is_object() || member(*norm, "type") == nullptr || *member(*norm, "type") != "BertNormalizer") {
      return fail(tokenizer_error("only the BertNormalizer is supported"));
    }
    tok.clean_text_ = flag(*norm, "clean_text", true);
    tok.chinese_chars_ = flag(*norm, "handle_chinese_chars", true);
    tok.lowercase_ = flag(*norm, "lowercase", true);
    const Doc* strip = member(*norm, "strip_accents");
    // An absent or null strip_accents follows the lowercase setting, so lowercase_ must be read
    // before this line.
    tok.strip_accents_ = strip != nullptr && strip->is_boolean() ? strip->get<bool>() : tok.lowercase_;
  } else {
    // The members default to true, so a file with no normalizer has to switch all four steps off
    // explicitly.
    tok.clean_text_ = tok.chinese_chars_ = tok.lowercase_ = tok.strip_accents_ = false;
  }
  if (const Doc* pre = member(root, "pre_tokenizer"); pre != nullptr && !pre->is_null()) {
    if (member(*pre, "type") == nullptr || *member(*pre, "type") != "BertPreTokenizer") {
      return fail(tokenizer_error("only the BertPreTokenizer is supported"));
    }
  }

  // An unsigned id given by the post-processor wins over the vocabulary; the lookup by name is
  // used only when there is no such id.
  auto special = [&](const Doc& name, const Doc* id_hint) -> Result<Special> {
    if (!name.is_string()) return fail(tokenizer_error("special token is not a string"));
    Special s{name.get<std::string>(), 0};
    if (id_hint != nullptr && id_hint->is_number_unsigned()) {
      s.id = static_cast<std::uint32_t>(id_hint->get<std::uint64_t>());
    } else if (auto id = tok.token_id(s.token)) {
      s.id = *id;
    } else {
      return fail(tokenizer_error("special token " + s.token + " has no id"));
    }
    return s;
  };
  if (const Doc* post = member(root, "post_processor"); post != nullptr && !post->is_null()) {
    const Doc* type = member(*post, "type");
    if (type != nullptr && *type == "BertProcessing") {
      const Doc* cls = member(*post, "cls");
      const Doc* sep = member(*post, "sep");
      if (cls == nullptr || sep == nullptr || !cls->is_array() || !sep->is_array() || cls->size() != 2 || sep->size() != 2) {
        return fail(tokenizer_error("BertProcessing needs cls and sep pairs"));
      }
      auto c = special((*cls)[0], &(*cls)[1]);
      auto s = special((*sep)[0], &(*sep)[1]);
      if (!c) return fail(c.error());
      if (!s) return fail(s.error());
      tok.before_.push_back(*c);
      tok.after_.push_back(*s);
    } else if (type != nullptr && *type == "TemplateProcessing") {
      const Doc* single = member(*post, "single");
      const Doc* specials = member(*post, "special_tokens");
      if (single == nullptr || !single->is_array()) return fail(tokenizer_error("TemplateProcessing without a single template"));
      // Splits the template around the sequence: [CLS], Sequence, [SEP] puts [CLS] in before_ and
      // [SEP] in after_.
      bool seen_sequence = false;
      for (const auto& piece : *single) {
        if (member(piece, "Sequence") != nullptr) {
          seen_sequence = true;
          continue;
        }
        const Doc* sp = member(piece, "SpecialToken");
        const Doc* name = sp != nullptr ? member(*sp, "id") : nullptr;
        if (name == nullptr) return fail(tokenizer_error("template piece is neither Sequence nor SpecialToken"));
        const Doc* id_hint = nullptr;
        if (specials != nullptr && name->is_string()) {
          const Doc* entry = member(*specials, name->get<std::string>().c_str());
          const Doc* ids = entry != nullptr ? member(*entry, "ids") : nullptr;
          // Only a list of exactly one id can serve as the hint; otherwise special looks the name
          // up in the vocabulary.
          if (ids != nullptr && ids->is_array() && ids->size() == 1) id_hint = &(*ids)[0];
        }
        auto s = special(*name, id_hint);
        if (!s) return fail(s.error());
        (seen_sequence ? tok.after_ : tok.before_).push_back(*s);
      }
    } else {
      return fail(tokenizer_error("unsupported post_processor"));
    }
  }
  if (const Doc* added = member(root, "added_tokens"); added != nullptr && added->is_array()) {
    for (const auto& a : *added) {
      const Doc* content = member(a, "content");
      const Doc* id = member(a, "id");
      if (content == nullptr || id == nullptr || !content->is_string() || !id->is_number_unsigned()) continue;
      // An empty token must not get into added_: encode would find it at the current position and
      // advance by zero bytes, looping forever.
      if (!flag(a, "special", false) || content->get_ref<const std::string&>().empty()) continue;
      tok.added_.push_back({content->get<std::string>(), static_cast<std::uint32_t>(id->get<std::uint64_t>())});
    }
  }
  return tok;
}

void TokenVocabulary::reserve(std::size_t tokens, std::size_t bytes) {
  text_.reserve(bytes);
  ends_.reserve(tokens);
  ids_.reserve(tokens);
  rehash(tokens);
}

// With the tokens "ab" and "c", ends_ holds 2 and 3, so token 1 is the one byte from offset 2. The
// view points into text_ and may dangle once text_ grows.
std::string_view TokenVocabulary::token(std::uint32_t k) const {
  const std::uint32_t begin = k == 0 ? 0 : ends_[k - 1];
  return std::string_view(text_).substr(begin, ends_[k] - begin);
}

// Slots for `tokens` tokens at most two thirds full, every token put back.
void TokenVocabulary::rehash(std::size_t tokens) {
  // For 100 tokens this asks for 151 and rounds up to 256 slots. The power of two lets a mask
  // replace the modulo, and the spare room guarantees an empty slot, which is what ends a probe.
  const std::size_t wanted = std::bit_ceil(tokens + tokens / 2 + 1);
  if (wanted <= slots_.size()) return;
  slots_.assign(wanted, 0);
  const std::size_t mask = wanted - 1;
  for (std::uint32_t k = 0; k < ids_.size(); ++k) {
    std::size_t at = std::hash<std::string_view>{}(token(k)) & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = k + 1;
  }
}

bool TokenVocabulary::insert(std::string_view text, std::uint32_t id) {
  if (find(text)) return false;
  // Has to run before the new token is recorded: rehash places what ids_ lists, so a token already
  // pushed would take a second slot below. The mask is computed afterwards because the table may
  // have grown.
  rehash(ids_.size() + 1);
  text_.append(text);
  ends_.push_back(static_cast<std::uint32_t>(text_.size()));
  ids_.push_back(id);
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = std::hash<std::string_view>{}(text) & mask;
  while (slots_[at] != 0) at = (at + 1) & mask;
  slots_[at] = static_cast<std::uint32_t>(ids_.size());
  return true;
}

std::optional<std::uint32_t> TokenVocabulary::find(std::string_view text) const {
  // An empty table would make size() - 1 wrap around and the probe read out of bounds.
  if (slots_.empty()) return std::nullopt;
  const std::size_t mask = slots_.size() - 1;
  // Stopping at the first empty slot is correct because tokens are never removed; a removal that
  // emptied a slot would hide tokens placed further along the same run.
  for (std::size_t at = std::hash<std::string_view>{}(text) & mask; slots_[at] != 0; at = (at + 1) & mask) {
    const std::uint32_t k = slots_[at] - 1;
    if (token(k) == text) return ids_[k];
  }
  return std::nullopt;
}

std::optional<std::uint32_t> WordPieceTokenizer::token_id(std::string_view token) const { return vocab_.find(token); }

// The per-character pass comes first, then accents, then case. With ideograph spacing on, "中文"
// becomes " 中  文 ", so each ideograph ends up as a word of its own.
std::string WordPieceTokenizer::normalize(std::string_view text) const {
  std::string out;
  out.reserve(text.size() + 8);
  for_each_char(text, [&](char32_t c) {
    if (clean_text_) {
      if (c == 0 || c == 0xFFFD || is_bert_control(c)) return;
      if (is_bert_whitespace(c)) c = ' ';
    }
    if (chinese_chars_ && is_chinese_char(c)) {
      out += ' ';
      append_utf8(out, c);
      out += ' ';
      return;
    }
    append_utf8(out, c);
  });
  if (strip_accents_) out = strip_accents(out);
  if (lowercase_) out = text::to_lower(out);
  return out;
}

// Punctuation characters become words by themselves and white space is discarded, so "it's" gives
// "it", "'" and "s". No empty word is produced.
std::vector<std::string> WordPieceTokenizer::pre_tokenize(std::string_view text) const {
  const std::string normalized = normalize(text);
  std::vector<std::string> words;
  std::string current;
  for_each_char(normalized, [&](char32_t c) {
    if (is_white_space(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has unspecified contents, so it is cleared before the next word is
      // collected.
      current.clear();
    } else if (is_bert_punctuation(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
      std::string p;
      append_utf8(p, c);
      words.push_back(std::move(p));
    } else {
      append_utf8(current, c);
    }
  });
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// Greedy longest match, all or nothing. With "play" and "##ing" in the vocabulary, "playing" is
// tried whole and shortened until "play" matches; the rest is then looked up as "##ing". If some
// remainder has no match, the whole word becomes one unknown token, which is why pieces are held
// back in a local list until the end.
void WordPieceTokenizer::word_piece(std::string_view word, Encoding& out) const {
  // The limit counts characters, not bytes. It also bounds the work, since the number of
  // candidates can grow with the square of the word's length.
  if (char_count(word) > max_chars_per_word_) {
    out.ids.push_back(unk_id_);
    out.tokens.push_back(unk_token_);
    return;
  }
  std::vector<std::pair<std::uint32_t, std::string>> pieces;
  std::size_t start = 0;
  while (start < word.size()) {
    // Longest vocabulary match from `start`, shrinking one character at a time.
    std::vector<std::size_t> ends;
    // Collects the byte offset after each character, so a candidate never ends inside a multi-byte
    // one: for "né" the ends are 1 and 3.
    for (std::size_t i = start; i < word.size();) {
      i += decode_char_at(word, i).length;
      ends.push_back(i);
    }
    bool found = false;
    for (auto it = ends.rbegin(); it != ends.rend(); ++it) {
      std::string candidate = start > 0 ? prefix_ : std::string();
      candidate.append(word.substr(start, *it - start));
      if (auto id = token_id(candidate)) {
        pieces.emplace_back(*id, std::move(candidate));
        start = *it;
        found = true;
        break;
      }
    }
    if (!found) {
      out.ids.push_back(unk_id_);
      out.tokens.push_back(unk_token_);
      return;
    }
  }
  for (auto& [id, token] : pieces) {
    out.ids.push_back(id);
    out.tokens.push_back(std::move(token));
  }
}

Encoding WordPieceTokenizer::encode(std::string_view text, bool add_special_tokens) const {
  Encoding out;
  auto push_special = [&](const Special& s) {
    out.ids.push_back(s.id);
    out.tokens.push_back(s.token);
  };
  if (add_special_tokens) {
    for (const auto& s : before_) push_special(s);
  }
  // Special added tokens are cut out of the raw text first, so a literal "[SEP]" stays one token.
  std::size_t pos = 0;
  // The bound includes text.size() so that a text ending in an added token gets one last, empty
  // stretch, which yields no words and leaves through the break. An empty text takes the same
  // path.
  while (pos <= text.size()) {
    std::size_t best_at = text.size();
    const Special* best = nullptr;
    for (const auto& a : added_) {
      const auto at = text.find(a.token, pos);
      // The earliest occurrence wins, and among tokens starting at the same place the longest, so
      // a token that is a prefix of another does not cut it short.
      if (at != std::string_view::npos && (at < best_at || (at == best_at && best != nullptr && a.token.size() > best->token.size()))) {
        best_at = at;
        best = &a;
      }
    }
    for (const auto& word : pre_tokenize(text.substr(pos, best_at - pos))) word_piece(word, out);
    if (best == nullptr) break;
    // Added tokens found in the text are emitted whatever add_special_tokens says; that flag
    // governs only before_ and after_.
    push_special(*best);
    pos = best_at + best->token.size();
  }
  if (add_special_tokens) {
    for (const auto& s : after_) push_special(s);
  }
  // The mask is all ones because nothing is padded here, and the sequence is not truncated either,
  // so its length follows the text.
  out.attention_mask.assign(out.ids.size(), 1);
  return out;
}

}  // namespace velkor::embed
