/*
 * Turns a parsed page into compact text in two stages: pick one root element, then render what
 * lies below it. extract_readable drives both: first_matches tries the fixed selectors,
 * find_content_scope scores the structure when none of them fits, and the body is the last resort.
 * render_element then appends strings to one shared list of blocks, in which an empty string
 * stands for a blank line, and collect_inline_text flattens the inside of a block into a single
 * string. The blocks are joined with newlines, tidied and cut to the limit, in that order. Every
 * Node pointer leads into the HtmlDocument held by extract_readable, so none may outlive it.
 */
#include "web_tools/readable.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "utils/ascii.hpp"
#include "utils/utf8.hpp"
#include "web_tools/page_text.hpp"

namespace velkor::web {
namespace {

using Node = GumboNode;

// Inline text and the content search recurse; a page is parsed at most kMaxHtmlNesting deep, and this bound
// keeps a handler thread's stack safe whatever the tree builder made of it.
constexpr int kMaxWalkDepth = static_cast<int>(kMaxHtmlNesting) + 16;

// A null text pointer becomes an empty view here, because building a string_view from a null
// pointer is undefined.
std::string_view text_of(const Node& n) { return n.v.text.text == nullptr ? "" : n.v.text.text; }

template <typename F>
void for_each_child(const Node& n, F&& f) {
  // Nodes keep their payload in a union, so the type has to be settled before any member of it is
  // read. Text nodes and the like have no child vector and are left without a call to f.
  if (!is_element_node(n) && n.type != GUMBO_NODE_DOCUMENT) return;
  const GumboVector& children = n.type == GUMBO_NODE_DOCUMENT ? n.v.document.children : n.v.element.children;
  for (unsigned i = 0; i < children.length; ++i) f(*static_cast<const Node*>(children.data[i]));
}

std::vector<const Node*> child_elements(const Node& n) {
  std::vector<const Node*> out;
  for_each_child(n, [&](const Node& c) {
    if (is_element_node(c)) out.push_back(&c);
  });
  return out;
}

std::string_view name(const Node& n) { return element_name(n); }
std::string_view attr(const Node& n, std::string_view key) { return element_attribute(n, key).value_or(""); }

bool name_in(std::string_view n, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), n) != names.end();
}

std::string trimmed(std::string_view s) { return std::string(trim_white_space(s)); }

// Splits the class attribute at ASCII white space: " post  wide " gives "post" and "wide". The
// views point into the attribute's own storage, so they live as long as the document.
std::vector<std::string_view> class_names(const Node& n) {
  std::vector<std::string_view> out;
  std::string_view rest = attr(n, "class");
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \t\n\f\r");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    // find_first_of gives npos for the last name; the minimum turns that into the rest of the
    // string.
    const std::size_t end = std::min(rest.find_first_of(" \t\n\f\r"), rest.size());
    out.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return out;
}

// Id and class joined by one space, for substring tests. The space is there even when the class is
// missing, so an id of "ad" gives "ad ", which the "ad " token of is_noise_element finds.
std::string id_and_class(const Node& n) { return ascii::lower(fmt::format("{} {}", attr(n, "id"), attr(n, "class"))); }

// ---- choosing the content region ----

struct Selector {
  enum Kind { Tag, Class, Id, RoleMain } kind;
  std::string_view value;
  // Values are compared exactly and in their own letter case. A class has to match as a whole
  // name, so "post" does not match class="post-meta".
  bool matches(const Node& n) const {
    switch (kind) {
      case Tag: return name(n) == value;
      case Id: return attr(n, "id") == value;
      case RoleMain: return attr(n, "role") == "main";
      case Class: {
        const auto names = class_names(n);
        return std::find(names.begin(), names.end(), value) != names.end();
      }
    }
    return false;
  }
};

// The order is the priority: extract_readable takes the earliest entry whose match holds enough
// text, wherever that element stands in the page. The size is spelled out and has to change with
// the list, since a missing entry would become a Tag selector with an empty value.
constexpr std::array<Selector, 16> kContentSelectors = {{
    {Selector::Tag, "article"},         {Selector::Tag, "main"},          {Selector::RoleMain, ""},
    {Selector::Class, "post-content"},  {Selector::Class, "article-content"}, {Selector::Class, "entry-content"},
    {Selector::Class, "post-body"},     {Selector::Id, "content"},        {Selector::Class, "content"},
    {Selector::Id, "article"},          {Selector::Class, "post"},        {Selector::Class, "article"},
    {Selector::Id, "main-content"},     {Selector::Class, "main-content"}, {Selector::Class, "documentation"},
    {Selector::Class, "markdown-body"},
}};

// The first element in document order matching each selector.
std::array<const Node*, kContentSelectors.size()> first_matches(const Node& root) {
  std::array<const Node*, kContentSelectors.size()> found{};
  // A single walk serves all selectors. The callback records its finds on the side and returns
  // false, so find_elements collects nothing; the null test keeps the first match of each
  // selector, as the walk runs in document order.
  find_elements(root, [&](const Node& n) {
    for (std::size_t i = 0; i < kContentSelectors.size(); ++i) {
      if (found[i] == nullptr && kContentSelectors[i].matches(n)) found[i] = &n;
    }
    return false;
  });
  return found;
}

double base_score(std::string_view tag) {
  if (tag == "article" || tag == "main") return 8;
  if (tag == "section") return 4;
  if (tag == "ul" || tag == "ol" || tag == "table") return 1;
  if (tag == "div") return 0;
  if (tag == "nav" || tag == "aside" || tag == "header" || tag == "footer") return -3;
  return -1;
}

// Adds up tag, amount of text, link share, paragraphs and naming hints. An article with 2400 bytes
// of text, a tenth of it in links, four paragraphs and the class "post" gets 8 + 8 + 0 + 4 + 3 =
// 23.
double content_score(const ElementStats& s, const Node& n) {
  double score = base_score(name(n));
  const auto t = static_cast<double>(s.text_len);
  score += std::min(t / 300.0, 8.0);
  // An element without text counts as all links, which avoids a division by zero. An empty div
  // thus scores 0 - 8 = -8 and misses the cut-off of -5 in find_content_scope.
  const double density = s.text_len == 0 ? 1.0 : static_cast<double>(s.link_text_len) / t;
  if (density > 0.6) {
    score -= 8;
  } else if (density > 0.3) {
    score -= 2;
  }
  // One paragraph earns nothing; from two on each gives a point, up to five.
  if (s.paragraphs > 1) score += static_cast<double>(std::min<std::size_t>(s.paragraphs, 5));
  if (s.elements >= 31 && s.text_len < 100) score -= 5;
  const std::string marks = id_and_class(n);
  // The three words share one bonus, however many of them occur, while "main" below has its own:
  // "main-content" earns 3 + 2 = 5.
  if (marks.find("content") != std::string::npos || marks.find("article") != std::string::npos ||
      marks.find("post") != std::string::npos) {
    score += 3;
  }
  if (marks.find("main") != std::string::npos) score += 2;
  return score;
}

// Matches fragments anywhere in id and class, so "navigation" is caught by "nav". That is loose,
// but a hit only costs points during scoring; what gets rendered is decided by the whole names in
// unrenderable_class.
bool is_noise_element(const Node& n) {
  if (name_in(name(n), {"footer", "header", "aside", "nav"})) return true;
  const std::string marks = id_and_class(n);
  static constexpr std::string_view kTokens[] = {"sidebar", "advertisement", "ad-",     "ad ",     "-ad",
                                                 "nav",     "menu",          "footer",  "widget",  "comment",
                                                 "comments", "social",       "share",   "related", "recommend",
                                                 "sponsor", "promoted",      "banner"};
  return std::any_of(std::begin(kTokens), std::end(kTokens),
                     [&](std::string_view t) { return marks.find(t) != std::string::npos; });
}

// Chooses between e itself, one of its children and nothing, by scoring the children. It goes down
// only while a single child clearly carries the content. Null means no region was found, also when
// it comes from a deeper call; the caller then renders the body.
const Node* find_content_scope(const Node& e, int depth = 0) {
  const auto children = child_elements(e);
  const ElementStats own = compute_element_stats(e);
  // A leaf counts from 81 bytes of trimmed text on. These are bytes, not characters: 27 characters
  // of three bytes each are enough.
  if (children.empty()) return own.text_len >= 81 ? &e : nullptr;
  struct Candidate {
    double score;
    const Node* node;
  };
  std::vector<Candidate> candidates;
  for (const Node* c : children) {
    if (name_in(name(*c), {"link", "style", "script", "iframe", "noscript"})) continue;
    double score = content_score(compute_element_stats(*c), *c);
    // The penalty comes before the cut-off, so noise drops out unless it scores well otherwise. A
    // header with 1200 bytes of text and three paragraphs gets -3 + 4 + 3 - 10 = -6 and is
    // dropped.
    if (is_noise_element(*c)) score -= 10;
    if (score > -5) candidates.push_back({score, c});
  }
  if (candidates.empty()) return nullptr;
  // The stable sort keeps document order among equal scores, so the earlier element wins a tie for
  // front().
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  const auto strong = std::count_if(candidates.begin(), candidates.end(), [](const Candidate& c) { return c.score > 2; });
  bool own_text = false;
  for_each_child(e, [&](const Node& c) {
    if (is_text_node(c) && !trim_white_space(text_of(c)).empty()) own_text = true;
  });
  // The content is spread over e when two children are strong, when e has text of its own or when
  // it holds more than 300 bytes in all. Picking one child would then lose the rest.
  if (strong >= 2 || own_text || own.text_len > 300) return &e;
  // Only a nearly empty wrapper, below 150 bytes, is left for its best child. From 150 to 300
  // bytes the decision falls through to the test for a positive score.
  if (strong == 1 && own.text_len < 150 && candidates.front().score > 3) {
    const Node& best = *candidates.front().node;
    const ElementStats s = compute_element_stats(best);
    // Paragraphs or a small subtree show that the child is the content itself; a larger one
    // without paragraphs is taken for another wrapper and searched in turn. The depth bound limits
    // the recursion.
    if (s.paragraphs != 0 || s.elements < 6) return &best;
    return depth >= kMaxWalkDepth ? nullptr : find_content_scope(best, depth + 1);
  }
  const bool positive =
      std::any_of(candidates.begin(), candidates.end(), [](const Candidate& c) { return c.score > 0; });
  return positive ? &e : nullptr;
}

// ---- rendering ----

bool unrenderable_class(const Node& n) {
  static constexpr std::string_view kClasses[] = {"sidebar", "advertisement", "ads",    "ad",     "nav",
                                                  "footer",  "menu",          "widget", "comment", "comments",
                                                  "social",  "share",         "related", "recommend"};
  for (auto c : class_names(n)) {
    if (std::find(std::begin(kClasses), std::end(kClasses), c) != std::end(kClasses)) return true;
  }
  return false;
}

// An image without alternative text gives an empty string, which the callers skip.
std::string image_text(const Node& n) {
  const auto alt = element_attribute(n, "alt");
  return alt && !alt->empty() ? fmt::format("[图片: {}]", *alt) : std::string();
}

// Links whose target means nothing outside the page are reduced to their text by the callers.
bool plain_link_target(std::string_view href) {
  return href.empty() || href.starts_with("#") || href.starts_with("javascript:");
}

// Gathers the trimmed pieces below e in order and joins them with one space each: "see", then a
// link "docs" to "/x", gives "see [docs](/x)". Unknown elements are entered recursively and add
// their text without any marks.
std::string collect_inline_text(const Node& e, int depth = 0) {
  std::vector<std::string> parts;
  for_each_child(e, [&](const Node& c) {
    if (is_text_node(c)) {
      auto t = trimmed(text_of(c));
      if (!t.empty()) parts.push_back(std::move(t));
      return;
    }
    if (!is_element_node(c)) return;
    const std::string_view tag = name(c);
    if (tag == "br") {
      // The space is a piece of its own and gets a joining space on both sides, so "a", br, "b"
      // becomes "a", three spaces, "b". At either end the final trim removes it.
      parts.emplace_back(" ");
    } else if (tag == "img") {
      if (auto t = image_text(c); !t.empty()) parts.push_back(std::move(t));
    } else if (tag == "code") {
      if (auto t = trimmed(node_text(c)); !t.empty()) parts.push_back("`" + t + "`");
    } else if (name_in(tag, {"style", "script", "noscript"})) {
      // nothing
    } else if (tag == "a") {
      // node_text sees text nodes only, so a link that wraps nothing but an image has an empty
      // label and is left out, alternative text included.
      auto t = trimmed(node_text(c));
      if (t.empty()) return;
      const std::string_view href = attr(c, "href");
      parts.push_back(plain_link_target(href) ? t : fmt::format("[{}]({})", t, href));
    } else if (depth < kMaxWalkDepth) {
      // Whatever lies below the depth bound is left out rather than walked.
      if (auto t = collect_inline_text(c, depth + 1); !t.empty()) parts.push_back(std::move(t));
    }
  });
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += parts[i];
  }
  return trimmed(joined);
}

// Recognises paging and home links by their rel value or their label. render_element asks this
// only for links it meets as blocks; links inside a paragraph go through collect_inline_text and
// are kept.
bool is_nav_link(const Node& a) {
  const std::string_view rel = attr(a, "rel");
  if (rel == "prev" || rel == "next" || rel == "previous") return true;
  const std::string t = ascii::lower(collect_inline_text(a));
  if (t.empty()) return false;
  // The first word decides: "next steps" counts as navigation, "nextcloud" does not. With a single
  // word find_first_of gives npos and substr takes all of it. The view points into t.
  const std::string_view first = std::string_view(t).substr(0, t.find_first_of(" \t\n\f\r"));
  if (name_in(first, {"next", "prev", "back", "home", "previous"})) return true;
  // The whole label is compared as well, because in "← previous" the first word is the arrow.
  return name_in(t, {"next →", "next page", "← previous", "previous page"});
}

// Ordered and unordered lists both get "- ". An item is flattened into one string, so a list
// nested in it becomes part of that item's text.
void render_list(const Node& list, std::vector<std::string>& blocks) {
  if (!blocks.empty() && !blocks.back().empty()) blocks.emplace_back();
  for (const Node* li : child_elements(list)) {
    if (name(*li) != "li") continue;
    if (auto t = collect_inline_text(*li); !t.empty()) blocks.push_back("- " + t);
  }
  blocks.emplace_back();
}

// Appends the blocks of e and what lies below it. Blocks are joined with a newline later, so a
// branch that pushes an empty string after its text leaves a blank line there. Branches test for
// empty text before pushing, so that empty paragraphs and headings leave no gap.
void render_element(const Node& e, std::vector<std::string>& blocks, int depth) {
  if (depth > kMaxRenderDepth) return;
  const std::string_view tag = name(e);
  // These subtrees are dropped whole. "header" is not among them, so a page title inside one is
  // still rendered.
  if (name_in(tag, {"nav", "style", "aside", "script", "iframe", "footer", "noscript"})) return;
  if (unrenderable_class(e)) return;
  const auto recurse = [&] {
    for (const Node* c : child_elements(e)) render_element(*c, blocks, depth + 1);
  };
  if (tag == "p") {
    if (auto t = collect_inline_text(e); !t.empty()) {
      blocks.push_back(std::move(t));
      blocks.emplace_back();
    }
  } else if (tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6') {
    if (auto t = collect_inline_text(e); !t.empty()) {
      ensure_trailing_newline(blocks);
      // The digit of the tag name gives the number of marks: "h3" yields '3' - '0' = 3, hence "###
      // ".
      blocks.push_back(std::string(static_cast<std::size_t>(tag[1] - '0'), '#') + " " + t);
      blocks.emplace_back();
    }
  } else if (tag == "ul" || tag == "ol") {
    render_list(e, blocks);
  } else if (tag == "a") {
    auto t = trimmed(node_text(e));
    if (t.empty() || is_nav_link(e)) return;
    const std::string_view href = attr(e, "href");
    blocks.push_back(plain_link_target(href) ? t : fmt::format("[{}]({})", t, href));
  } else if (tag == "img") {
    if (auto t = image_text(e); !t.empty()) blocks.push_back(std::move(t));
  } else if (tag == "br") {
    // Together with the joining newlines this makes a run of three between two blocks, which
    // tidy_lines shortens to two, that is one blank line.
    blocks.emplace_back("\n");
  } else if (tag == "pre") {
    if (auto t = trimmed(node_text(e)); !t.empty()) {
      blocks.push_back("```\n" + t + "\n```");
      blocks.emplace_back();
    }
  } else if (tag == "code") {
    if (auto t = trimmed(node_text(e)); !t.empty()) blocks.push_back("`" + t + "`");
  } else if (tag == "blockquote") {
    if (auto t = collect_inline_text(e); !t.empty()) {
      blocks.push_back("> " + t);
      blocks.emplace_back();
    }
  } else if (tag == "table") {
    ensure_trailing_newline(blocks);
    for (const Node* c : child_elements(e)) {
      // Only parts of a table are followed. thead, tbody and tfoot have no branch of their own and
      // reach their rows through the final else.
      if (name_in(name(*c), {"tr", "thead", "tbody", "tfoot", "col", "caption", "colgroup"})) {
        render_element(*c, blocks, depth + 1);
      }
    }
    blocks.emplace_back();
  } else if (tag == "tr") {
    std::vector<std::string> cells;
    for (const Node* c : child_elements(e)) {
      if (name(*c) != "td" && name(*c) != "th") continue;
      // Empty cells are left out, so a row of "a", "" and "b" reads "| a | b |".
      if (auto t = collect_inline_text(*c); !t.empty()) cells.push_back(std::move(t));
    }
    if (cells.empty()) return;
    // A row adds no blank line after itself, so this call puts one between it and the row before.
    ensure_trailing_newline(blocks);
    blocks.push_back(fmt::format("| {} |", fmt::join(cells, " | ")));
  } else if (tag == "caption") {
    if (auto t = collect_inline_text(e); !t.empty()) {
      ensure_trailing_newline(blocks);
      blocks.push_back("[" + t + "]");
    }
  } else if (tag == "dl") {
    ensure_trailing_newline(blocks);
    for (const Node* c : child_elements(e)) {
      const auto t = collect_inline_text(*c);
      if (t.empty()) continue;
      if (name(*c) == "dt") blocks.push_back("  " + t);
      if (name(*c) == "dd") blocks.push_back("    → " + t);
    }
    blocks.emplace_back();
  } else {
    recurse();
  }
}

// "\n{3,}" -> "\n\n", then "[ \t]+\n" -> "\n".
std::string tidy_lines(std::string_view text) {
  // The two passes run one after the other and the first is not repeated. In "a\n \n\nb" no
  // newline run reaches three, so the first pass keeps it; the second then removes the blank and
  // leaves three newlines.
  std::string collapsed;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\n') {
      std::size_t run = 0;
      while (i + run < text.size() && text[i + run] == '\n') ++run;
      collapsed.append(run >= 3 ? 2 : run, '\n');
      i += run;
    } else {
      collapsed += text[i++];
    }
  }
  std::string out;
  for (std::size_t i = 0; i < collapsed.size();) {
    if (collapsed[i] == ' ' || collapsed[i] == '\t') {
      std::size_t run = 0;
      while (i + run < collapsed.size() && (collapsed[i + run] == ' ' || collapsed[i + run] == '\t')) ++run;
      // Blanks go only when a newline follows directly. Those at the very end are kept here and
      // trimmed by the caller.
      if (i + run >= collapsed.size() || collapsed[i + run] != '\n') out.append(collapsed, i, run);
      i += run;
    } else {
      out += collapsed[i++];
    }
  }
  return out;
}

// Removes `<tag ...>...</tag>` elements (any letter case), as "(?is)<tag[^>]*>[\s\S]*?</tag>" would.
std::string drop_elements(std::string_view text, std::string_view tag) {
  std::string out;
  const std::string open = "<" + std::string(tag);
  const std::string close = "</" + std::string(tag) + ">";
  std::size_t i = 0;
  // For "a<script>x</script>b" start is 1, gt is 8, end is 10 and i moves to 19, leaving "ab".
  // When the opening tag or its closing tag is incomplete the loop stops, and the text from i on
  // is kept as it is.
  while (true) {
    const std::size_t start = find_ignoring_case(text, open, i);
    if (start == std::string_view::npos) break;
    const std::size_t gt = text.find('>', start + open.size());
    if (gt == std::string_view::npos) break;
    const std::size_t end = find_ignoring_case(text, close, gt + 1);
    if (end == std::string_view::npos) break;
    out.append(text.substr(i, start - i));
    i = end + close.size();
  }
  out.append(text.substr(i));
  return out;
}

// The order of the steps matters. Scripts and styles go first because their contents would survive
// the removal of tags; entities are replaced after it, so that "&lt;b&gt;" ends up as the text
// "<b>" instead of vanishing as a tag.
std::string strip_tags_fallback(std::string_view html) {
  std::string text = drop_elements(drop_elements(html, "script"), "style");
  std::string spaced;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t gt = text[i] == '<' ? text.find('>', i + 1) : std::string::npos;
    // "<>" and a "<" without a later ">" stay as text. A tag leaves a space behind, so the words
    // of neighbouring cells do not run together.
    if (gt != std::string::npos && gt > i + 1) {
      spaced += ' ';
      i = gt + 1;
    } else {
      spaced += text[i++];
    }
  }
  spaced = replace_common_entities(spaced);
  // Every run of white space becomes one space.
  std::string out;
  bool in_space = false;
  for (std::size_t i = 0; i < spaced.size();) {
    const DecodedChar c = decode_char_at(spaced, i);
    if (is_white_space(c.value)) {
      in_space = true;
    } else {
      // The space is written only when another character follows and something precedes it, so the
      // result has no white space at either end.
      if (in_space && !out.empty()) out += ' ';
      in_space = false;
      out.append(spaced, i, c.length);
    }
    i += c.length;
  }
  return out;
}

}  // namespace

std::string limit_chars(std::string_view text, std::uint64_t max_chars) {
  const std::size_t total = char_count(text);
  // Both figures are characters, not bytes. Past this line max_chars is below a size_t value, so
  // the cast further down cannot lose anything. The note comes on top of the limit.
  if (total <= max_chars) return std::string(text);
  return fmt::format("{}...\n\n[Truncated: {} chars total, {} returned]",
                     take_chars(text, static_cast<std::size_t>(max_chars)), total, max_chars);
}

bool looks_like_html(std::string_view text) {
  static constexpr std::string_view kNames[] = {"article", "section", "table", "main", "span", "div", "ul",
                                                "ol",      "li",      "br",    "h1",   "h2",   "h3",  "h4",
                                                "h5",      "h6",      "p",     "a"};
  // Tries each "<" in turn. "a < b" fails because a space follows the sign, and "<abbr>" because a
  // letter follows the name "a"; "<p>" succeeds, and so does a text that ends in "<a".
  for (std::size_t i = text.find('<'); i != std::string_view::npos; i = text.find('<', i + 1)) {
    const std::string_view rest = text.substr(i + 1);
    for (auto n : kNames) {
      if (rest.size() < n.size() || !ascii::iequals(rest.substr(0, n.size()), n)) continue;
      // A word boundary after the name: letters, digits, "_" and non-ASCII characters continue a word.
      if (rest.size() == n.size()) return true;
      // Without the unsigned type a non-ASCII byte could be negative where char is signed, and
      // would then pass the test for being below 0x80.
      const auto next = static_cast<unsigned char>(rest[n.size()]);
      if (!ascii::is_alnum(static_cast<char>(next)) && next != '_' && next < 0x80) return true;
    }
  }
  return false;
}

std::string extract_readable(std::string_view html, std::uint64_t max_chars) {
  const HtmlDocument doc = HtmlDocument::parse_bounded(html);
  const Node* root = nullptr;
  const auto matches = first_matches(doc.root());
  for (const Node* m : matches) {
    // More than 50 bytes are required, so an empty shell with a fitting class does not win. Only
    // the first match of each selector is looked at; if it is too short, the next selector has its
    // turn.
    if (m != nullptr && trim_white_space(node_text(*m)).size() > 50) {
      root = m;
      break;
    }
  }
  if (root == nullptr) {
    const Node* body = doc.first_element("body");
    // The fallback works on the raw input, not on the tree.
    if (body == nullptr) return limit_chars(strip_tags_fallback(html), max_chars);
    const Node* current = body;
    // Steps through at most six wrappers that have exactly one child element, so that scoring
    // starts where the page branches.
    for (int i = 0; i < 6; ++i) {
      const auto kids = child_elements(*current);
      if (kids.size() != 1 || !name_in(name(*kids.front()), {"section", "article", "main", "div"})) break;
      current = kids.front();
    }
    root = find_content_scope(*current);
    if (root == nullptr) root = body;
  }
  std::vector<std::string> blocks;
  render_element(*root, blocks, 0);
  std::string joined;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += blocks[i];
  }
  // The limit is applied last, so the counts in its note refer to the tidied text.
  const std::string tidy = tidy_lines(trim_white_space(joined));
  return limit_chars(trim_white_space(tidy), max_chars);
}

}  // namespace velkor::web
