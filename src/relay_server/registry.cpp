// Keeps the device list in a JSON file, with a copy in memory for lookups. add, remove and
// rotate_caller go through update, which reads the file afresh under a lock, applies the change,
// writes the whole list and then takes it into memory. find and by_token answer from memory after
// refresh, which reads the file again when its stamp has changed, so a running service picks up
// changes made by another process. Tokens leave in plain form only as return values; the file and
// the records hold their SHA-256 digests.
#define VLOG_TARGET "velkor::relay_server"
#include "relay_server/registry.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <set>

#include "core/bounded_json.hpp"
#include "utils/file_lock.hpp"
#include "utils/fs.hpp"
#include "utils/json.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::relay_server {

namespace {

// The members parse_devices requires as texts in each entry; render_devices has to write all of
// them, or the file could not be read back.
constexpr const char* kMembers[] = {"id", "name", "token_sha256", "caller_sha256", "added"};

// Lower-case digits only, as sodium_bin2hex writes them: 64 for the 32 bytes of a SHA-256.
bool is_hex_digest(std::string_view text) {
  return text.size() == 2 * crypto_hash_sha256_BYTES &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Two digests alike, in a time that tells nothing of where they differ.
bool same_digest(std::string_view a, std::string_view b) {
  // sodium_memcmp reads the same count from both sides, so the sizes must be found equal first.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string now_utc() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return out;
}

// A rename gives the file a new inode, so two writes within one tick of the clock are told apart too.
std::optional<DeviceRegistry::FileStamp> stamp_of(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  // The time is put into nanoseconds: 5 seconds and 7 nanoseconds become 5000000007.
  return DeviceRegistry::FileStamp{static_cast<std::uint64_t>(st.st_ino),
                                   std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                                   static_cast<std::int64_t>(st.st_size)};
}

}  // namespace

bool valid_device_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxDeviceIdLength) return false;
  // Not "." or "..": an id is a segment of the phone page's addresses.
  const char first = id.front();
  // "a.b" passes, while ".a" and "-a" are refused here and "a/b" in the loop below.
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || (first >= '0' && first <= '9'))) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

bool valid_device_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxDeviceNameLength) return false;
  for (const char c : name) {
    // Where char is signed, the bytes of a non-ASCII letter are negative and would count as below
    // 0x20; the cast keeps such names allowed.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return is_valid_utf8(name);
}

std::string new_token() {
  // sodium_init may be called again and again: it returns 1 when the library is already set up,
  // and only a negative result is a failure.
  if (sodium_init() < 0) std::abort();  // no source of randomness: nothing here can be made safely
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  // 16 bytes become 32 hex digits, and one more place holds the end that sodium_bin2hex writes.
  char hex[2 * sizeof bytes + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

std::string token_hash(std::string_view token) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token.data()), token.size());
  char hex[2 * sizeof digest + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

bool token_matches(std::string_view token, std::string_view hash) {
  // A device with no caller token issued has an empty hash, which stops here, so no token matches
  // it.
  if (!is_hex_digest(hash)) return false;
  return same_digest(token_hash(token), hash);
}

std::string render_devices(const std::vector<DeviceRecord>& devices) {
  Json list = Json::array();
  for (const auto& d : devices) {
    Json entry = Json::object();
    entry["id"] = d.id;
    entry["name"] = d.name;
    entry["token_sha256"] = d.token_hash;
    entry["caller_sha256"] = d.caller_hash;
    entry["added"] = d.added;
    list.push_back(std::move(entry));
  }
  Json doc = Json::object();
  doc["devices"] = std::move(list);
  return doc.dump(2) + "\n";
}

// All or nothing: one bad entry refuses the whole list, so no device drops out unnoticed. Members
// not named in kMembers are passed over here and are gone after the next write.
std::expected<std::vector<DeviceRecord>, std::string> parse_devices(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc) return std::unexpected(doc.error().detail());
  if (!doc->is_object()) return std::unexpected("not a JSON object");
  auto it = doc->find("devices");
  if (it == doc->end() || !it->is_array()) return std::unexpected("no \"devices\" list");
  std::vector<DeviceRecord> out;
  std::set<std::string> ids;
  std::set<std::string> names;
  for (const auto& entry : *it) {
    // Each earlier entry was either added to out or ended the call, so the size plus one is this
    // entry's place, counted from 1.
    const std::string at = "device " + std::to_string(out.size() + 1);
    if (!entry.is_object()) return std::unexpected(at + ": not an object");
    for (const char* member : kMembers) {
      auto m = entry.find(member);
      if (m == entry.end() || !m->is_string()) return std::unexpected(at + ": \"" + member + "\" is not a text");
    }
    DeviceRecord d{entry["id"].get<std::string>(), entry["name"].get<std::string>(),
                   entry["token_sha256"].get<std::string>(), entry["caller_sha256"].get<std::string>(),
                   entry["added"].get<std::string>()};
    if (!valid_device_id(d.id)) return std::unexpected(at + ": the id is not one of A-Z a-z 0-9 . _ - (1 to 64)");
    if (!valid_device_name(d.name)) return std::unexpected(at + ": the name is empty, too long or holds control characters");
    if (!is_hex_digest(d.token_hash)) return std::unexpected(at + ": token_sha256 is not a hex SHA-256");
    // An empty caller digest is valid: add writes it so, and rotate_caller fills it in.
    if (!d.caller_hash.empty() && !is_hex_digest(d.caller_hash)) {
      return std::unexpected(at + ": caller_sha256 is not a hex SHA-256");
    }
    if (!ids.insert(d.id).second) return std::unexpected(at + ": the id " + d.id + " is given twice");
    if (!names.insert(d.name).second) return std::unexpected(at + ": the name " + d.name + " is given twice");
    out.push_back(std::move(d));
  }
  return out;
}

std::filesystem::path default_data_folder() {
  // Only an absolute XDG_STATE_HOME counts; otherwise the folder is under HOME, or under the
  // working directory when HOME is missing or empty.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/') {
    return std::filesystem::path(state) / "velkor-relay";
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr && *home != '\0' ? home : ".") / ".local/state/velkor-relay";
}

DeviceRegistry::DeviceRegistry(std::filesystem::path folder) : folder_(std::move(folder)), file_(folder_ / kDevicesFile) {}

namespace {

// The file's list: empty when it does not exist.
std::expected<std::vector<DeviceRecord>, std::string> read_list(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::vector<DeviceRecord>{};
  // The bound passed is 64 shifted by 20 bits, which is 64 MiB.
  auto text = read_regular_file(file, std::uint64_t{64} << 20);
  if (!text) return std::unexpected(text.error().message());
  return parse_devices(*text);
}

}  // namespace

template <typename Change>
std::expected<void, CodedError> DeviceRegistry::update(Change&& change) {
  // The folder has to exist before the lock on the file in it is asked for.
  if (auto made = create_private_dir(folder_); !made) {
    return std::unexpected(coded(TextCode::RelayServerDevicesNotWritten, made.error().to_string()));
  }
  auto lock = SharedFileLock::acquire(file_);
  if (!lock) return std::unexpected(coded(TextCode::RelayServerDevicesNotWritten, lock.error().to_string()));
  // Read under the lock and from the file, not from devices_, so a change that another process
  // wrote since the last refresh is kept.
  auto list = read_list(file_);
  if (!list) return std::unexpected(coded(TextCode::RelayServerDevicesUnreadable, file_.string(), list.error()));
  // The change answers whether the list is to be written. Its error returns before the write and
  // before take, leaving the file and the copy in memory as they were.
  std::expected<bool, CodedError> write = change(*list);
  if (!write) return std::unexpected(std::move(write.error()));
  if (*write) {
    auto written = write_file_atomic(file_, render_devices(*list),
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    if (!written) return std::unexpected(coded(TextCode::RelayServerDevicesNotWritten, written.error().to_string()));
  }
  take(std::move(*list));
  // Stamped after the write and with the lock still held, so refresh does not read this object's
  // own change again.
  seen_ = stamp_of(file_);
  return {};
}

void DeviceRegistry::take(std::vector<DeviceRecord> devices) {
  // Compared before the move below, so the generation goes up only when the content differs, not
  // when the same list is read again.
  if (devices != devices_) ++generation_;
  devices_ = std::move(devices);
}

std::expected<AddedDevice, CodedError> DeviceRegistry::add(std::string_view name, std::optional<std::string> id) {
  if (!valid_device_name(name)) return std::unexpected(coded(TextCode::RelayServerDeviceNameInvalid, std::string(name)));
  if (id && !valid_device_id(*id)) return std::unexpected(coded(TextCode::RelayServerDeviceIdInvalid, *id));
  AddedDevice added;
  added.token = new_token();
  auto changed = update([&](std::vector<DeviceRecord>& list) -> std::expected<bool, CodedError> {
    // A chosen id is "dev-" and 16 hex digits, 20 characters that valid_device_id accepts. It is
    // checked against the list like a given one.
    std::string chosen = id ? *id : "dev-" + new_token().substr(0, 16);
    for (const auto& d : list) {
      if (d.name == name) return std::unexpected(coded(TextCode::RelayServerDeviceNameTaken, std::string(name)));
      if (d.id == chosen) return std::unexpected(coded(TextCode::RelayServerDeviceIdTaken, chosen));
    }
    added.record = DeviceRecord{chosen, std::string(name), token_hash(added.token), "", now_utc()};
    list.push_back(added.record);
    return true;
  });
  if (!changed) return std::unexpected(std::move(changed.error()));
  return added;
}

// Reads the file directly and leaves the copy in memory and its stamp alone.
std::expected<std::vector<DeviceRecord>, CodedError> DeviceRegistry::list() const {
  auto list = read_list(file_);
  if (!list) return std::unexpected(coded(TextCode::RelayServerDevicesUnreadable, file_.string(), list.error()));
  return std::move(*list);
}

std::expected<DeviceRecord, CodedError> DeviceRegistry::remove(std::string_view id_or_name) {
  DeviceRecord removed;
  auto changed = update([&](std::vector<DeviceRecord>& list) -> std::expected<bool, CodedError> {
    // Ids are tried before names: if "desk" is the id of one device and the name of another, the
    // one with that id is removed.
    auto it = std::find_if(list.begin(), list.end(), [&](const DeviceRecord& d) { return d.id == id_or_name; });
    if (it == list.end()) {
      it = std::find_if(list.begin(), list.end(), [&](const DeviceRecord& d) { return d.name == id_or_name; });
    }
    if (it == list.end()) return std::unexpected(coded(TextCode::RelayServerDeviceUnknown, std::string(id_or_name)));
    // Copied first, because erase ends the life of what the iterator points at.
    removed = *it;
    list.erase(it);
    return true;
  });
  if (!changed) return std::unexpected(std::move(changed.error()));
  return removed;
}

std::expected<void, std::string> DeviceRegistry::load() {
  checked_ = std::chrono::steady_clock::now();
  // The stamp is taken before the read. If the file changes in between, seen_ holds the older
  // stamp and the next check reads the list again; the other order could miss that change.
  const auto st = stamp_of(file_);
  auto list = read_list(file_);
  if (!list) return std::unexpected(file_.string() + ": " + list.error());
  take(std::move(*list));
  seen_ = st;
  return {};
}

void DeviceRegistry::refresh() {
  const auto now = std::chrono::steady_clock::now();
  // At most one look at the file per recheck interval, however many lookups come in.
  if (now - checked_ < recheck) return;
  checked_ = now;
  // A file that was missing and still is gives two empty stamps, which are equal. One that has
  // since been deleted differs, and is then read as an empty list.
  if (stamp_of(file_) == seen_) return;
  if (auto loaded = load(); !loaded) {
    // The last good list stays; each new problem is said once.
    if (failure_ != loaded.error()) {
      failure_ = loaded.error();
      VLOG_WARN("[Relay-Server] the device list was not read again, the one read before stays: {}", failure_);
    }
    // load left seen_ as it was, so the stamps still differ and the file is tried again after the
    // next interval.
    return;
  }
  failure_.clear();
}

std::optional<DeviceRecord> DeviceRegistry::find(std::string_view id) {
  refresh();
  for (const auto& d : devices_) {
    // Returned as a copy, so a later reload does not change what the caller holds.
    if (d.id == id) return d;
  }
  return std::nullopt;
}

std::optional<DeviceRecord> DeviceRegistry::by_token(std::string_view token) {
  refresh();
  // The token shown is hashed once and its digest compared with each stored one, as the list holds
  // no plain tokens.
  const std::string hash = token_hash(token);
  for (const auto& d : devices_) {
    if (same_digest(d.token_hash, hash)) return d;
  }
  return std::nullopt;
}

std::expected<std::pair<DeviceRecord, std::string>, CodedError> DeviceRegistry::rotate_caller(std::string_view device_token) {
  const std::string hash = token_hash(device_token);
  const std::string caller = new_token();
  DeviceRecord rotated;
  auto changed = update([&](std::vector<DeviceRecord>& list) -> std::expected<bool, CodedError> {
    for (auto& d : list) {
      if (same_digest(d.token_hash, hash)) {
        // The old digest is overwritten, so the caller token issued before stops matching. The
        // device's own token stays as it is.
        d.caller_hash = token_hash(caller);
        rotated = d;
        return true;
      }
    }
    return std::unexpected(coded(TextCode::RelayServerDeviceTokenUnknown));
  });
  if (!changed) return std::unexpected(std::move(changed.error()));
  // The new caller token is handed out only once update has succeeded, so a failed write never
  // yields a token that the file does not know.
  return std::pair{std::move(rotated), caller};
}

}  // namespace velkor::relay_server
