// The client's image and text searches on the screen. Both capture once, read their template files or
// dictionary from disk on every call and answer in screen coordinates.

#include <algorithm>
#include <cmath>
#include <set>

#include "desktop/client.hpp"
#include "desktop/locate.hpp"
#include "dict_ocr/commands.hpp"
#include "dict_ocr/matcher.hpp"
#include "dict_ocr/store.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/utf8.hpp"

namespace velkor::desktop {
namespace fs = std::filesystem;

namespace {

// The shift gives 536,870,912 bytes, 512 MiB, and the limit applies to each template file on its
// own, not to the list together.
constexpr std::uint64_t kMaxTemplateBytes = std::uint64_t{512} << 20;

// Sent as fallback_hint when the glyph search ran but spelled none of the words. The short replies
// given before the search do not carry it.
constexpr std::string_view kTextHint =
    "未在屏幕区域中找到目标文字。原因可能：1) 字库中不含需要的字符（请先用桌面取字添加到字库）；2) "
    "文字未显示在截取区域内；3) 颜色或背景干扰导致匹配失败。";

// "a | b||c" -> a, b, c
std::vector<std::string> split_list(std::string_view text) {
  // The loop runs while start is at most the size, so empty text and a trailing "|" each make one
  // more pass whose empty piece is dropped. The last piece puts start at size + 1, which ends the
  // loop.
  std::vector<std::string> out;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t at = text.find('|', start);
    if (at == std::string_view::npos) at = text.size();
    const std::string_view piece = trim_white_space(text.substr(start, at - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = at + 1;
  }
  return out;
}

// To four decimals, halves away from zero, as the nearest double: the model reads 0.9722, where the widened
// 32-bit quotient would print as 0.9721999764442444. The whole ten-thousandths are counted in 32-bit
// arithmetic, as the matchers score.
double confidence4(float value) { return static_cast<double>(std::round(value * 10000.0f)) / 10000.0; }

// The file name without folder and last extension, so "/tmp/ok.button.png" answers as "ok.button".
// A name that is not valid UTF-8 becomes empty, which keeps its raw bytes out of the JSON answer.
std::string template_name(const std::string& path) {
  const std::string stem = fs::path(path).stem().string();
  return is_valid_utf8(stem) ? stem : std::string();
}

// Decodes the text to code points, so that words and glyphs are compared by character and not by
// byte. Each step moves on by the length the decoder reports.
std::vector<char32_t> chars_of(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = decode_char_at(text, i);
    out.push_back(c.value);
    i += c.length;
  }
  return out;
}

// The one character of a glyph text, if it has exactly one.
std::optional<char32_t> single_char(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto c = decode_char_at(text, 0);
  // The first character must span the whole text. A glyph whose text holds two characters gives
  // nullopt here and so is never a candidate for a word.
  if (c.length != text.size()) return std::nullopt;
  return c.value;
}

// One hit of a dictionary template, with x in frame pixels. No row is kept: the region is read as
// a single line of text, from left to right.
struct Glyph {
  std::string text;
  std::int32_t x = 0;
  std::uint32_t width = 0;
  float score = 0;
};

}  // namespace

// Templates are tried in the order listed, and the first that reaches the threshold is answered at
// once, without reading the ones after it. If none does, the closest candidate is returned with
// found false, so the caller can judge how near it came.
Result<Json> DesktopClient::find_image(std::string_view template_path, const Json* region,
                                       std::optional<double> threshold, std::stop_token stop) const {
  // A present region, even without a size, names the rectangle to capture.
  auto shot = capture_rect(region_parts(region), region != nullptr);
  if (!shot) return fail(shot.error());
  const Point origin = shot->origin;
  const auto templates = split_list(template_path);
  const Json nothing{{"found", false}, {"x", 0}, {"y", 0}, {"confidence", 0.0}};
  if (templates.empty()) return nothing;
  // Narrowed because the scores are 32-bit: a score of 0.9f widened to double is about 0.89999998
  // and would miss a double threshold of 0.9.
  const float accept = static_cast<float>(threshold.value_or(0.9));

  const locate::Locator locator;
  struct Best {
    locate::LocateResult result;
    std::string name;
  };
  std::optional<Best> best;
  std::optional<std::string> first_failed;
  // Dereferences r.rect, so both callers test it first. The rectangle is in frame pixels, and the
  // capture origin moves it to the screen.
  const auto shape = [&](const locate::LocateResult& r, const std::string& name, bool found) {
    Json out{{"found", found},
             {"x", std::int64_t{r.rect->x} + origin.x},
             {"y", std::int64_t{r.rect->y} + origin.y},
             {"w", r.rect->width},
             {"h", r.rect->height},
             {"confidence", confidence4(r.confidence)},
             {"template", name}};
    if (!found) out["diagnostic"] = "not found: closest candidate below threshold";
    return out;
  };
  for (const auto& path : templates) {
    const std::string name = template_name(path);
    // Read as the file tools read: a regular file of bounded size, never a pipe or device; a name in the
    // home ("~", $HOME) is the file the screenshot tools wrote under that name.
    auto bytes = read_regular_file(expand_home(path).value_or(fs::path(path)), kMaxTemplateBytes);
    if (!bytes) {
      VLOG_WARN("[find_image] 模板文件读取失败 {}: {}", path, bytes.error().message());
      if (!first_failed) first_failed = name;
      continue;
    }
    auto r = locator.find_image(shot->frame, *bytes, stop);
    // Tested before the result, so a cancelled search is reported as cancelled and not logged as a
    // failing template.
    if (stop.stop_requested()) return fail(VelkorError(AgentError::cancelled()));
    if (!r) {
      VLOG_WARN("[find_image] 模板匹配异常 {}: {}", path, r.error().display());
      if (!first_failed) first_failed = name;
      continue;
    }
    if (r->matched && r->rect && r->confidence >= accept) return shape(*r, name, true);
    // Strictly greater, so of two equal scores the template listed first is kept.
    if (!best || r->confidence > best->result.confidence) best = Best{*r, name};
  }
  if (best && best->result.rect) return shape(best->result, best->name, false);
  // A failed template is named only when there is no candidate rectangle to show. With one
  // unreadable and one readable template, a near miss of the second is answered and the first
  // appears only in the log.
  if (first_failed) {
    return Json{{"found", false}, {"x", 0},   {"y", 0},
                {"w", 0},         {"h", 0},   {"confidence", 0.0},
                {"template", *first_failed}, {"diagnostic", "template file not found or unreadable"}};
  }
  return nothing;
}

// Finds single glyphs first, thins them to one line and then looks for the words in that line.
// With no words every template is searched: text holds the line read, while matches stays empty
// and found is false.
Result<Json> DesktopClient::find_text(std::string_view dict_name, std::string_view words, const Json* region,
                                      std::optional<float> sim, std::stop_token stop) const {
  auto shot = capture_region_frame(region);
  if (!shot) return fail(shot.error());
  const auto& image = shot->frame.image;
  const auto rgb = frame_to_rgb(shot->frame);
  const dict_ocr::ColorSpec colour = dict_ocr::analyze_region(rgb).text;

  // Only a name the dictionary folder rule admits names a file; any other is a missing dictionary.
  const auto missing = [&] {
    return fail(VelkorError::tool("字库 '" + std::string(dict_name) + "' 不存在。请先在字库管理中创建/加载该字库。"));
  };
  auto path = dict_ocr::resolve_dict_path(dict_dir(), dict_name);
  if (!path) return missing();
  std::error_code ec;
  (void)fs::status(*path, ec);
  // For a file that does not exist, status sets the error code as well as returning not_found, so
  // this one test covers absent and unreachable paths.
  if (ec) return missing();
  auto store = dict_ocr::DictStore::load(*path);
  if (!store) return fail(VelkorError::tool("加载字库失败: " + store.error().detail()));

  const Json short_form{{"found", false}, {"text", ""}, {"matches", Json::array()}};
  const std::vector<dict_ocr::CharTemplate> all = store->all_templates();
  if (all.empty()) return result_ok(short_form);
  const float min_sim = sim.value_or(1.0f);
  const auto word_list = split_list(words);
  // The characters of all words together: "ab|bc" wants a, b and c, and a template for b is
  // searched once although two words need it.
  std::set<char32_t> wanted;
  for (const auto& w : word_list) {
    for (const char32_t c : chars_of(w)) wanted.insert(c);
  }
  std::vector<const dict_ocr::CharTemplate*> candidates;
  for (const auto& t : all) {
    if (word_list.empty()) {
      candidates.push_back(&t);
      continue;
    }
    const auto c = single_char(t.character);
    if (c && wanted.contains(*c)) candidates.push_back(&t);
  }
  if (candidates.empty()) return result_ok(short_form);

  // The frame is binarised once for all glyphs.
  const dict_ocr::FrameSearch search(rgb, image.width, image.height, colour);
  std::vector<Glyph> glyphs;
  for (const auto* t : candidates) {
    if (stop.stop_requested()) return fail(VelkorError(AgentError::cancelled()));
    for (const auto& hit : search.search(*t, min_sim, stop)) {
      glyphs.push_back(Glyph{t->character, static_cast<std::int32_t>(hit.x), t->width, hit.sim});
    }
  }
  // The test at the top of the loop does not see a stop that arrives during the last template,
  // whose hits may then be incomplete.
  if (stop.stop_requested()) return fail(VelkorError(AgentError::cancelled()));
  // Best scores come first because the thinning below is greedy: a glyph once kept drops the
  // weaker ones that overlap it.
  std::stable_sort(glyphs.begin(), glyphs.end(), [](const Glyph& a, const Glyph& b) { return a.score > b.score; });
  std::vector<Glyph> kept;
  for (auto& g : glyphs) {
    const bool overlaps = std::any_of(kept.begin(), kept.end(), [&](const Glyph& k) {
      const std::uint32_t gap = static_cast<std::uint32_t>(std::abs(std::int64_t{k.x} - g.x));
      // A quarter of the summed widths is half the average width. For widths 12 and 8 the limit is
      // 5: glyphs 4 pixels apart compete and the weaker is dropped, while at 5 pixels both stay.
      return gap < (k.width + g.width) / 4;
    });
    if (!overlaps) kept.push_back(std::move(g));
  }
  // Back to reading order, which the joined line and the neighbour steps below depend on.
  std::stable_sort(kept.begin(), kept.end(), [](const Glyph& a, const Glyph& b) { return a.x < b.x; });

  std::string line;
  for (const auto& g : kept) line += g.text;
  std::uint32_t widest = 0;
  // Taken over all templates and not just the candidates, so the permitted gap does not change
  // with the words asked for.
  for (const auto& t : all) widest = std::max<std::uint32_t>(widest, t.width);
  const std::int64_t max_gap = 2 * std::int64_t{widest};

  std::vector<std::optional<char32_t>> kept_chars;
  for (const auto& g : kept) kept_chars.push_back(single_char(g.text));
  Json hits = Json::array();
  for (const auto& word : word_list) {
    const auto chars = chars_of(word);
    // Skipping an empty word also keeps the loop below finite, since it advances by the word's
    // length after a hit.
    if (chars.empty() || chars.size() > kept.size()) continue;
    // A word found goes on right after its glyphs: occurrences never share a glyph.
    for (std::size_t start = 0; start + chars.size() <= kept.size();) {
      bool spelled = true;
      for (std::size_t k = 0; k < chars.size() && spelled; ++k) {
        const std::size_t i = start + k;
        spelled = kept_chars[i] == chars[k];
        if (spelled && k > 0) {
          const std::int64_t step = std::int64_t{kept[i].x} - kept[i - 1].x;
          // With a widest template of 12 the limit is 24: glyphs at 100 and 110 can follow each
          // other, glyphs at 100 and 130 cannot.
          spelled = step > 0 && step <= max_gap;
        }
      }
      if (!spelled) {
        ++start;
        continue;
      }
      const std::int64_t left = kept[start].x;
      std::int64_t right = left;
      float total = 0;
      for (std::size_t k = 0; k < chars.size(); ++k) {
        // The maximum is needed because an earlier wide glyph can reach past a later narrow one.
        // Glyphs at 100 and 110, both 12 wide, give right 122 and a width of 22.
        right = std::max(right, std::int64_t{kept[start + k].x} + kept[start + k].width);
        total += kept[start + k].score;
      }
      // The confidence is the mean of the glyph scores, and y is the top of the captured region,
      // not the row of the word.
      hits.push_back(Json{{"word", word},
                          {"x", left + shot->origin.x},
                          {"y", shot->origin.y},
                          {"width", static_cast<std::uint64_t>(right - left)},
                          {"confidence", confidence4(total / static_cast<float>(chars.size()))}});
      start += chars.size();
    }
  }
  const bool found = !hits.empty();
  // Counted before hits is moved into the answer, where matches is built ahead of match_count.
  const auto count = hits.size();
  return result_ok(Json{{"found", found},
                        {"text", line},
                        {"matches", std::move(hits)},
                        {"match_count", count},
                        {"fallback_hint", found ? Json(nullptr) : Json(kTextHint)}});
}

}  // namespace velkor::desktop
