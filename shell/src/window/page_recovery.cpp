/*
 * Decides, for one window, whether a dead page is loaded again, and builds the static page shown
 * when it is not. PageRecovery asks its ReloadBudget for each reload, and the first refusal is
 * final for that object.
 */
#include "src/window/page_recovery.hpp"

#include <utility>

#include "utils/html_escape.hpp"

namespace velkor::shell::window {

ReloadBudget::ReloadBudget(std::size_t max_reloads, Clock::duration span) : max_(max_reloads), span_(span) {}

// Times are held oldest first, so dropping expired ones from the front suffices; this relies on
// calls coming with non-decreasing times. With 3 reloads per 10 minutes taken at minutes 0, 4 and
// 8, a call at minute 9 is refused, while one at minute 10 would pass.
bool ReloadBudget::take(Clock::time_point now) {
  while (!taken_.empty() && now - taken_.front() >= span_) taken_.pop_front();
  if (taken_.size() >= max_) return false;
  taken_.push_back(now);
  return true;
}

AfterProcessEnd PageRecovery::after(WebProcessEnd end, bool quitting, bool has_page,
                                    ReloadBudget::Clock::time_point now) {
  // Tested before the budget, so ends that need no reload do not use one up.
  if (given_up_ || quitting || end == WebProcessEnd::EndedByProgram || !has_page) return AfterProcessEnd::Leave;
  if (budget_.take(now)) return AfterProcessEnd::Reload;
  given_up_ = true;
  return AfterProcessEnd::GiveUp;
}

std::string page_lost_html(std::string_view title, std::string_view text, std::string_view quit) {
  std::string html =
      "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">"
      "<title>";
  append_html_escaped(html, title);
  html +=
      "</title><style>html,body{margin:0;height:100%;background:#f5f5f7;color:#1d1d1f;"
      "font:15px/1.6 system-ui,sans-serif}main{box-sizing:border-box;max-width:34em;margin:0 auto;"
      "padding:12vh 24px}h1{font-size:20px;margin:0 0 12px}"
      "a{display:inline-block;margin-top:16px;padding:6px 18px;border-radius:6px;background:#1d1d1f;"
      "color:#fff;text-decoration:none}"
      "@media (prefers-color-scheme:dark){html,body{background:#1c1c1e;color:#f2f2f7}a{background:#f2f2f7;"
      "color:#1c1c1e}}"
      "@media (max-height:120px){main{padding:8px 12px}h1{font-size:14px;margin:0}p,a{display:none}}"
      "</style></head><body><main role=\"alert\"><h1 id=\"page-lost-title\">";
  append_html_escaped(html, title);
  html += "</h1><p id=\"page-lost-text\">";
  append_html_escaped(html, text);
  html += "</p><a id=\"page-lost-quit\" href=\"";
  // Appended unescaped: it is a constant without characters special to HTML, unlike the caller's
  // texts.
  html += kPageLostQuitUri;
  html += "\">";
  append_html_escaped(html, quit);
  html += "</a></main></body></html>";
  return html;
}

}  // namespace velkor::shell::window
