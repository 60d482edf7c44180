#pragma once
// Typed calls for the commands the browser code sends: the reply read into a record, a reply of the wrong
// shape a Decode error.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "browser/cdp_connection.hpp"

namespace velkor::browser::cdp {

using boost::asio::awaitable;
using Budget = std::optional<std::chrono::milliseconds>;

struct BrowserVersion {
  std::string protocol_version;
  std::string product;
  std::string revision;
  std::string user_agent;
  std::string js_version;
};

struct TargetInfo {
  std::string target_id;
  std::string type;
  std::string title;
  std::string url;
  bool attached = false;
  std::string browser_context_id;  // empty when the browser does not say
};

// Browser.getVersion
awaitable<CdpResult<BrowserVersion>> get_version(CdpConnection& browser, Budget budget = std::nullopt);
// Browser.close
awaitable<CdpResult<void>> close_browser(CdpConnection& browser, Budget budget = std::nullopt);
// Target.getTargets
awaitable<CdpResult<std::vector<TargetInfo>>> get_targets(CdpConnection& browser, Budget budget = std::nullopt);
// Target.createTarget (in the browser context `context_id`, empty: the default one): the new target's id.
awaitable<CdpResult<std::string>> create_target(CdpConnection& browser, std::string url, std::string context_id = {},
                                                Budget budget = std::nullopt);
// Target.attachToTarget with flatten: the session id.
awaitable<CdpResult<std::string>> attach_to_target(CdpConnection& browser, std::string target_id,
                                                   Budget budget = std::nullopt);
// Target.closeTarget
awaitable<CdpResult<void>> close_target(CdpConnection& browser, std::string target_id);
// A new page at `url` (in the browser context `context_id`, empty: the default one) with a flattened session
// to it; `budget` bounds the two commands together.
awaitable<CdpResult<CdpPage>> open_page(std::shared_ptr<CdpConnection> browser, std::string url,
                                        std::string context_id = {}, Budget budget = std::nullopt);
// A flattened session to an existing target.
awaitable<CdpResult<CdpPage>> attach_page(std::shared_ptr<CdpConnection> browser, std::string target_id,
                                          Budget budget = std::nullopt);

struct EvaluateResult {
  Json value;                      // the value (by value), null for undefined
  std::optional<std::string> exception;  // the thrown exception's description, when the script threw
};
// Runtime.evaluate by value, awaiting a promise.
awaitable<CdpResult<EvaluateResult>> evaluate(CdpPage& page, std::string expression, Budget budget = std::nullopt);
// Page.navigate: the loader's error text, when the browser reports one.
awaitable<CdpResult<std::optional<std::string>>> navigate(CdpPage& page, std::string url);
// DOM.enable
awaitable<CdpResult<void>> enable_dom(CdpPage& page);
// Page.addScriptToEvaluateOnNewDocument: the script's identifier.
awaitable<CdpResult<std::string>> add_script_on_new_document(CdpPage& page, std::string source);
// Browser.setDownloadBehavior with a download folder.
awaitable<CdpResult<void>> set_download_behavior(CdpConnection& browser, std::string behavior,
                                                 std::optional<std::string> download_path);

// Reads a Browser.getVersion reply.
CdpResult<BrowserVersion> read_version(const Json& result);
// Reads a Target.getTargets reply.
CdpResult<std::vector<TargetInfo>> read_targets(const Json& result);
// Reads a Runtime.evaluate reply.
CdpResult<EvaluateResult> read_evaluate(const Json& result);

}  // namespace velkor::browser::cdp
