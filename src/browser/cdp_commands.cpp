#include "browser/cdp_commands.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace velkor::browser::cdp {

namespace {

std::string text_of(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

CdpResult<std::string> required_text(const Json& obj, const char* key, std::string_view command) {
  if (!obj.is_object()) return std::unexpected(CdpError::decode(fmt::format("{}: the reply is not an object", command)));
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) {
    return std::unexpected(CdpError::decode(fmt::format("{}: the reply has no text {}", command, key)));
  }
  return it->get<std::string>();
}

// Not a coroutine: the command's own coroutine is handed back, to be awaited as a named value (GCC 12
// mishandles string literals and other temporaries inside a co_await expression).
awaitable<CdpResult<Json>> call(CdpConnection& browser, std::string method, Json params, Budget budget = std::nullopt) {
  return browser.send(std::move(method), std::move(params), {}, budget);
}

}  // namespace

CdpResult<BrowserVersion> read_version(const Json& r) {
  if (!r.is_object()) return std::unexpected(CdpError::decode("Browser.getVersion: the reply is not an object"));
  return BrowserVersion{text_of(r, "protocolVersion"), text_of(r, "product"), text_of(r, "revision"),
                        text_of(r, "userAgent"), text_of(r, "jsVersion")};
}

CdpResult<std::vector<TargetInfo>> read_targets(const Json& r) {
  auto infos = r.is_object() ? r.find("targetInfos") : r.end();
  if (!r.is_object() || infos == r.end() || !infos->is_array()) {
    return std::unexpected(CdpError::decode("Target.getTargets: the reply has no targetInfos list"));
  }
  std::vector<TargetInfo> out;
  for (const auto& t : *infos) {
    if (!t.is_object()) continue;
    TargetInfo info{text_of(t, "targetId"), text_of(t, "type"), text_of(t, "title"), text_of(t, "url"), false,
                    text_of(t, "browserContextId")};
    if (auto a = t.find("attached"); a != t.end() && a->is_boolean()) info.attached = a->get<bool>();
    out.push_back(std::move(info));
  }
  return out;
}

CdpResult<EvaluateResult> read_evaluate(const Json& r) {
  if (!r.is_object()) return std::unexpected(CdpError::decode("Runtime.evaluate: the reply is not an object"));
  EvaluateResult out;
  if (auto ex = r.find("exceptionDetails"); ex != r.end() && ex->is_object()) {
    std::string text = text_of(*ex, "text");
    if (auto e = ex->find("exception"); e != ex->end() && e->is_object()) {
      if (auto d = text_of(*e, "description"); !d.empty()) text = d;
    }
    out.exception = text.empty() ? std::string("the script threw") : text;
    return out;
  }
  auto res = r.find("result");
  if (res == r.end() || !res->is_object()) return std::unexpected(CdpError::decode("Runtime.evaluate: the reply has no result"));
  if (auto v = res->find("value"); v != res->end()) out.value = *v;
  return out;
}

awaitable<CdpResult<BrowserVersion>> get_version(CdpConnection& browser, Budget budget) {
  auto op = call(browser, "Browser.getVersion", Json::object(), budget);
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  co_return read_version(*r);
}

awaitable<CdpResult<void>> close_browser(CdpConnection& browser, Budget budget) {
  auto op = call(browser, "Browser.close", Json::object(), budget);
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  co_return CdpResult<void>{};
}

awaitable<CdpResult<std::vector<TargetInfo>>> get_targets(CdpConnection& browser, Budget budget) {
  auto op = call(browser, "Target.getTargets", Json::object(), budget);
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  co_return read_targets(*r);
}

awaitable<CdpResult<std::string>> create_target(CdpConnection& browser, std::string url, std::string context_id,
                                                Budget budget) {
  Json params{{"url", std::move(url)}};
  if (!context_id.empty()) params["browserContextId"] = std::move(context_id);
  auto op = call(browser, "Target.createTarget", std::move(params), budget);
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  co_return required_text(*r, "targetId", "Target.createTarget");
}

awaitable<CdpResult<std::string>> attach_to_target(CdpConnection& browser, std::string target_id, Budget budget) {
  auto op = call(browser, "Target.attachToTarget", Json{{"targetId", std::move(target_id)}, {"flatten", true}}, budget);
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  co_return required_text(*r, "sessionId", "Target.attachToTarget");
}

awaitable<CdpResult<void>> close_target(CdpConnection& browser, std::string target_id) {
  auto op = call(browser, "Target.closeTarget", Json{{"targetId", std::move(target_id)}});
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  co_return CdpResult<void>{};
}

awaitable<CdpResult<CdpPage>> attach_page(std::shared_ptr<CdpConnection> browser, std::string target_id,
                                          Budget budget) {
  auto attach = attach_to_target(*browser, target_id, budget);
  auto session = co_await std::move(attach);
  if (!session) co_return std::unexpected(session.error());
  co_return CdpPage(std::move(browser), std::move(target_id), std::move(*session));
}

awaitable<CdpResult<CdpPage>> open_page(std::shared_ptr<CdpConnection> browser, std::string url, std::string context_id,
                                        Budget budget) {
  const auto started = std::chrono::steady_clock::now();
  auto create = create_target(*browser, std::move(url), std::move(context_id), budget);
  auto target = co_await std::move(create);
  if (!target) co_return std::unexpected(target.error());
  if (budget) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    budget = std::max(*budget - spent, std::chrono::milliseconds(0));
  }
  auto op = attach_page(std::move(browser), std::move(*target), budget);
  co_return co_await std::move(op);
}

awaitable<CdpResult<EvaluateResult>> evaluate(CdpPage& page, std::string expression, Budget budget) {
  Json params{{"expression", std::move(expression)}, {"returnByValue", true}, {"awaitPromise", true}};
  auto op = page.send("Runtime.evaluate", std::move(params), budget);
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  co_return read_evaluate(*r);
}

awaitable<CdpResult<std::optional<std::string>>> navigate(CdpPage& page, std::string url) {
  auto op = page.send("Page.navigate", Json{{"url", std::move(url)}});
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  std::optional<std::string> error;
  if (r->is_object()) {
    if (auto t = text_of(*r, "errorText"); !t.empty()) error = t;
  }
  co_return error;
}

awaitable<CdpResult<void>> enable_dom(CdpPage& page) {
  auto op = page.send("DOM.enable");
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  co_return CdpResult<void>{};
}

awaitable<CdpResult<std::string>> add_script_on_new_document(CdpPage& page, std::string source) {
  auto op = page.send("Page.addScriptToEvaluateOnNewDocument", Json{{"source", std::move(source)}});
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  co_return required_text(*r, "identifier", "Page.addScriptToEvaluateOnNewDocument");
}

awaitable<CdpResult<void>> set_download_behavior(CdpConnection& browser, std::string behavior,
                                                 std::optional<std::string> download_path) {
  Json params{{"behavior", std::move(behavior)}};
  if (download_path) params["downloadPath"] = std::move(*download_path);
  auto op = call(browser, "Browser.setDownloadBehavior", std::move(params));
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  co_return CdpResult<void>{};
}

}  // namespace velkor::browser::cdp
