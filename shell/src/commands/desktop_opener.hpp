#pragma once
// Hands files, folders and web links to the desktop's default programs through `xdg-open`, started with
// the one argument and not waited for. Each opener child is reaped once it ends, by the opener's own
// thread, so none is left behind as a zombie; one still running when the opener goes is left to run.

#include <cstddef>
#include <memory>
#include <string>

#include "utils/error.hpp"

namespace velkor::shell::local_files {

class DesktopOpener {
 public:
  // `program`: a path, or a name looked up in the search path when a file is opened.
  explicit DesktopOpener(std::string program = "xdg-open");
  DesktopOpener(const DesktopOpener&) = delete;
  DesktopOpener& operator=(const DesktopOpener&) = delete;
  ~DesktopOpener();

  // Starts the program with `argument`; an error when it cannot be started. An argument beginning with
  // "-" is a relative path here and is passed as "./-…", never as an option.
  [[nodiscard]] Status open(const std::string& argument);
  // Opener children started and not yet reaped.
  std::size_t pending() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::shell::local_files
