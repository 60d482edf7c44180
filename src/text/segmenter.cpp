#include "text/segmenter.hpp"

#include <algorithm>
#include <array>

#include "text/chinese_segmenter.hpp"
#include "text/unicode.hpp"
#include "utils/utf8.hpp"

namespace velkor::text {

namespace {

// Question and filler words that would match nearly every entry.
constexpr std::array<std::string_view, 56> kStopWords = {
    "怎么", "怎样", "什么", "为什么", "为何", "如何", "是否", "是不是", "有没有", "以及", "可以", "能不能", "能否",
    "请问", "一下", "一些", "哪个", "哪些", "怎么办",
    "the", "an", "is", "are", "was", "were", "do", "does", "did", "how", "what", "why", "can", "could",
    "please", "me", "my", "you", "your", "we", "our", "it", "its", "this", "that", "these", "those", "there",
    "here", "be", "been", "to", "of", "for", "with", "and", "or"};

constexpr std::array<char32_t, 6> kTrailingParticles = {U'了', U'吗', U'吧', U'呢', U'啊', U'的'};

bool is_stop_word(std::string_view word) { return std::ranges::find(kStopWords, word) != kStopWords.end(); }

bool is_chinese(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF);
}

bool is_word_char(char32_t c) { return c == '_' || c == '-' || is_alphanumeric(c); }

template <typename Pred>
bool any_char(std::string_view text, Pred pred) {
  for (std::size_t i = 0; i < text.size();) {
    const DecodedChar ch = decode_at(text, i);
    if (pred(ch.value)) return true;
    i += ch.length;
  }
  return false;
}

void keep_chinese_pieces(std::string_view text, std::vector<std::string>& words) {
  for (const std::string_view piece : ChineseSegmenter::built_in().cut(text, true)) {
    std::string word = strip_trailing_glue(to_lower(piece));
    // A line break "\r\n" is one piece of two characters but no word.
    if (char_count(word) >= 2 && !trim(word).empty() && !is_stop_word(word)) words.push_back(std::move(word));
  }
}

void keep_word_runs(std::string_view text, std::vector<std::string>& words) {
  std::size_t run = std::string_view::npos;
  const auto close_run = [&](std::size_t end) {
    if (run == std::string_view::npos) return;
    std::string word = to_lower(trim(text.substr(run, end - run)));
    if (word.size() >= 2 && !is_stop_word(word)) words.push_back(std::move(word));
    run = std::string_view::npos;
  };
  for (std::size_t i = 0; i < text.size();) {
    const DecodedChar ch = decode_at(text, i);
    if (is_word_char(ch.value)) {
      if (run == std::string_view::npos) run = i;
    } else {
      close_run(i);
    }
    i += ch.length;
  }
  close_run(text.size());
}

}  // namespace

std::vector<std::string> segment(std::string_view text) {
  const std::string lowered = to_lower(trim(text));
  std::vector<std::string> words;
  if (lowered.empty()) return words;
  if (any_char(lowered, is_chinese)) {
    keep_chinese_pieces(lowered, words);
  } else {
    keep_word_runs(lowered, words);
  }
  return words;
}

std::string segment_for_fts(std::string_view text) {
  std::string joined;
  for (const std::string& word : segment(text)) {
    if (!joined.empty()) joined.append("  ");
    joined.append(word);
  }
  return joined;
}

std::string strip_trailing_glue(std::string_view word) {
  while (char_count(word) >= 2) {
    const std::size_t last = floor_char_boundary(word, word.size() - 1);
    if (std::ranges::find(kTrailingParticles, decode_at(word, last).value) == kTrailingParticles.end()) break;
    word = word.substr(0, last);
  }
  return std::string(word);
}

}  // namespace velkor::text
