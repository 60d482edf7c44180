/*
 * Turns a crash into one small text record that replaces the previous one. Two paths lead there.
 * An escaped exception reaches on_terminate, which may allocate and so uses format_panic_record
 * and write_panic_record. A fatal signal reaches on_fatal_signal, which builds the same layout by
 * hand in a stack buffer from globals that install_panic_handlers filled beforehand. A change to
 * the record's layout therefore has to be made in both places.
 */
#include "src/window/panic_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>

#include "utils/utf8.hpp"
#include "utils/fs.hpp"

namespace velkor::shell {
namespace {

// What the signal handler needs, prepared while it is still safe to allocate.
char g_signal_path[4096];
char g_signal_dir[4096];
// Seconds east of UTC, read once at install because localtime_r is not async-signal-safe; signal
// records keep this offset for the life of the process.
long g_utc_offset_s = 0;
std::filesystem::path g_path;

// The digits of `value`, zero-padded to `width`, at `out`; returns the end.
char* put_number(char* out, long value, int width) {
  // Digits are collected lowest first and then copied out in reverse. The value must not be
  // negative and the width must fit this buffer; 7 with width 3 gives "007", while 0 still yields
  // one digit.
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 20);
  while (n < width) digits[n++] = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

char* put_text(char* out, const char* text) {
  while (*text) *out++ = *text++;
  return out;
}

// Civil date from days since 1970-01-01 (Howard Hinnant's algorithm); no library call, so safe in a signal
// handler.
void civil_from_days(long z, long& y, unsigned& m, unsigned& d) {
  // Shifts day 0 to 0000-03-01, so that years start in March and a leap day falls last. Day 0
  // becomes 719468: era 4, day 135080 of it, year 369, day 306, month index 10, hence 1 January;
  // the final step moves 1969 to 1970.
  z += 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV (invalid memory access)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGFPE: return "SIGFPE (arithmetic fault)";
    case SIGABRT: return "SIGABRT (aborted)";
    default: return "fatal signal";
  }
}

void on_fatal_signal(int sig) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const long local = static_cast<long>(now.tv_sec) + g_utc_offset_s;
  long days = local / 86400;
  long secs = local % 86400;
  // Division truncates toward zero, so a time before 1970 borrows a day: -1 becomes day -1, second
  // 86399, that is 23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  long year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_from_days(days, year, month, day);
  // Holds the fixed texts plus eight numbers of at most 20 digits each, so nothing here needs a
  // bounds check.
  char buf[512];
  char* p = buf;
  *p++ = '[';
  p = put_number(p, year, 4);
  *p++ = '-';
  p = put_number(p, month, 2);
  *p++ = '-';
  p = put_number(p, day, 2);
  *p++ = ' ';
  p = put_number(p, secs / 3600, 2);
  *p++ = ':';
  p = put_number(p, secs / 60 % 60, 2);
  *p++ = ':';
  p = put_number(p, secs % 60, 2);
  *p++ = '.';
  p = put_number(p, now.tv_nsec / 1000000, 3);
  p = put_text(p, "] PANIC at signal handler:");
  // The signal number stands where an exception's record has its line number.
  p = put_number(p, sig, 1);
  p = put_text(p, "\n  payload: ");
  p = put_text(p, signal_name(sig));
  *p++ = '\n';
  // Every missing folder on the way, one component at a time (mkdir is async-signal-safe).
  for (char* c = g_signal_dir + 1; *c != '\0'; ++c) {
    if (*c != '/') continue;
    *c = '\0';
    mkdir(g_signal_dir, 0700);
    *c = '/';
  }
  // The loop creates only what precedes a slash: for "a/b/c" it makes "a" and "a/b", and this call
  // makes "a/b/c". Folders that already exist just make mkdir fail, which is ignored.
  mkdir(g_signal_dir, 0700);
  const int fd = open(g_signal_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const ssize_t ignored = write(fd, buf, static_cast<std::size_t>(p - buf));
    (void)ignored;
    close(fd);
  }
  // The default action ends the process with the signal, as the crash would have.
  signal(sig, SIG_DFL);
  // The signal is blocked while its own handler runs, so on Linux this one stays pending and kills
  // the process when the handler returns.
  raise(sig);
}

void on_terminate() {
  std::string payload = "unknown panic payload";
  std::string file = "<uncaught exception>";
  unsigned line = 0;
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const PanicError& e) {
      payload = e.what();
      file = e.where().file_name();
      line = e.where().line();
    } catch (const std::exception& e) {
      payload = e.what();
    } catch (...) {
    }
  } else {
    file = "<terminate>";
  }
  write_panic_record(g_path, format_panic_record(std::chrono::system_clock::now(), file, line, payload));
  // Leaves without abort, so the SIGABRT handler cannot overwrite this record, and without running
  // static destructors or atexit functions.
  std::_Exit(101);
}

std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

}  // namespace

std::filesystem::path panic_log_path(std::optional<std::string_view> userprofile, std::optional<std::string_view> home) {
  std::filesystem::path base = ".";
  if (userprofile && is_valid_utf8(*userprofile)) {
    base = std::string(*userprofile);
  } else if (home && is_valid_utf8(*home)) {
    base = std::string(*home);
  }
  return base / ".velkor" / "panic.log";
}

std::filesystem::path panic_log_path_from_env() { return panic_log_path(env("USERPROFILE"), env("HOME")); }

std::string format_panic_record(std::chrono::system_clock::time_point when, std::string_view file, unsigned line,
                                std::string_view payload) {
  const auto t = std::chrono::system_clock::to_time_t(when);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03d", static_cast<int>(ms < 0 ? ms + 1000 : ms));
  std::string out = "[";
  out += stamp;
  out += millis;
  out += "] PANIC at ";
  out += file;
  out += ':';
  out += std::to_string(line);
  out += "\n  payload: ";
  out += payload;
  out += '\n';
  return out;
}

void write_panic_record(const std::filesystem::path& path, const std::string& record) {
  std::error_code ec;
  const auto parent = path.parent_path();
  // A bare file name has an empty parent, which stands for the current folder. An error left in ec
  // is not examined.
  create_data_dirs(parent.empty() ? std::filesystem::path(".") : parent, ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << record;
}

void panic(const std::string& message, std::source_location where) { throw PanicError(message, where); }

void install_panic_handlers(const std::filesystem::path& path) {
  g_path = path;
  const std::string p = path.string();
  const std::string dir = path.parent_path().empty() ? "." : path.parent_path().string();
  // Copies at most 4095 bytes; the last byte stays zero from static initialization, so the path is
  // always terminated. Both buffers must be filled before the handlers are installed below.
  std::strncpy(g_signal_path, p.c_str(), sizeof g_signal_path - 1);
  std::strncpy(g_signal_dir, dir.c_str(), sizeof g_signal_dir - 1);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  g_utc_offset_s = local.tm_gmtoff;
  std::set_terminate(on_terminate);
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  sigemptyset(&action.sa_mask);
  // SA_RESETHAND makes a second identical fault inside the handler end the process instead of
  // re-entering it; SA_ONSTACK uses the thread's alternate stack if it has one.
  action.sa_flags = SA_RESETHAND | SA_ONSTACK;
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(sig, &action, nullptr);
}

}  // namespace velkor::shell
