#pragma once
// What the knowledge routes read and answer, described once (see workspace/answers.h for the
// listing and file-content types they share with the workspace). Every file route picks its
// root by "role_id" and "folder_id", from the body, the query or the form.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "modules/agent/workspace/answers.h"
#include "platform/db/record.h"
#include "platform/json/json.h"

namespace orv::agent::knowledge {

struct WriteBody {
  std::string path;
  std::string content;
  std::string role_id;
  Json folder_id;
};
BOOST_DESCRIBE_STRUCT(WriteBody, (), (path, content, role_id, folder_id))
const db::RecordFields<WriteBody>& Fields(const WriteBody*);

struct CreateBody {
  std::string path;
  std::string content;
  bool is_directory = false;
  std::string role_id;
  Json folder_id;
};
BOOST_DESCRIBE_STRUCT(CreateBody, (), (path, content, is_directory, role_id, folder_id))
const db::RecordFields<CreateBody>& Fields(const CreateBody*);

struct RenameBody {
  std::string old_path;
  std::string new_path;
  std::string role_id;
  Json folder_id;
};
BOOST_DESCRIBE_STRUCT(RenameBody, (), (old_path, new_path, role_id, folder_id))
const db::RecordFields<RenameBody>& Fields(const RenameBody*);

struct Created {
  std::string message;
  std::string path;
};
BOOST_DESCRIBE_STRUCT(Created, (), (message, path))
const db::RecordFields<Created>& Fields(const Created*);

struct Deleted {
  std::string message;
};
BOOST_DESCRIBE_STRUCT(Deleted, (), (message))
const db::RecordFields<Deleted>& Fields(const Deleted*);

struct Renamed {
  std::string message;
  std::string new_path;
};
BOOST_DESCRIBE_STRUCT(Renamed, (), (message, new_path))
const db::RecordFields<Renamed>& Fields(const Renamed*);

// One stored part of an upload; an upload replaces a file of the same name.
struct StoredFile {
  std::string path;
  std::string name;
  int64_t size = 0;
};
BOOST_DESCRIBE_STRUCT(StoredFile, (), (path, name, size))
const db::RecordFields<StoredFile>& Fields(const StoredFile*);

struct UploadAnswer {
  std::vector<StoredFile> files;
  std::string message;
  std::optional<std::vector<workspace::UploadFailure>> failed;
};
BOOST_DESCRIBE_STRUCT(UploadAnswer, (), (files, message, failed))
const db::RecordFields<UploadAnswer>& Fields(const UploadAnswer*);

struct OpenedFolder {
  bool success = true;
  std::string path;
};
BOOST_DESCRIBE_STRUCT(OpenedFolder, (), (success, path))
const db::RecordFields<OpenedFolder>& Fields(const OpenedFolder*);

struct FolderBody {
  std::string name;
  std::string path;
};
BOOST_DESCRIBE_STRUCT(FolderBody, (), (name, path))
const db::RecordFields<FolderBody>& Fields(const FolderBody*);

struct MemorySwitch {
  bool enabled = false;
};
BOOST_DESCRIBE_STRUCT(MemorySwitch, (), (enabled))
const db::RecordFields<MemorySwitch>& Fields(const MemorySwitch*);

struct MemorySwitchBody {
  std::optional<bool> enabled;
};
BOOST_DESCRIBE_STRUCT(MemorySwitchBody, (), (enabled))
const db::RecordFields<MemorySwitchBody>& Fields(const MemorySwitchBody*);

}  // namespace orv::agent::knowledge
