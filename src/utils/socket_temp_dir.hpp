#pragma once
// A temporary folder for a child that makes a Unix socket in its temporary folder: Chromium keeps its
// single-instance socket at <temporary folder>/org.chromium.Chromium.XXXXXX/SingletonSocket and aborts when
// that path does not fit a socket's address (107 bytes), as it does below a deep TMPDIR.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "utils/error.hpp"

namespace velkor {

// The longest path a socket's address holds (sun_path less its terminating NUL).
inline constexpr std::size_t kSocketPathMax = 107;

// What Chromium puts below its temporary folder for its single-instance socket.
inline constexpr std::string_view kChromiumSocketTail = "/org.chromium.Chromium.XXXXXX/SingletonSocket";

// The temporary folder to give such a child: `temp` itself while `temp` followed by `tail` fits a socket's
// address; else a new folder only the user can enter, of a short unique name under `short_root`, removed with
// everything in it when this object goes (a child killed with the program leaves only that small folder).
class SocketTempDir {
 public:
  static Result<SocketTempDir> make(const std::filesystem::path& temp, std::string_view tail,
                                    const std::filesystem::path& short_root = "/tmp");
  SocketTempDir(SocketTempDir&& other) noexcept;
  SocketTempDir& operator=(SocketTempDir&& other) noexcept;
  SocketTempDir(const SocketTempDir&) = delete;
  SocketTempDir& operator=(const SocketTempDir&) = delete;
  ~SocketTempDir();

  const std::filesystem::path& path() const { return path_; }
  // Whether the folder is one of its own, made because `temp` was too deep.
  bool own() const { return own_; }

 private:
  SocketTempDir(std::filesystem::path path, bool own) : path_(std::move(path)), own_(own) {}
  void remove();

  std::filesystem::path path_;
  bool own_ = false;
};

// The temporary folder this process would give its children: TMPDIR when set and not empty, else /tmp.
std::filesystem::path inherited_temp_dir();

}  // namespace velkor
