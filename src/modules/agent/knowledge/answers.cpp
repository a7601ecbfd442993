/*
 * Attaches to the knowledge routes' bodies and answers what their C++ types cannot say:
 * descriptions, length limits, required members and fixed messages. Each Fields overload returns a
 * table built on its first call and kept until the program ends, so the reference stays valid. The
 * pointer argument is never read; its type alone picks the overload. Members with nothing to add,
 * such as StoredFile::size, have no row.
 */
#include "modules/agent/knowledge/answers.h"

#include "modules/agent/model/memory.h"

namespace orv::agent::knowledge {

namespace {
constexpr const char* kRoleDoc =
    "the role whose knowledge root to work on (the caller must be able to use it, and change it to write); "
    "the caller's own root when neither this nor \"folder_id\" is given";
// The member is Json rather than a string so that it can hold either form, "7" or 7.
constexpr const char* kFolderDoc =
    "one of the caller's registered folders, by id: a text or a positive whole number; another id answers 403";
}  // namespace

const db::RecordFields<WriteBody>& Fields(const WriteBody*) {
  static const db::RecordFields<WriteBody> f = {
      {&WriteBody::path, {.doc = "the file, read when the query's \"path\" names none"}},
      {&WriteBody::content, {.doc = "the file's new text; an empty file when not a text", .max_length = db::kFileTextLimit}},
      {&WriteBody::role_id, {.doc = kRoleDoc}},
      {&WriteBody::folder_id, {.doc = kFolderDoc}},
  };
  return f;
}

// The content is not used when is_directory is true.
const db::RecordFields<CreateBody>& Fields(const CreateBody*) {
  static const db::RecordFields<CreateBody> f = {
      {&CreateBody::path, {.doc = "the new file or folder; anything already there answers 409"}},
      {&CreateBody::content, {.doc = "the new file's text", .max_length = db::kFileTextLimit}},
      {&CreateBody::is_directory, {.doc = "true makes a folder with its parents"}},
      {&CreateBody::role_id, {.doc = kRoleDoc}},
      {&CreateBody::folder_id, {.doc = kFolderDoc}},
  };
  return f;
}

// One role_id and folder_id serve both paths, so a move stays inside one root.
const db::RecordFields<RenameBody>& Fields(const RenameBody*) {
  static const db::RecordFields<RenameBody> f = {
      {&RenameBody::old_path, {.doc = "the entry to move; a missing one answers 404"}},
      {&RenameBody::new_path, {.doc = "where it goes; an existing entry there answers 409"}},
      {&RenameBody::role_id, {.doc = kRoleDoc}},
      {&RenameBody::folder_id, {.doc = kFolderDoc}},
  };
  return f;
}

const db::RecordFields<Created>& Fields(const Created*) {
  static const db::RecordFields<Created> f = {
      {&Created::message, {.values = {"创建成功"}}},
      {&Created::path, {.doc = "the body's \"path\" as sent"}},
  };
  return f;
}

const db::RecordFields<Deleted>& Fields(const Deleted*) {
  static const db::RecordFields<Deleted> f = {{&Deleted::message, {.values = {"删除成功"}}}};
  return f;
}

const db::RecordFields<Renamed>& Fields(const Renamed*) {
  static const db::RecordFields<Renamed> f = {
      {&Renamed::message, {.values = {"重命名成功"}}},
      {&Renamed::new_path, {.doc = "the body's \"new_path\" as sent"}},
  };
  return f;
}

// A part a.md sent to folder docs gives the path docs/a.md and the name a.md.
const db::RecordFields<StoredFile>& Fields(const StoredFile*) {
  static const db::RecordFields<StoredFile> f = {
      {&StoredFile::path, {.doc = "relative to the root, with forward slashes"}},
      {&StoredFile::name, {.doc = "the part's file name"}},
  };
  return f;
}

// Of three parts with one refused, files holds two, failed one, and the message is the second.
// When none is stored the route answers an error instead.
const db::RecordFields<UploadAnswer>& Fields(const UploadAnswer*) {
  static const db::RecordFields<UploadAnswer> f = {
      {&UploadAnswer::message, {.values = {"上传成功", "部分文件上传失败"}}},
      {&UploadAnswer::failed, {.omit_absent = true, .doc = "the parts that could not be stored, while some were"}},
  };
  return f;
}

const db::RecordFields<OpenedFolder>& Fields(const OpenedFolder*) {
  static const db::RecordFields<OpenedFolder> f = {
      {&OpenedFolder::path, {.doc = "the absolute folder shown in the desktop's file manager"}},
  };
  return f;
}

// Both limits come from the stored model's own members, so a change there reaches this body too.
const db::RecordFields<FolderBody>& Fields(const FolderBody*) {
  static const db::RecordFields<FolderBody> f = {
      {&FolderBody::name,
       {.doc = "the display name (trimmed)", .required = true,
        .max_length = db::TextLimitOf(&model::KnowledgeFolder::name)}},
      {&FolderBody::path,
       {.doc = "an existing folder of the machine; registering a path again renames its entry", .required = true,
        .max_length = db::TextLimitOf(&model::KnowledgeFolder::path)}},
  };
  return f;
}

const db::RecordFields<MemorySwitch>& Fields(const MemorySwitch*) {
  static const db::RecordFields<MemorySwitch> f = {
      {&MemorySwitch::enabled,
       {.doc = "whether the memory file \"记忆.md\" of the user's root goes into the agents' prompt"}},
  };
  return f;
}

// The member is optional so that a missing value is told apart from false: the route refuses the
// first and switches memory off for the second.
const db::RecordFields<MemorySwitchBody>& Fields(const MemorySwitchBody*) {
  static const db::RecordFields<MemorySwitchBody> f = {
      {&MemorySwitchBody::enabled,
       {.doc = "true makes the memory file when missing; false leaves it on disk", .required = true}},
  };
  return f;
}

}  // namespace orv::agent::knowledge
