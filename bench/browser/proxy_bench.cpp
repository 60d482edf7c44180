// A page of 40 images on a loopback site, loaded in one headless Chromium behind the egress proxy and in
// another straight, alternated in one run: the page's time (navigation to the load event) and this process's
// CPU per page in each, and so the proxy's CPU per request (the difference over the page's requests).
// Medians and the spread (lowest to highest) of the runs.
//
//   build/bench/bench/velkor_bench_proxy [runs]

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "browser/client.hpp"
#include "net/egress_proxy.hpp"
#include "support/chromium.hpp"
#include "support/http_server.hpp"
#include "utils/asio_runtime.hpp"

namespace {

using namespace velkor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kImages = 40;

// RUSAGE_SELF sums the threads of this process and leaves out child processes, so the browsers'
// own CPU is not in it. User and system time are added: 1 s and 250,000 us give 1250 ms.
double cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

struct Spread {
  double low, median, high;
};

// Takes its argument by value, so the sort leaves the caller's vector in run order, which the
// pairing by run at the end of main needs. An even count gives the upper of the two middle values:
// of 30, index 15. An empty vector gives -1 throughout.
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {-1, -1, -1};
  return {v.front(), v[v.size() / 2], v.back()};
}

// The two vectors grow together, one entry for each load that passed its check, so one index means
// the same load in both.
struct Side {
  const char* name;
  browser::BrowserClient client;
  std::vector<double> page_ms, cpu;
};

// One load of the page; false when it did not load whole.
bool load(Runtime& rt, Side& side, const std::string& url) {
  // The CPU reading is the outer pair and the clock the inner one, so the cost of getrusage stays
  // out of the page's time. The image check below runs after both and is in neither figure.
  const double cpu0 = cpu_ms();
  const auto t0 = Clock::now();
  auto went = rt.block_on(side.client.navigate(url), 120s);
  const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const double cpu = cpu_ms() - cpu0;
  if (!went || !*went) return false;
  // A broken image also reports complete, but with a naturalWidth of 0, so the width is what tells
  // a decoded pixel from a failed request.
  auto loaded = rt.block_on(side.client.evaluate("[...document.images].filter(i => i.complete && i.naturalWidth === 1).length"), 60s);
  if (!loaded || !*loaded || **loaded != kImages) return false;
  side.page_ms.push_back(elapsed);
  side.cpu.push_back(cpu);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is no number reads as 0 and so becomes 3 runs.
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 30;
  static constexpr unsigned char kPixel[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00,
                                             0x00, 0x00, 0xff, 0xff, 0xff, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c,
                                             0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
  testing::HttpServer site;
  std::string images;
  // The differing query gives each image its own URL; with a single URL the browser could share
  // one fetch among all 40.
  for (int i = 0; i < kImages; ++i) images += fmt::format("<img src=\"/pixel?n={}\">", i);
  site.reply("GET", "/images", 200, "<html><head><title>Images</title></head><body>" + images + "</body></html>",
             {{"Content-Type", "text/html"}, {"Cache-Control", "no-store"}});
  // The length is passed because the bytes contain zeros, at which a string built from the pointer
  // alone would end.
  site.reply("GET", "/pixel", 200, std::string(reinterpret_cast<const char*>(kPixel), sizeof kPixel),
             {{"Content-Type", "image/gif"}, {"Cache-Control", "no-store"}});
  site.reply("GET", "/favicon.ico", 204, "");

  net::EgressRules rules;
  // Fixed answers for both rules: no real name lookup enters the proxy's measured CPU.
  rules.resolve = [](const std::string&, long) { return std::vector<std::string>{"127.0.0.1"}; };
  rules.judge = [](const std::string&, std::uint16_t, const std::string&) { return std::optional<std::string>(); };
  auto proxy = net::EgressProxy::start(std::move(rules));
  if (!proxy) {
    std::fprintf(stderr, "%s\n", proxy.error().c_str());
    return 1;
  }
  // Chromium leaves loopback addresses out of proxying by default; "<-loopback>" removes that
  // exception, without which this side would load straight too.
  testing::HeadlessChromium proxied_chrome(testing::ChromiumOptions{
      .extra_args = {fmt::format("--proxy-server=http://127.0.0.1:{}", (*proxy)->port()), "--proxy-bypass-list=<-loopback>"}});
  testing::HeadlessChromium direct_chrome;
  Runtime rt(2);
  if (!rt.start()) return 1;
  std::vector<Side> sides;
  // This order fixes sides[0] as the proxied browser and sides[1] as the straight one; the figures
  // below index by it.
  for (auto* chrome : {&proxied_chrome, &direct_chrome}) {
    auto client = browser::BrowserClient::create();
    if (!client) return 1;
    auto connected = rt.block_on(browser::connect_and_pump(chrome->ws_url(), {}, 30s), 60s);
    if (!connected || !*connected) return 1;
    client->browser = **connected;
    sides.push_back(Side{chrome == &proxied_chrome ? "through the proxy" : "straight", std::move(*client), {}, {}});
  }
  // A first load of each warms the browsers; then the two alternate, each run starting with the other.
  for (auto& side : sides) {
    if (!load(rt, side, site.url("/images?warm"))) return 1;
    side.page_ms.clear();
    side.cpu.clear();
  }
  // Read after the warming loads, so that subtracting these leaves only the measured pages.
  const std::size_t connections0 = site.connections_accepted();
  const std::size_t requests0 = site.requests().size();
  for (int r = 0; r < runs; ++r) {
    for (int k = 0; k < 2; ++k) {
      // Run 0 takes sides 0, 1 and run 1 takes 1, 0. Either way each side gains one entry a run.
      Side& side = sides[(r + k) % 2];
      if (!load(rt, side, site.url(fmt::format("/images?run={}&side={}", r, side.name[0])))) {
        std::fprintf(stderr, "the page did not load whole %s\n", side.name);
        return 1;
      }
    }
  }
  // Averaged over both sides: 30 runs are 60 pages, and 2460 requests would give 41, the page and
  // its 40 images.
  const double requests = static_cast<double>(site.requests().size() - requests0) / (2.0 * runs);
  fmt::print("a page of {} images, {} runs each, alternated; {:.1f} requests a page; the site accepted {} connections "
             "for {} pages\n",
             kImages, runs, requests, site.connections_accepted() - connections0, 2 * runs);
  const Spread p = spread(sides[0].page_ms), d = spread(sides[1].page_ms);
  const Spread pc = spread(sides[0].cpu), dc = spread(sides[1].cpu);
  for (std::size_t i = 0; i < 2; ++i) {
    const Spread t = i == 0 ? p : d, c = i == 0 ? pc : dc;
    fmt::print("  {:18} page {:6.1f} ms ({:.1f}-{:.1f})   this process's CPU {:6.2f} ms a page ({:.2f}-{:.2f})\n", sides[i].name,
               t.median, t.low, t.high, c.median, c.low, c.high);
  }
  // Per run, the pair's difference: the proxy's share of the time and of the CPU per request.
  std::vector<double> ratio, per_request;
  for (int r = 0; r < runs; ++r) {
    ratio.push_back(sides[0].page_ms[r] / sides[1].page_ms[r]);
    // The site's server and the client run in this process on both sides, so their CPU largely
    // cancels in the difference. With 12 ms against 4 ms and 41 requests, about 0.195 ms is left
    // for each. Noise can make a single run negative.
    per_request.push_back((sides[0].cpu[r] - sides[1].cpu[r]) / requests);
  }
  const Spread q = spread(ratio), cr = spread(per_request);
  fmt::print("  page time through the proxy / straight: {:.3f}x ({:.3f}-{:.3f}); the proxy's CPU per request {:.3f} ms "
             "({:.3f}-{:.3f})\n",
             q.median, q.low, q.high, cr.median, cr.low, cr.high);
  // The ratio of medians can differ from the median of ratios above: pairs 10/10, 20/10 and 30/40
  // have a median ratio of 1, but medians of 20 and 10, so 2.
  fmt::print("  page time medians' ratio {:.3f}x; CPU per request from the medians {:.3f} ms\n", p.median / d.median,
             (pc.median - dc.median) / requests);
  (*proxy)->stop();
  return 0;
}
