#pragma once
// The description of the project folder as the pages are told it (get_project_dir, set_project_dir): the
// folder, its display name and the tag its memory file is named by. Written and typed for the pages from
// here. Include from .cpp files (and the page type generator).

#include <string>

#include "core/json_fields.hpp"

namespace velkor::config {

struct ProjectDirView {
  std::string path;  // empty when no project folder is set
  std::string name;
  std::string tag;
};

namespace project_dir_fields {

using namespace json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

inline constexpr auto kProjectDirRec =
    record<ProjectDirView>("ProjectDir", "", field<Text>("path", &ProjectDirView::path),
                           field<Text>("name", &ProjectDirView::name), field<Text>("tag", &ProjectDirView::tag));

}  // namespace project_dir_fields
}  // namespace velkor::config
