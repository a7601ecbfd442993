#pragma once
// A real server with two users, skill folders written straight into its skills folder, and ZIP
// archives built in memory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "modules/agent/role/roles_fixture.h"
#include "modules/agent/skill/install.h"
#include "modules/agent/skill/skill.h"

namespace orv::test {

// One entry of a test archive. A folder entry's name ends in "/"; unix_mode, when set, is
// written as the entry's Unix type and permissions.
struct ZipEntry {
  std::string name;
  std::string data;
  uint32_t unix_mode = 0;
};

// The archive's bytes, deflated. Entries may share one buffer of `shared` bytes of zeros
// (data "<zeros>") so that large archives cost no memory per entry.
inline std::string BuildZip(const std::vector<ZipEntry>& entries, size_t zeros = 0) {
  const std::string shared(zeros, '\0');
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  EXPECT_NE(za, nullptr);
  for (const ZipEntry& e : entries) {
    zip_int64_t index = -1;
    if (e.name.ends_with('/')) {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      const std::string& data = e.data == "<zeros>" ? shared : e.data;
      zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
      index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    EXPECT_GE(index, 0) << e.name << ": " << zip_strerror(za);
    if (e.unix_mode != 0)
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, e.unix_mode << 16);
  }
  EXPECT_EQ(zip_close(za), 0);
  zip_stat_t st;
  zip_source_open(out);
  zip_source_stat(out, &st);
  std::string bytes(st.size, '\0');
  zip_source_read(out, bytes.data(), st.size);
  zip_source_close(out);
  zip_source_free(out);
  zip_error_fini(&error);
  return bytes;
}

class SkillTest : public RolesTest {
 protected:
  std::string SkillsDir() const { return server_.StaticDir() + "/agent/skills"; }
  std::string SkillDir(const std::string& folder) const { return SkillsDir() + "/" + folder; }
  const contract::ModuleContext& Ctx() { return server_.server().Context(); }

  void WriteSkill(const std::string& folder, const std::string& skill_md) {
    server_.dir().Write("TobrinAI/static/agent/skills/" + folder + "/SKILL.md", skill_md);
  }
  void WriteFile(const std::string& rel, const std::string& content) {
    server_.dir().Write("TobrinAI/static/agent/skills/" + rel, content);
  }
  static bool Exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
  }
  // The names in the skills folder, sorted.
  std::vector<std::string> LibraryEntries() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(SkillsDir(), ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Every path below a folder, relative to it, sorted.
  static std::vector<std::string> Tree(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
      out.push_back(std::filesystem::relative(e.path(), dir).string() + (e.is_directory() ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
  }

  HttpResponse Upload(const std::string& token, const std::string& archive, const std::string& filename) {
    auto [type, body] = Multipart({{"file", filename, "application/zip", archive}});
    return Call("POST", "/api/agent/skills/global/upload", token, body, type);
  }
};

}  // namespace orv::test
