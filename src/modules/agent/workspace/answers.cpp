/*
 * Describes the fields of the workspace file API's request bodies and answers: their meaning,
 * allowed values, length limits and whether they are required or may be left out. Each type has
 * its own Fields overload, picked by the type of a pointer that is never read, so a null pointer
 * of that type will do. The table is built once, on the first call, and every later call returns a
 * reference to the same constant object. The texts state rules that the handlers carry out, so a
 * change of behaviour there needs a change here.
 */
#include "modules/agent/workspace/answers.h"

namespace orv::agent::workspace {

namespace {
// Shared by the write, create and rename bodies, so that the three describe the path mode in the
// same words.
constexpr const char* kCustomFolderDoc =
    "true (the JSON value): the path is an absolute path inside one of the session's added folders, or a "
    "relative path inside the workspace; otherwise the path is confined to the workspace";
}  // namespace

// One entry of a listing. "is_dir" may be absent, so "type" is the field that tells a folder from
// a file in every listing.
const db::RecordFields<FileEntry>& Fields(const FileEntry*) {
  static const db::RecordFields<FileEntry> f = {
      {&FileEntry::path, {.doc = "relative to the listed folder's root, with forward slashes"}},
      {&FileEntry::type, {.values = {"directory", "file"}}},
      {&FileEntry::is_dir, {.omit_absent = true, .doc = "true for a folder; not on the listings of added folders"}},
      {&FileEntry::size, {.doc = "bytes, as the file system reports them"}},
      {&FileEntry::modified, {.doc = "the last change, in the machine's local time"}},
      {&FileEntry::modified_at, {.doc = "the same time again"}},
  };
  return f;
}

// "encoding" tells how to read "content": as the text itself for "utf-8", or as Base64 to be
// decoded first for "base64".
const db::RecordFields<FileContent>& Fields(const FileContent*) {
  static const db::RecordFields<FileContent> f = {
      {&FileContent::content, {.doc = "the text, or the bytes in standard Base64 with padding"}},
      {&FileContent::encoding, {.values = {"utf-8", "base64"}}},
  };
  return f;
}

const db::RecordFields<WorkspacePathAnswer>& Fields(const WorkspacePathAnswer*) {
  static const db::RecordFields<WorkspacePathAnswer> f = {
      {&WorkspacePathAnswer::workspace_path, {.doc = "the absolute folder of the session's workspace (made when missing)"}},
  };
  return f;
}

// No field is marked required: a blank path has the query's to fall back on, and empty content is
// a valid new text.
const db::RecordFields<FileWriteBody>& Fields(const FileWriteBody*) {
  static const db::RecordFields<FileWriteBody> f = {
      {&FileWriteBody::path, {.doc = "the file; the query's \"path\" stands in when this one is blank"}},
      {&FileWriteBody::content,
       {.doc = "the new text of the file, replacing the old; empty when not a text", .max_length = db::kFileTextLimit}},
      {&FileWriteBody::is_custom_folder, {.doc = kCustomFolderDoc}},
  };
  return f;
}

// "is_directory" decides what is made; "content" matters only for a file. Creating over an
// existing file replaces it, so this is no test for a free name.
const db::RecordFields<FileCreateBody>& Fields(const FileCreateBody*) {
  static const db::RecordFields<FileCreateBody> f = {
      {&FileCreateBody::path, {.doc = "the file or folder to make; a file of that name is replaced"}},
      {&FileCreateBody::is_directory, {.doc = "true (the JSON value) makes a folder with its parents"}},
      {&FileCreateBody::content, {.doc = "the new file's text", .max_length = db::kFileTextLimit}},
      {&FileCreateBody::is_custom_folder, {.doc = kCustomFolderDoc}},
  };
  return f;
}

// One "is_custom_folder" governs both paths, so a single request cannot name its two ends in
// different modes.
const db::RecordFields<RenameBody>& Fields(const RenameBody*) {
  static const db::RecordFields<RenameBody> f = {
      {&RenameBody::old_path, {.doc = "the entry to move"}},
      {&RenameBody::new_path, {.doc = "where it goes; resolved in the same mode"}},
      {&RenameBody::is_custom_folder, {.doc = kCustomFolderDoc}},
  };
  return f;
}

// The stored name can differ from the one sent, so a client should go on with the name and path
// given here.
const db::RecordFields<StoredUpload>& Fields(const StoredUpload*) {
  static const db::RecordFields<StoredUpload> f = {
      {&StoredUpload::path,
       {.doc = "relative to the workspace with forward slashes; the absolute path in an added folder"}},
      {&StoredUpload::name, {.doc = "the stored name: \"a (1).txt\" when \"a.txt\" was taken"}},
      {&StoredUpload::sha256, {.doc = "of the stored bytes, lower-case hexadecimal"}},
  };
  return f;
}

// The second message goes with a partial success, where "failed" lists the parts that were not
// stored.
const db::RecordFields<UploadAnswer>& Fields(const UploadAnswer*) {
  static const db::RecordFields<UploadAnswer> f = {
      {&UploadAnswer::message, {.values = {"上传成功", "部分文件上传失败"}}},
      {&UploadAnswer::failed, {.omit_absent = true, .doc = "the parts that could not be stored, while some were"}},
  };
  return f;
}

// Two pairs of alternatives: "data" before "content", and "name" before "path". The length limit
// applies to the encoded text, and Base64 spends 4 characters on 3 bytes, so the largest file is
// about three quarters of it.
const db::RecordFields<Base64UploadBody>& Fields(const Base64UploadBody*) {
  static const db::RecordFields<Base64UploadBody> f = {
      {&Base64UploadBody::data,
       {.doc = "the file's bytes in standard Base64; a data URL (\"data:image/png;base64,...\") is taken too",
        .max_length = db::kFileTextLimit}},
      {&Base64UploadBody::content, {.doc = "read when \"data\" is blank", .max_length = db::kFileTextLimit}},
      {&Base64UploadBody::name, {.doc = "the file name; only its last element counts. The file goes to \"uploaded\""}},
      {&Base64UploadBody::path, {.doc = "read when \"name\" is blank"}},
  };
  return f;
}

// The size counts the bytes after decoding, not the length of the Base64 text sent.
const db::RecordFields<Base64UploadAnswer>& Fields(const Base64UploadAnswer*) {
  static const db::RecordFields<Base64UploadAnswer> f = {
      {&Base64UploadAnswer::path, {.doc = "relative to the workspace, e.g. \"uploaded/a.png\""}},
      {&Base64UploadAnswer::size, {.doc = "decoded bytes"}},
  };
  return f;
}

// A missing "source" has a meaning of its own: the user added the folder.
const db::RecordFields<AddedFolder>& Fields(const AddedFolder*) {
  static const db::RecordFields<AddedFolder> f = {
      {&AddedFolder::name, {.doc = "the display name, unique among the user's own entries"}},
      {&AddedFolder::path, {.doc = "the folder's absolute path"}},
      {&AddedFolder::source,
       {.omit_absent = true,
        .doc = "\"group\" on the entries a group chat gives its members; absent on folders the user added",
        .values = {"group"}}},
  };
  return f;
}

// The name acts as the key of an entry, so adding a known name with another path changes that
// entry instead of making a second one. Both fields are required.
const db::RecordFields<FolderBody>& Fields(const FolderBody*) {
  static const db::RecordFields<FolderBody> f = {
      {&FolderBody::name, {.doc = "a folder name: no \"/\", \"\\\" or \"..\"; adding a name again replaces its path",
                           .required = true}},
      {&FolderBody::path, {.doc = "an existing folder of the machine", .required = true}},
  };
  return f;
}

}  // namespace orv::agent::workspace
