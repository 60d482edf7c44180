#include "mock_relay.hpp"

#include <stdexcept>
#include <thread>

#include "core/bounded_json.hpp"
#include "net/http_client.hpp"
#include "support/line_child.hpp"

namespace velkor::relay::testing {

namespace {

const std::filesystem::path kRelayDir = std::filesystem::path(VELKOR_SOURCE_DIR) / "tests/npm/mock-relay";

}  // namespace

MockRelay::MockRelay(MockRelayOptions options) : options_(std::move(options)) {
  if (!std::filesystem::exists(kRelayDir / "node_modules/ws")) {
    throw std::runtime_error("the mock relay's ws package is missing: run scripts/install-deps.sh");
  }
  SpawnOptions spawn_options{.program = "node",
                             .args = {(kRelayDir / "relay.mjs").string(), "--token", options_.token, "--heartbeat-ms",
                                      std::to_string(options_.heartbeat_ms)},
                             .env = {},
                             .cwd = kRelayDir,
                             .in = Stdio::Pipe,
                             .out = Stdio::Pipe,
                             .err = Stdio::Inherit};
  if (options_.cert && options_.key) {
    spawn_options.args.insert(spawn_options.args.end(), {"--cert", options_.cert->string(), "--key", options_.key->string()});
  }
  auto child = spawn(spawn_options);
  if (!child) throw std::runtime_error("node did not start: " + child.error().to_string());
  child_.emplace(std::move(*child));
  std::string read;
  auto line = velkor::testing::read_line(child_->stdout_fd(), read, std::chrono::seconds(30));
  auto ports = line ? parse_json(*line) : Result<Json>(std::unexpected(VelkorError::io("no line")));
  if (!ports || !ports->is_object()) {
    (void)child_->terminate_group(std::chrono::seconds(5));
    throw std::runtime_error("the mock relay announced no ports");
  }
  port_ = (*ports)["relay"].get<std::uint16_t>();
  public_port_ = (*ports)["public"].get<std::uint16_t>();
}

MockRelay::~MockRelay() {
  if (child_) (void)child_->terminate_group(std::chrono::seconds(5));
}

std::string MockRelay::url() const {
  return options_.cert ? "wss://localhost:" + std::to_string(port_) : "ws://127.0.0.1:" + std::to_string(port_);
}

std::string MockRelay::base() const {
  return (options_.cert ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

int MockRelay::control(const std::string& what, const std::string& body) {
  net::HttpClient client;
  net::HttpOptions options;
  options.total_timeout = std::chrono::seconds(10);
  if (options_.cert) options.ca_file = options_.cert->string();
  auto response = client.send({.method = "POST", .url = base() + "/control/" + what, .headers = {}, .body = body}, options);
  return response ? response->status : 0;
}

Json MockRelay::events() {
  net::HttpClient client;
  net::HttpOptions options;
  options.total_timeout = std::chrono::seconds(10);
  if (options_.cert) options.ca_file = options_.cert->string();
  auto response = client.send({.method = "GET", .url = base() + "/control/events", .headers = {}, .body = {}}, options);
  if (!response) return Json::array();
  auto parsed = parse_json(response->body);
  return parsed && parsed->is_array() ? *parsed : Json::array();
}

std::size_t MockRelay::count(const std::function<bool(const Json&)>& match) {
  std::size_t n = 0;
  for (const auto& e : events()) n += match(e) ? 1 : 0;
  return n;
}

std::vector<Json> MockRelay::wait_for(const std::function<bool(const Json&)>& match, std::size_t count,
                                      std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<Json> found;
    for (const auto& e : events()) {
      if (match(e)) found.push_back(e);
    }
    if (found.size() >= count || std::chrono::steady_clock::now() >= deadline) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::function<bool(const Json&)> of_type(std::string type) {
  return [type = std::move(type)](const Json& e) { return e.value("type", "") == type; };
}

}  // namespace velkor::relay::testing
