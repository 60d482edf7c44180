// system_info: operating system, processor, memory and the root file system, read from the kernel's own
// files (/proc/cpuinfo, /proc/meminfo, /proc/self/mountinfo) and statvfs rather than by parsing the output
// of shell pipelines.

#include <sys/statvfs.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "system_tools/system_tools.hpp"
#include "utils/utf8.hpp"

namespace velkor::system_tools {
namespace {

// Reads to the end of the stream rather than asking for a size, since files under /proc report a
// size of zero. Null means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> read_small_file(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The value after the colon of the first line starting with `key`, trimmed.
std::optional<std::string> colon_field(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // The last line may lack a newline; its end is then the end of the text, and the step past it
    // ends the loop.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    // This is a prefix match, so a key must not also begin an earlier, different line. Matching
    // lines without a colon are passed over.
    if (line.starts_with(key)) {
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) return std::string(trim_white_space(line.substr(colon + 1)));
    }
    pos = end + 1;
  }
  return std::nullopt;
}

// Parsing stops at the first character that is no digit, so "16316412 kB" gives 16316412. Text
// without leading digits, or a number too large for 64 bits, leaves 0.
std::uint64_t leading_number(std::string_view text) {
  std::uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Gigabytes with two decimals, halves away from zero.
double round_gb(double value) { return std::round(value * 100.0) / 100.0; }

// /proc/cpuinfo repeats its fields for each logical processor; the first one's model name stands
// for the machine.
std::optional<std::string> cpu_model() {
  const auto text = read_small_file("/proc/cpuinfo");
  if (!text) return std::nullopt;
  auto model = colon_field(*text, "model name");
  if (!model || model->empty()) return std::nullopt;
  return sanitize_utf8(*model);
}

std::optional<Json> memory() {
  const auto text = read_small_file("/proc/meminfo");
  if (!text) return std::nullopt;
  const auto total = colon_field(*text, "MemTotal");
  const auto available = colon_field(*text, "MemAvailable");
  if (!total || !available) return std::nullopt;
  // Whole MiB, as the figures are shown elsewhere, then GiB.
  const std::uint64_t total_mib = leading_number(*total) / 1024;
  // The kernel gives KiB. For example 16316412 kB is 15933 whole MiB, which is shown as 15.56.
  const std::uint64_t available_mib = leading_number(*available) / 1024;
  // The subtraction is unsigned and would wrap to a huge number if available exceeded total.
  const std::uint64_t used_mib = available_mib > total_mib ? 0 : total_mib - available_mib;
  Json out = Json::object();
  out["total_gb"] = round_gb(static_cast<double>(total_mib) / 1024.0);
  out["available_gb"] = round_gb(static_cast<double>(available_mib) / 1024.0);
  out["used_gb"] = round_gb(static_cast<double>(used_mib) / 1024.0);
  return out;
}

// The source device of the file system mounted last on "/" (field 10 of mountinfo, after the " - ").
std::string root_device() {
  const auto text = read_small_file("/proc/self/mountinfo");
  // Stays the answer when mountinfo cannot be read or no line for "/" names a source.
  std::string device = "/";
  if (!text) return device;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, mount_point;
    fields >> id >> parent >> devno >> root >> mount_point;
    if (mount_point != "/") continue;
    // The number of optional fields before the separator varies, so the type and source are
    // counted from " - " instead of from the line's start. A tail of "ext4 /dev/sda2 rw" yields
    // "/dev/sda2".
    const std::size_t sep = line.find(" - ");
    if (sep == std::string::npos) continue;
    std::istringstream tail(line.substr(sep + 3));
    std::string fstype, source;
    tail >> fstype >> source;
    // No break here: later mounts on "/" cover earlier ones, so each match overwrites the last.
    if (!source.empty()) device = source;
  }
  return sanitize_utf8(device);
}

std::optional<Json> root_disk() {
  struct statvfs st {};
  if (::statvfs("/", &st) != 0) return std::nullopt;
  // f_bavail leaves out blocks reserved for the superuser, so free space can be less than total
  // minus used. Both counts are in units of f_frsize.
  const double free_bytes = static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize);
  const double total_bytes = static_cast<double>(st.f_blocks) * static_cast<double>(st.f_frsize);
  constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
  Json disk = Json::object();
  disk["drive"] = root_device();
  disk["free_gb"] = round_gb(free_bytes / kGiB);
  disk["total_gb"] = round_gb(total_bytes / kGiB);
  return Json::array({disk});
}

}  // namespace

tools::ToolOutcome system_info(const Json&, const tools::ToolCtx&) {
  Json info = Json::object();
  info["os"] = "linux";
#if defined(__x86_64__)
  info["arch"] = "x86_64";
#elif defined(__aarch64__)
  info["arch"] = "aarch64";
#else
  info["arch"] = "unknown";
#endif
  // Each probe that fails just leaves its key out; the tool still succeeds with the rest.
  if (auto cpu = cpu_model()) info["cpu"] = *cpu;
  if (auto mem = memory()) info["memory"] = *mem;
  if (auto disks = root_disk()) info["disks"] = *disks;
  return tools::success_result(dump_pretty(info));
}

}  // namespace velkor::system_tools
