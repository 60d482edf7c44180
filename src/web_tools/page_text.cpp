#include "web_tools/page_text.hpp"

#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <string>

#include "utils/ascii.hpp"
#include "utils/utf8.hpp"

namespace velkor::web {
namespace {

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

bool is_element_node(const GumboNode& node) {
  return node.type == GUMBO_NODE_ELEMENT || node.type == GUMBO_NODE_TEMPLATE;
}

bool is_text_node(const GumboNode& node) {
  return node.type == GUMBO_NODE_TEXT || node.type == GUMBO_NODE_CDATA || node.type == GUMBO_NODE_WHITESPACE;
}

std::size_t find_ignoring_case(std::string_view text, std::string_view lower_needle, std::size_t from) {
  for (std::size_t i = from; i + lower_needle.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < lower_needle.size() && ascii::lower(text[i + k]) == lower_needle[k]) ++k;
    if (k == lower_needle.size()) return i;
  }
  return std::string_view::npos;
}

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
    if (is_text_node(*node)) {
      stats.text_len += trimmed_length(*node);
      continue;
    }
    if (!is_element_node(*node)) continue;
    ++stats.elements;
    const std::string_view name = tag_name(*node);
    const GumboVector& children = node->v.element.children;
    if (name == "a") {
      for (unsigned i = 0; i < children.length; ++i) {
        const auto* child = static_cast<const GumboNode*>(children.data[i]);
        if (is_text_node(*child)) stats.link_text_len += trimmed_length(*child);
      }
    } else if (name == "p") {
      ++stats.paragraphs;
    }
    // Pushed in reverse so they come off the stack in document order.
    for (unsigned i = children.length; i-- > 0;) pending.push_back(static_cast<const GumboNode*>(children.data[i]));
  }
  return stats;
}

std::string_view element_name(const GumboNode& element) { return tag_name(element); }

namespace {

// Children of an element or of the document, in order.
const GumboVector* children_of(const GumboNode& node) {
  if (node.type == GUMBO_NODE_DOCUMENT) return &node.v.document.children;
  if (is_element_node(node)) return &node.v.element.children;
  return nullptr;
}

}  // namespace

std::string replace_common_entities(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&nbsp;", " "}, {"&#39;", "'"}};
  std::string current(text);
  for (const auto& [from, to] : kEntities) {
    std::string next;
    std::size_t i = 0;
    for (std::size_t at; (at = current.find(from, i)) != std::string::npos; i = at + from.size()) {
      next.append(current, i, at - i);
      next.append(to);
    }
    next.append(current, i);
    current = std::move(next);
  }
  return current;
}

std::string node_text(const GumboNode& node) {
  std::string out;
  std::vector<const GumboNode*> pending{&node};
  while (!pending.empty()) {
    const GumboNode* n = pending.back();
    pending.pop_back();
    if (is_text_node(*n)) {
      if (n->v.text.text != nullptr) out += n->v.text.text;
      continue;
    }
    if (const GumboVector* kids = children_of(*n)) {
      for (unsigned i = kids->length; i-- > 0;) pending.push_back(static_cast<const GumboNode*>(kids->data[i]));
    }
  }
  return out;
}

bool has_class(const GumboNode& element, std::string_view name) {
  std::string_view rest = element_attribute(element, "class").value_or("");
  constexpr std::string_view kSpace = " \t\n\f\r";
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(kSpace);
    if (start == std::string_view::npos) return false;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find_first_of(kSpace), rest.size());
    if (rest.substr(0, end) == name) return true;
    rest.remove_prefix(end);
  }
  return false;
}

std::vector<const GumboNode*> find_elements(const GumboNode& root, const std::function<bool(const GumboNode&)>& wanted) {
  std::vector<const GumboNode*> found;
  std::vector<const GumboNode*> pending;
  const auto push_children = [&](const GumboNode& n) {
    if (const GumboVector* kids = children_of(n)) {
      for (unsigned i = kids->length; i-- > 0;) pending.push_back(static_cast<const GumboNode*>(kids->data[i]));
    }
  };
  push_children(root);
  while (!pending.empty()) {
    const GumboNode* n = pending.back();
    pending.pop_back();
    if (!is_element_node(*n)) continue;
    if (wanted(*n)) found.push_back(n);
    push_children(*n);
  }
  return found;
}

std::optional<std::string_view> element_attribute(const GumboNode& element, std::string_view name) {
  const GumboVector& attributes = element.v.element.attributes;
  for (unsigned i = 0; i < attributes.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(attributes.data[i]);
    if (a->name != nullptr && name == a->name) return std::string_view(a->value == nullptr ? "" : a->value);
  }
  return std::nullopt;
}

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Elements that do not hold the nesting open: void elements and those the tree builder closes by itself
// when the next one starts.
bool keeps_no_level(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "area", "base",  "br",    "col",   "embed", "hr",    "img",   "input", "link",     "meta",
      "param", "source", "track", "wbr",   "p",     "li",    "dt",    "dd",    "option", "optgroup",
      "tr",   "td",    "th",    "thead", "tbody", "tfoot", "colgroup", "rb", "rt", "rp"};
  for (auto n : kNames) {
    if (n == name) return true;
  }
  return false;
}

bool is_raw_text(std::string_view name) {
  return name == "script" || name == "style" || name == "textarea" || name == "title" || name == "xmp" ||
         name == "iframe" || name == "noembed" || name == "noframes" || name == "plaintext";
}

}  // namespace

namespace {

bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The end of a start tag as the tokenizer finds it: the '>' after its attributes, quoted values skipped
// (a '>' inside quotes does not end the tag). `from` is just past the tag's name. Counts the attributes;
// npos when the text ends first or the tag passes a limit (then `over` is set).
std::size_t start_tag_end(std::string_view html, std::size_t open, std::size_t from, const MarkupLimits& limits,
                          bool& over, std::size_t& attributes) {
  attributes = 0;
  std::size_t k = from;
  const auto too_long = [&] { return k - open > limits.max_tag_bytes; };
  while (true) {
    while (k < html.size() && (is_tag_space(html[k]) || html[k] == '/')) ++k;
    if (k >= html.size() || too_long()) break;
    if (html[k] == '>') return k;
    if (++attributes > limits.max_tag_attributes) break;
    ++k;  // a name may start with '='
    while (k < html.size() && !is_tag_space(html[k]) && html[k] != '/' && html[k] != '>' && html[k] != '=') ++k;
    while (k < html.size() && is_tag_space(html[k])) ++k;
    if (k >= html.size() || html[k] != '=') continue;
    ++k;
    while (k < html.size() && is_tag_space(html[k])) ++k;
    if (k < html.size() && (html[k] == '"' || html[k] == '\'')) {
      const std::size_t end = html.find(html[k], k + 1);
      if (end == std::string_view::npos) {
        k = html.size();
        break;
      }
      k = end + 1;
    } else {
      while (k < html.size() && !is_tag_space(html[k]) && html[k] != '>') ++k;
    }
  }
  over = attributes > limits.max_tag_attributes || too_long();
  return std::string_view::npos;
}

}  // namespace

std::size_t markup_cut(std::string_view html, const MarkupLimits& limits) {
  std::size_t depth = 0;
  std::size_t tree = 0;
  std::size_t i = 0;
  std::size_t close = std::string_view::npos;
  std::string name;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    const std::size_t open = i;
    if (i + 1 >= html.size()) break;
    const char next = html[i + 1];
    if (html.substr(i, 4) == "<!--") {
      const std::size_t end = html.find("-->", i + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    if (is_ascii_letter(next)) {
      name.clear();
      std::size_t k = i + 1;
      while (k < html.size() && !is_tag_space(html[k]) && html[k] != '/' && html[k] != '>') {
        if (name.size() < 16) name += static_cast<char>(std::tolower(static_cast<unsigned char>(html[k])));
        ++k;
      }
      bool over = false;
      std::size_t attributes = 0;
      const std::size_t end = start_tag_end(html, open, k, limits, over, attributes);
      if (over) return open;
      if (end == std::string_view::npos) break;
      tree += kHtmlElementBytes + attributes * kHtmlAttributeBytes;
      if (limits.max_tree_bytes != 0 && tree > limits.max_tree_bytes) return open;
      if (is_raw_text(name)) {
        const std::size_t raw_end = find_ignoring_case(html, "</" + name, end + 1);
        if (raw_end == std::string_view::npos) break;
        i = raw_end + 2 + name.size();
        continue;
      }
      if (html[end - 1] != '/' && !keeps_no_level(name) && ++depth > limits.max_depth) return open;
      i = end + 1;
      continue;
    }
    // The nearest '>' stays the same for every '<' before it, so a run of '<' without one is scanned once.
    if (close == std::string_view::npos || close <= i) close = html.find('>', i + 1);
    if (close == std::string_view::npos) break;
    if (next == '/' && depth > 0) --depth;
    i = close + 1;
  }
  return html.size();
}

std::size_t nesting_cut(std::string_view html, std::size_t max_depth) {
  return markup_cut(html, {.max_depth = max_depth,
                           .max_tag_attributes = std::numeric_limits<std::size_t>::max(),
                           .max_tag_bytes = std::numeric_limits<std::size_t>::max()});
}

HtmlDocument HtmlDocument::parse_bounded(std::string_view html) {
  return parse(html.substr(0, markup_cut(html, {.max_tree_bytes = html_tree_bound(html.size())})));
}

namespace {

// The parser's options: its errors are not kept (nothing reads them, and a page of NUL bytes made two
// records of them a byte, a gigabyte for 5 MiB).
const GumboOptions& parse_options() {
  static const GumboOptions options = [] {
    GumboOptions o = kGumboDefaultOptions;
    o.max_errors = 0;
    return o;
  }();
  return options;
}

}  // namespace

void HtmlDocument::Free::operator()(GumboOutput* output) const { gumbo_destroy_output(&parse_options(), output); }

HtmlDocument::HtmlDocument(std::unique_ptr<GumboOutput, Free> output) : output_(std::move(output)) {}

HtmlDocument HtmlDocument::parse(std::string_view html) {
  return HtmlDocument(std::unique_ptr<GumboOutput, Free>(gumbo_parse_with_options(&parse_options(), html.data(), html.size())));
}

const GumboNode& HtmlDocument::root() const { return *output_->root; }

const GumboNode* HtmlDocument::first_element(std::string_view tag) const {
  std::vector<const GumboNode*> pending{output_->root};
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    if (!is_element_node(*node)) continue;
    if (tag_name(*node) == tag) return node;
    const GumboVector& children = node->v.element.children;
    for (unsigned i = children.length; i-- > 0;) pending.push_back(static_cast<const GumboNode*>(children.data[i]));
  }
  return nullptr;
}

}  // namespace velkor::web
