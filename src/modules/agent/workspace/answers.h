#pragma once
// What the workspace routes read and answer, described once: the description reads the body
// (handler::DecodeLoose: these routes take what they can of a body), writes the answer
// (record::ToJson) and gives the API document's schema. The knowledge base answers its
// listings and file contents with the same types.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/time.h"
#include "platform/db/record.h"

namespace orv::agent::workspace {

// One entry of a folder listing.
struct FileEntry {
  std::string name;
  std::string path;  // relative to the listed root, with "/"
  std::string type;
  std::optional<bool> is_dir;  // on the listings of a workspace or knowledge root, not of an added folder
  int64_t size = 0;
  Time modified;
  Time modified_at;
};
BOOST_DESCRIBE_STRUCT(FileEntry, (), (name, path, type, is_dir, size, modified, modified_at))
const db::RecordFields<FileEntry>& Fields(const FileEntry*);

// A file's content: its text when it is valid UTF-8, else its bytes in Base64.
struct FileContent {
  std::string content;
  std::string encoding;
};
BOOST_DESCRIBE_STRUCT(FileContent, (), (content, encoding))
const db::RecordFields<FileContent>& Fields(const FileContent*);

struct WorkspacePathAnswer {
  std::string workspace_path;
};
BOOST_DESCRIBE_STRUCT(WorkspacePathAnswer, (), (workspace_path))
const db::RecordFields<WorkspacePathAnswer>& Fields(const WorkspacePathAnswer*);

struct FileWriteBody {
  std::string path;
  std::string content;
  bool is_custom_folder = false;
};
BOOST_DESCRIBE_STRUCT(FileWriteBody, (), (path, content, is_custom_folder))
const db::RecordFields<FileWriteBody>& Fields(const FileWriteBody*);

struct FileCreateBody {
  std::string path;
  bool is_directory = false;
  std::string content;
  bool is_custom_folder = false;
};
BOOST_DESCRIBE_STRUCT(FileCreateBody, (), (path, is_directory, content, is_custom_folder))
const db::RecordFields<FileCreateBody>& Fields(const FileCreateBody*);

struct RenameBody {
  std::string old_path;
  std::string new_path;
  bool is_custom_folder = false;
};
BOOST_DESCRIBE_STRUCT(RenameBody, (), (old_path, new_path, is_custom_folder))
const db::RecordFields<RenameBody>& Fields(const RenameBody*);

// One stored part of a multipart upload.
struct StoredUpload {
  std::string path;
  std::string name;
  int64_t size = 0;
  std::string sha256;
};
BOOST_DESCRIBE_STRUCT(StoredUpload, (), (path, name, size, sha256))
const db::RecordFields<StoredUpload>& Fields(const StoredUpload*);

// A part that could not be stored while others were.
struct UploadFailure {
  std::string name;
  std::string error;
};
BOOST_DESCRIBE_STRUCT(UploadFailure, (), (name, error))

struct UploadAnswer {
  std::vector<StoredUpload> files;
  std::string message;
  std::optional<std::vector<UploadFailure>> failed;
};
BOOST_DESCRIBE_STRUCT(UploadAnswer, (), (files, message, failed))
const db::RecordFields<UploadAnswer>& Fields(const UploadAnswer*);

struct Base64UploadBody {
  std::string data;
  std::string content;
  std::string name;
  std::string path;
};
BOOST_DESCRIBE_STRUCT(Base64UploadBody, (), (data, content, name, path))
const db::RecordFields<Base64UploadBody>& Fields(const Base64UploadBody*);

struct Base64UploadAnswer {
  std::string message;
  std::string path;
  std::string filename;
  int64_t size = 0;
};
BOOST_DESCRIBE_STRUCT(Base64UploadAnswer, (), (message, path, filename, size))
const db::RecordFields<Base64UploadAnswer>& Fields(const Base64UploadAnswer*);

// An entry of a session's folder list (".folders.json"); other members an entry carries are
// kept and answered as stored.
struct AddedFolder {
  std::string name;
  std::string path;
  std::optional<std::string> source;
};
BOOST_DESCRIBE_STRUCT(AddedFolder, (), (name, path, source))
const db::RecordFields<AddedFolder>& Fields(const AddedFolder*);

struct FolderBody {
  std::string name;
  std::string path;
};
BOOST_DESCRIBE_STRUCT(FolderBody, (), (name, path))
const db::RecordFields<FolderBody>& Fields(const FolderBody*);

}  // namespace orv::agent::workspace
