#pragma once
// The devices a relay serves, as its operator provisioned them: devices.json in the relay's data folder
// (the folder 0700, the file 0600), holding for each device its id, a name, the SHA-256 of its device token
// and of its caller token, never a token itself. The operator's commands change the file under a lock
// beside it, through a temporary file and a rename; the running service reads it again whenever it changed,
// so a device added or removed counts at once, and the service's own change (a new caller token) goes the
// same way.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/texts.hpp"

namespace velkor::relay_server {

struct DeviceRecord {
  std::string id;
  std::string name;
  std::string token_hash;   // hex SHA-256 of the device token
  std::string caller_hash;  // hex SHA-256 of the caller token; empty until the device asked for one
  std::string added;        // when, as UTC "YYYY-MM-DDTHH:MM:SSZ"
  bool operator==(const DeviceRecord&) const = default;
};

inline constexpr std::string_view kDevicesFile = "devices.json";
inline constexpr std::size_t kMaxDeviceIdLength = 64;
inline constexpr std::size_t kMaxDeviceNameLength = 64;

// An id a device is named by in addresses and cookie names: 1 to 64 of A-Z a-z 0-9 . _ -, the first a
// letter or digit.
bool valid_device_id(std::string_view id);
// A name: 1 to 64 bytes of UTF-8 without control characters.
bool valid_device_name(std::string_view name);

// A fresh token: 32 lower-case hex digits of 128 random bits.
std::string new_token();
// Hex SHA-256.
std::string token_hash(std::string_view token);
// Whether `token` hashes to `hash`, compared in constant time.
bool token_matches(std::string_view token, std::string_view hash);

// The file's text, and its strict reading (an object {"devices": [...]} of records with the five members,
// no id or name twice). The error names the problem.
std::string render_devices(const std::vector<DeviceRecord>& devices);
[[nodiscard]] std::expected<std::vector<DeviceRecord>, std::string> parse_devices(std::string_view text);

// The data folder: $XDG_STATE_HOME/velkor-relay, else ~/.local/state/velkor-relay.
std::filesystem::path default_data_folder();

struct AddedDevice {
  DeviceRecord record;
  std::string token;  // shown once to the operator
};

class DeviceRegistry {
 public:
  explicit DeviceRegistry(std::filesystem::path folder);

  const std::filesystem::path& file() const { return file_; }

  // The operator's commands. A missing file is an empty list; the errors are the operator's texts.
  [[nodiscard]] std::expected<AddedDevice, CodedError> add(std::string_view name, std::optional<std::string> id = {});
  [[nodiscard]] std::expected<std::vector<DeviceRecord>, CodedError> list() const;
  // By id, else by name; the record removed.
  [[nodiscard]] std::expected<DeviceRecord, CodedError> remove(std::string_view id_or_name);

  // The service's view: the file as read last, read again when it changed since (looked at most every
  // `recheck`). load() says why a file cannot be read; refresh() then keeps the last good list (and logs).
  [[nodiscard]] std::expected<void, std::string> load();
  void refresh();
  std::optional<DeviceRecord> find(std::string_view id);
  // The device whose token this is (the rotation call names no device).
  std::optional<DeviceRecord> by_token(std::string_view token);
  // A new caller token for the device whose device token this is; nothing when there is none.
  [[nodiscard]] std::expected<std::pair<DeviceRecord, std::string>, CodedError> rotate_caller(std::string_view device_token);
  // The list's change count: it grows whenever the list read or written differs from the one before.
  std::uint64_t generation() const { return generation_; }
  const std::vector<DeviceRecord>& devices() const { return devices_; }

  std::chrono::milliseconds recheck{1000};

  struct FileStamp {
    std::uint64_t inode = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t size = 0;
    bool operator==(const FileStamp&) const = default;
  };

 private:
  // Reads, changes and writes the file under its lock; `change` answers whether to write.
  template <typename Change>
  [[nodiscard]] std::expected<void, CodedError> update(Change&& change);
  void take(std::vector<DeviceRecord> devices);

  std::filesystem::path folder_;
  std::filesystem::path file_;
  std::vector<DeviceRecord> devices_;
  std::uint64_t generation_ = 0;
  std::optional<FileStamp> seen_;  // the file as read last; none when it did not exist
  std::chrono::steady_clock::time_point checked_{};
  std::string failure_;  // the last read's problem, logged once
};

}  // namespace velkor::relay_server
