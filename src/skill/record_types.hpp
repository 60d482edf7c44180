#pragma once
// The page's TypeScript type of the skill manifest the install commands answer, written from the
// description its writer follows (`SkillManifest`, as written). Header-only, for the build-time type
// generator; nothing in the program includes it.

#include "skill/skill_fields.hpp"

namespace velkor::skill {

// The generator asks it whether a name is one of these records (has) and writes their interfaces (text).
using TsAnswerRecords =
    ::velkor::records::TsInterfaces<skill_fields::kTriggersRec, skill_fields::kDataSourceRec, skill_fields::kManifestRec,
                                    skill_fields::kEntryRec>;

}  // namespace velkor::skill
