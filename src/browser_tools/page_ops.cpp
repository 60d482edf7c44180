#include "browser_tools/page_ops.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include <unistd.h>

#include <fmt/format.h>

#include "browser/cdp_commands.hpp"
#include "browser/client.hpp"
#include "net/url.hpp"
#include "browser_tools/cookie_import.hpp"
#include "security/write_rule.hpp"
#include "browser_tools/definitions.hpp"
#include "browser_tools/download_follow.hpp"
#include "browser_tools/dropped_folder.hpp"
#include "browser_tools/page_helpers.hpp"
#include "browser_tools/safe_storage_key.hpp"
#include "session/media.hpp"
#include "tools/execution.hpp"
#include "tools/tool_def.hpp"
#include "utils/fs.hpp"
#include "utils/local_places.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::browser_tools {
namespace page_ops_detail {

// Why an operation failed, sorted by what the caller does about it.
struct Failure {
  enum class Kind : std::uint8_t { Plain, Dead, Navigated };
  std::string text;
  Kind kind = Kind::Plain;
  // Dead before the operation reached its page: it did nothing there.
  bool untouched = false;
};
template <typename T>
using Step = std::expected<T, Failure>;

}  // namespace page_ops_detail

namespace {

using page_ops_detail::Failure;
using page_ops_detail::Step;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using boost::asio::awaitable;
using browser::BrowserClient;
using browser::BrowserError;
using browser::BrowserPage;
using browser::CdpError;
using browser::CdpPage;
using browser::shown_address;
using browser::shown_title;

constexpr std::chrono::milliseconds kCommandBudget{10000};
// An in-page call that waits for an element gets this much beyond its own wait.
constexpr std::chrono::milliseconds kCallMargin{5000};
// How long a click that began a navigation waits for the new page's load event.
constexpr std::chrono::milliseconds kClickLoadBound{10000};
constexpr std::chrono::milliseconds kHistoryBound{25000};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool under(const fs::path& path, const fs::path& root) {
  const auto mismatch = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return mismatch.first == root.end();
}

Failure from_browser(const BrowserError& e) {
  return {e.to_string(), e.kind() == BrowserError::Kind::Connection ? Failure::Kind::Dead : Failure::Kind::Plain};
}

Failure from_cdp(const CdpError& e) {
  switch (e.kind()) {
    case CdpError::Kind::WebSocket:
    case CdpError::Kind::Io:
    case CdpError::Kind::NoResponse:
    case CdpError::Kind::ChannelSend:
    case CdpError::Kind::ConnectTimeout: return {e.to_string(), Failure::Kind::Dead};
    case CdpError::Kind::Protocol:
      if (contains(e.text(), "context was destroyed") || contains(e.text(), "navigated or closed")) {
        return {e.to_string(), Failure::Kind::Navigated};
      }
      return {e.to_string(), Failure::Kind::Plain};
    case CdpError::Kind::Decode:
    case CdpError::Kind::Timeout: break;
  }
  return {e.to_string(), Failure::Kind::Plain};
}

// The texts the page helpers throw, as the model reads them.
Failure from_page_exception(const std::string& raw) {
  std::string text = raw;
  if (text.starts_with("Error: ")) text.erase(0, 7);
  if (const auto nl = text.find('\n'); nl != std::string::npos) text.erase(nl);
  if (text.starts_with("STALE:")) {
    return {fmt::format("Ref {} is stale: it comes from an earlier page map, or its element is gone (the page navigated "
                        "or changed). Take a new snapshot with browser_snapshot and use its refs.",
                        text.substr(6))};
  }
  if (text.starts_with("NOTFOUND:")) {
    return {fmt::format("Element not found: {}. Take a new snapshot (browser_snapshot) to see what the page holds, or "
                        "wait for it with browser_wait_for.",
                        text.substr(9))};
  }
  if (text.starts_with("SELECTOR:")) return {"Invalid CSS selector: " + text.substr(9)};
  if (text.starts_with("OTHERFRAME:")) {
    return {fmt::format("Ref {} belongs to another frame than the one this call runs in (a frame's refs read "
                        "@f<frame>:<n>, the page's own @<n>); a script of browser_exec runs in one frame. Use the refs "
                        "of one frame per call, from a new snapshot.",
                        text.substr(11))};
  }
  if (contains(raw, "context was destroyed") || contains(raw, "navigated or closed")) {
    return {raw, Failure::Kind::Navigated};
  }
  return {"JavaScript error: " + raw};
}

std::string js(std::string_view text) { return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string text_arg(const Json& a, const char* key) {
  if (!a.is_object()) return {};
  auto it = a.find(key);
  return it != a.end() && it->is_string() ? it->get<std::string>() : std::string();
}
std::optional<bool> flag_arg(const Json& a, const char* key) {
  if (!a.is_object()) return std::nullopt;
  auto it = a.find(key);
  if (it == a.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}
std::optional<std::int64_t> int_arg(const Json& a, const char* key) {
  if (!a.is_object()) return std::nullopt;
  auto it = a.find(key);
  if (it == a.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}
std::chrono::milliseconds effect_window(const Json& a) {
  const auto ms = int_arg(a, "effect_verify_ms");
  return ms && *ms >= 0 ? std::chrono::milliseconds(std::min<std::int64_t>(*ms, 60000)) : kEffectWindow;
}

// The element a call names: `selector` or its alias `ref`.
std::string target_arg(const Json& a) {
  std::string t = text_arg(a, "selector");
  if (t.empty()) t = text_arg(a, "ref");
  return std::string(trim_white_space(t));
}

// Whether `connection` ends within `bound`.
awaitable<bool> ends_within(const std::shared_ptr<browser::CdpConnection>& connection, std::chrono::milliseconds bound) {
  // Any event of the browser wakes the wait; so does the connection's end.
  auto events = connection->subscribe("");
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!connection->is_closed()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) co_return false;
    auto next = events->next(left);
    (void)co_await std::move(next);
  }
  co_return true;
}

// The page an operation works in, taken before it does anything there: a connection that ended by then, or
// a browser with windows that could open no tab and has none left or ends soon after (it quits with its last
// window), fails it untouched. A headless browser has no window to lose: its failures are its own.
awaitable<Step<std::shared_ptr<BrowserPage>>> current_page(BrowserClient& c) {
  auto get = c.get_or_create_page();
  auto page = co_await std::move(get);
  if (!page) {
    Failure failed = from_browser(page.error());
    if (failed.kind == Failure::Kind::Plain && !c.page && c.browser && c.launched_headless != true) {
      const std::shared_ptr<browser::CdpConnection> connection = c.browser;
      auto list = browser::cdp::get_targets(*connection, kCommandBudget);
      auto targets = co_await std::move(list);
      const bool tabs_left = targets && std::ranges::any_of(*targets, [](const browser::cdp::TargetInfo& t) {
                               return t.type == "page";
                             });
      // The tab the user closed last may still be listed while the browser quits.
      bool quitting = !tabs_left;
      if (!quitting) {
        auto ending = ends_within(connection, c.quit_bound);
        quitting = co_await std::move(ending);
      }
      if (quitting) failed.kind = Failure::Kind::Dead;
    }
    failed.untouched = failed.kind == Failure::Kind::Dead;
    co_return std::unexpected(std::move(failed));
  }
  if (c.browser && c.browser->is_closed()) {
    co_return std::unexpected(Failure{"the connection to the browser ended before the operation reached its page",
                                      Failure::Kind::Dead, true});
  }
  co_return *page;
}

// Where the page helpers run: the page's own document, or the document of one of its frames of another
// origin, reached through that frame's own session (a process of its own) or the session of the document
// that holds it. `world` is the helpers' world there (0: none yet) and `epoch` that of the document whose
// map gave the refs the model holds.
struct Site {
  CdpPage cdp;
  std::int64_t* world = nullptr;
  std::string epoch;
  bool frame = false;
};

Site page_site(BrowserPage& page) { return Site{page.cdp, &page.helper_world, page.snapshot_epoch, false}; }

// What a call in a world that holds no helpers answers: the world is not the one they were put in.
constexpr std::string_view kNoHelpers = "__velkorNoHelpers";

// One call of the page helpers in their isolated world: `call` is an expression over `h`; its value, by value.
// The helpers' script goes with the first call in a world; later calls are the call alone (a world that
// turns out not to hold them gets the script again).
awaitable<Step<Json>> helpers(Site site, std::string call, std::chrono::milliseconds budget) {
  const std::string with_script = fmt::format(
      "({}, (async () => {{ const h = globalThis.__velkor; return ({}); }})())", kPageHelpersScript, call);
  const std::string alone = fmt::format(
      "(async () => {{ const h = globalThis.__velkor; if (!h || h.v !== 1) return '{}'; return ({}); }})()", kNoHelpers, call);
  CdpPage& cdp = site.cdp;
  std::int64_t& world = *site.world;
  bool script = world == 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (world == 0) {
      script = true;
      Json params{{"frameId", cdp.target_id()}, {"worldName", "velkor"}, {"grantUniveralAccess", false}};
      auto make = cdp.send("Page.createIsolatedWorld", std::move(params), kCommandBudget);
      auto made = co_await std::move(make);
      if (!made && site.frame && made.error().kind() == CdpError::Kind::Protocol) {
        co_return std::unexpected(Failure{"the frame is gone or has not loaded (" + made.error().text() +
                                          "); take a new snapshot with browser_snapshot"});
      }
      if (!made) co_return std::unexpected(from_cdp(made.error()));
      const auto id = made->find("executionContextId");
      if (id == made->end() || !id->is_number_integer()) {
        co_return std::unexpected(Failure{"Page.createIsolatedWorld answered no execution context"});
      }
      world = id->get<std::int64_t>();
    }
    Json params{{"expression", script ? with_script : alone}, {"contextId", world}, {"returnByValue", true},
                {"awaitPromise", true},     {"userGesture", true}};
    auto send = cdp.send("Runtime.evaluate", std::move(params), budget);
    auto reply = co_await std::move(send);
    if (!reply) {
      // The document the world belonged to is gone: the next one gets a world of its own.
      if (reply.error().kind() == CdpError::Kind::Protocol && contains(reply.error().text(), "Cannot find context")) {
        world = 0;
        continue;
      }
      co_return std::unexpected(from_cdp(reply.error()));
    }
    auto read = browser::cdp::read_evaluate(*reply);
    if (!read) co_return std::unexpected(from_cdp(read.error()));
    if (read->exception) co_return std::unexpected(from_page_exception(*read->exception));
    if (!script && read->value.is_string() && read->value.get<std::string>() == kNoHelpers) {
      script = true;
      continue;
    }
    co_return std::move(read->value);
  }
  co_return std::unexpected(Failure{"the page's documents kept changing; take a snapshot when it has settled"});
}

awaitable<Step<Json>> helpers(BrowserPage& page, std::string call, std::chrono::milliseconds budget) {
  return helpers(page_site(page), std::move(call), budget);
}

awaitable<Step<Json>> send(BrowserPage& page, std::string method, Json params,
                           std::chrono::milliseconds budget = kCommandBudget) {
  auto op = page.cdp.send(std::move(method), std::move(params), budget);
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(from_cdp(r.error()));
  co_return std::move(*r);
}

std::string with_notes(std::string text, BrowserPage& page) {
  for (const std::string& note : page.notes->take()) text += "\n[browser] " + note;
  if (page.connection_notes) {
    for (const std::string& note : page.connection_notes->take()) text += "\n[browser] " + note;
  }
  return text;
}

std::string member_text(const Json& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// ---- the operations ----

std::optional<std::string> unsupported_scheme(std::string_view url) {
  const std::string lowered = [&] {
    std::string s(trim_white_space(url));
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }();
  if (lowered.starts_with("http://") || lowered.starts_with("https://") || lowered == "about:blank") return std::nullopt;
  const auto colon = lowered.find(':');
  const std::string scheme = colon == std::string::npos ? std::string() : lowered.substr(0, colon);
  return fmt::format(
      "Only http:, https: and about:blank addresses are opened in the browser{}. Give a full http(s) URL; for local "
      "files use the file tools.",
      scheme.empty() ? std::string(" (the address has no scheme)") : fmt::format(" (not '{}:')", scheme));
}

// How many levels of frames of other origins the map follows.
constexpr int kRemoteFrameDepth = 3;

// The frame id of the frame the `index`th unreadable iframe of the site's last map shows.
awaitable<std::optional<std::string>> remote_frame_id(Site& site, std::size_t index) {
  auto eval = site.cdp.send("Runtime.evaluate",
                            Json{{"expression", fmt::format("globalThis.__velkor.remoteFrame({})", index)},
                                 {"contextId", *site.world}},
                            kCommandBudget);
  auto reply = co_await std::move(eval);
  if (!reply || !reply->contains("result")) co_return std::nullopt;
  const std::string object = member_text((*reply)["result"], "objectId");
  if (object.empty()) co_return std::nullopt;
  auto describe = site.cdp.send("DOM.describeNode", Json{{"objectId", object}}, kCommandBudget);
  auto node = co_await std::move(describe);
  auto release = site.cdp.send("Runtime.releaseObject", Json{{"objectId", object}}, kCommandBudget);
  (void)co_await std::move(release);
  if (!node || !node->contains("node")) co_return std::nullopt;
  const std::string frame = member_text((*node)["node"], "frameId");
  if (frame.empty()) co_return std::nullopt;
  co_return frame;
}

// The page's number for a frame it maps (1-based): the same frame keeps its number while the page's
// document holds.
std::size_t frame_number(BrowserPage& page, const std::string& frame_id, const std::string& session_id, bool own_target,
                         std::size_t parent) {
  for (std::size_t i = 0; i < page.mapped_frames.size(); ++i) {
    auto& known = page.mapped_frames[i];
    if (known.frame_id != frame_id) continue;
    if (known.session_id != session_id) {
      // Another session is another document: its world and its refs start again.
      known.session_id = session_id;
      known.own_target = own_target;
      known.parent = parent;
      known.helper_world = 0;
      known.epoch.clear();
    }
    return i + 1;
  }
  page.mapped_frames.push_back(
      {.frame_id = frame_id, .session_id = session_id, .own_target = own_target, .parent = parent,
       .page_epoch = page.snapshot_epoch});
  return page.mapped_frames.size();
}

Site frame_site(BrowserPage& page, std::size_t number) {
  auto& f = page.mapped_frames[number - 1];
  return Site{CdpPage(page.cdp.connection(), f.frame_id, f.session_id), &f.helper_world, f.epoch, true};
}

// The event types whose listeners make an element a click target.
constexpr std::array<std::string_view, 7> kClickEvents{"click",     "mousedown",  "mouseup", "pointerdown",
                                                       "pointerup", "touchstart", "touchend"};
// The most elements with listeners of their own one map marks: a page that binds one to each of a
// hundred thousand cells costs no more than this many.
constexpr std::size_t kListenedBound = 2000;
constexpr std::string_view kListenerGroup = "velkor-listeners";
// The objects of the marked elements, let go apart from the listeners' (after they were used).
constexpr std::string_view kMarkGroup = "velkor-marks";

// `backend_node` as an object of the helpers' world (empty when it is not of the site's document).
awaitable<std::string> node_object(CdpPage cdp, std::int64_t backend_node, std::int64_t world) {
  auto resolve = cdp.send("DOM.resolveNode",
                          Json{{"backendNodeId", backend_node}, {"executionContextId", world}, {"objectGroup", kMarkGroup}},
                          kCommandBudget);
  auto node = co_await std::move(resolve);
  co_return node && node->contains("object") ? member_text((*node)["object"], "objectId") : std::string();
}

awaitable<void> release_objects(CdpPage cdp, std::string_view group) {
  auto release = cdp.send("Runtime.releaseObjectGroup", Json{{"objectGroup", group}}, kCommandBudget);
  (void)co_await std::move(release);
}

// What the next helpers call starts with when no element was marked: the marks of an earlier read go.
constexpr std::string_view kNoListeners = "h.markListened(), ";

// Marks in the helpers' world the elements of the site's document that have click listeners of their own.
// The page's script cannot be asked which those are (its listeners live in its own world); the debugger
// lists them, with the node each sits on. Answers what the next helpers call is to start with.
awaitable<std::string> mark_listeners(Site site) {
  // A frame's session may be that of the document holding it, whose page world is not the frame's: its
  // map goes without listeners.
  if (site.frame) co_return std::string(kNoListeners);
  if (*site.world == 0) {
    auto ready = helpers(site, "h.epoch", kCommandBudget);
    if (!co_await std::move(ready)) co_return std::string(kNoListeners);
  }
  const std::int64_t world = *site.world;
  // The document as the page's own world holds it: the debugger lists the listeners of the world the
  // object comes from (reading every world's instead walks into the browser's own shadow trees of form
  // controls, which stalls the renderer for seconds).
  auto evaluate = site.cdp.send("Runtime.evaluate", Json{{"expression", "document"}, {"objectGroup", kListenerGroup}},
                                kCommandBudget);
  auto document = co_await std::move(evaluate);
  const std::string object = document && document->contains("result") ? member_text((*document)["result"], "objectId") : "";
  std::vector<std::int64_t> nodes;
  if (!object.empty()) {
    auto list = site.cdp.send("DOMDebugger.getEventListeners", Json{{"objectId", object}, {"depth", -1}, {"pierce", false}},
                              kCommandBudget);
    auto listeners = co_await std::move(list);
    std::set<std::int64_t> seen;
    if (listeners) {
      for (const Json& l : listeners->value("listeners", Json::array())) {
        const std::string type = member_text(l, "type");
        const std::int64_t node = l.value("backendNodeId", std::int64_t{0});
        if (node <= 0 || std::ranges::find(kClickEvents, type) == kClickEvents.end() || !seen.insert(node).second) continue;
        nodes.push_back(node);
        if (nodes.size() >= kListenedBound) break;
      }
    }
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  // The objects the debugger made for the read are let go on the side.
  boost::asio::co_spawn(executor, release_objects(site.cdp, kListenerGroup), boost::asio::detached);
  if (nodes.empty()) co_return std::string(kNoListeners);
  // One round trip for all of them: each node's object is asked for at once.
  Json arguments = Json::array();
  {
    using Resolving = decltype(boost::asio::co_spawn(executor, node_object(site.cdp, 0, 0), boost::asio::deferred));
    std::vector<Resolving> resolving;
    resolving.reserve(nodes.size());
    for (const std::int64_t node : nodes) {
      resolving.push_back(boost::asio::co_spawn(executor, node_object(site.cdp, node, world), boost::asio::deferred));
    }
    auto all = boost::asio::experimental::make_parallel_group(std::move(resolving))
                   .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
    auto [order, failures, objects] = co_await std::move(all);
    (void)order;
    for (std::size_t i = 0; i < objects.size(); ++i) {
      if (!failures[i] && !objects[i].empty()) arguments.push_back(Json{{"objectId", objects[i]}});
    }
  }
  auto mark = site.cdp.send("Runtime.callFunctionOn",
                            Json{{"functionDeclaration", "function (...els) { return globalThis.__velkor.markListened(...els); }"},
                                 {"executionContextId", world},
                                 {"arguments", std::move(arguments)},
                                 {"returnByValue", true}},
                            kCommandBudget);
  auto marked = co_await std::move(mark);
  boost::asio::co_spawn(executor, release_objects(site.cdp, kMarkGroup), boost::asio::detached);
  co_return marked ? std::string() : std::string(kNoListeners);
}

// The whole answer's budget, which the page's own lines and every frame mapped through its own session
// share.
struct MapBudget {
  std::size_t total = kSnapshotBudget;
  std::size_t used = 0;
  std::size_t frames_left_out = 0;
  std::size_t left() const { return used < total ? total - used : 0; }
};
// A frame is mapped only when this much of the budget is left for it.
constexpr std::size_t kFrameShare = 200;

// A frame's lines in the map, under its header.
std::string frame_block(std::string_view label, std::string_view lines) {
  return fmt::format("\n── 嵌套 frame：{} ──\n{}\n── frame 结束 ──", label, lines);
}

// The address the frame `frame_id` did not load (its document the browser's error page), when so.
awaitable<std::optional<std::string>> unloaded_address(BrowserPage& page, Site& site, std::string frame_id,
                                                       std::optional<std::string> own_session) {
  CdpPage where = own_session ? CdpPage(page.cdp.connection(), frame_id, *own_session) : site.cdp;
  auto read = where.send("Page.getFrameTree", Json::object(), kCommandBudget);
  auto tree = co_await std::move(read);
  if (!tree || !tree->contains("frameTree")) co_return std::nullopt;
  // Depth first, bounded: a page of a thousand frames is read no further than that.
  std::vector<const Json*> open{&(*tree)["frameTree"]};
  for (std::size_t seen = 0; !open.empty() && seen < 1000; ++seen) {
    const Json* node = open.back();
    open.pop_back();
    const Json frame = node->value("frame", Json::object());
    if (member_text(frame, "id") == frame_id) {
      const std::string unreachable = member_text(frame, "unreachableUrl");
      if (unreachable.empty()) co_return std::nullopt;
      co_return unreachable;
    }
    if (const auto kids = node->find("childFrames"); kids != node->end() && kids->is_array()) {
      for (const Json& kid : *kids) open.push_back(&kid);
    }
  }
  co_return std::nullopt;
}

// What the map says of a frame that did not load `url`: the guard's refusal and its way, else that it
// failed.
std::string unloaded_line(BrowserPage& page, const std::string& url) {
  std::optional<std::string> refusal;
  if (const auto parts = net::parse_url(url); parts && parts->port > 0 && parts->port <= 65535) {
    const std::string host = browser::proxy_host(*parts);
    const auto port = static_cast<std::uint16_t>(parts->port);
    refusal = page.notes->refusal_of(host, port);
    if (!refusal && page.connection_notes) refusal = page.connection_notes->refusal_of(host, port);
  }
  if (refusal) return fmt::format("(refused, not opened: {} — {})", shown_address(url), *refusal);
  return fmt::format("(not loaded: {} could not be opened)", shown_address(url));
}

// The map of a site (the page itself, or its frame of that `number`): its own lines, with each frame it
// cannot read mapped in its place through that frame's session; the frames that have no session (or do not
// answer) are added to `unreadable`.
awaitable<Step<std::string>> map_site(BrowserPage& page, Site site, std::size_t number, Json opts, int depth,
                                      std::vector<std::string>& unreadable, MapBudget& budget) {
  opts["budget"] = budget.left();
  auto listen = mark_listeners(site);
  const std::string first = co_await std::move(listen);
  auto call = helpers(site, fmt::format("{}h.mapPage({})", first, opts.dump(-1, ' ', false, Json::error_handler_t::replace)),
                      kCommandBudget + kCallMargin);
  auto value = co_await std::move(call);
  if (!value) co_return std::unexpected(value.error());
  const std::string epoch = member_text(*value, "epoch");
  if (number == 0) {
    if (epoch != page.snapshot_epoch) page.mapped_frames.clear();
    page.snapshot_epoch = epoch;
  } else {
    page.mapped_frames[number - 1].epoch = epoch;
    page.mapped_frames[number - 1].page_epoch = page.snapshot_epoch;
  }
  std::string text = member_text(*value, "text");
  const Json remote = value->value("remote", Json::array());
  budget.used += text.size();
  for (std::size_t i = 0; i < remote.size(); ++i) {
    const std::string label = remote[i].is_string() ? remote[i].get<std::string>() : std::string("iframe");
    const std::string marker = std::string("\n\0frame:", 8) + std::to_string(i);
    auto at = text.find(marker);
    // A frame past the map's budget left no marker: the truncation note already says there is more.
    if (at == std::string::npos || (at + marker.size() < text.size() && text[at + marker.size()] != '\n')) continue;
    std::string block;
    std::optional<std::string> frame_id;
    if (depth < kRemoteFrameDepth) {
      auto find = remote_frame_id(site, i);
      frame_id = co_await std::move(find);
    }
    // A frame in a process of its own has a session of its own; another origin's frame in the same process
    // is reached through the session of the document that holds it.
    const auto own = frame_id ? page.frames->session_of(*frame_id) : std::nullopt;
    // A frame whose address did not load (the guard refused it, or it failed) shows the browser's error
    // page: the map says which, and how to open it when the guard stood in the way.
    if (frame_id) {
      auto failing = unloaded_address(page, site, *frame_id, own);
      if (const auto failed = co_await std::move(failing)) {
        const std::string block = frame_block(label, unloaded_line(page, *failed));
        budget.used += block.size();
        text.replace(at, marker.size(), block);
        continue;
      }
    }
    if (frame_id && budget.left() < kFrameShare) {
      ++budget.frames_left_out;
      text.erase(at, marker.size());
      continue;
    }
    if (frame_id) {
      const std::size_t inner_number = frame_number(page, *frame_id, own.value_or(site.cdp.session_id()), own.has_value(), number);
      Json inner = opts;
      inner["frame"] = std::to_string(inner_number);
      inner.erase("selector");
      auto map = map_site(page, frame_site(page, inner_number), inner_number, inner, depth + 1, unreadable, budget);
      auto inner_text = co_await std::move(map);
      if (inner_text) {
        std::string lines = *inner_text;
        // The frame's own heading line ("Page: …") gives way to the frame's header.
        if (const auto nl = lines.find('\n'); lines.starts_with("Page: ")) lines = nl == std::string::npos ? "" : lines.substr(nl + 1);
        block = frame_block(label, lines);
        budget.used += block.size() - lines.size();
      } else {
        VLOG_INFO("[Browser] a frame of the page was not mapped: {}", inner_text.error().text);
      }
    }
    if (block.empty()) unreadable.push_back(label);
    text.replace(at, marker.size(), block);
  }
  co_return text;
}

awaitable<Step<std::string>> snapshot_text(BrowserPage& page, bool full, std::string selector, std::size_t budget) {
  Json opts{{"full", full}, {"remote", true}, {"frame", nullptr}};
  if (!selector.empty()) opts["selector"] = selector;
  std::vector<std::string> unreadable;
  MapBudget shared{.total = budget};
  auto map = map_site(page, page_site(page), 0, std::move(opts), 0, unreadable, shared);
  auto text = co_await std::move(map);
  if (!text) co_return std::unexpected(text.error());
  if (shared.frames_left_out > 0) {
    *text += fmt::format("\n… [{} frames not mapped: the map's budget of {} characters is spent. Narrow it with selector= "
                         "(a CSS selector of the part you need)]",
                         shared.frames_left_out, budget);
  }
  if (!unreadable.empty()) {
    std::string names;
    for (const std::string& n : unreadable) names += (names.empty() ? "" : ", ") + n;
    *text += fmt::format("\n⚠ {} 个 iframe（跨域/跨进程）未包含在上方快照中：{}", unreadable.size(), names);
  }
  co_return std::move(*text);
}

Failure stale_frame_ref(std::string_view target) {
  return {fmt::format("Ref {} is stale: its frame is gone or navigated, or the page changed since the map that gave "
                      "it. Take a new snapshot with browser_snapshot and use its refs.",
                      target)};
}

// Where an action on `target` runs: the frame a frame ref names (refused when that frame's map is not of the
// page's current document or the frame has left), else the page itself.
Step<Site> site_for(BrowserPage& page, std::string_view target) {
  const auto number = frame_ref_number(target);
  if (!number) return page_site(page);
  if (*number > page.mapped_frames.size()) return std::unexpected(stale_frame_ref(target));
  const auto& f = page.mapped_frames[*number - 1];
  if (f.page_epoch != page.snapshot_epoch || f.epoch.empty() ||
      (f.own_target && page.frames->session_of(f.frame_id) != f.session_id)) {
    return std::unexpected(stale_frame_ref(target));
  }
  return frame_site(page, *number);
}

// The next event of `events` that comes before `deadline`; none once it has passed.
awaitable<std::optional<browser::CdpEvent>> next_before(browser::CdpSubscription& events,
                                                        std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left <= 0ms) co_return std::nullopt;
  auto next = events.next(left);
  co_return co_await std::move(next);
}

// How long a navigation that was aborted waits for the download it turned into to begin, and then for the
// browser to tell how that download ended: well inside the call's own time-out, so that a long download is
// answered as running rather than the call as timed out.
constexpr std::chrono::milliseconds kDownloadBeginWait{2000};
constexpr std::chrono::milliseconds kDownloadEndWait{15000};
// How long a click or a script follows the downloads it began: its call has half a navigation's time.
constexpr std::chrono::milliseconds kActionDownloadEndWait{5000};

// The lines an action's answer gives the downloads it began, each followed to its end; none when it began
// none.
awaitable<std::string> downloads_told(BrowserClient& c, DownloadWatch& downloads) {
  auto reading = downloads.read(0ms);
  co_await std::move(reading);
  std::string out;
  if (!downloads.begun()) co_return out;
  auto following = downloads.follow(kActionDownloadEndWait);
  for (const FollowedDownload& download : co_await std::move(following)) {
    out += fmt::format("\nIt started a download: {}.", download_told(c, download, kActionDownloadEndWait));
  }
  co_return out;
}

awaitable<Step<std::string>> op_navigate(BrowserClient& c, const Json& a) {
  const std::string url(trim_white_space(text_arg(a, "url")));
  if (url.empty()) co_return std::unexpected(Failure{"browser_navigate needs a url"});
  if (auto refused = unsupported_scheme(url)) co_return std::unexpected(Failure{*refused});
  auto got = current_page(c);
  auto page = co_await std::move(got);
  if (!page) co_return std::unexpected(page.error());
  DownloadWatch downloads(c, **page);
  auto go = c.navigate(url);
  auto went = co_await std::move(go);
  if (!went) {
    // An address that answers with a file ends its navigation as a download: that is what was asked for.
    if (went.error().kind() == BrowserError::Kind::Navigation && contains(went.error().text(), "ERR_ABORTED")) {
      auto reading = downloads.read(kDownloadBeginWait);
      co_await std::move(reading);
      if (downloads.begun()) {
        auto following = downloads.follow(kDownloadEndWait);
        const FollowedDownload download = (co_await std::move(following)).front();
        std::string told = fmt::format("{} started a download: {}", shown_address(url),
                                       download_told(c, download, kDownloadEndWait));
        if (download.end == DownloadEnd::NotSaved) co_return std::unexpected(Failure{std::move(told)});
        co_return told;
      }
    }
    co_return std::unexpected(from_browser(went.error()));
  }
  std::string out = *went;
  auto look = helpers(*c.page, "h.challenge()", kCommandBudget);
  if (auto seen = co_await std::move(look); seen && seen->is_string()) {
    out += fmt::format("\nNote: this page shows a challenge or captcha (\"{}\"). It is not solved or evaded here: ask the "
                       "user to complete it in the browser window, then continue.",
                       std::string(take_chars(seen->get<std::string>(), 100)));
  }
  co_return with_notes(std::move(out), *c.page);
}

awaitable<Step<std::string>> op_snapshot(BrowserClient& c, const Json& a, const OperationOptions& o) {
  auto got = current_page(c);
  auto page = co_await std::move(got);
  if (!page) co_return std::unexpected(page.error());
  const bool full = flag_arg(a, "full").value_or(false);
  const std::string selector = text_arg(a, "selector");
  auto snap = snapshot_text(**page, full, selector, o.snapshot_budget);
  auto text = co_await std::move(snap);
  if (!text) co_return std::unexpected(text.error());
  // The whole page's map is what the next action's changes are told against.
  if (!full && selector.empty()) {
    (*page)->last_map = *text;
    (*page)->last_map_epoch = (*page)->snapshot_epoch;
  }
  co_return with_notes(*text, **page);
}

struct Effect {
  bool changed = false;
  bool navigated = false;
  std::string url;
};

Effect read_effect(const Json& v) {
  Effect e;
  if (!v.is_object()) return e;
  const bool mutated = v.value("mutations", 0) > 0;
  const bool moved = v.value("urlChanged", false);
  // The page's script took the action without changing the page (yet): a handler heard the click, the
  // drop was accepted, a value or the focus changed.
  const bool taken = v.contains("took") && v["took"].is_string();
  e.navigated = v.contains("navigating") && v["navigating"].is_string();
  e.changed = mutated || moved || taken || e.navigated;
  e.url = member_text(v, "url");
  return e;
}

// How long a navigation that stopped loading without a load may take to tell that it became a download.
constexpr std::chrono::milliseconds kDownloadGrace{1000};

// After an action that began a navigation: the new page's load, or its turn into a download, within the
// bound.
awaitable<void> await_load(browser::CdpSubscription& events, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto next = next_before(events, deadline);
    const std::optional<browser::CdpEvent> event = co_await std::move(next);
    if (!event) co_return;
    if (event->method == "Page.loadEventFired" || event->method == "Page.downloadWillBegin" ||
        event->method == "Browser.downloadWillBegin") {
      co_return;
    }
    // Loading stopped without a load: a download tells of itself a moment later, a failed load not at all.
    if (event->method == "Page.frameStoppedLoading") {
      const auto grace = std::chrono::steady_clock::now() + kDownloadGrace;
      if (grace < deadline) deadline = grace;
    }
  }
}

// How long a script's answer waits for the navigation it set going to commit or turn into a download: with
// the download's own follow, well inside the call's time-out.
constexpr std::chrono::milliseconds kScriptNavigationBound{5000};

// What a navigation a script set going became.
enum class NavigationOutcome : std::uint8_t { NewDocument, Download, Untold };

// After a script that set its page navigating: whether that navigation is a new document or a download,
// known once the page's document commits or the download begins (a navigation that stops without either
// may tell of its download a moment later), within kScriptNavigationBound.
awaitable<NavigationOutcome> await_navigation_outcome(browser::CdpSubscription& events) {
  auto deadline = std::chrono::steady_clock::now() + kScriptNavigationBound;
  for (;;) {
    auto next = next_before(events, deadline);
    const std::optional<browser::CdpEvent> event = co_await std::move(next);
    if (!event) co_return NavigationOutcome::Untold;
    const std::string& method = event->method;
    const bool page_committed = method == "Page.frameNavigated" && event->params.contains("frame") &&
                                !event->params["frame"].contains("parentId");
    if (page_committed) co_return NavigationOutcome::NewDocument;
    if (method == "Page.downloadWillBegin" || method == "Browser.downloadWillBegin") co_return NavigationOutcome::Download;
    if (method == "Page.frameStoppedLoading") {
      const auto grace = std::chrono::steady_clock::now() + kDownloadGrace;
      if (grace < deadline) deadline = grace;
    }
  }
}

// Whether the page raised a dialog since the watcher had answered `before` of them: the dialog's note is then
// what the action did, whatever else changed.
bool dialog_since(const BrowserPage& page, std::size_t before) { return page.notes->dialogs() != before; }

// The most characters an action's answer gives to what changed in the map; more, and it gives the short map.
constexpr std::size_t kChangesBudget = 3000;
constexpr std::size_t kShortMapBudget = 2000;

// The ref a map line starts with ("@12", "@f2:5"); empty for a line that lists no element.
std::string_view line_ref(std::string_view line) {
  if (!line.starts_with('@')) return {};
  return line.substr(0, line.find(' '));
}

// The lines of `after` that `before` lacks ("+ ") and those of `before` that `after` lacks ("- "), each in
// its map's order; a line twice in one map counts twice. An element whose line changed (a field's value, a
// box checked) keeps its ref: it is one line, "~ " and its new form, where it stands in the new map.
std::string map_changes(const std::string& before, const std::string& after) {
  const auto split = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(std::move(line));
    return out;
  };
  const std::vector<std::string> old_lines = split(before);
  const std::vector<std::string> new_lines = split(after);
  std::map<std::string_view, int> count;
  for (const std::string& l : old_lines) ++count[l];
  std::vector<const std::string*> added;
  for (const std::string& l : new_lines) {
    if (auto it = count.find(l); it != count.end() && it->second > 0) --it->second;
    else added.push_back(&l);
  }
  count.clear();
  for (const std::string& l : new_lines) ++count[l];
  std::vector<const std::string*> removed;
  for (const std::string& l : old_lines) {
    if (auto it = count.find(l); it != count.end() && it->second > 0) --it->second;
    else removed.push_back(&l);
  }
  // The refs both sides name: those lines changed.
  std::map<std::string_view, int> gone_refs;
  for (const std::string* l : removed) {
    if (const auto ref = line_ref(*l); !ref.empty()) ++gone_refs[ref];
  }
  std::set<std::string_view> changed;
  std::string out;
  for (const std::string* l : added) {
    const auto ref = line_ref(*l);
    const auto it = ref.empty() ? gone_refs.end() : gone_refs.find(ref);
    if (it != gone_refs.end() && it->second > 0) {
      --it->second;
      changed.insert(ref);
      out += "\n~ " + *l;
    } else {
      out += "\n+ " + *l;
    }
  }
  for (const std::string* l : removed) {
    const auto ref = line_ref(*l);
    if (!ref.empty() && changed.contains(ref)) {
      changed.erase(ref);
      continue;
    }
    out += "\n- " + *l;
  }
  return out;
}

// The map as an action answers it: what changed since the tab's last map of the same document, or, for a
// new document (or a change larger than the map's start), the start of the map. The whole map is
// browser_snapshot's. The new map becomes the tab's last.
std::string map_answer(BrowserPage& page, std::string map) {
  std::string out;
  if (!page.last_map.empty() && page.last_map_epoch == page.snapshot_epoch) {
    const std::string changes = map_changes(page.last_map, map);
    if (changes.empty()) {
      out = "The page map did not change (browser_snapshot gives the whole map).";
    } else if (changes.size() <= kChangesBudget) {
      out = "Page map changes since the last map (+ added, - gone, ~ changed; browser_snapshot gives the whole map):" +
            changes;
    }
  }
  if (out.empty()) {
    std::size_t end = map.size() <= kShortMapBudget ? map.size() : map.rfind('\n', kShortMapBudget);
    if (end == std::string::npos || end == 0) end = std::min(map.size(), kShortMapBudget);
    out = map.substr(0, end);
    if (end < map.size()) {
      out += "\n… [the start of the page map; browser_snapshot gives the whole map, selector= a part of it]";
    }
  }
  page.last_map = std::move(map);
  page.last_map_epoch = page.snapshot_epoch;
  return out;
}

awaitable<Step<std::vector<browser::cdp::TargetInfo>>> page_targets(BrowserClient& c);

// The tabs a page opens and the downloads it begins, as an action sees them: the browser's target events
// (discovery is switched on once per connection) and the page's own download events.
class BeyondThePage {
 public:
  static awaitable<BeyondThePage> watch(BrowserClient& c, BrowserPage& page) {
    BeyondThePage beyond;
    beyond.opener_ = page.cdp.target_id();
    beyond.page_ = &page;
    if (c.browser && !c.browser->is_closed()) {
      if (c.discovering_targets != c.browser.get()) {
        auto discover = c.browser->send("Target.setDiscoverTargets", Json{{"discover", true}}, {}, kCommandBudget);
        if (co_await std::move(discover)) c.discovering_targets = c.browser.get();
      }
      // Subscribed after discovery began: the targets that were there already are not told again.
      if (c.discovering_targets == c.browser.get()) {
        beyond.created_ = c.browser->subscribe("Target.targetCreated");
        beyond.changed_ = c.browser->subscribe("Target.targetInfoChanged");
      }
    }
    beyond.downloads_.emplace(c, page);
    co_return beyond;
  }

  struct Told {
    std::string text;  // lines of the action's answer; empty when nothing went beyond the page
    bool download = false;
  };
  // What the action set going beyond its page.
  awaitable<Told> told(BrowserClient& c, std::chrono::milliseconds wait_for_address) {
    std::vector<std::pair<std::string, std::string>> tabs;  // target id, address
    const auto read = [&](browser::CdpSubscription& events, std::chrono::milliseconds wait) -> awaitable<bool> {
      auto next = events.next(wait);
      const std::optional<browser::CdpEvent> event = co_await std::move(next);
      if (!event) co_return false;
      const Json info = event->params.value("targetInfo", Json::object());
      const std::string id = member_text(info, "targetId");
      if (event->method == "Target.targetCreated" && member_text(info, "type") == "page" &&
          member_text(info, "openerId") == opener_) {
        tabs.emplace_back(id, member_text(info, "url"));
      } else if (event->method == "Target.targetInfoChanged") {
        for (auto& [tab, url] : tabs) {
          if (tab == id && !member_text(info, "url").empty()) url = member_text(info, "url");
        }
      }
      co_return true;
    };
    for (auto* events : {created_.get(), changed_.get()}) {
      while (events != nullptr) {
        auto more = read(*events, 0ms);
        if (!co_await std::move(more)) break;
      }
    }
    if (changed_) {
      // A new tab names its address once it starts loading: a moment is waited for that.
      const auto deadline = std::chrono::steady_clock::now() + wait_for_address;
      while (std::ranges::any_of(tabs, [](const auto& t) { return t.second.empty() || t.second == "about:blank"; })) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        auto more = read(*changed_, left);
        if (!co_await std::move(more)) break;
      }
    }
    std::string out;
    if (!tabs.empty()) {
      // The new tab came to the front; the page the model works in stays current, and in front, where it
      // takes input.
      auto front = page_->cdp.send("Page.bringToFront", Json::object(), kCommandBudget);
      (void)co_await std::move(front);
      auto list = page_targets(c);
      auto pages = co_await std::move(list);
      for (const auto& [id, url] : tabs) {
        std::optional<std::size_t> index;
        if (pages) {
          for (std::size_t i = 0; i < pages->size(); ++i) {
            if ((*pages)[i].target_id == id) index = i;
          }
        }
        const std::string where = url.empty() ? std::string("(its address not known yet)") : shown_address(url);
        out += index ? fmt::format("\nIt opened a new tab [{}] at {}; browser_switch_tab with index {} works in it (this "
                                   "tab stays current, its refs valid).",
                                   *index, where, *index)
                     : fmt::format("\nIt opened a new tab at {}; browser_list_tabs lists it.", where);
      }
    }
    auto downloads = downloads_told(c, *downloads_);
    const std::string told = co_await std::move(downloads);
    out += told;
    co_return Told{std::move(out), !told.empty()};
  }

 private:
  std::string opener_;
  BrowserPage* page_ = nullptr;
  std::unique_ptr<browser::CdpSubscription> created_;
  std::unique_ptr<browser::CdpSubscription> changed_;
  std::optional<DownloadWatch> downloads_;
};

// What an action answers after it: what it set going beyond its page (`beyond`, when watched; a new tab, a
// download), whether nothing happened, where the page went, and the map's change (`want_snapshot`).
awaitable<Step<std::string>> effect_report(BrowserClient& c, BrowserPage& page, std::string done, Effect effect,
                                           std::chrono::milliseconds window, browser::CdpSubscription& loads,
                                           bool want_snapshot, std::size_t budget, std::size_t dialogs_before,
                                           BeyondThePage* beyond = nullptr) {
  if (effect.navigated) {
    auto load = await_load(loads, kClickLoadBound);
    co_await std::move(load);
  }
  std::string text = std::move(done);
  if (beyond) {
    auto telling = beyond->told(c, window);
    const BeyondThePage::Told further = co_await std::move(telling);
    if (!further.text.empty()) {
      effect.changed = true;
      text += further.text;
    }
    // A link that answers with a file begins a navigation that ends as a download: the page stays.
    if (further.download) effect.navigated = false;
  }
  std::string map_text;
  if (want_snapshot) {
    auto snap = snapshot_text(page, false, {}, budget);
    auto map = co_await std::move(snap);
    if (map) {
      // A map of the same document that reads otherwise is a change, though no mutation told of it (what a
      // resting pointer shows, a frame that drew itself anew).
      if (!page.last_map.empty() && page.last_map_epoch == page.snapshot_epoch && page.last_map != *map) effect.changed = true;
      map_text = "\n\n" + map_answer(page, std::move(*map));
    } else {
      map_text = "\n(no snapshot: " + map.error().text + ")";
    }
  }
  if (!effect.changed && !dialog_since(page, dialogs_before)) {
    text += fmt::format("\nNote: no change — no DOM mutation or address change within {} ms; the action may not have "
                        "landed.",
                        window.count());
  }
  if (effect.navigated) {
    auto where = helpers(page, "location.href", kCommandBudget);
    auto href = co_await std::move(where);
    text += "\nThe page navigated" + (href && href->is_string() ? " to " + shown_address(href->get<std::string>()) : std::string()) + ".";
  }
  co_return with_notes(std::move(text) + map_text, page);
}

// Where the content box of the frame `frame_id`, which the page's own document holds, sits in the viewport.
awaitable<Step<std::pair<double, double>>> frame_offset(BrowserPage& page, std::string frame_id) {
  auto owner = send(page, "DOM.getFrameOwner", Json{{"frameId", frame_id}});
  auto found = co_await std::move(owner);
  if (!found) co_return std::unexpected(found.error());
  if (!found->contains("backendNodeId")) co_return std::unexpected(Failure{"the frame's place on the page could not be read"});
  auto box = send(page, "DOM.getBoxModel", Json{{"backendNodeId", (*found)["backendNodeId"]}});
  auto model = co_await std::move(box);
  if (!model) co_return std::unexpected(model.error());
  const Json content = model->contains("model") ? (*model)["model"].value("content", Json::array()) : Json::array();
  if (!content.is_array() || content.size() < 2 || !content[0].is_number() || !content[1].is_number()) {
    co_return std::unexpected(Failure{"the frame's place on the page could not be read"});
  }
  co_return std::pair<double, double>{content[0].get<double>(), content[1].get<double>()};
}

// Where the page's own viewport puts a point of the site: a frame the page holds itself is offset by its
// box; one inside another frame is not reached by the page's pointer (none).
awaitable<Step<std::optional<std::pair<double, double>>>> viewport_offset(BrowserPage& page, const Site& site,
                                                                          std::string target) {
  using Offset = std::optional<std::pair<double, double>>;
  if (!site.frame) co_return Offset(std::pair<double, double>{0, 0});
  if (page.mapped_frames[*frame_ref_number(target) - 1].parent != 0) co_return Offset();
  auto find = frame_offset(page, site.cdp.target_id());
  auto found = co_await std::move(find);
  if (!found) co_return std::unexpected(found.error());
  co_return Offset(*found);
}

// The answer of a click on an option of a list.
std::string option_answer(const Json& chosen) {
  std::string names;
  for (const Json& n : chosen.value("chosen", Json::array())) {
    if (n.is_string()) names += (names.empty() ? "" : ", ") + n.get<std::string>();
  }
  if (names.empty()) names = "nothing";
  return fmt::format("Clicked {}; {} now has {} chosen{}", member_text(chosen, "target"), member_text(chosen, "list"),
                     std::string(take_chars(names, 500)),
                     chosen.value("several", false) ? " (a list of several choices: a click adds an option or takes it "
                                                      "out; browser_type sets all of them, one per line)"
                                                    : "");
}

awaitable<Step<std::string>> op_click(BrowserClient& c, const Json& a, const OperationOptions& o) {
  const std::string target = target_arg(a);
  if (target.empty()) co_return std::unexpected(Failure{"browser_click needs selector or ref (an @N ref from browser_snapshot, or a CSS selector)"});
  std::string button = text_arg(a, "button");
  if (button.empty()) button = "left";
  if (button != "left" && button != "right" && button != "middle") {
    co_return std::unexpected(Failure{fmt::format("button must be left, right or middle, not '{}'", button)});
  }
  const bool trusted = button != "left" || flag_arg(a, "trusted").value_or(false);
  const bool want_snapshot = flag_arg(a, "snapshot").value_or(button == "left");
  const auto window = effect_window(a);
  auto got = current_page(c);
  auto page_or = co_await std::move(got);
  if (!page_or) co_return std::unexpected(page_or.error());
  BrowserPage& page = **page_or;
  auto site_or = site_for(page, target);
  if (!site_or) co_return std::unexpected(site_or.error());
  Site& site = *site_or;
  // Subscribed before the click, so a quick load is not missed.
  auto loads = site.cdp.subscribe("");
  auto watching = BeyondThePage::watch(c, page);
  BeyondThePage beyond = co_await std::move(watching);
  const std::size_t dialogs_before = page.notes->dialogs();
  const std::string epoch = js(site.epoch);
  // The page itself, when the click is in one of its frames: what the frame tells it is the click's doing.
  bool top_watched = false;
  if (site.frame) {
    auto top = helpers(page, "h.watchTop()", kCommandBudget);
    top_watched = static_cast<bool>(co_await std::move(top));
  }
  Effect effect;
  std::string done;
  if (!trusted) {
    // The pointer rests on the element before the press, as a person's would: what opens under it (a
    // submenu, a hover card) is open when the press comes, and the page's menus take the item it is on.
    auto aiming = helpers(site, fmt::format("h.aim({}, {}, {}, {})", js(target), epoch, kAutoWait.count(), window.count()),
                          kAutoWait + window + kCallMargin);
    auto aimed = co_await std::move(aiming);
    if (!aimed && aimed.error().kind != Failure::Kind::Navigated) co_return std::unexpected(aimed.error());
    if (!aimed) {
      effect = Effect{.changed = true, .navigated = true};
      done = "Clicked " + target;
    } else if (aimed->value("option", false)) {
      effect = read_effect(*aimed);
      done = option_answer(*aimed);
    } else if (aimed->value("pressed", false)) {
      // Nothing there changes under a resting pointer: the way onto the element and its press were made in
      // the page, as events.
      effect = read_effect(*aimed);
      done = "Clicked " + member_text(*aimed, "target");
    } else {
      bool rested = false;
      {
        auto offsetting = viewport_offset(page, site, target);
        auto offset = co_await std::move(offsetting);
        if (offset && *offset) {
          Json params{{"type", "mouseMoved"},
                      {"x", aimed->value("x", 0.0) + (*offset)->first},
                      {"y", aimed->value("y", 0.0) + (*offset)->second}};
          auto move = send(page, "Input.dispatchMouseEvent", std::move(params));
          rested = static_cast<bool>(co_await std::move(move));
        }
      }
      auto pressing = helpers(site, fmt::format("h.press({}, {})", window.count(), rested ? "true" : "false"),
                              window + kCallMargin);
      auto pressed = co_await std::move(pressing);
      if (!pressed && pressed.error().kind != Failure::Kind::Navigated) co_return std::unexpected(pressed.error());
      // Another epoch answering (or none): the pointer's move or the press brought a new document.
      const bool same_document =
          pressed && pressed->is_object() && member_text(*pressed, "epoch") == member_text(*aimed, "epoch");
      if (same_document && pressed->value("gone", false)) {
        effect = Effect{.changed = true};
        done = fmt::format("The pointer came onto {}, and the page took the element away before the press; nothing was "
                           "pressed. Take a new snapshot to see what is there now.",
                           member_text(*aimed, "target"));
      } else {
        effect = same_document ? read_effect(*pressed) : Effect{.changed = true, .navigated = true};
        done = "Clicked " + member_text(same_document ? *pressed : *aimed, "target");
      }
    }
  } else {
    // The browser's hit test decides where the events go. A press that the element never heard (a frame of
    // its own process that takes no input yet, a box moved since it was measured) is aimed and sent once
    // more; one lost twice is reported, not taken for a click.
    for (int attempt = 0;; ++attempt) {
      auto call = helpers(site, fmt::format("h.pointFor({}, {}, {})", js(target), epoch, kAutoWait.count()),
                          kAutoWait + kCallMargin);
      auto point = co_await std::move(call);
      if (!point) co_return std::unexpected(point.error());
      auto offsetting = viewport_offset(page, site, target);
      auto offset = co_await std::move(offsetting);
      if (!offset) co_return std::unexpected(offset.error());
      // A point in a frame of its own process is a point of that frame: the page's events land where the
      // frame's box sits.
      if (!*offset) {
        co_return std::unexpected(Failure{"Trusted clicks reach frames the page holds itself, not frames inside those; "
                                          "use the default click (trusted=false) there"});
      }
      if (const std::string error = member_text(*point, "error"); !error.empty()) {
        co_return std::unexpected(Failure{"Click not sent: the element is " + error});
      }
      if (const std::string over = member_text(*point, "intercepted"); !over.empty()) {
        co_return std::unexpected(Failure{fmt::format(
            "Click not sent: {} is covered at its centre by {}, which would take the click. Close or move past that "
            "element first (a cookie banner, a fixed header, a dialog), or use the default JS click, which ignores overlays.",
            member_text(*point, "target"), over)});
      }
      const double x = point->value("x", 0.0) + (*offset)->first;
      const double y = point->value("y", 0.0) + (*offset)->second;
      const int mask = button == "left" ? 1 : button == "right" ? 2 : 4;
      for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
        Json params{{"type", type}, {"x", x}, {"y", y}};
        if (std::string_view(type) != "mouseMoved") {
          params["button"] = button;
          params["buttons"] = std::string_view(type) == "mousePressed" ? mask : 0;
          params["clickCount"] = 1;
        }
        auto dispatch = send(page, "Input.dispatchMouseEvent", std::move(params));
        if (auto sent = co_await std::move(dispatch); !sent) co_return std::unexpected(sent.error());
      }
      auto settle = helpers(site, fmt::format("h.settlePending({})", window.count()), window + kCallMargin);
      auto settled = co_await std::move(settle);
      // Another epoch answering (or none): the click brought a new document.
      const bool same_document =
          settled && settled->is_object() && member_text(*settled, "epoch") == member_text(*point, "epoch");
      // Unheard only when the element's document still answers and says so: a click that navigated is a click.
      const bool unheard = same_document && settled->value("reached", Json()) == false;
      if (unheard && attempt == 0) continue;
      if (unheard) {
        co_return std::unexpected(Failure{fmt::format(
            "Click sent twice to {} at ({:.0f}, {:.0f}), but the element heard neither press: the page's hit test "
            "sent them elsewhere (a frame still loading, or the element moving). Take a new snapshot and try again, "
            "or use the default click (trusted=false), which goes to the element directly.",
            member_text(*point, "target"), x, y)});
      }
      effect = same_document ? read_effect(*settled) : Effect{.changed = true, .navigated = true};
      done = fmt::format("Clicked {} ({} button, trusted mouse events)", member_text(*point, "target"), button);
      break;
    }
  }
  if (top_watched) {
    auto read = helpers(page, "h.settleTop()", kCommandBudget);
    if (auto top = co_await std::move(read); top && top->is_object()) {
      const Effect above = read_effect(*top);
      if (above.changed) effect.changed = true;
    }
  }
  if (!effect.changed) {
    // A click by selector before any map: the element's own listeners are read now; one that heard the
    // click took it, though it showed nothing.
    auto listen = mark_listeners(site);
    const std::string first = co_await std::move(listen);
    auto ask = helpers(site, fmt::format("{}h.heard({}, {})", first, js(target), epoch), kCommandBudget);
    if (auto heard = co_await std::move(ask); heard && heard->is_boolean() && heard->get<bool>()) effect.changed = true;
  }
  auto report = effect_report(c, page, std::move(done), effect, window, *loads, want_snapshot, o.snapshot_budget,
                              dialogs_before, &beyond);
  co_return co_await std::move(report);
}

awaitable<Step<std::string>> op_type(BrowserClient& c, const Json& a) {
  const std::string target = target_arg(a);
  if (target.empty()) co_return std::unexpected(Failure{"browser_type needs selector or ref (an @N ref from browser_snapshot, or a CSS selector)"});
  if (!a.contains("text") || !a["text"].is_string()) co_return std::unexpected(Failure{"browser_type needs text"});
  const std::string text = a["text"].get<std::string>();
  auto got = current_page(c);
  auto page_or = co_await std::move(got);
  if (!page_or) co_return std::unexpected(page_or.error());
  BrowserPage& page = **page_or;
  auto site_or = site_for(page, target);
  if (!site_or) co_return std::unexpected(site_or.error());
  Site& site = *site_or;
  const std::size_t dialogs_before = page.notes->dialogs();
  auto call = helpers(site, fmt::format("h.prepareType({}, {}, {}, {})", js(target), js(site.epoch), js(text),
                                        kAutoWait.count()),
                      kAutoWait + kCallMargin);
  auto ready = co_await std::move(call);
  if (!ready) co_return std::unexpected(ready.error());
  if (const std::string error = member_text(*ready, "error"); !error.empty()) {
    co_return std::unexpected(Failure{"Nothing typed: " + error});
  }
  const std::string described = member_text(*ready, "target");
  // What the field reads afterwards: a secret field (a password, a card number, a one-time code) answers
  // only its length, so its value never reaches the model, the session or the log.
  Json reading = *ready;
  if (ready->value("insert", false)) {
    // The editor's own insertion path: rich editors and controlled inputs take it as typing. A frame in a
    // process of its own takes it through its own session.
    auto insert = site.cdp.send("Input.insertText", Json{{"text", text}}, kCommandBudget);
    if (auto inserted = co_await std::move(insert); !inserted) co_return std::unexpected(from_cdp(inserted.error()));
    const std::string read_call = fmt::format("h.readTyped({})", js(text));
    auto read = helpers(site, read_call, kCommandBudget);
    auto typed = co_await std::move(read);
    if (!typed) co_return std::unexpected(typed.error());
    reading = std::move(*typed);
    if (!reading.value("holds", false) && !reading.value("gone", false)) {
      // Some fields drop an insertion; keys one at a time are what they take.
      for (std::string_view rest = text; !rest.empty();) {
        const std::string ch(take_chars(rest, 1));
        rest.remove_prefix(ch.size());
        for (const char* type : {"keyDown", "keyUp"}) {
          Json params{{"type", type}};
          if (std::string_view(type) == "keyDown") params["text"] = ch;
          params["key"] = ch;
          auto key = site.cdp.send("Input.dispatchKeyEvent", std::move(params), kCommandBudget);
          if (auto sent = co_await std::move(key); !sent) co_return std::unexpected(from_cdp(sent.error()));
        }
      }
      auto again = helpers(site, read_call, kCommandBudget);
      auto retyped = co_await std::move(again);
      if (retyped) reading = std::move(*retyped);
    }
  }
  std::string out;
  if (reading.value("gone", false)) {
    out = fmt::format("Typed into {}; the field has left the page since (the page replaced it)", described);
  } else if (reading.value("secret", false)) {
    out = fmt::format("Typed into {}; the field was filled and holds {} characters (the value of a password, card or "
                      "one-time-code field is not read back)",
                      described, reading.value("chars", std::int64_t{0}));
  } else {
    out = fmt::format("Typed into {}; the field now reads \"{}\"", described,
                      std::string(take_chars(member_text(reading, reading.contains("value") ? "value" : "after"), 500)));
  }
  if (!reading.value("changed", true) && !dialog_since(page, dialogs_before)) {
    out += "\nNote: no change — the field's value did not change; the text may not have gone into the right field.";
  }
  co_return with_notes(std::move(out), page);
}

struct KeyDef {
  std::string_view name;
  std::string_view code;
  int key_code;
  std::string_view text;
};
constexpr std::array kKeys{
    KeyDef{"Enter", "Enter", 13, "\r"},      KeyDef{"Tab", "Tab", 9, ""},           KeyDef{"Escape", "Escape", 27, ""},
    KeyDef{"Backspace", "Backspace", 8, ""}, KeyDef{"Delete", "Delete", 46, ""},    KeyDef{"ArrowUp", "ArrowUp", 38, ""},
    KeyDef{"ArrowDown", "ArrowDown", 40, ""}, KeyDef{"ArrowLeft", "ArrowLeft", 37, ""}, KeyDef{"ArrowRight", "ArrowRight", 39, ""},
    KeyDef{"Home", "Home", 36, ""},          KeyDef{"End", "End", 35, ""},          KeyDef{"PageUp", "PageUp", 33, ""},
    KeyDef{"PageDown", "PageDown", 34, ""},  KeyDef{"Space", "Space", 32, " "},     KeyDef{"Insert", "Insert", 45, ""},
    KeyDef{"F1", "F1", 112, ""},  KeyDef{"F2", "F2", 113, ""},  KeyDef{"F3", "F3", 114, ""},  KeyDef{"F4", "F4", 115, ""},
    KeyDef{"F5", "F5", 116, ""},  KeyDef{"F6", "F6", 117, ""},  KeyDef{"F7", "F7", 118, ""},  KeyDef{"F8", "F8", 119, ""},
    KeyDef{"F9", "F9", 120, ""},  KeyDef{"F10", "F10", 121, ""}, KeyDef{"F11", "F11", 122, ""}, KeyDef{"F12", "F12", 123, ""},
};

}  // namespace

std::expected<std::vector<Json>, std::string> key_events(std::string_view chord) {
  if (!is_valid_utf8(chord)) return std::unexpected(std::string("the key is not valid UTF-8 text"));
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto plus = chord.find('+', start);
    // A trailing "+" is the plus key itself ("Control++").
    if (plus == std::string_view::npos || plus + 1 == chord.size()) {
      parts.push_back(chord.substr(start));
      break;
    }
    parts.push_back(chord.substr(start, plus - start));
    start = plus + 1;
  }
  int modifiers = 0;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string_view m = parts[i];
    if (m == "Alt") modifiers |= 1;
    else if (m == "Control" || m == "Ctrl") modifiers |= 2;
    else if (m == "Meta" || m == "Command" || m == "Cmd") modifiers |= 4;
    else if (m == "Shift") modifiers |= 8;
    else return std::unexpected(fmt::format("unknown modifier '{}' (use Alt, Control, Meta or Shift)", m));
  }
  const std::string_view key = parts.back();
  Json down{{"type", "keyDown"}, {"modifiers", modifiers}};
  if (const auto named = std::ranges::find(kKeys, key, &KeyDef::name); named != kKeys.end()) {
    down["key"] = named->name == "Space" ? std::string(" ") : std::string(named->name);
    down["code"] = named->code;
    down["windowsVirtualKeyCode"] = named->key_code;
    if (!named->text.empty() && (modifiers & 7) == 0) down["text"] = named->text;
  } else if (char_count(key) == 1) {
    std::string ch(key);
    const unsigned char first = static_cast<unsigned char>(ch[0]);
    if (ch.size() == 1 && std::isalpha(first)) {
      const char upper = static_cast<char>(std::toupper(first));
      if (modifiers & 8) ch = std::string(1, upper);
      down["code"] = std::string("Key") + upper;
      down["windowsVirtualKeyCode"] = static_cast<int>(upper);
    } else if (ch.size() == 1 && std::isdigit(first)) {
      down["code"] = "Digit" + ch;
      down["windowsVirtualKeyCode"] = static_cast<int>(first);
    }
    down["key"] = ch;
    if ((modifiers & 7) == 0) down["text"] = ch;
  } else {
    return std::unexpected(fmt::format("unknown key '{}': use a named key (Enter, Tab, Escape, ArrowUp, …), one character, "
                                       "or a chord such as Control+c",
                                       key));
  }
  Json up = down;
  up["type"] = "keyUp";
  up.erase("text");
  return std::vector<Json>{std::move(down), std::move(up)};
}

namespace {

awaitable<Step<std::string>> op_press(BrowserClient& c, const Json& a, const OperationOptions& o) {
  const std::string key = text_arg(a, "key");
  if (key.empty()) co_return std::unexpected(Failure{"browser_press needs a key, e.g. Enter or Control+c"});
  auto events = key_events(key);
  if (!events) co_return std::unexpected(Failure{events.error()});
  auto got = current_page(c);
  auto page_or = co_await std::move(got);
  if (!page_or) co_return std::unexpected(page_or.error());
  BrowserPage& page = **page_or;
  auto loads = page.cdp.subscribe("Page.loadEventFired");
  for (Json& e : *events) {
    auto dispatch = send(page, "Input.dispatchKeyEvent", std::move(e));
    if (auto sent = co_await std::move(dispatch); !sent) co_return std::unexpected(sent.error());
  }
  std::string out = "Pressed " + key;
  if (flag_arg(a, "snapshot").value_or(false)) {
    auto snap = snapshot_text(page, false, {}, o.snapshot_budget);
    auto map = co_await std::move(snap);
    out += map ? "\n\n" + map_answer(page, std::move(*map)) : "\n(no snapshot: " + map.error().text + ")";
  }
  co_return with_notes(std::move(out), page);
}

awaitable<Step<std::string>> op_scroll(BrowserClient& c, const Json& a) {
  const std::string direction = text_arg(a, "direction");
  if (direction != "up" && direction != "down") co_return std::unexpected(Failure{"direction must be up or down"});
  const std::int64_t amount = int_arg(a, "amount").value_or(500);
  auto got = current_page(c);
  auto page_or = co_await std::move(got);
  if (!page_or) co_return std::unexpected(page_or.error());
  const std::int64_t by = direction == "up" ? -amount : amount;
  auto call = helpers(**page_or,
                      fmt::format("(() => {{ const from = scrollY; scrollBy(0, {}); return [from, scrollY, "
                                  "document.documentElement.scrollHeight, innerHeight]; }})()",
                                  by),
                      kCommandBudget);
  auto at = co_await std::move(call);
  if (!at) co_return std::unexpected(at.error());
  if (!at->is_array() || at->size() != 4) co_return std::unexpected(Failure{"the page did not report its scroll position"});
  const auto n = [&](std::size_t i) { return (*at)[i].is_number() ? (*at)[i].get<double>() : 0.0; };
  std::string out = fmt::format("Scrolled {} {}px: now at {:.0f}px of {:.0f}px (viewport {:.0f}px)", direction, amount,
                                n(1), n(2), n(3));
  if (n(0) == n(1)) out += "\nNote: the page did not move (already at the " + std::string(direction == "up" ? "top" : "bottom") + ", or it scrolls inside an element).";
  co_return with_notes(std::move(out), **page_or);
}

awaitable<Step<std::string>> op_extract(BrowserClient& c, const Json& a) {
  const std::int64_t max_chars = std::max<std::int64_t>(1, int_arg(a, "max_chars").value_or(8000));
  auto got = current_page(c);
  auto page_or = co_await std::move(got);
  if (!page_or) co_return std::unexpected(page_or.error());
  auto call = helpers(**page_or, fmt::format("h.extractText(null, {})", max_chars), kCommandBudget);
  auto text = co_await std::move(call);
  if (!text) co_return std::unexpected(text.error());
  co_return with_notes(text->is_string() ? text->get<std::string>() : std::string(), **page_or);
}

awaitable<Step<std::string>> op_evaluate(BrowserClient& c, const Json& a) {
  const std::string script = text_arg(a, "script");
  if (script.empty()) co_return std::unexpected(Failure{"browser_evaluate needs a script"});
  auto got = current_page(c);
  auto page_or = co_await std::move(got);
  if (!page_or) co_return std::unexpected(page_or.error());
  BrowserPage& page = **page_or;
  // A script that sends the page to a file (a new address, a link's click, a link that asks to download)
  // begins a download: the page is watched from before it, and what became of the download is told.
  auto mark = helpers(page, "h.watchTop()", kCommandBudget);
  const bool watched = static_cast<bool>(co_await std::move(mark));
  auto navigations = page.cdp.subscribe("");
  DownloadWatch downloads(c, page);
  auto eval = c.evaluate(script);
  auto value = co_await std::move(eval);
  // Read also after a failed script, so the watch ends with the call.
  bool navigated = false;
  if (watched) {
    auto read = helpers(page, "h.settleTop()", kCommandBudget);
    auto seen = co_await std::move(read);
    navigated = seen && read_effect(*seen).navigated;
  }
  if (!value) co_return std::unexpected(from_browser(value.error()));
  std::string text = value->is_string() ? value->get<std::string>()
                     : value->is_null() ? std::string("undefined")
                                        : value->dump(-1, ' ', false, Json::error_handler_t::replace);
  if (char_count(text) > kEvaluateChars) {
    text = fmt::format("{}\n[truncated: {} characters in all]", take_chars(text, kEvaluateChars), char_count(text));
  }
  if (navigated) {
    auto settling = await_navigation_outcome(*navigations);
    co_await std::move(settling);
  }
  auto telling = downloads_told(c, downloads);
  text += co_await std::move(telling);
  co_return with_notes(std::move(text), page);
}

awaitable<Step<std::string>> op_exec(BrowserClient& c, const Json& a) {
  const std::string script = text_arg(a, "script");
  if (script.empty()) co_return std::unexpected(Failure{"browser_exec needs a script"});
  auto got = current_page(c);
  auto page_or = co_await std::move(got);
  if (!page_or) co_return std::unexpected(page_or.error());
  BrowserPage& page = **page_or;
  // A script runs in one document: the frame whose refs it names, else the page itself.
  std::optional<std::size_t> frame;
  for (std::size_t at = script.find("@f"); at != std::string::npos; at = script.find("@f", at + 2)) {
    const auto named = frame_ref_number(std::string_view(script).substr(at));
    if (!named) continue;
    if (frame && *frame != *named) {
      co_return std::unexpected(Failure{fmt::format(
          "The script names refs of two frames (@f{}: and @f{}:); a script runs in one frame. Split it into one "
          "browser_exec per frame.",
          *frame, *named)});
    }
    frame = named;
  }
  auto site_or = frame ? site_for(page, fmt::format("@f{}:", *frame)) : Step<Site>(page_site(page));
  if (!site_or) co_return std::unexpected(site_or.error());
  Site& site = *site_or;
  // The script is compiled apart, so a syntax error is reported as one and not as a failed step.
  const std::string call = fmt::format("(async () => {{ const script = new Function('h', {1}); return h.execRun({0}, script); }})()",
                                       js(site.epoch), js("return (async () => {\n" + script + "\n})();"));
  // A step that clicks a link to a file begins a download: what became of it is told as after a click.
  auto navigations = page.cdp.subscribe("");
  DownloadWatch downloads(c, page);
  auto run = helpers(site, call, std::chrono::seconds(60));
  auto ran = co_await std::move(run);
  // A step that set the page navigating pauses the script until the browser tells what that became: a new
  // document ends it there, a download leaves the page where it is and lets it go on.
  const auto paused = [](const Json& answer) {
    const auto flag = answer.is_object() ? answer.find("paused") : answer.end();
    return flag != answer.end() && flag->is_boolean() && flag->get<bool>();
  };
  while (ran && paused(*ran)) {
    const Json stopped = Json{{"steps", ran->value("steps", Json::array())}};
    auto settling = await_navigation_outcome(*navigations);
    const NavigationOutcome outcome = co_await std::move(settling);
    if (outcome == NavigationOutcome::NewDocument) {
      ran = stopped;
      break;
    }
    std::optional<std::string> download;
    if (outcome == NavigationOutcome::Download) {
      auto reading = downloads.read(0ms);
      co_await std::move(reading);
      auto known = downloads.follow(0ms);
      const std::vector<FollowedDownload> begun = co_await std::move(known);
      download = begun.empty() ? std::string("a file") : begun.back().name;
    }
    auto resume = helpers(site, fmt::format("h.execResume({})", download ? js(*download) : std::string("null")),
                          std::chrono::seconds(60));
    ran = co_await std::move(resume);
    if (!ran && ran.error().kind == Failure::Kind::Dead) break;
    if (!ran || !ran->is_object()) ran = stopped;
  }
  if (!ran) {
    if (ran.error().kind == Failure::Kind::Navigated) {
      co_return std::unexpected(Failure{"The page navigated while the script ran, before its steps could be reported; "
                                        "take a snapshot to see where it is."});
    }
    co_return std::unexpected(ran.error());
  }
  const Json& told = *ran;
  const auto steps = told.is_object() ? told.find("steps") : told.end();
  std::string text = (steps != told.end() ? *steps : Json::array()).dump(-1, ' ', false, Json::error_handler_t::replace);
  auto telling = downloads_told(c, downloads);
  text += co_await std::move(telling);
  co_return with_notes(std::move(text), page);
}

awaitable<Step<std::string>> op_wait_for(BrowserClient& c, const Json& a) {
  const std::string selector = text_arg(a, "selector");
  if (selector.empty()) co_return std::unexpected(Failure{"browser_wait_for needs a selector"});
  std::string state = text_arg(a, "state");
  if (state.empty()) state = "attached";
  if (state != "attached" && state != "visible" && state != "hidden") {
    co_return std::unexpected(Failure{"state must be attached, visible or hidden"});
  }
  const std::int64_t ms = std::clamp<std::int64_t>(int_arg(a, "timeout_ms").value_or(5000), 0, 300000);
  auto got = current_page(c);
  auto page_or = co_await std::move(got);
  if (!page_or) co_return std::unexpected(page_or.error());
  // A document replaced while the wait ran (a navigation begun by the call before, still under way) is no
  // failure: the wait goes on in the next document for what is left of its time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  Step<Json> met = std::unexpected(Failure{});
  for (;;) {
    const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                               std::chrono::milliseconds(0));
    auto call = helpers(**page_or, fmt::format("h.waitFor({}, {}, {})", js(selector), js(state), left.count()), left + kCallMargin);
    met = co_await std::move(call);
    if (met || met.error().kind != Failure::Kind::Navigated || left.count() == 0) break;
  }
  if (!met) co_return std::unexpected(met.error());
  if (!met->is_boolean() || !met->get<bool>()) {
    co_return std::unexpected(Failure{fmt::format("Timed out after {} ms waiting for '{}' to be {}", ms, selector, state)});
  }
  co_return with_notes(fmt::format("'{}' is {}", selector, state), **page_or);
}

awaitable<Step<std::string>> op_history(BrowserClient& c, int delta) {
  auto got = current_page(c);
  auto page_or = co_await std::move(got);
  if (!page_or) co_return std::unexpected(page_or.error());
  BrowserPage& page = **page_or;
  auto list = send(page, "Page.getNavigationHistory", Json::object());
  auto history = co_await std::move(list);
  if (!history) co_return std::unexpected(history.error());
  const auto current = history->value("currentIndex", -1);
  const Json entries = history->value("entries", Json::array());
  const auto index = current + delta;
  if (index < 0 || !entries.is_array() || index >= static_cast<std::int64_t>(entries.size())) {
    co_return std::unexpected(Failure{delta < 0 ? "No earlier page in this tab's history" : "No later page in this tab's history"});
  }
  const Json& entry = entries[static_cast<std::size_t>(index)];
  auto events = page.cdp.subscribe("");
  auto go = send(page, "Page.navigateToHistoryEntry", Json{{"entryId", entry.value("id", 0)}});
  if (auto went = co_await std::move(go); !went) co_return std::unexpected(went.error());
  // A step within the document fires no load, and neither does a page restored from the back-forward
  // cache: each of the three ends the wait.
  const auto deadline = std::chrono::steady_clock::now() + kHistoryBound;
  bool arrived = false;
  while (!arrived) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    auto next = events->next(left);
    const std::optional<browser::CdpEvent> event = co_await std::move(next);
    if (!event) break;
    arrived = event->method == "Page.loadEventFired" || event->method == "Page.navigatedWithinDocument" ||
              (event->method == "Page.frameNavigated" && member_text(event->params, "type") == "BackForwardCacheRestore");
  }
  auto where = helpers(page, "[location.href, document.title]", kCommandBudget);
  auto at = co_await std::move(where);
  std::string url = member_text(entry, "url");
  std::string title = member_text(entry, "title");
  if (at && at->is_array() && at->size() == 2 && (*at)[0].is_string()) {
    url = (*at)[0].get<std::string>();
    title = (*at)[1].is_string() ? (*at)[1].get<std::string>() : title;
  }
  std::string out = fmt::format("Went {} to {}", delta < 0 ? "back" : "forward", shown_address(url));
  if (!arrived) out += fmt::format(" (still loading after {}s)", kHistoryBound.count() / 1000);
  out += ". Title: " + shown_title(title);
  co_return with_notes(std::move(out), page);
}

awaitable<Step<std::vector<browser::cdp::TargetInfo>>> page_targets(BrowserClient& c) {
  if (!c.browser) co_return std::unexpected(Failure{"the browser is not connected"});
  auto list = browser::cdp::get_targets(*c.browser, kCommandBudget);
  auto targets = co_await std::move(list);
  if (!targets) co_return std::unexpected(from_cdp(targets.error()));
  // The tabs of the pages this call works among: no other conversation's, none of the user's own.
  std::vector<browser::cdp::TargetInfo> pages;
  for (auto& t : *targets) {
    if (t.type == "page" && c.scope_holds(t.browser_context_id)) pages.push_back(std::move(t));
  }
  co_return pages;
}

awaitable<Step<std::string>> op_list_tabs(BrowserClient& c) {
  auto ensure = current_page(c);
  if (auto page = co_await std::move(ensure); !page) co_return std::unexpected(page.error());
  auto list = page_targets(c);
  auto pages = co_await std::move(list);
  if (!pages) co_return std::unexpected(pages.error());
  std::string out;
  for (std::size_t i = 0; i < pages->size(); ++i) {
    const auto& t = (*pages)[i];
    const bool current = c.page && c.page->cdp.target_id() == t.target_id;
    out += fmt::format("{}[{}] {} — {} (id: {}){}", i ? "\n" : "", i, t.title.empty() ? "(untitled)" : shown_title(t.title),
                       shown_address(t.url),
                       t.target_id, current ? " ← current" : "");
  }
  co_return out.empty() ? std::string("No open tabs") : out;
}

awaitable<Step<std::string>> op_new_tab(BrowserClient& c, const Json& a) {
  std::string url(trim_white_space(text_arg(a, "url")));
  if (url.empty()) url = "about:blank";
  if (auto refused = unsupported_scheme(url)) co_return std::unexpected(Failure{*refused});
  auto open = c.new_tab(url);
  auto opened = co_await std::move(open);
  if (!opened) co_return std::unexpected(from_browser(opened.error()));
  auto where = helpers(*c.page, "[location.href, document.title]", kCommandBudget);
  auto at = co_await std::move(where);
  std::string shown = url;
  if (at && at->is_array() && at->size() == 2 && (*at)[0].is_string()) {
    shown = fmt::format("{}; it is the current tab. Title: {}", shown_address((*at)[0].get<std::string>()),
                        shown_title((*at)[1].is_string() ? (*at)[1].get<std::string>() : ""));
  } else {
    shown = shown_address(url) + "; it is the current tab";
  }
  co_return with_notes(fmt::format("Opened a new tab (id: {}) at {}", *opened, shown), *c.page);
}

awaitable<Step<std::string>> op_switch_tab(BrowserClient& c, const Json& a) {
  const auto index = int_arg(a, "index");
  if (!index) co_return std::unexpected(Failure{"browser_switch_tab needs an index from browser_list_tabs"});
  auto list = page_targets(c);
  auto pages = co_await std::move(list);
  if (!pages) co_return std::unexpected(pages.error());
  if (*index < 0 || *index >= static_cast<std::int64_t>(pages->size())) {
    co_return std::unexpected(Failure{fmt::format("No tab [{}]: there are {} tabs; list them with browser_list_tabs", *index, pages->size())});
  }
  const auto& t = (*pages)[static_cast<std::size_t>(*index)];
  auto go = c.switch_tab(t.target_id);
  if (auto went = co_await std::move(go); !went) co_return std::unexpected(from_browser(went.error()));
  auto activate = c.browser->send("Target.activateTarget", Json{{"targetId", t.target_id}}, {}, kCommandBudget);
  (void)co_await std::move(activate);  // headless has no window to raise; the tab is current all the same
  co_return with_notes(fmt::format("Switched to tab [{}]: {} — {}", *index, shown_title(t.title), shown_address(t.url)), *c.page);
}

awaitable<Step<std::string>> op_screenshot(BrowserClient& c, const Json& a, const OperationOptions& o) {
  std::string path = text_arg(a, "path");
  if (path.empty()) {
    const auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    path = (c.profile_dir.parent_path() / "screenshots" / fmt::format("screenshot-{}.png", stamp)).string();
  } else if (!fs::path(path).is_absolute()) {
    co_return std::unexpected(Failure{"path must be absolute (e.g. /home/user/page.png), or leave it out"});
  }
  if (o.check_write) {
    if (auto refused = o.check_write(path)) co_return std::unexpected(Failure{"Screenshot not saved: " + *refused});
  }
  auto got = current_page(c);
  auto page_or = co_await std::move(got);
  if (!page_or) co_return std::unexpected(page_or.error());
  auto shoot = send(**page_or, "Page.captureScreenshot", Json{{"format", "png"}}, 30s);
  auto shot = co_await std::move(shoot);
  if (!shot) co_return std::unexpected(shot.error());
  auto bytes = session::decode_base64(member_text(*shot, "data"));
  if (!bytes) co_return std::unexpected(Failure{"the screenshot could not be read: " + bytes.error()});
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (auto written = write_file_atomic(path, *bytes); !written) {
    co_return std::unexpected(Failure{"Screenshot not saved: " + written.error().to_string()});
  }
  co_return with_notes(fmt::format("Screenshot saved to {} ({} bytes, PNG)", path, bytes->size()), **page_or);
}

awaitable<Step<std::string>> op_cookies_get(BrowserClient& c) {
  auto got = current_page(c);
  auto page_or = co_await std::move(got);
  if (!page_or) co_return std::unexpected(page_or.error());
  auto where = helpers(**page_or, "location.href", kCommandBudget);
  auto href = co_await std::move(where);
  if (!href || !href->is_string()) co_return std::unexpected(href ? Failure{"the page has no address"} : href.error());
  auto read = send(**page_or, "Network.getCookies", Json{{"urls", Json::array({href->get<std::string>()})}});
  auto cookies = co_await std::move(read);
  if (!cookies) co_return std::unexpected(cookies.error());
  Json out = Json::array();
  for (const Json& k : cookies->value("cookies", Json::array())) {
    out.push_back(Json{{"name", k.value("name", "")},       {"value", k.value("value", "")},
                       {"domain", k.value("domain", "")},   {"path", k.value("path", "")},
                       {"secure", k.value("secure", false)}, {"httpOnly", k.value("httpOnly", false)}});
  }
  if (out.empty()) co_return with_notes("No cookies for " + shown_address(href->get<std::string>()), **page_or);
  co_return with_notes(out.dump(-1, ' ', false, Json::error_handler_t::replace), **page_or);
}

awaitable<Step<std::string>> op_cookies_set(BrowserClient& c, const Json& a) {
  const std::string name = text_arg(a, "name");
  if (name.empty() || !a.contains("value") || !a["value"].is_string()) {
    co_return std::unexpected(Failure{"browser_cookies_set needs name and value"});
  }
  auto got = current_page(c);
  auto page_or = co_await std::move(got);
  if (!page_or) co_return std::unexpected(page_or.error());
  auto where = helpers(**page_or, "location.href", kCommandBudget);
  auto href = co_await std::move(where);
  if (!href || !href->is_string() || !href->get<std::string>().starts_with("http")) {
    co_return std::unexpected(Failure{"Open a page of the cookie's site first (browser_navigate): cookies are set for the current page's domain"});
  }
  Json params{{"name", name}, {"value", a["value"].get<std::string>()}, {"url", href->get<std::string>()}};
  if (const std::string domain = text_arg(a, "domain"); !domain.empty()) params["domain"] = domain;
  if (const std::string path = text_arg(a, "path"); !path.empty()) params["path"] = path;
  auto put = send(**page_or, "Network.setCookie", std::move(params));
  auto set = co_await std::move(put);
  if (!set) co_return std::unexpected(set.error());
  if (!set->value("success", true)) {
    co_return std::unexpected(Failure{"The browser refused the cookie (a domain that does not match the page, or an invalid name)"});
  }
  co_return fmt::format("Cookie '{}' set for {}", name,
                        shown_address(text_arg(a, "domain").empty() ? href->get<std::string>() : text_arg(a, "domain")));
}

awaitable<Step<std::string>> op_import_cookies(BrowserClient& c, const Json& a) {
  const std::string domain(trim_white_space(text_arg(a, "domain")));
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') co_return std::unexpected(Failure{"No home folder is known, so no browser profile can be found"});
  std::vector<fs::path> files = profile_cookie_files(home);
  // The managed profile's own cookies are already in this browser.
  std::erase_if(files, [&](const fs::path& f) { return under(f, c.profile_dir); });
  if (files.empty()) {
    co_return std::unexpected(Failure{"No Chromium or Chrome profile with a Cookies file was found under ~/.config "
                                      "(chromium, google-chrome, microsoft-edge, Brave); sign in in the browser window instead"});
  }
  // The Secret Service is asked only when a value sealed with its password is met.
  std::optional<SafeStorageMiss> miss;
  const SecretServicePassword keyring = [&]() -> std::optional<std::string> {
    auto found = safe_storage_password();
    if (found) return std::move(*found);
    miss = std::move(found.error());
    return std::nullopt;
  };
  auto read = read_profile_cookies(files.front(), domain, keyring);
  if (!read) co_return std::unexpected(Failure{"Cookies not imported: " + read.error()});
  std::string sealed_note;
  if (read->sealed > 0 && miss) {
    sealed_note = fmt::format(" ({} not imported: they are sealed with the password the Secret Service keeps for the "
                              "browser, and {}; unlock the keyring of the desktop session and import again, or sign in "
                              "in the browser window for those)",
                              read->sealed, miss->text);
  } else if (read->sealed > 0) {
    sealed_note = fmt::format(" ({} not imported: their values do not open with the browser's key; sign in in the "
                              "browser window for those)",
                              read->sealed);
  }
  const std::string scope = domain.empty() ? std::string() : " for " + domain;
  if (read->cookies.empty()) {
    co_return std::unexpected(Failure{fmt::format("No cookies{} in {}{}", scope, files.front().string(), sealed_note)});
  }
  Json cookies = Json::array();
  for (const ProfileCookie& k : read->cookies) {
    Json p{{"name", k.name}, {"value", k.value}, {"path", k.path}, {"secure", k.secure}, {"httpOnly", k.http_only}};
    if (k.host_key.starts_with('.')) {
      p["domain"] = k.host_key;
    } else {
      // A host-only cookie stays host-only: it is set through its address.
      p["url"] = fmt::format("{}://{}{}", k.secure ? "https" : "http", k.host_key, k.path);
    }
    if (k.expires) p["expires"] = *k.expires;
    if (k.same_site >= 0 && k.same_site <= 2) p["sameSite"] = std::array{"None", "Lax", "Strict"}[k.same_site];
    cookies.push_back(std::move(p));
  }
  if (!c.browser) co_return std::unexpected(Failure{"the browser is not connected", Failure::Kind::Dead});
  // Into the browser context of the pages this call works among.
  auto making = c.scope_context();
  auto context = co_await std::move(making);
  if (!context) co_return std::unexpected(from_browser(context.error()));
  Json params{{"cookies", std::move(cookies)}};
  if (!context->empty()) params["browserContextId"] = *context;
  auto put = c.browser->send("Storage.setCookies", std::move(params), {}, kCommandBudget);
  auto set = co_await std::move(put);
  if (!set) co_return std::unexpected(from_cdp(set.error()));
  co_return fmt::format("Imported {} cookies{} from {}{}", read->cookies.size(), scope, files.front().string(), sealed_note);
}

awaitable<Step<std::string>> op_list_downloads(BrowserClient& c) {
  std::error_code ec;
  if (!fs::is_directory(c.download_dir, ec)) co_return std::string("No downloads yet (folder: " + c.download_dir.string() + ")");
  std::vector<std::pair<std::string, std::uintmax_t>> files;
  for (const auto& e : fs::directory_iterator(c.download_dir, ec)) {
    if (e.is_regular_file(ec)) files.emplace_back(e.path().filename().string(), e.file_size(ec));
  }
  std::ranges::sort(files);
  std::string out = fmt::format("Downloads in {}:", c.download_dir.string());
  for (const auto& [name, size] : files) {
    out += fmt::format("\n- {} ({} bytes){}", name, size, name.ends_with(".crdownload") ? " (still downloading)" : "");
  }
  if (files.empty()) out += "\n(none)";
  if (const auto notice = c.download_notice()) out += "\nNote: " + *notice;
  co_return out;
}

// The input element a target names, as a remote object of the helper world: a label's control counts.
awaitable<Step<std::string>> element_object(BrowserPage& page, const std::string& target, bool file_input) {
  auto value = helpers(page, "1", kCommandBudget);  // makes sure the world exists for this document
  if (auto ready = co_await std::move(value); !ready) co_return std::unexpected(ready.error());
  const std::string expression = fmt::format(
      "(() => {{ let el = globalThis.__velkor.resolve({}, {}); if (el.localName === 'label' && el.control) el = "
      "el.control; {} return el; }})()",
      js(target), js(page.snapshot_epoch),
      file_input ? "if (!(el.localName === 'input' && el.type === 'file')) throw new Error('NOTFOUND:' + "
                   "globalThis.__velkor.describe(el) + ' is not a file input (<input type=file>) or its label');"
                 : "");
  auto eval = send(page, "Runtime.evaluate", Json{{"expression", expression}, {"contextId", page.helper_world}});
  auto reply = co_await std::move(eval);
  if (!reply) co_return std::unexpected(reply.error());
  if (auto ex = reply->find("exceptionDetails"); ex != reply->end()) {
    const Json& e = *ex;
    std::string text = e.contains("exception") ? member_text(e["exception"], "description") : member_text(e, "text");
    co_return std::unexpected(from_page_exception(text));
  }
  const std::string id = reply->contains("result") ? member_text((*reply)["result"], "objectId") : std::string();
  if (id.empty()) co_return std::unexpected(Failure{"the element could not be reached"});
  co_return id;
}

awaitable<Step<std::string>> op_upload(BrowserClient& c, const Json& a, const OperationOptions& o) {
  const std::string target = target_arg(a);
  const std::string file = text_arg(a, "file_path");
  if (target.empty() || file.empty()) co_return std::unexpected(Failure{"browser_upload_file needs selector and file_path"});
  if (auto refused = o.check_read ? o.check_read(file) : check_local_read(file, false)) {
    co_return std::unexpected(Failure{"File not uploaded: " + *refused});
  }
  auto got = current_page(c);
  auto page_or = co_await std::move(got);
  if (!page_or) co_return std::unexpected(page_or.error());
  BrowserPage& page = **page_or;
  auto find = element_object(page, target, true);
  auto object = co_await std::move(find);
  if (!object) co_return std::unexpected(object.error());
  auto set = send(page, "DOM.setFileInputFiles", Json{{"files", Json::array({file})}, {"objectId", *object}});
  if (auto done = co_await std::move(set); !done) co_return std::unexpected(done.error());
  auto release = send(page, "Runtime.releaseObject", Json{{"objectId", *object}});
  (void)co_await std::move(release);
  co_return with_notes(fmt::format("Set {} on the file input {}", file, target), page);
}

awaitable<Step<std::string>> op_drag_files(BrowserClient& c, const Json& a, const OperationOptions& o) {
  const std::string target = target_arg(a);
  if (target.empty()) co_return std::unexpected(Failure{"browser_drag_files needs selector or ref of the drop target"});
  Json files = Json::array();
  for (const Json& p : a.value("file_paths", Json::array())) {
    if (!p.is_string()) continue;
    const std::string path = p.get<std::string>();
    if (auto refused = o.check_read ? o.check_read(path) : check_local_read(path, true)) {
      co_return std::unexpected(Failure{"Nothing dragged: " + *refused});
    }
    files.push_back(path);
  }
  if (files.empty()) co_return std::unexpected(Failure{"browser_drag_files needs file_paths (absolute paths)"});
  auto got = current_page(c);
  auto page_or = co_await std::move(got);
  if (!page_or) co_return std::unexpected(page_or.error());
  BrowserPage& page = **page_or;
  auto call = helpers(page, fmt::format("h.pointFor({}, {}, {})", js(target), js(page.snapshot_epoch), kAutoWait.count()),
                      kAutoWait + kCallMargin);
  auto point = co_await std::move(call);
  if (!point) co_return std::unexpected(point.error());
  if (const std::string error = member_text(*point, "error"); !error.empty()) {
    co_return std::unexpected(Failure{"Nothing dragged: the drop target is " + error});
  }
  const std::size_t dialogs_before = page.notes->dialogs();
  const Json data{{"items", Json::array()}, {"files", files}, {"dragOperationsMask", 1}};
  for (const char* type : {"dragEnter", "dragOver", "drop"}) {
    Json params{{"type", type}, {"x", point->value("x", 0.0)}, {"y", point->value("y", 0.0)}, {"data", data}};
    auto drag = send(page, "Input.dispatchDragEvent", std::move(params));
    if (auto sent = co_await std::move(drag); !sent) co_return std::unexpected(sent.error());
  }
  auto settle = helpers(page, fmt::format("h.settlePending({})", kEffectWindow.count()), kEffectWindow + kCallMargin);
  auto settled = co_await std::move(settle);
  const Effect effect = settled ? read_effect(*settled) : Effect{.changed = true};
  std::string out = fmt::format("Dropped {} item(s) on {}", files.size(), member_text(*point, "target"));
  if (!effect.changed && !dialog_since(page, dialogs_before)) {
    out += fmt::format("\nNote: no change — the page neither took the drop nor changed within {} ms; it may not accept "
                       "dropped files there.",
                       kEffectWindow.count());
  }
  co_return with_notes(std::move(out), page);
}

awaitable<Step<std::string>> op_close(BrowserClient& c) {
  auto end = c.close();
  co_await std::move(end);
  co_return std::string("Browser closed");
}

// The browser operations, in name order: what a call carries out. Which tool runs which, and the tools'
// facts (time-outs, whether a call only reads, whether it offers accept_dialog), are the tools'
// declarations' (definitions/browser_tools.json); the family checks at its start that every declared
// operation is built here and every one built here is declared (operation_mismatches).
using Operation = awaitable<Step<std::string>> (*)(BrowserClient&, const Json&, const OperationOptions&);
struct NamedOperation {
  std::string_view name;
  Operation run;
};
const std::array<NamedOperation, 23> kOperations{{
    {"back", [](BrowserClient& c, const Json&, const OperationOptions&) { return op_history(c, -1); }},
    {"click", [](BrowserClient& c, const Json& a, const OperationOptions& o) { return op_click(c, a, o); }},
    {"close", [](BrowserClient& c, const Json&, const OperationOptions&) { return op_close(c); }},
    {"cookies_get", [](BrowserClient& c, const Json&, const OperationOptions&) { return op_cookies_get(c); }},
    {"cookies_set", [](BrowserClient& c, const Json& a, const OperationOptions&) { return op_cookies_set(c, a); }},
    {"drag_files", [](BrowserClient& c, const Json& a, const OperationOptions& o) { return op_drag_files(c, a, o); }},
    {"evaluate", [](BrowserClient& c, const Json& a, const OperationOptions&) { return op_evaluate(c, a); }},
    {"exec", [](BrowserClient& c, const Json& a, const OperationOptions&) { return op_exec(c, a); }},
    {"extract", [](BrowserClient& c, const Json& a, const OperationOptions&) { return op_extract(c, a); }},
    {"forward", [](BrowserClient& c, const Json&, const OperationOptions&) { return op_history(c, 1); }},
    {"import_cookies", [](BrowserClient& c, const Json& a, const OperationOptions&) { return op_import_cookies(c, a); }},
    {"list_downloads", [](BrowserClient& c, const Json&, const OperationOptions&) { return op_list_downloads(c); }},
    {"list_tabs", [](BrowserClient& c, const Json&, const OperationOptions&) { return op_list_tabs(c); }},
    {"navigate", [](BrowserClient& c, const Json& a, const OperationOptions&) { return op_navigate(c, a); }},
    {"new_tab", [](BrowserClient& c, const Json& a, const OperationOptions&) { return op_new_tab(c, a); }},
    {"press", [](BrowserClient& c, const Json& a, const OperationOptions& o) { return op_press(c, a, o); }},
    {"screenshot", [](BrowserClient& c, const Json& a, const OperationOptions& o) { return op_screenshot(c, a, o); }},
    {"scroll", [](BrowserClient& c, const Json& a, const OperationOptions&) { return op_scroll(c, a); }},
    {"snapshot", [](BrowserClient& c, const Json& a, const OperationOptions& o) { return op_snapshot(c, a, o); }},
    {"switch_tab", [](BrowserClient& c, const Json& a, const OperationOptions&) { return op_switch_tab(c, a); }},
    {"type", [](BrowserClient& c, const Json& a, const OperationOptions&) { return op_type(c, a); }},
    {"upload_file", [](BrowserClient& c, const Json& a, const OperationOptions& o) { return op_upload(c, a, o); }},
    {"wait_for", [](BrowserClient& c, const Json& a, const OperationOptions&) { return op_wait_for(c, a); }},
}};

const NamedOperation* find_named(std::string_view operation) {
  const auto it = std::ranges::find(kOperations, operation, &NamedOperation::name);
  return it == kOperations.end() ? nullptr : &*it;
}

// What a browser tool's declaration says of its call: the operation it carries out, and whether it takes
// accept_dialog (and prompt_text), which those that run the page's own handlers offer.
struct DeclaredCall {
  std::string operation;
  bool takes_dialog = false;
};

const std::map<std::string, DeclaredCall, std::less<>>& declared_calls() {
  static const std::map<std::string, DeclaredCall, std::less<>> all = [] {
    std::map<std::string, DeclaredCall, std::less<>> out;
    for (const ToolDefinition& d : browser_tool_schemas()) {
      const Json& properties = d.function.parameters.is_object() ? d.function.parameters.value("properties", Json::object())
                                                                  : Json::object();
      out.emplace(d.function.name, DeclaredCall{.operation = browser_declaration(d.function.name).operation,
                                                .takes_dialog = properties.is_object() && properties.contains("accept_dialog")});
    }
    return out;
  }();
  return all;
}

// The operation the tool's declaration names, when it is built; null otherwise.
const NamedOperation* operation_of(std::string_view name) {
  const auto& calls = declared_calls();
  const auto it = calls.find(name);
  return it == calls.end() ? nullptr : find_named(it->second.operation);
}

browser::DialogConsent dialog_consent(std::string_view name, const Json& a) {
  const auto& calls = declared_calls();
  const auto it = calls.find(name);
  browser::DialogConsent consent{.offered = it != calls.end() && it->second.takes_dialog};
  if (!consent.offered) return consent;
  consent.accept = flag_arg(a, "accept_dialog").value_or(false);
  if (a.is_object() && a.contains("prompt_text") && a["prompt_text"].is_string()) {
    consent.prompt_text = a["prompt_text"].get<std::string>();
  }
  return consent;
}

// The consent of one operation, given to the watchers of the page it starts on and taken back when it ends.
class DialogScope {
 public:
  DialogScope(BrowserClient& c, browser::DialogConsent consent) {
    if (!c.page) return;
    for (auto notes : {c.page->notes, c.page->connection_notes}) {
      if (!notes) continue;
      notes->set_consent(consent);
      held_.push_back(std::move(notes));
    }
  }
  ~DialogScope() {
    for (const auto& notes : held_) notes->set_consent(std::nullopt);
  }
  DialogScope(const DialogScope&) = delete;
  DialogScope& operator=(const DialogScope&) = delete;

 private:
  std::vector<std::shared_ptr<browser::PageNotes>> held_;
};

// Only for a tool whose operation is built (run_operation asks first).
awaitable<Step<std::string>> dispatch_with_consent(BrowserClient& c, const std::string& name, const Json& a,
                                                   const OperationOptions& o) {
  const DialogScope dialogs(c, dialog_consent(name, a));
  auto op = operation_of(name)->run(c, a, o);
  co_return co_await std::move(op);
}


}  // namespace

std::string bounded_answer(std::string_view text, std::size_t budget) {
  const std::size_t total = char_count(text);
  if (total <= budget) return std::string(text);
  // The end: whole last lines, up to a sixth of the budget (a map's closing line, the page's notes).
  const std::size_t tail_budget = budget / 6;
  std::size_t tail_at = text.size();
  std::size_t tail_chars = 0;
  while (tail_at > 0) {
    const auto nl = text.rfind('\n', tail_at - 1);
    const std::size_t line_start = nl == std::string_view::npos ? 0 : nl;
    const std::size_t chars = char_count(text.substr(line_start, tail_at - line_start));
    if (tail_chars + chars > tail_budget || line_start == 0) break;
    tail_chars += chars;
    tail_at = line_start;
  }
  const std::string_view tail = text.substr(tail_at);
  // The start: whole lines up to what is left (one cut line when the first is longer than that).
  const std::size_t note_room = 120;
  const std::size_t head_budget = budget > tail_chars + note_room ? budget - tail_chars - note_room : budget / 2;
  std::string_view head = take_chars(text.substr(0, tail_at), head_budget);
  if (const auto nl = head.rfind('\n'); nl != std::string_view::npos && nl > 0 && head.size() < tail_at) head = head.substr(0, nl);
  const std::size_t left_out = total - char_count(head) - char_count(tail);
  return fmt::format("{}\n… [{} characters of this answer left out here]{}", head, left_out, tail);
}

std::optional<std::size_t> frame_ref_number(std::string_view target) {
  if (!target.starts_with("@f")) return std::nullopt;
  std::size_t number = 0;
  std::size_t i = 2;
  // At most six digits: no page has a million frames, and the number never overflows.
  for (; i < target.size() && i < 8 && std::isdigit(static_cast<unsigned char>(target[i])); ++i) {
    number = number * 10 + static_cast<std::size_t>(target[i] - '0');
  }
  if (i == 2 || i >= target.size() || target[i] != ':' || number == 0) return std::nullopt;
  return number;
}

bool is_built_operation(std::string_view name) { return operation_of(name) != nullptr; }

std::vector<std::string> operation_mismatches(const std::vector<DeclaredOperation>& declared) {
  std::vector<std::string> out;
  for (const auto& d : declared) {
    if (d.operation.empty()) {
      out.push_back(fmt::format("{} declares no operation", d.tool));
    } else if (find_named(d.operation) == nullptr) {
      out.push_back(fmt::format("{} declares the operation {}, which is not built", d.tool, d.operation));
    }
  }
  for (const auto& op : kOperations) {
    if (std::ranges::find(declared, op.name, &DeclaredOperation::operation) == declared.end()) {
      out.push_back(fmt::format("the operation {} is built but no tool declares it", op.name));
    }
  }
  return out;
}

std::optional<std::string> check_local_read(std::string_view path, bool folders_too) {
  const fs::path given{std::string(path)};
  if (!given.is_absolute()) return fmt::format("'{}' is not an absolute path", path);
  std::error_code ec;
  const fs::path real = fs::canonical(given, ec);
  if (ec) return fmt::format("'{}' does not exist or cannot be read", path);
  const bool folder = fs::is_directory(real, ec);
  if (!fs::is_regular_file(real, ec) && !(folders_too && folder)) {
    return fmt::format("'{}' is not a {}", path, folders_too ? "file or folder" : "regular file");
  }
  // Keys, tokens and the system's secrets never leave the machine through a page, whatever the path says:
  // the read rule of the file tools, which follows every link on the way and looks for other names (hard
  // links) of a guarded file. What it reads as any file of the user's inside a hidden folder of the home
  // (the managed browser's downloads) is handed on as such.
  const security::WritePlaces rule = security::WritePlaces::from_environment();
  local_places::Places places;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') places.home = home;
  places.program_folders = rule.open_in_secret_folders;
  const bool readable = local_places::readable_place(real, places).has_value();
  const auto question = readable ? security::question_read(path, rule) : std::nullopt;
  const security::ReadConcern concern = question ? question->concern : security::ReadConcern::Place;
  if (!readable || question) {
    switch (concern) {
      case security::ReadConcern::Place:
        return fmt::format("'{}' is in a protected location (a hidden folder of the home or a system folder) and is "
                           "not handed to pages",
                           path);
      case security::ReadConcern::OtherName:
        return fmt::format("'{}' is another name (a hard link) of '{}', which is in a protected location (a hidden "
                           "folder of the home or a system folder), and is not handed to pages",
                           path, question->other_name.string());
      case security::ReadConcern::UnsearchedNames:
        // The search for other names gives up past its bound (a large profile or secret folder): the file is
        // kept back on what could not be ruled out, and the user is told so, not that it lies somewhere it does not.
        return fmt::format("'{}' has other names (hard links) that could not all be looked for, so it may be a "
                           "protected file under another name, and is not handed to pages",
                           path);
    }
  }
  if (local_places::others_in_shared_folder(real, ::geteuid())) {
    return fmt::format("'{}' belongs to another user (a shared temporary folder) and is not handed to pages", path);
  }
  if (folder) {
    // The page reads all the folder holds: every entry is judged as it would be alone.
    const DroppedFolderRules rules{
        .home = places.home,
        .own_folders = program_own_folders(),
        .open_folders = rule.open_in_secret_folders,
        .file_rule = [](const fs::path& file) { return check_local_read(file.string(), false); },
    };
    return dropped_folder_refusal(real, path, rules);
  }
  return std::nullopt;
}

awaitable<BrowserOpAnswer> run_operation(BrowserClient& client, std::string name, Json arguments,
                                                OperationOptions options) {
  if (!is_built_operation(name)) co_return BrowserOpAnswer{std::unexpected(tools::unknown_tool_text(name)), false};
  // A map's budget raised past the product's raises the answer's with it.
  const std::size_t budget = std::max(kAnswerBudget, options.snapshot_budget + (kAnswerBudget - kSnapshotBudget));
  // The tab kept from the calls before, as it stood: one the user closed with the browser's last window is
  // still listed a moment while the browser quits, and refuses the first command sent to it.
  const std::shared_ptr<BrowserPage> kept = client.page;
  const browser::CdpPage::Traffic kept_before = kept ? kept->cdp.traffic() : browser::CdpPage::Traffic{};
  auto op = dispatch_with_consent(client, name, arguments, options);
  auto done = co_await std::move(op);
  if (done) co_return BrowserOpAnswer{tools::success_result(bounded_answer(*done, budget)), false};
  if (!done.error().untouched && kept && kept->cdp.connection() == client.browser && client.browser &&
      client.launched_headless != true) {
    const browser::CdpPage::Traffic after = kept->cdp.traffic();
    // Commands went to the kept tab and none was answered: when the browser has ended or ends soon after,
    // the call never reached a page, and runs again in a new browser.
    if (after.sent > kept_before.sent && after.answered == kept_before.answered) {
      bool ended = done.error().kind == Failure::Kind::Dead;
      if (!ended) {
        const std::shared_ptr<browser::CdpConnection> connection = client.browser;
        auto ending = ends_within(connection, client.quit_bound);
        ended = co_await std::move(ending);
      }
      if (ended) done.error() = Failure{done.error().text, Failure::Kind::Dead, true};
    }
  }
  const bool dead = done.error().kind == Failure::Kind::Dead;
  if (!dead) VLOG_INFO("[Browser] {} failed: {}", name, std::string(take_chars(done.error().text, 300)));
  co_return BrowserOpAnswer{ToolResult::failure(bounded_answer(done.error().text, budget)), dead,
                            dead && done.error().untouched};
}

}  // namespace velkor::browser_tools
