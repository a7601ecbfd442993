/*
 * Plain value types for the answers, each followed by its Boost description and the declaration of
 * its Fields table. A member added to a struct has to be added to the description list too, or
 * reflection does not see it.
 */
#pragma once
// What the skill routes answer, described once.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/db/record.h"

namespace orv::agent::skill {

// One folder of the library.
struct SkillItem {
  std::string folder;
  std::string name;
  std::string description;
  std::string version;
  std::string path;
  bool has_skill_md = false;
};
// Boost.Describe needs this in the struct's own namespace, after its definition.
BOOST_DESCRIBE_STRUCT(SkillItem, (), (folder, name, description, version, path, has_skill_md))
const db::RecordFields<SkillItem>& Fields(const SkillItem*);

// The defaults do not describe an unpaged list: page_size starts at 0, so whoever fills the answer
// must set it along with total.
struct SkillList {
  std::vector<SkillItem> skills;
  int64_t total = 0;
  int64_t page = 1;
  int64_t page_size = 0;
};
BOOST_DESCRIBE_STRUCT(SkillList, (), (skills, total, page, page_size))
const db::RecordFields<SkillList>& Fields(const SkillList*);

struct SessionSkills {
  std::vector<SkillItem> skills;
};
BOOST_DESCRIBE_STRUCT(SessionSkills, (), (skills))
const db::RecordFields<SessionSkills>& Fields(const SessionSkills*);

// success starts true, so filling in the folder is enough for a successful answer.
struct Installed {
  bool success = true;
  std::string folder;
};
BOOST_DESCRIBE_STRUCT(Installed, (), (success, folder))
const db::RecordFields<Installed>& Fields(const Installed*);

struct FolderOpened {
  bool success = true;
  std::string path;
};
BOOST_DESCRIBE_STRUCT(FolderOpened, (), (success, path))
const db::RecordFields<FolderOpened>& Fields(const FolderOpened*);

struct EnabledSkills {
  bool success = true;
  std::vector<std::string> skills;
};
BOOST_DESCRIBE_STRUCT(EnabledSkills, (), (success, skills))
const db::RecordFields<EnabledSkills>& Fields(const EnabledSkills*);

}  // namespace orv::agent::skill
