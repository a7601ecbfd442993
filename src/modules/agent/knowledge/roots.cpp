// Knowledge roots, the personal memory file and the registered folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "common/identity/user.h"
#include "config/paths.h"
#include "modules/agent/knowledge/internal.h"
#include "modules/agent/knowledge/knowledge.h"
#include "modules/agent/role/role.h"
#include "modules/agent/workspace/pathrule.h"
#include "platform/core/confined.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"
#include "platform/process/process.h"

namespace orv::agent::knowledge {

namespace {

// Each call works the path out again from the static folder. It is the base handed to the confined
// calls below, which take names relative to it.
std::string KnowledgeDir() { return workspace::AbsClean(paths::StaticDir() + "/agent/knowledge"); }

}  // namespace

std::string RoleRoot(std::string_view role_id) {
  // The id becomes a path component, so it is checked before the join. Callers must treat the
  // empty result as "no folder", as RoleKnowledgeBlock does.
  if (!role::IsValidRoleId(role_id)) return "";
  return KnowledgeDir() + "/roles/" + std::string(role_id);
}

std::string UserRoot(int64_t user_id) { return KnowledgeDir() + "/users/" + std::to_string(user_id); }

Result<std::string> EnsureUserMemory(int64_t user_id) {
  // This path is just the answer. The file work below goes through the confined folder and the
  // relative name "users/<id>", which has to stay in step with UserRoot.
  const std::string path = UserRoot(user_id) + "/" + std::string(kMemoryFileName);
  auto folder = confined::MakeServerFolders(KnowledgeDir(), "users/" + std::to_string(user_id));
  if (!folder) return Fail(folder.error());
  // An exclusive create: parallel first requests never overwrite a file the user already has.
  auto written = folder->WriteFile(kMemoryFileName, kMemoryFileStart, confined::Open::kNew);
  // A conflict means the name is already taken, which counts as success, so repeated calls for one
  // user give the same path and leave the content alone.
  if (written || written.error().Is(ErrorCode::kConflict)) return path;
  return Fail(written.error());
}

// Failures to open or stat also answer false. In SignedInRead that costs a call to
// EnsureUserMemory and a second run of the read.
bool UserMemoryExists(int64_t user_id) {
  auto root = confined::Folder::OpenServerFolder(KnowledgeDir());
  if (!root) return false;
  auto st = root->Stat("users/" + std::to_string(user_id) + "/" + std::string(kMemoryFileName));
  return st && S_ISREG(st->st_mode);
}

Result<UserMemory> LoadUserMemory(int64_t user_id) {
  // Ensuring comes before reading, so a user's first load finds a file and yields its starting
  // line instead of failing.
  auto path = EnsureUserMemory(user_id);
  if (!path) return Fail(path.error());
  auto content = confined::ReadServerFile(KnowledgeDir(), "users/" + std::to_string(user_id) + "/" + std::string(kMemoryFileName));
  if (!content) return Fail(content.error());
  return UserMemory{std::move(*path), std::move(*content)};
}

bool PersonalMemoryEnabled(db::Executor& ex, int64_t user_id) {
  auto user = db::Query(ex, identity::UserModel()).Where("id = ?", {db::V(user_id)}).Take();
  // The order of the tests matters: first that the query worked, then that it found a row, and
  // then the flag of that row.
  return user && *user && (*user)->personal_memory_enabled;
}

Result<std::string> UserMemoryPrompt(db::Executor& ex, int64_t user_id) {
  // Memory switched off is an empty success, while a file that cannot be made or read is a
  // failure. The prompt source in AddPromptSources turns both into no block.
  if (!PersonalMemoryEnabled(ex, user_id)) return std::string();
  auto memory = LoadUserMemory(user_id);
  if (!memory) return Fail(memory.error());
  return str::Join(
      {
          "用户知识库中的记忆文件: " + memory->path,
          std::string("下面就是系统本轮已加载的完整记忆文件内容，无需为了了解记忆再次读取该文件："),
          "<user-memory>\n" + memory->content + "\n</user-memory>",
          std::string("该文件记录用户信息和你对用户的长期记忆。用户透露姓名、称呼、身份、稳定偏好等重要个人信息时，"
                      "应主动编辑该文件记录，不要用记忆日历代替该文件保存这类用户资料。需要新增或修改记忆时，"
                      "先读取磁盘上的最新文件再编辑，保持准确、精简，总字数不得超过 5000 字。"),
      },
      "\n");
}

std::vector<model::KnowledgeFolder> UserFolders(db::Executor& ex, int64_t user_id) {
  // Id 0 stands for no user here and is answered without a query.
  if (user_id == 0) return {};
  auto rows = db::Query(ex, model::KnowledgeFolderModel())
                  .Where("user_id = ?", {db::V(user_id)})
                  .Order("id ASC")  // the order they were added in
                  .All();
  // A failed query looks the same as a user without folders, so prompt building carries on without
  // them.
  return rows ? std::move(*rows) : std::vector<model::KnowledgeFolder>{};
}

Result<> OpenInFileManager(const std::string& folder) {
  auto temp = paths::PrivateTempDir();
  if (!temp) return Fail(temp.error());
  // The desktop's file manager opens on the desktop session it belongs to.
  auto started = process::Process::Start({.program = "xdg-open",
                                          .args = {folder},
                                          .merge_stderr = true,
                                          .pass_env = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR",
                                                       "DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP",
                                                       "XDG_SESSION_TYPE", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS",
                                                       "DESKTOP_SESSION"},
                                          .temp_dir = *temp});
  if (!started) return Fail(started.error());
  // Shared ownership lets the thread below hold the process after this function has returned.
  std::shared_ptr<process::Process> opener = std::move(*started);
  // Nothing is ever sent to the opener, so closing its input gives it end of file if it tries to
  // read.
  opener->CloseStdin();
  // Reaped once its output closes: a file manager it starts in its group holds that output and
  // so is never ended with the opener.
  std::thread([opener] {
    char buf[4096];
    while (true) {
      // The output is read and thrown away, since a full pipe would block the opener. Its error
      // output is merged into the same stream.
      const ssize_t n = ::read(opener->StdoutFd(), buf, sizeof buf);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      // Reached at end of file (0) or on a read error other than an interrupted call.
      break;
    }
    opener->Wait();
  }).detach();
  // Success means that the opener was started. How it ends is not reported to the caller.
  return Ok();
}

}  // namespace orv::agent::knowledge
