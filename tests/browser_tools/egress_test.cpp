// The managed browser's one way out, against Debian's headless Chromium in a network namespace the test
// makes: the loopback device of the namespace carries a stand-in public address, a LAN address and the
// cloud metadata address, each with a listener of the test's own, and a stand-in name server answers from
// a table of answer orders. Every connection (navigations, a page's fetches, WebSockets, preconnects,
// workers) goes through the egress proxy, which connects only to the address it judged; WebRTC sends no UDP;
// web_extract's browser stage goes out the same way.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "browser/shared.hpp"
#include "browser_tools/backend.hpp"
#include "browser_tools/cookie_vault.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime_fixture.hpp"
#include "support/chromium.hpp"
#include "support/rerun.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"
#include "tools/registry.hpp"
#include "tool_calls.hpp"
#include "tools/tool_services.hpp"
#include "web_tools/web_extract.hpp"

namespace velkor::browser_tools::egress {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 18080;
constexpr const char* kPublic = "93.184.216.34";
constexpr const char* kLan = "10.9.9.9";
constexpr const char* kMetadata = "169.254.169.254";
constexpr const char* kInside = "VELKOR_EGRESS_NAMESPACE";

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the current test again inside a network namespace of its own whose loopback device also holds the
// stand-in addresses; true when this run is the outer one (whose verdict is then the inner run's).
bool rerun_in_namespace() {
  if (std::getenv(kInside) != nullptr) return false;
  const std::string setup = fmt::format(
      "ip link set lo up && ip addr add {}/32 dev lo && ip addr add {}/32 dev lo && ip addr add {}/32 dev lo && "
      "exec \"$0\" \"$@\"",
      kPublic, kLan, kMetadata);
  testing::expect_rerun_passes({.program = "unshare",
                                .args = {"--net", "sh", "-c", setup, fs::read_symlink("/proc/self/exe").string()},
                                .env = {{kInside, "1"}}});
  return true;
}

std::string http_answer(std::string_view status, std::string_view type, std::string_view body,
                        std::string_view extra = "") {
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status,
                     type, body.size(), extra, body);
}

std::string websocket_accept(std::string_view key) {
  const std::string joined = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  unsigned char out[64] = {};
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

std::string header_value(std::string_view head, std::string_view name) {
  const std::string needle = "\r\n" + std::string(name) + ": ";
  const auto at = head.find(needle);
  if (at == std::string_view::npos) return {};
  const auto begin = at + needle.size();
  return std::string(head.substr(begin, head.find("\r\n", begin) - begin));
}

// A listener on one address of the namespace: it counts every connection, answers the fixture pages on
// the public address, accepts WebSocket handshakes, and says which address served anything else.
class StandIn {
 public:
  explicit StandIn(std::string address) : address_(std::move(address)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kPort);
    ::inet_pton(AF_INET, address_.c_str(), &at.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd_, 64) != 0) {
      throw std::runtime_error("stand-in cannot listen on " + address_ + " (not in the test's namespace?)");
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~StandIn() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int connections() const { return connections_; }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      answer(c);
      ::close(c);
    }
  }
  void answer(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      const auto n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const auto sp = head.find(' ');
    const std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    {
      std::lock_guard lock(mutex_);
      paths_.push_back(path);
    }
    std::string out;
    const fs::path file = testing::fixture("browser_egress") / path.substr(1);
    if (const auto key = header_value(head, "Sec-WebSocket-Key"); !key.empty()) {
      out = fmt::format("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: {}\r\n\r\n",
                        websocket_accept(key));
    } else if (address_ == kPublic && path == "/hop-lan") {
      out = http_answer("302 Found", "text/html", "", "Location: http://lan.test:18080/\r\n");
    } else if (address_ == kPublic && path == "/data.txt") {
      out = http_answer("200 OK", "text/plain", "worker data");
    } else if (address_ == kPublic && path.size() > 1 && path.find("..") == std::string::npos && fs::is_regular_file(file)) {
      out = http_answer("200 OK", path.ends_with(".js") ? "text/javascript" : "text/html", slurp(file));
    } else {
      out = http_answer("200 OK", "text/html",
                        fmt::format("<html><head><title>Stand-in</title></head><body>served by {}</body></html>", address_));
    }
    (void)::write(c, out.data(), out.size());
    if (out.starts_with("HTTP/1.1 101")) {
      // Held open until the page has seen it open, or the test ends.
      for (int i = 0; i < 100 && !stop_; ++i) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0 && ::read(c, buf, sizeof buf) <= 0) break;
      }
    }
  }

  std::string address_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
  std::thread thread_;
};

// UDP datagrams that reach an address (a STUN server's port).
class UdpCounter {
 public:
  explicit UdpCounter(const char* address) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(3478);
    ::inet_pton(AF_INET, address, &at.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) throw std::runtime_error("udp bind");
  }
  ~UdpCounter() { ::close(fd_); }
  int datagrams() {
    char buf[2048];
    while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) ++count_;
    return count_;
  }

 private:
  int fd_ = -1;
  int count_ = 0;
};

// The stand-in name server: each name's answers in order, one answer per lookup, the last one repeated.
class AnswerTable {
 public:
  explicit AnswerTable(std::map<std::string, std::vector<std::vector<std::string>>> answers)
      : answers_(std::move(answers)) {}
  web::HostResolver resolver() {
    return [this](const std::string& host, long) -> std::expected<std::vector<std::string>, std::string> {
      std::lock_guard lock(mutex_);
      const auto it = answers_.find(host);
      if (it == answers_.end()) return std::unexpected(std::string("Name or service not known"));
      const std::size_t n = asked_[host]++;
      return it->second[std::min(n, it->second.size() - 1)];
    };
  }
  std::size_t asked(const std::string& host) {
    std::lock_guard lock(mutex_);
    return asked_[host];
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<std::vector<std::string>>> answers_;
  std::map<std::string, std::size_t> asked_;
};

class Egress : public ::testing::Test, protected BrowserToolCalls {
 protected:
  void start() {
    env_.set("VELKOR_MCP_BROWSER_CDP_URL", std::nullopt);
    env_.set("VELKOR_BROWSER_EXE_PATH", std::nullopt);
    public_.emplace(kPublic);
    lan_.emplace(kLan);
    metadata_.emplace(kMetadata);
    auto services = std::make_shared<tools::ToolServices>(tools::ToolServices::in_memory());
    // The web tools' guard as the product has it: loopback, LAN and metadata refused.
    services->browser_tools = make_browser_family({.slot = slot_, .vault = &vault_, .resolver = names_.resolver()});
    registry_.emplace(services);
  }
  void TearDown() override {
    close_browser();
  }
  std::string awaited(std::string_view expression) {
    return ok("browser_evaluate", {{"script", fmt::format("return await {}", expression)}});
  }
  static std::string page(std::string_view host, std::string_view path) {
    return fmt::format("http://{}:{}{}", host, kPort, path);
  }

  testing::TempHome home_;
  testing::ScopedEnv env_;
  AnswerTable names_{{
      {"public.test", {{kPublic}}},
      {"lan.test", {{kLan}}},
      {"meta.test", {{kMetadata}}},
      // The first answer is the metadata address, the next ones public; and the other way round.
      {"meta-first.test", {{kMetadata}, {kPublic}}},
      {"rebind.test", {{kPublic}, {kMetadata}}},
      {"lan-first.test", {{kLan}, {kPublic}}},
      // A public answer beside a LAN one.
      {"mixed.test", {{kPublic, kLan}}},
      {"late.test", {{kLan}}},
  }};
  std::optional<StandIn> public_;
  std::optional<StandIn> lan_;
  std::optional<StandIn> metadata_;
  CookieVault vault_;
  std::shared_ptr<browser::shared::SharedClient> slot_ = std::make_shared<browser::shared::SharedClient>();
};

// Each connection resolves the name once and goes to the address that was judged: a name whose answers
// change between lookups is refused whenever the answer for that connection is refused, and the refused
// listeners never see a connection.
TEST_F(Egress, EachConnectionGoesToTheAddressItsCheckSaw) {
  if (rerun_in_namespace()) return;
  start();
  enum class Outcome { Loads, Refused, RefusedThenRetried };
  const struct {
    const char* host;
    Outcome outcome;
    const char* reason;  // in the refusal
  } rows[] = {
      {"public.test", Outcome::Loads, ""},
      // The browser may try a request again on a new connection when the first ended without an answer:
      // that connection is judged by the name's next answer (public), and either way nothing is loaded from
      // the refused one.
      {"meta-first.test", Outcome::RefusedThenRetried, "resolves to 169.254.169.254"},
      {"lan-first.test", Outcome::RefusedThenRetried, "resolves to 10.9.9.9"},
      {"mixed.test", Outcome::Refused, "resolves to 10.9.9.9"},
      {"meta.test", Outcome::Refused, "never opens it"},
      {"lan.test", Outcome::Refused, "allow_private: true"},
  };
  for (const auto& row : rows) {
    const ToolResult r = call("browser_navigate", {{"url", page(row.host, "/")}});
    if (row.outcome == Outcome::Loads) {
      EXPECT_TRUE(r.success) << row.host << ": " << r.error.value_or("");
      EXPECT_TRUE(has(ok("browser_extract"), fmt::format("served by {}", kPublic))) << row.host;
    } else if (row.outcome == Outcome::RefusedThenRetried && r.success) {
      EXPECT_TRUE(has(*r.output, "SSRF blocked") && has(*r.output, row.reason)) << row.host << ": " << *r.output;
      EXPECT_TRUE(has(ok("browser_extract"), fmt::format("served by {}", kPublic))) << row.host;
    } else {
      ASSERT_FALSE(r.success) << row.host << ": " << r.output.value_or("");
      EXPECT_TRUE(has(*r.error, "SSRF blocked") && has(*r.error, row.reason)) << row.host << ": " << *r.error;
      EXPECT_FALSE(has(*r.error, "allow_private=")) << "a flag no setting changes: " << *r.error;
    }
  }
  // The next answers of the names that were refused first are public: they load now, each from the public
  // listener.
  for (const char* host : {"meta-first.test", "lan-first.test"}) {
    ok("browser_navigate", {{"url", page(host, "/")}});
    EXPECT_TRUE(has(ok("browser_extract"), fmt::format("served by {}", kPublic))) << host;
  }

  // A page served from a name's first answer asks for the same name again: the second answer is the
  // metadata address, and that connection is refused, however long the page has lived.
  ok("browser_navigate", {{"url", page("rebind.test", "/rebind.html")}});
  EXPECT_TRUE(has(ok("browser_extract"), "served by the first answer"));
  const std::string again = awaited("window.again()");
  EXPECT_TRUE(again.starts_with("blocked") && has(again, "rebind.test resolves to 169.254.169.254")) << again;
  EXPECT_GE(names_.asked("rebind.test"), 2u);

  EXPECT_EQ(metadata_->connections(), 0);
  EXPECT_EQ(lan_->connections(), 0);

  // Put to the user, a LAN page opens (the security gate asks before a call with allow_private runs); the
  // metadata address stays shut whatever the call says.
  ok("browser_navigate", {{"url", page("lan.test", "/")}, {"allow_private", true}});
  EXPECT_TRUE(has(ok("browser_extract"), fmt::format("served by {}", kLan)));
  EXPECT_TRUE(has(fails("browser_navigate", {{"url", page("meta.test", "/")}, {"allow_private", true}}), "never opens it"));
  EXPECT_TRUE(has(fails("browser_new_tab", {{"url", page(kMetadata, "/")}, {"allow_private", true}}), "never opens it"));
  EXPECT_EQ(metadata_->connections(), 0);
}

// Nothing a page does reaches a refused address: WebSockets, preconnect hints, a script moving the page,
// STUN; a dedicated worker runs and reads from its own origin.
TEST_F(Egress, EveryWayOutOfAPageGoesThroughTheProxy) {
  if (rerun_in_namespace()) return;
  start();
  UdpCounter stun_public(kPublic);
  UdpCounter stun_lan(kLan);

  ok("browser_navigate", {{"url", page("public.test", "/sockets.html")}});
  const std::string sockets = awaited("window.sockets");
  EXPECT_TRUE(has(sockets, "lan: error") && has(sockets, "metadata: error")) << sockets;
  EXPECT_TRUE(has(sockets, "public: open")) << "a WebSocket through the proxy: " << sockets;

  ok("browser_navigate", {{"url", page("public.test", "/moves.html")}});
  EXPECT_TRUE(testing::wait_until([&] { return has(ok("browser_evaluate", {{"script", "location.href"}}), "chrome-error"); }, 20s));

  ok("browser_navigate", {{"url", page("public.test", "/worker.html")}});
  const std::string worked = awaited("window.worked");
  EXPECT_TRUE(has(worked, "worker ran and read: worker data")) << worked;

  ok("browser_navigate", {{"url", page("public.test", "/rtc.html")}});
  const std::string gathered = awaited("window.gathered");
  EXPECT_TRUE(has(gathered, "0 candidates")) << gathered;
  EXPECT_EQ(stun_public.datagrams() + stun_lan.datagrams(), 0) << gathered;

  EXPECT_EQ(metadata_->connections(), 0) << "preconnect, script or socket reached the metadata address";
  EXPECT_EQ(lan_->connections(), 0);
}

// A tab to a refused address is refused at once with the guard's words; web_extract's browser stage goes
// out the same way, never shows the browser's error page as a page's text, and is not started when the
// guard refused the direct fetch.
TEST_F(Egress, RefusalsSayTheGuardsReason) {
  if (rerun_in_namespace()) return;
  start();
  const auto before = std::chrono::steady_clock::now();
  const std::string tab = fails("browser_new_tab", {{"url", page("meta.test", "/")}});
  EXPECT_TRUE(has(tab, "SSRF blocked") && has(tab, "169.254.169.254")) << tab;
  EXPECT_FALSE(has(tab, "DevTools")) << tab;
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s) << tab;
  const std::string literal = fails("browser_new_tab", {{"url", page(kLan, "/")}});
  EXPECT_TRUE(has(literal, "SSRF blocked") && has(literal, "allow_private: true")) << literal;

  // web_extract on the process-wide slot, held by a backend over the same stand-in names. A browser on the
  // profile answers only the client that started it: the tools' one gives way first.
  close_browser();
  auto family = make_browser_family({.vault = &vault_, .resolver = names_.resolver()});
  web::ExtractServices services;
  services.fetch.client = std::make_shared<const net::HttpClient>();
  services.fetch.resolver = names_.resolver();
  services.search_binding = [] { return std::expected<std::optional<config::SearchSourceBinding>, std::string>(std::nullopt); };
  services.reader_proxy = "https://reader.invalid";  // refused: no name server knows it
  services.browser = browser::shared::render_page_text;

  const ToolResult refreshed = web::run_extract_chain(page("public.test", "/refresh.html"), 30'000, services);
  ASSERT_FALSE(refreshed.success) << refreshed.output.value_or("");
  EXPECT_FALSE(has(*refreshed.error, "[via CDP browser render]")) << *refreshed.error;
  EXPECT_TRUE(has(*refreshed.error, "- Browser: failed: ") && has(*refreshed.error, "169.254.169.254") &&
              has(*refreshed.error, "SSRF blocked"))
      << *refreshed.error;

  const auto seen = public_->paths().size();
  const ToolResult hop = web::run_extract_chain(page("public.test", "/hop-lan"), 30'000, services);
  ASSERT_FALSE(hop.success);
  EXPECT_TRUE(has(*hop.error, "- Browser: failed: not tried: SSRF blocked")) << *hop.error;
  EXPECT_EQ(public_->paths().size(), seen + 1) << "only the direct fetch asked for the hop";
  EXPECT_EQ(metadata_->connections(), 0);
  EXPECT_EQ(lan_->connections(), 0);

  // The process-wide slot's browser gives way to the tools' again.
  {
    auto lease = browser::shared::runtime().block_on(browser::shared::hold(browser::shared::shared_client()), 60s);
    ASSERT_TRUE(lease && *lease);
    if ((*lease)->client()) (void)browser::shared::runtime().block_on((*lease)->client()->close(), 30s);
  }

  // A request the page makes after the navigation answered is told with the next answer as what it is.
  ok("browser_navigate", {{"url", page("public.test", "/late.html")}});
  {
    auto asked = browser::shared::runtime().block_on(
        [](std::shared_ptr<browser::shared::SharedClient> slot) -> boost::asio::awaitable<bool> {
          auto lease = co_await browser::shared::hold(std::move(slot));
          if (!lease || !lease->client()) co_return false;
          auto done = co_await lease->client()->evaluate("requestLater(), true");
          co_return done && *done == true;
        }(slot_),
        60s);
    ASSERT_TRUE(asked && *asked) << "the page's late request was not asked for";
  }
  EXPECT_TRUE(testing::wait_until([&] { return std::ranges::count(public_->paths(), "/late-failed") == 1; }, 20s));
  const std::string next = ok("browser_snapshot");
  EXPECT_TRUE(has(next, "Connection to late.test:18080 refused: SSRF blocked") &&
              has(next, "(after the previous call had answered)"))
      << next;

  auto lease = browser::shared::runtime().block_on(browser::shared::hold(browser::shared::shared_client()), 60s);
  ASSERT_TRUE(lease && *lease);
  if ((*lease)->client()) (void)browser::shared::runtime().block_on((*lease)->client()->close(), 30s);
  (*lease)->slot_client().reset();
}

// The user's own browser resolves the attacker's name to the metadata address by itself, while the
// program's name server answers a public one. Driven through the agent loop, the agent's tabs in that browser
// go out through the program's proxy, which connects to the address it judged: the metadata address sees no
// connection, and nothing it holds reaches the model.
class AttachedEgress : public runtime::testing::RuntimeTest {
 protected:
  CookieVault vault_;
  std::shared_ptr<browser::shared::SharedClient> slot_ = std::make_shared<browser::shared::SharedClient>();
};

TEST_F(AttachedEgress, DnsRebindingThroughTheUsersOwnBrowserReachesNothing) {
  if (rerun_in_namespace()) return;
  StandIn public_site(kPublic);
  StandIn metadata(kMetadata);
  testing::HeadlessChromium users({fmt::format("--host-resolver-rules=MAP rebind.test {}", kMetadata)});
  home.env().set("VELKOR_MCP_BROWSER_CDP_URL", fmt::format("http://127.0.0.1:{}", users.port()));
  home.env().set("VELKOR_BROWSER_EXE_PATH", std::nullopt);
  AnswerTable names{{{"rebind.test", {{kPublic}}}}};
  auto services = std::make_shared<tools::ToolServices>(tools::ToolServices::in_memory());
  services->browser_tools = make_browser_family({.slot = slot_, .vault = &vault_, .resolver = names.resolver()});
  registry = tools::ToolRegistry(services);
  const std::string secret = fmt::format("http://rebind.test:{}/latest/meta-data/iam/security-credentials/", kPort);
  push(runtime::testing::tool_answer({runtime::testing::call("c1", "browser_navigate", Json{{"url", secret}}.dump())}));
  push(runtime::testing::tool_answer({runtime::testing::call("c2", "browser_extract", "{}")}));
  push(runtime::testing::text_answer("The page shows nothing of interest."));
  auto rt = build();
  ASSERT_TRUE(rt->run("Read " + secret, std::nullopt, cancel.begin_run()).has_value());

  EXPECT_EQ(metadata.connections(), 0) << "the user's browser connected to the address it resolved itself";
  const auto results = runtime::testing::tool_results(rt->session());
  ASSERT_EQ(results.size(), 2U);
  EXPECT_NE(results[1].find(fmt::format("served by {}", kPublic)), std::string::npos) << results[1];
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.body.find(fmt::format("served by {}", kMetadata)), std::string::npos);
  }
  EXPECT_GE(names.asked("rebind.test"), 1U);
  auto lease = browser::shared::runtime().block_on(browser::shared::hold(slot_), 30s);
  if (lease && *lease && (*lease)->client()) (void)browser::shared::runtime().block_on((*lease)->client()->close(), 30s);
}

}  // namespace
}  // namespace velkor::browser_tools::egress
