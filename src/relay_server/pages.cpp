/*
 * Builds the relay's own answers as complete strings. Both HTML pages assemble a body and hand it
 * to page, which adds the shared head and style; json_error builds its object through the JSON
 * library instead.
 */
#include "relay_server/pages.hpp"

#include "core/texts.hpp"
#include "utils/html_escape.hpp"
#include "utils/json.hpp"

namespace velkor::relay_server {

namespace {

constexpr std::string_view kStyle =
    "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#0f1115;"
    "color:#e6e8ee;font:16px/1.5 system-ui,sans-serif}main{width:min(92vw,420px);padding:24px}"
    "h1{font-size:20px;margin:0 0 12px}p{margin:0 0 16px;color:#b6bac6}.notice{color:#f0b429}"
    "label{display:block;margin:12px 0 4px}input{box-sizing:border-box;width:100%;padding:10px;border-radius:8px;"
    "border:1px solid #3a3f4b;background:#181b22;color:inherit;font:inherit}"
    "button{margin-top:20px;width:100%;padding:10px;border:0;border-radius:8px;background:#f0b429;color:#1a1d24;font:inherit}";

// The body goes in as markup, unescaped, so the callers escape each text they put into it.
std::string page(std::string_view body) {
  return "<!doctype html><html lang=\"zh\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>" +
         html_escaped(render(TextCode::RelayServerSignInTitle)) + "</title><style>" + std::string(kStyle) +
         "</style></head><body><main>" + std::string(body) + "</main></body></html>";
}

}  // namespace

// The form has no enctype, so a browser posts it as application/x-www-form-urlencoded, with the
// members "device" and "caller_token".
std::string sign_in_page(std::string_view device, std::string_view notice) {
  std::string body = "<h1>" + html_escaped(render(TextCode::RelayServerSignInTitle)) + "</h1>";
  if (!notice.empty()) body += "<p class=\"notice\" role=\"alert\">" + html_escaped(notice) + "</p>";
  body += "<p>" + html_escaped(render(TextCode::RelayServerSignInHint)) + "</p>";
  body += "<form method=\"post\" action=\"/_relay/sign-in\">";
  body += "<label for=\"device\">" + html_escaped(render(TextCode::RelayServerSignInDevice)) + "</label>";
  // The id given is filled in for the user to keep or correct. It sits inside a quoted attribute,
  // so it is escaped first.
  body += "<input id=\"device\" name=\"device\" autocomplete=\"off\" required value=\"" + html_escaped(device) + "\">";
  body += "<label for=\"caller_token\">" + html_escaped(render(TextCode::RelayServerSignInToken)) + "</label>";
  body += "<input id=\"caller_token\" name=\"caller_token\" type=\"password\" autocomplete=\"off\" required>";
  body += "<button type=\"submit\">" + html_escaped(render(TextCode::RelayServerSignInSubmit)) + "</button></form>";
  return page(body);
}

std::string notice_page(std::string_view notice) {
  return page("<h1>" + html_escaped(render(TextCode::RelayServerSignInTitle)) + "</h1><p class=\"notice\" role=\"alert\">" +
              html_escaped(notice) + "</p>");
}

std::string json_error(std::string_view text) {
  Json j = Json::object();
  // The dump escapes quotes and control characters, so a text such as no "x" still yields valid
  // JSON.
  j["error"] = std::string(text);
  return j.dump();
}

}  // namespace velkor::relay_server
