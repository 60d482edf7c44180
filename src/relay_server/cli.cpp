/*
 * Turns the operator's arguments into one CliCommand and carries out the commands on the device
 * list. parse_cli settles the verb first, because the options it accepts depend on it, then reads
 * options in pairs, collects the bare words, and checks names and the certificate pair last. The
 * --limit names come from one table that both the parser and limit_names read, so an entry added
 * there is parsed and shown in the usage alike. run_device_command expects a command filled in by
 * parse_cli and opens the registry in that command's data folder.
 */
#include "relay_server/cli.hpp"

#include <charconv>
#include <functional>
#include <ostream>
#include <utility>
#include <vector>

#include "core/texts.hpp"
#include "relay_server/registry.hpp"

namespace velkor::relay_server {

namespace {

using Ms = std::chrono::milliseconds;

struct LimitSetting {
  const char* name;
  const char* unit;
  // Takes a number already parsed, in the unit above, and converts it to the member's own type.
  std::function<void(ServerLimits&, std::uint64_t)> set;
};

// The pointer to member is captured by value, so the entry outlives this call and works on
// whichever ServerLimits it is handed. Member is deduced, so the cast follows the type of the
// field.
template <typename Member>
LimitSetting count(const char* name, Member ServerLimits::*member) {
  return {name, "", [member](ServerLimits& l, std::uint64_t v) { l.*member = static_cast<Member>(v); }};
}

LimitSetting millis(const char* name, Ms ServerLimits::*member) {
  return {name, "ms", [member](ServerLimits& l, std::uint64_t v) { l.*member = Ms(v); }};
}

// Built on first use and kept for the life of the process. Each call returns the same vector,
// which parse_cli needs when it compares iterators got from separate calls.
const std::vector<LimitSetting>& limit_settings() {
  static const std::vector<LimitSetting> settings = {
      count("connections", &ServerLimits::connections),
      count("per_address", &ServerLimits::per_address),
      count("devices", &ServerLimits::devices),
      count("callers_per_device", &ServerLimits::callers_per_device),
      millis("header", &ServerLimits::header),
      millis("keep_alive", &ServerLimits::keep_alive),
      count("header_bytes", &ServerLimits::header_bytes),
      count("body_bytes", &ServerLimits::body_bytes),
      count("task_bytes", &ServerLimits::task_bytes),
      count("answer_head_bytes", &ServerLimits::answer_head_bytes),
      count("device_message", &ServerLimits::device_message),
      millis("heartbeat", &ServerLimits::heartbeat),
      millis("device_idle", &ServerLimits::device_idle),
      millis("device_write", &ServerLimits::device_write),
      count("device_buffer", &ServerLimits::device_buffer),
      count("caller_buffer", &ServerLimits::caller_buffer),
      millis("slow_caller", &ServerLimits::slow_caller),
      millis("tunnel_ready", &ServerLimits::tunnel_ready),
      count("tasks_per_device", &ServerLimits::tasks_per_device),
      millis("task_wait", &ServerLimits::task_wait),
      count("guesses", &ServerLimits::guesses),
      {"guess_window", "s", [](ServerLimits& l, std::uint64_t v) { l.guess_window = std::chrono::seconds(v); }},
  };
  return settings;
}

// Reads a whole unsigned decimal number or nothing. from_chars stops at the first character that
// does not fit, so "10k" yields 10 with end before the k and is refused; a sign, a leading space
// and a value past 64 bits are refused too.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::string limit_names() {
  std::string out;
  for (const auto& s : limit_settings()) {
    if (!out.empty()) out += ", ";
    out += s.name;
    if (*s.unit != '\0') out += std::string(" (") + s.unit + ")";
  }
  return out;
}

std::expected<CliCommand, std::string> parse_cli(std::span<const std::string> args) {
  CliCommand command;
  // Set before the first return, so a command without --data has its folder; --data replaces it
  // below.
  command.serve.data_folder = default_data_folder();
  // No arguments leave the kind at its default, Help, which is no error.
  if (args.empty()) return command;
  const std::string& verb = args[0];
  if (verb == "serve") {
    command.kind = CliCommand::Kind::Serve;
  } else if (verb == "add-device") {
    command.kind = CliCommand::Kind::AddDevice;
  } else if (verb == "list") {
    command.kind = CliCommand::Kind::List;
  } else if (verb == "remove") {
    command.kind = CliCommand::Kind::Remove;
  } else if (verb == "help" || verb == "--help" || verb == "-h") {
    return command;
  } else {
    return std::unexpected(render(TextCode::RelayServerOptionUnknown, {verb}));
  }
  std::vector<std::string> positional;
  const bool serving = command.kind == CliCommand::Kind::Serve;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.starts_with("--")) {
      positional.push_back(arg);
      continue;
    }
    // Every option takes a value, so a last argument starting with "--" is refused here before its
    // name is looked at. The value is the next argument as it stands, even when it starts with
    // dashes itself.
    if (i + 1 >= args.size()) return std::unexpected(render(TextCode::RelayServerOptionValueMissing, {arg}));
    const std::string& value = args[++i];
    if (arg == "--data") {
      command.serve.data_folder = value;
    } else if (arg == "--id" && command.kind == CliCommand::Kind::AddDevice) {
      command.id = value;
    } else if (arg == "--listen" && serving) {
      command.serve.device_listen = value;
    } else if (arg == "--public-listen" && serving) {
      command.serve.public_listen = value;
    } else if (arg == "--cert" && serving) {
      command.serve.cert = value;
    } else if (arg == "--key" && serving) {
      command.serve.key = value;
    } else if (arg == "--trusted-proxy" && serving) {
      command.serve.trusted_proxies.push_back(value);
    } else if (arg == "--limit" && serving) {
      // For "header=5000" the name is "header" and the number 5000. Without "=" the name is the
      // whole value and parsed stays empty, so it is refused below like an unknown name or a bad
      // number.
      const auto eq = value.find('=');
      const std::string name = value.substr(0, eq);
      const auto setting = std::find_if(limit_settings().begin(), limit_settings().end(),
                                        [&](const LimitSetting& s) { return name == s.name; });
      const auto parsed = eq == std::string::npos ? std::nullopt : number(std::string_view(value).substr(eq + 1));
      if (setting == limit_settings().end() || !parsed) {
        return std::unexpected(render(TextCode::RelayServerOptionInvalid, {arg, value}));
      }
      setting->set(command.serve.limits, *parsed);
    } else {
      return std::unexpected(render(TextCode::RelayServerOptionUnknown, {arg}));
    }
  }
  const bool named = command.kind == CliCommand::Kind::AddDevice || command.kind == CliCommand::Kind::Remove;
  // add-device and remove need exactly one bare word. It may stand before or after the options,
  // since both are gathered in the same loop.
  if (named && positional.size() != 1) {
    return std::unexpected(render(TextCode::RelayServerOptionValueMissing, {verb}));
  }
  if (!named && !positional.empty()) return std::unexpected(render(TextCode::RelayServerOptionUnknown, {positional[0]}));
  if (named) command.name = positional[0];
  // The certificate and the key go together: both or neither. Other commands pass, as only serve
  // can set either.
  if (command.serve.cert.has_value() != command.serve.key.has_value()) {
    return std::unexpected(render(TextCode::RelayServerCertWithoutKey));
  }
  return command;
}

// The status is 0 when the command was done, 1 when the registry refused or failed, with its text
// on err, and 2 for a kind that is not run here.
int run_device_command(const CliCommand& command, std::ostream& out, std::ostream& err) {
  DeviceRegistry registry(command.serve.data_folder);
  switch (command.kind) {
    case CliCommand::Kind::AddDevice: {
      auto added = registry.add(command.name, command.id);
      if (!added) {
        err << added.error().text() << "\n";
        return 1;
      }
      out << render(TextCode::RelayServerDeviceAdded, {added->record.name}) << "\n";
      out << "device_id: " << added->record.id << "\n";
      // The token can be shown only now: the registry keeps its hash, and list prints no token.
      out << "device_token: " << added->token << "\n";
      return 0;
    }
    case CliCommand::Kind::List: {
      auto list = registry.list();
      if (!list) {
        err << list.error().text() << "\n";
        return 1;
      }
      if (list->empty()) out << render(TextCode::RelayServerNoDevices) << "\n";
      for (const auto& d : *list) {
        // One line per device, its fields parted by tabs. A name cannot break the columns, because
        // valid_device_name refuses control characters, tab and newline among them.
        out << d.id << "\t" << d.name << "\t" << d.added << "\t"
            << render(d.caller_hash.empty() ? TextCode::RelayServerCallerNotIssued : TextCode::RelayServerCallerIssued)
            << "\n";
      }
      return 0;
    }
    case CliCommand::Kind::Remove: {
      auto removed = registry.remove(command.name);
      if (!removed) {
        err << removed.error().text() << "\n";
        return 1;
      }
      out << render(TextCode::RelayServerDeviceRemoved, {removed->name, removed->id}) << "\n";
      return 0;
    }
    case CliCommand::Kind::Serve:
    case CliCommand::Kind::Help:
      break;
  }
  return 2;
}

}  // namespace velkor::relay_server
