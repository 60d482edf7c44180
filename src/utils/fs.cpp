/*
 * Reads, replaces, creates and sweeps files with POSIX calls and std::filesystem. Both replacing
 * writes run through replace_file, which fills a temporary file beside the target and renames it
 * over the target; they differ only in flushing. Temporary names carry the writer's pid, which
 * remove_stale_temp_files reads back to tell leftovers from writes that may still be running.
 * Folder creation runs through make_data_dirs, whose failure record serves both public forms. No
 * state is kept between calls, so what must survive lies in the file system alone.
 */
#include "utils/fs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "utils/log.hpp"
#include "utils/utf8.hpp"
#include "utils/uuid.hpp"

namespace velkor {

namespace fs = std::filesystem;

namespace {

// The errno comes in as a value, read by the caller before any formatting here can change it.
VelkorError io_error(std::string_view action, const fs::path& path, int err) {
  return VelkorError::io(fmt::format("{} {}: {}", action, path.string(), std::system_category().message(err)));
}

// Owns one descriptor. Copying is deleted because two owners would close the same number twice,
// and the second close could hit a file opened since. A failed open may be wrapped too: callers
// construct first and then test get().
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  // Closes now; the close result matters after writes (NFS reports write errors there).
  int close() {
    // Closing twice is harmless, so the destructor and discard may both run after an explicit
    // close.
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    // Cleared even when close failed: Linux has released the number by then, and it may soon
    // belong to another file.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Flushing a file covers its bytes, not its name; the renamed entry belongs to the folder, which
// needs a flush of its own.
void sync_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    VLOG_WARN("[fs] could not open {} to flush the rename: {}", dir.string(),
              std::system_category().message(errno));
    return;
  }
  // The rename already took effect; a folder that cannot be flushed only weakens crash durability,
  // so it is reported in the log rather than as a failed write.
  if (::fsync(fd) != 0 && errno != EINVAL) {
    VLOG_WARN("[fs] could not flush folder {}: {}", dir.string(), std::system_category().message(errno));
  }
  ::close(fd);
}

}  // namespace

int write_all(int fd, std::string_view content) {
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    // A write may take fewer bytes than asked: if 4 of 10 are taken, p moves on by 4 and the next
    // round writes the remaining 6.
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // no progress: retrying would spin
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

namespace {

// Now flushes the file before the rename and its folder after it; Later does neither.
enum class Flush { Now, Later };

// The order is the guarantee: write, flush, permission bits, close, rename, folder flush. The
// target is untouched until the rename, so a failure before that only has to drop the temporary
// file.
Status replace_file(const fs::path& path, std::string_view content, std::optional<fs::perms> mode, Flush flush) {
  // A bare name such as "a.json" has no parent. The temporary file must share the target's folder
  // because rename cannot cross file systems.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const fs::path temp = dir / temp_file_name();

  mode_t final_mode = 0;
  if (mode) {
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type: a
    // st_mode of 0100644 gives 0644.
    final_mode = static_cast<mode_t>(*mode) & 07777;
  } else {
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0) {
      final_mode = old.st_mode & 07777;
    } else {
      final_mode = 0600;
    }
  }

  // O_EXCL refuses a name that already exists, a symbolic link included. The 0600 keeps the
  // content private while it is being written, even if the final bits are wider.
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  // Errors name the target: the temporary name means nothing to whoever reads the message.
  if (fd.get() < 0) return fail(io_error("write", path, errno));

  // The errno is evaluated at the call, before close and unlink can overwrite it.
  const auto discard = [&](std::string_view action, int err) {
    fd.close();
    ::unlink(temp.c_str());
    return fail(io_error(action, path, err));
  };

  if (const int err = write_all(fd.get(), content); err != 0) return discard("write", err);
  if (flush == Flush::Now && ::fsync(fd.get()) != 0) return discard("flush", errno);
  // Set with fchmod because the mode given to open passes through the umask, and after the writes
  // because writing can clear setuid and setgid bits.
  if (::fchmod(fd.get(), final_mode) != 0) return discard("set permissions of", errno);
  // Closed by hand so that a late write error stops the rename instead of being lost in the
  // destructor.
  if (fd.close() != 0) return discard("close", errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return discard("rename", errno);
  if (flush == Flush::Now) sync_folder(dir);
  return {};
}

}  // namespace

[[nodiscard]] Status write_file_atomic(const fs::path& path, std::string_view content, std::optional<fs::perms> mode) {
  return replace_file(path, content, mode, Flush::Now);
}

[[nodiscard]] Status write_file_replacing(const fs::path& path, std::string_view content,
                                          std::optional<fs::perms> mode) {
  return replace_file(path, content, mode, Flush::Later);
}

[[nodiscard]] Status flush_to_disk(const fs::path& path) {
  // O_RDONLY opens folders as well as files. With O_NOFOLLOW a symbolic link as the last part of
  // the path is an error.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return fail(io_error("open", path, errno));
  // A folder on a file system that cannot flush one (EINVAL) has nothing more to flush.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(io_error("flush", path, errno));
  if (fd.close() != 0) return fail(io_error("close", path, errno));
  return {};
}

// The end of the file is where read returns 0; the size from fstat only sets the first buffer.
// Files that report size 0 yet have content, as many in /proc do, are therefore read whole.
[[nodiscard]] Result<std::string> read_file_bytes(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(io_error("read", path, errno));
  std::string out;
  std::size_t room = 65536;
  struct stat st {};
  // A regular file of 100 bytes gets room for 101: one read brings 100, the next returns 0, and no
  // second buffer is needed. Anything else starts with 64 KiB.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    room = static_cast<std::size_t>(st.st_size) + 1;  // the one byte more finds the end in the same pass
  }
  // Read straight into the string, which grows when the file is longer than it was.
  int error = 0;
  for (bool done = false; !done && error == 0;) {
    const std::size_t had = out.size();
    // This grows the string without zero-filling it first. The callback sees the whole buffer, so
    // new bytes go after the first `had`, and it must return the full length to keep. A read error
    // leaves through `error`, with the length still valid.
    out.resize_and_overwrite(had + room, [&](char* data, std::size_t) {
      std::size_t got = 0;
      while (got < room) {
        const ssize_t n = ::read(fd.get(), data + had + got, room - got);
        if (n < 0) {
          if (errno == EINTR) continue;
          error = errno;
          break;
        }
        if (n == 0) {
          done = true;
          break;
        }
        got += static_cast<std::size_t>(n);
      }
      return had + got;
    });
    // Room grows with what has been read: 64 KiB, then 64 more, then 128, so the string doubles
    // and a long file of unknown size needs few passes.
    room = std::max<std::size_t>(65536, out.size());
  }
  if (error != 0) return fail(io_error("read", path, error));
  return out;
}

[[nodiscard]] Result<std::string> read_text_file(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) {
    return fail(VelkorError::io(fmt::format("read {}: {}", path.string(), kNotUtf8Text)));
  }
  return bytes;
}

Result<std::string> read_regular_file_bytes(const fs::path& path) {
  // The largest 64-bit value as the limit means that no file is refused for its size.
  auto bytes = read_regular_file(path, std::numeric_limits<std::uint64_t>::max());
  if (!bytes) return fail(VelkorError::io(fmt::format("read {}: {}", path.string(), bytes.error().message())));
  // The two result types differ in their error type, so the string is moved out instead of
  // returning `bytes` itself.
  return std::move(*bytes);
}

Result<std::string> read_regular_text_file(const fs::path& path) {
  auto text = read_regular_file_bytes(path);
  // A failed read skips the check and is returned with its own error.
  if (text && !is_valid_utf8(*text)) {
    return fail(VelkorError::io(fmt::format("read {}: {}", path.string(), kNotUtf8Text)));
  }
  return text;
}

namespace {

// The path is the folder that failed, which may be a parent of the one asked for. The action
// points at a string literal, so it needs no owner.
struct DirFailure {
  const char* action;
  fs::path path;
  int err;
};

// Climbs to the nearest existing folder, then creates downwards as the calls return. For /a/b/c
// with only /a present, /a answers at once, then b and c are made. Existing folders return before
// the chmod and so keep their bits.
std::optional<DirFailure> make_data_dirs(const fs::path& path) {
  if (path.empty()) return DirFailure{"create folder", path, ENOENT};
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) return DirFailure{"create folder", path, ENOTDIR};
    return std::nullopt;
  }
  // The root is its own parent, and the comparison ends the climb there. A relative name such as
  // "data" has no parent and goes straight to mkdir.
  if (path.has_parent_path() && path.parent_path() != path) {
    if (auto failed = make_data_dirs(path.parent_path())) return failed;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    const int err = errno;
    // A trailing slash leads here as well: the parent of "a/b/" is "a/b", which the recursion has
    // just made.
    if (err == EEXIST && fs::is_directory(path, ec)) return std::nullopt;  // made by someone else meanwhile
    return DirFailure{"create folder", path, err};
  }
  // mkdir's mode passes through the umask.
  if (::chmod(path.c_str(), 0700) != 0) return DirFailure{"set permissions of", path, errno};
  return std::nullopt;
}

}  // namespace

Status create_data_dirs(const fs::path& path) {
  // make_data_dirs would also fail on this, but its message would have a gap where the path
  // belongs.
  if (path.empty()) return fail(VelkorError::io("create folder: empty path"));
  if (auto failed = make_data_dirs(path)) return fail(io_error(failed->action, failed->path, failed->err));
  return {};
}

void create_data_dirs(const fs::path& path, std::error_code& ec) {
  ec.clear();
  // The generic category lets callers compare the code with std::errc values.
  if (auto failed = make_data_dirs(path)) ec = std::error_code(failed->err, std::generic_category());
}

Status create_private_dir(const fs::path& path) {
  if (auto made = create_data_dirs(path); !made) return made;
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return fail(io_error("create folder", path, ENOTDIR));
  // An existing folder may be open to others.
  if (::chmod(path.c_str(), 0700) != 0) return fail(io_error("set permissions of", path, errno));
  return {};
}

Status create_private_db_file(const fs::path& path) {
  // Without O_EXCL or O_TRUNC an existing database is opened with its content intact. O_NOFOLLOW
  // makes a symbolic link at this path an error.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(io_error("create", path, errno));
  const int rc = ::fchmod(fd, 0600);
  // Saved before close can change it; it has a meaning only when rc is not 0.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail(io_error("set permissions of", path, err));
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path companion = path;
    // += appends to the name without a separator, so "app.db" becomes "app.db-wal".
    companion += suffix;
    const int cfd = ::open(companion.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (cfd < 0) continue;  // not there yet: SQLite creates it with the main file's bits
    (void)::fchmod(cfd, 0600);
    ::close(cfd);
  }
  return {};
}

// Asks about the open descriptor, so the answer holds for the file that will be read even if its
// name is replaced meanwhile. Mode 0600 passes; 0640 leaves 040 under the mask and fails.
bool is_owner_only_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

namespace {
constexpr std::string_view kTempPrefix = ".velkor-tmp.";
}  // namespace

Status check_writable_folder(const fs::path& path) {
  if (auto made = create_data_dirs(path); !made) return made;
  // The probe uses a temporary name, so one left by a crash before the unlink is swept by
  // remove_stale_temp_files.
  const fs::path probe = path / temp_file_name();
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(io_error("make a file in", path, errno));
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

// writer_is_gone parses this layout and the sweep matches its prefix, so they must change
// together. The uuid keeps writes of one process apart.
std::string temp_file_name() { return fmt::format("{}{}.{}", kTempPrefix, ::getpid(), new_uuid_v4()); }

namespace {

// The writer named in a temporary file's name has ended: its pid is gone. A pid since taken by another
// process (or one of another user, EPERM) counts as a writer still there; the age rule then decides.
bool writer_is_gone(std::string_view name) {
  // The caller must have checked the prefix: substr throws on a shorter name.
  // ".velkor-tmp.4242.ab" leaves "4242.ab", with the dot at 4.
  std::string_view rest = name.substr(kTempPrefix.size());
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + dot, pid);
  // The digits must fill everything before the dot, so "42x." is no pid. Zero and negative numbers
  // must not reach kill, which takes them as process groups.
  if (ec != std::errc() || end != rest.data() + dot || pid <= 0) return false;
  // Signal 0 sends nothing and only tests whether the process exists.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

std::size_t remove_stale_temp_files(const fs::path& dir, std::chrono::system_clock::duration max_age,
                                    std::chrono::system_clock::time_point now) {
  // The closing dot matters: without it, process 42 would take the files of process 421 for its
  // own.
  const std::string ours = fmt::format("{}{}.", kTempPrefix, ::getpid());
  std::size_t removed = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  // A bound on the walk: the data folder holds a few levels of stores, never a deep tree.
  constexpr int kMaxDepth = 4;
  constexpr std::size_t kMaxEntries = 100'000;
  std::size_t seen = 0;
  // A missing folder sets ec at once and the loop never runs. An error while walking ends the
  // sweep, and the count so far is returned.
  for (; !ec && it != fs::recursive_directory_iterator() && seen < kMaxEntries; it.increment(ec), ++seen) {
    // Entries directly in dir have depth 0, so entries down to depth 4 are looked at but folders
    // at depth 4 are not entered.
    if (it.depth() >= kMaxDepth) it.disable_recursion_pending();
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kTempPrefix) || name.starts_with(ours)) continue;
    std::error_code fec;
    // is_regular_file follows links, so links have to be ruled out first.
    if (it->is_symlink(fec) || !it->is_regular_file(fec)) continue;
    // An ended writer's file goes whatever its age. Otherwise, with a limit of one hour, a file
    // written 20 minutes ago stays.
    if (!writer_is_gone(name)) {
      const auto written = fs::last_write_time(it->path(), fec);
      if (fec) continue;
      const auto written_at = std::chrono::file_clock::to_sys(written);
      if (now - written_at < max_age) continue;
    }
    if (fs::remove(it->path(), fec) && !fec) {
      VLOG_INFO("[fs] removed {} left by an interrupted write", it->path().string());
      ++removed;
    }
  }
  return removed;
}

std::expected<fs::path, std::string> keep_unreadable_aside(const fs::path& path) {
  std::error_code ec;
  for (unsigned n = 0; n < 1000; ++n) {
    fs::path aside = path;
    aside += n == 0 ? std::string(".unreadable") : ".unreadable." + std::to_string(n);
    // symlink_status also sees a dangling link as taken. The test is needed because rename
    // silently replaces an existing file.
    if (fs::exists(fs::symlink_status(aside, ec))) continue;
    fs::rename(path, aside, ec);
    if (ec) return std::unexpected(ec.message());
    return aside;
  }
  return std::unexpected("too many unreadable copies are kept beside " + path.filename().string());
}

std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // Non-blocking, so that opening a pipe with no writer cannot hang the call.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  struct stat st {};
  // Closes the descriptor on each refusal, since a plain int has no destructor to do it.
  const auto refuse = [fd](std::errc code) {
    ::close(fd);
    return std::unexpected(std::make_error_code(code));
  };
  if (::fstat(fd, &st) != 0) return refuse(std::errc::io_error);
  if (S_ISDIR(st.st_mode)) return refuse(std::errc::is_a_directory);
  // A device or pipe may never end (/dev/zero); only regular files are read.
  if (!S_ISREG(st.st_mode)) return refuse(std::errc::operation_not_supported);
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return refuse(std::errc::file_too_large);
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The code is taken before close, which may set errno again.
      const std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace velkor
