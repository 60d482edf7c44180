#pragma once
// velkor-relay's command line: `serve` runs the service; `add-device NAME [--id ID]`, `list` and
// `remove ID|NAME` change and show the device list. Every command takes --data DIR (the data folder).

#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>

#include "relay_server/server.hpp"

namespace velkor::relay_server {

struct CliCommand {
  enum class Kind { Serve, AddDevice, List, Remove, Help };
  Kind kind = Kind::Help;
  ServerOptions serve;  // its data folder serves every command
  std::string name;     // add-device's name, remove's id or name
  std::optional<std::string> id;
};

// The error is the operator's text (the usage follows it when printed).
[[nodiscard]] std::expected<CliCommand, std::string> parse_cli(std::span<const std::string> args);

// The commands that change or show the device list, writing to `out` (what was done) and `err` (why not);
// the process's exit status.
int run_device_command(const CliCommand& command, std::ostream& out, std::ostream& err);

// The names --limit takes, each with its unit.
std::string limit_names();

}  // namespace velkor::relay_server
