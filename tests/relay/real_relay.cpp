/*
 * Runs the velkor-relay program as a child process and hands tests its addresses. Construction
 * goes straight into start(), which builds the command line, spawns the child and reads one JSON
 * line from its stdout to learn the two ports. The ports outlive kill(), so a later start()
 * requests the same ones and the URLs given out earlier stay valid. Devices are added by a
 * separate, short run of the same program on a data folder, whose printed lines are parsed.
 */
#include "real_relay.hpp"

#include <signal.h>

#include <chrono>
#include <stdexcept>

#include "core/bounded_json.hpp"
#include "support/line_child.hpp"
#include "utils/fs.hpp"

namespace velkor::relay::testing {

RealRelay::RealRelay(RealRelayOptions options) : options_(std::move(options)) { start(); }

RealRelay::~RealRelay() {
  if (child_) (void)child_->terminate_group(std::chrono::seconds(15));
}

ProvisionedDevice RealRelay::add_device(const std::filesystem::path& data, const std::string& name,
                                        const std::optional<std::string>& id) {
  std::vector<std::string> args = {"add-device", name, "--data", data.string()};
  if (id) args.insert(args.end(), {"--id", *id});
  auto run = run_capture(VELKOR_RELAY_PROGRAM, args, std::chrono::seconds(60));
  if (!run || !run->status.success()) throw std::runtime_error("velkor-relay add-device failed: " + (run ? run->err : ""));
  ProvisionedDevice out;
  // Takes the text between "key: " and the end of its line. In "device_id: abc" the key has 9
  // characters, so the value starts at offset 11 and reads "abc". A value on a last line without a
  // newline runs to the end of the output, and a missing key gives an empty string.
  const auto field = [&](const std::string& key) {
    const auto at = run->out.find(key + ": ");
    if (at == std::string::npos) return std::string();
    const auto start = at + key.size() + 2;
    return run->out.substr(start, run->out.find('\n', start) - start);
  };
  out.id = field("device_id");
  out.token = field("device_token");
  if (out.id.empty() || out.token.empty()) throw std::runtime_error("velkor-relay add-device printed no id and token");
  return out;
}

void RealRelay::start() {
  // Both ports are 0 on the first start, which leaves the choice to the system. After a kill they
  // hold the announced numbers.
  SpawnOptions spawn_options{.program = VELKOR_RELAY_PROGRAM,
                             .args = {"serve", "--data", options_.data.string(), "--listen",
                                      "127.0.0.1:" + std::to_string(device_port_), "--public-listen",
                                      "127.0.0.1:" + std::to_string(public_port_)},
                             .env = {},
                             .cwd = std::nullopt,
                             .in = Stdio::Null,
                             .out = Stdio::Pipe,
                             .err = Stdio::Inherit};
  if (options_.cert && options_.key) {
    spawn_options.args.insert(spawn_options.args.end(), {"--cert", options_.cert->string(), "--key", options_.key->string()});
  }
  for (const auto& limit : options_.limits) spawn_options.args.insert(spawn_options.args.end(), {"--limit", limit});
  auto child = spawn(spawn_options);
  if (!child) throw std::runtime_error("velkor-relay did not start: " + child.error().to_string());
  child_.emplace(std::move(*child));
  std::string read;
  auto line = velkor::testing::read_line(child_->stdout_fd(), read, std::chrono::seconds(60));
  // A missing line is turned into an error, so it ends in the same branch as a line that is not
  // JSON.
  auto ports = line ? parse_json(*line) : Result<Json>(std::unexpected(VelkorError::io("no line")));
  if (!ports || !ports->is_object()) {
    (void)child_->terminate_group(std::chrono::seconds(5));
    // The destructor does not run when the constructor throws, so the child is ended and dropped
    // here before the exception leaves.
    child_.reset();
    throw std::runtime_error("velkor-relay announced no ports");
  }
  device_port_ = (*ports)["device_port"].get<std::uint16_t>();
  public_port_ = (*ports)["public_port"].get<std::uint16_t>();
}

void RealRelay::kill() {
  if (!child_) return;
  (void)child_->kill_group(SIGKILL);
  (void)child_->wait_for(std::chrono::seconds(30));
  // With child_ empty, pid() returns 0, a second kill() does nothing and the destructor has
  // nothing to end.
  child_.reset();
}

std::string RealRelay::url() const {
  return options_.cert ? "wss://localhost:" + std::to_string(device_port_) : "ws://127.0.0.1:" + std::to_string(device_port_);
}

std::string RealRelay::public_base() const {
  return options_.cert ? "https://localhost:" + std::to_string(public_port_) : "http://127.0.0.1:" + std::to_string(public_port_);
}

std::string RealRelay::log() const {
  auto text = read_file_bytes(options_.data / "logs" / "velkor-debug.log");
  return text ? *text : std::string();
}

}  // namespace velkor::relay::testing
