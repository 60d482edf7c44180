#include "web_tools/page_text.hpp"

#include <gumbo.h>

#include <algorithm>
#include <cctype>

#include "utils/utf8.hpp"

namespace velkor::web {
namespace {

bool is_element(const GumboNode& node) {
  return node.type == GUMBO_NODE_ELEMENT || node.type == GUMBO_NODE_TEMPLATE;
}

bool is_text(const GumboNode& node) {
  return node.type == GUMBO_NODE_TEXT || node.type == GUMBO_NODE_CDATA || node.type == GUMBO_NODE_WHITESPACE;
}

std::size_t trimmed_length(const GumboNode& text_node) {
  const char* text = text_node.v.text.text;
  return text == nullptr ? 0 : trim_white_space(text).size();
}

// The element's name as the parser reports it: lower case for HTML tags, the source spelling otherwise.
std::string_view tag_name(const GumboNode& element) {
  const GumboElement& e = element.v.element;
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece piece = e.original_tag;
  gumbo_tag_from_original_text(&piece);
  return {piece.data, piece.length};
}

// Ends a label at a quote, ";", ">" or any Unicode white space.
std::size_t label_end(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"' || c == '\'' || c == ';' || c == '>') return i;
    const std::size_t rest = trim_start_white_space(text.substr(i)).size();
    if (rest != text.size() - i) return i;  // white space starts here
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

}  // namespace

std::optional<std::string> charset_from_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return std::nullopt;
  const std::string_view value = *content_type;
  std::string lowered(value);
  std::ranges::transform(lowered, lowered.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  constexpr std::string_view kKey = "charset=";
  const std::size_t at = lowered.find(kKey);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = value.substr(at + kKey.size());
  while (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) rest.remove_prefix(1);
  const std::string_view label = trim_white_space(rest.substr(0, label_end(rest)));
  if (label.empty()) return std::nullopt;
  return std::string(label);
}

void ensure_trailing_newline(std::vector<std::string>& lines) {
  if (lines.empty() || lines.back().empty()) return;
  lines.emplace_back();
}

ElementStats compute_element_stats(const GumboNode& element) {
  ElementStats stats;
  std::vector<const GumboNode*> pending{&element};
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    if (is_text(*node)) {
      stats.text_len += trimmed_length(*node);
      continue;
    }
    if (!is_element(*node)) continue;
    ++stats.elements;
    const std::string_view name = tag_name(*node);
    const GumboVector& children = node->v.element.children;
    if (name == "a") {
      for (unsigned i = 0; i < children.length; ++i) {
        const auto* child = static_cast<const GumboNode*>(children.data[i]);
        if (is_text(*child)) stats.link_text_len += trimmed_length(*child);
      }
    } else if (name == "p") {
      ++stats.paragraphs;
    }
    // Pushed in reverse so they come off the stack in document order.
    for (unsigned i = children.length; i-- > 0;) pending.push_back(static_cast<const GumboNode*>(children.data[i]));
  }
  return stats;
}

void HtmlDocument::Free::operator()(GumboOutput* output) const {
  gumbo_destroy_output(&kGumboDefaultOptions, output);
}

HtmlDocument::HtmlDocument(std::unique_ptr<GumboOutput, Free> output) : output_(std::move(output)) {}

HtmlDocument HtmlDocument::parse(std::string_view html) {
  return HtmlDocument(std::unique_ptr<GumboOutput, Free>(
      gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size())));
}

const GumboNode& HtmlDocument::root() const { return *output_->root; }

const GumboNode* HtmlDocument::first_element(std::string_view tag) const {
  std::vector<const GumboNode*> pending{output_->root};
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    if (!is_element(*node)) continue;
    if (tag_name(*node) == tag) return node;
    const GumboVector& children = node->v.element.children;
    for (unsigned i = children.length; i-- > 0;) pending.push_back(static_cast<const GumboNode*>(children.data[i]));
  }
  return nullptr;
}

}  // namespace velkor::web
