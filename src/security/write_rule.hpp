#pragma once
// Which written paths are put to the user before a tool writes them. A tool that writes, renames, copies to
// or deletes a path named by the model may silently change what runs at the next login (shell start-up
// files, autostart entries), who may log in (~/.ssh), or break the program itself (its configuration and
// data folders, after which every turn fails). Those writes are asked first; where nobody can answer (a
// workflow step, a schedule) they are refused. Paths are judged where they really lead: relative ones
// against the folder the file tools resolve them in, links (the last one included) and ".." resolved.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/security_gate.hpp"
#include "utils/guarded_places.hpp"
#include "utils/json.hpp"

namespace velkor {
class DataFolder;
}

namespace velkor::security {

struct WritePlaces {
  std::filesystem::path home;
  // The program's configuration, data and memory folders.
  std::vector<std::filesystem::path> own_folders;
  // Of those, the configuration folders (its providers' API keys): kept from reads as well.
  std::vector<std::filesystem::path> own_config_folders;
  // The program's folders that hold sign-ins or keys (its managed browser's profile, the file tools'
  // copies of kept files): kept from reads.
  std::vector<std::filesystem::path> own_secret_folders;
  // Folders inside those that hold no sign-in (the managed browser's downloads): read as any other.
  std::vector<std::filesystem::path> open_in_secret_folders;
  // The folder the desktop reads autostart entries from ($XDG_CONFIG_HOME/autostart when that lies outside
  // the hidden folders of the home).
  std::vector<std::filesystem::path> autostart_folders;
  // The active project folder, against which the file tools resolve relative paths; empty: the working
  // directory.
  std::function<std::string()> project_dir;

  // The places the environment names now (HOME, XDG_CONFIG_HOME, VELKOR_DATA_DIR ...).
  static WritePlaces from_environment();
  // The places of a data folder, relative paths resolved against `project_dir`.
  static WritePlaces of(const DataFolder& folder, std::function<std::string()> project_dir);

  // The same places as the shell's sandbox and the read rule name them.
  guarded::Places guarded() const;
};

// The paths a call writes, renames or deletes, as the model named them: the values of the argument keys its
// tool declares it writes (`keys`, in their order; an absent or empty one is left out).
std::vector<std::string> written_paths(const std::vector<std::string>& keys, const Json& arguments);

// Nothing when writing `path` needs no question; else the question for the user (risk High, so that no
// category switch lets it pass unasked). Another name (a hard link) of a file asked about is asked about.
std::optional<agent::GuardVerdict> judge_write(std::string_view path, const WritePlaces& places);

// Nothing when reading out `path` needs no question; else the question (risk High): the home's keys and
// tokens, the program's configuration and the system's secrets, by name, through links or by another name.
std::optional<agent::GuardVerdict> judge_read(std::string_view path, const WritePlaces& places);

// What a read is asked about: the place it reaches (by name or through links), another name (a hard link) of
// the file that lies in such a place, or other names of the file that were not all looked for (the search
// gives up past a bound).
enum class ReadConcern : std::uint8_t { Place, OtherName, UnsearchedNames };
struct ReadQuestion {
  ReadConcern concern = ReadConcern::Place;
  std::filesystem::path other_name;  // OtherName: the name in the guarded place
  agent::GuardVerdict verdict;
};
// judge_read's question with what it is about, for a caller that tells the user why in words of its own.
std::optional<ReadQuestion> question_read(std::string_view path, const WritePlaces& places);

// Nothing when a shell command line names none of the places its sandbox keeps (guarded_places.hpp), in
// its words or as its working folder `cwd` (empty: the project folder); else the question for the first it
// names, with the reason the write rule or the read rule gives for that place.
std::optional<agent::GuardVerdict> judge_command(std::string_view command, std::string_view cwd,
                                                 const WritePlaces& places);


}  // namespace velkor::security
