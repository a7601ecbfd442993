/*
 * Holds the documentation of the skill answers as one table per struct, each pairing a member
 * pointer with its text. The overloads differ only in their pointer parameter, which none of them
 * reads. Each table is a function-local static, built at the first call and shared by later ones.
 */
#include "modules/agent/skill/answers.h"

namespace orv::agent::skill {

// Renaming a member breaks the build here, but a change in what it means does not, so the texts
// must be kept true by hand.
const db::RecordFields<SkillItem>& Fields(const SkillItem*) {
  static const db::RecordFields<SkillItem> f = {
      {&SkillItem::folder, {.doc = "the skill folder's name, the skill's identity"}},
      {&SkillItem::name, {.doc = "SKILL.md's front-matter name, else the folder"}},
      {&SkillItem::description, {.doc = "the front matter's description"}},
      {&SkillItem::version, {.doc = "the front matter's version"}},
      {&SkillItem::path, {.doc = "the skill folder on this machine"}},
      {&SkillItem::has_skill_md, {.doc = "whether the folder holds SKILL.md as a regular file"}},
  };
  return f;
}

// Without paging, 7 matching skills are described as page 1 with a page size of 7.
const db::RecordFields<SkillList>& Fields(const SkillList*) {
  static const db::RecordFields<SkillList> f = {
      {&SkillList::skills, {.doc = "the page of skills, by folder"}},
      {&SkillList::total, {.doc = "the skills that match the keyword"}},
      {&SkillList::page, {.doc = "1 without paging"}},
      {&SkillList::page_size, {.doc = "the total without paging"}},
  };
  return f;
}

const db::RecordFields<SessionSkills>& Fields(const SessionSkills*) {
  static const db::RecordFields<SessionSkills> f = {
      {&SessionSkills::skills, {.doc = "the library's skills that the session enabled, by folder"}},
  };
  return f;
}

// success has no row here, nor in the two tables below, though the structs declare it.
const db::RecordFields<Installed>& Fields(const Installed*) {
  static const db::RecordFields<Installed> f = {{&Installed::folder, {.doc = "the skill folder installed"}}};
  return f;
}

const db::RecordFields<FolderOpened>& Fields(const FolderOpened*) {
  static const db::RecordFields<FolderOpened> f = {{&FolderOpened::path, {.doc = "the skills folder"}}};
  return f;
}

// These are plain strings, where SessionSkills carries whole SkillItem records.
const db::RecordFields<EnabledSkills>& Fields(const EnabledSkills*) {
  static const db::RecordFields<EnabledSkills> f = {
      {&EnabledSkills::skills, {.doc = "the session's enabled skills that are present, sorted"}},
  };
  return f;
}

}  // namespace orv::agent::skill
