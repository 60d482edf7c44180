/*
 * Splits text into tokens, reduces addresses to comparable keys and scores one hit against
 * weighted terms. The scorer runs title and snippet through the same splitter and compares tokens
 * exactly, so a term matches only when spelled as the splitter would spell it, ASCII letters in
 * lower case. Address keys are built separately, by unwrapping a redirect first and normalizing
 * what it held. Nothing is kept between calls.
 */
#include "web_tools/search_text.hpp"

#include <sodium.h>
#include <unicode/uchar.h>

#include <algorithm>

#include "utils/ascii.hpp"
#include "utils/utf8.hpp"
#include "web_tools/search_sources.hpp"

namespace velkor::web {
namespace {

// Ideographs such as 网 have the Alphabetic property; decimal digits and signs like ² do not, hence
// the number categories.
bool is_alphanumeric(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The first decoding of `text` among standard and URL-safe Base64, with and without padding, that gives
// UTF-8 starting with "http".
std::optional<std::string> decoded_wrapped_target(std::string_view text) {
  for (int variant : {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING,
                      sodium_base64_VARIANT_URLSAFE, sodium_base64_VARIANT_URLSAFE_NO_PADDING}) {
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at the first foreign character without failing, so the
    // comparison with the end of `text` is what rejects a partly decoded value.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, &end, variant) != 0 ||
        end != text.data() + text.size()) {
      continue;
    }
    out.resize(length);
    if (is_valid_utf8(out) && out.starts_with("http")) return out;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  std::string word;
  const auto end_word = [&] {
    if (word.size() >= 2) tokens.push_back(word);
    word.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const DecodedChar c = decode_char_at(text, i);
    if (c.value < 0x80 && ascii::is_alnum(static_cast<char>(c.value))) {
      word += ascii::lower(static_cast<char>(c.value));
    } else {
      // Closing the ASCII run first keeps tokens in text order: "café" gives "caf", then "é".
      end_word();
      if (c.value >= 0x80 && c.value != 0xFFFD && is_alphanumeric(c.value)) tokens.emplace_back(text.substr(i, c.length));
    }
    i += c.length;
  }
  end_word();
  return tokens;
}

std::string canonical_url(std::string_view url) {
  const std::string_view trimmed = trim_white_space(url);
  if (trimmed.empty()) return {};
  if (const std::size_t at = trimmed.find("&u=a1"); at != std::string_view::npos) {
    std::string_view wrapped = trimmed.substr(at + 5);
    wrapped = wrapped.substr(0, wrapped.find_first_of("&#"));
    // The target may itself be a wrapper. The recursion ends because decoded Base64 is shorter
    // than its text; a value that does not decode leaves the wrapper's own address as the key.
    if (auto target = decoded_wrapped_target(wrapped)) return canonical_url(*target);
  }
  std::string scheme;
  std::string_view rest = trimmed;
  if (const std::size_t sep = trimmed.find("://"); sep != std::string_view::npos) {
    scheme = ascii::lower(trimmed.substr(0, sep));
    rest = trimmed.substr(sep + 3);
  }
  const std::size_t slash = rest.find('/');
  std::string_view host_part = rest.substr(0, slash);
  std::string path = slash == std::string_view::npos ? std::string() : "/" + std::string(rest.substr(slash + 1));
  if (const std::size_t at = host_part.rfind('@'); at != std::string_view::npos) host_part = host_part.substr(at + 1);
  std::string host = ascii::lower(host_part);
  while (host.starts_with("www.")) host.erase(0, 4);
  // The fragment goes before the trailing slashes, so "/a/#top" and "/a" both end as "/a".
  if (const std::size_t hash = path.find('#'); hash != std::string::npos) path.resize(hash);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return scheme.empty() ? host + path : scheme + "://" + host + path;
}

Relevance relevance_weighted(const TermWeights& terms, const SearchResult& hit) {
  if (terms.empty()) return {};
  double total = 0;
  for (const auto& [term, weight] : terms) total += weight;
  // Guards the divisions below.
  if (total <= 0) return {};
  const auto title_tokens = tokenize(hit.title);
  const auto snippet_tokens = tokenize(hit.snippet);
  const auto contains = [](const std::vector<std::string>& tokens, const std::string& term) {
    return std::find(tokens.begin(), tokens.end(), term) != tokens.end();
  };
  double title_hit = 0;
  double snippet_hit = 0;
  for (const auto& [term, weight] : terms) {
    if (contains(title_tokens, term)) title_hit += weight;
    if (contains(snippet_tokens, term)) snippet_hit += weight;
  }
  Relevance r;
  // With weights rust 2 and async 1, the title "Async guide" and snippet "rust async" score 3 *
  // 1/3 + 3/3 = 2.
  r.score = 3 * title_hit / total + snippet_hit / total;
  if (title_tokens.size() >= terms.size()) {
    std::string phrase;
    // The phrase is the terms in their given order with single spaces, so "Wi-Fi" in a title does
    // not match "wi fi".
    for (const auto& [term, weight] : terms) phrase += (phrase.empty() ? "" : " ") + term;
    if (ascii::lower(hit.title).find(phrase) != std::string::npos) r.score += 1.0;
  }
  const std::pair<std::string, double>* top = nullptr;
  for (const auto& entry : terms) {
    if (entry.second <= 0) continue;
    // Equal weights go to the alphabetically smaller term, so the flag does not depend on term
    // order.
    if (top == nullptr || entry.second > top->second || (entry.second == top->second && entry.first < top->first)) {
      top = &entry;
    }
  }
  r.flagged = top != nullptr && (contains(title_tokens, top->first) || contains(snippet_tokens, top->first));
  return r;
}

}  // namespace velkor::web
