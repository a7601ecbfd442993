/*
 * Keeps a meeting as three files in one workspace folder and makes requests for the same meeting
 * take turns. MeetingState::NextId gives the id that names the folder, ResolveMeetingFiles turns
 * it into paths, and the read, write and append functions work on those paths. The manifest
 * decides whether a meeting is open, through the presence of a finish time. The file functions
 * take no lock themselves, so a caller that checks the manifest and then appends must hold
 * MeetingState::Lock across both steps.
 */
#include "modules/agent/meeting/meeting_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "common/response/response.h"
#include "modules/agent/workspace/workspace.h"
#include "platform/core/confined.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace orv::agent::meeting {

namespace {

// Stands for an unset time in meeting.json: WriteMeetingManifest writes it and TimeMember reads it
// back as no value.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// localtime_r fills the caller's struct, where plain localtime would share one static buffer
// between threads. tm_year counts from 1900 and tm_mon from 0, hence the additions wherever the
// fields are printed.
std::tm LocalFields(const Time& t) {
  const std::time_t secs = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

Error FileError(std::string_view op, const std::string& path, int err) {
  return Error{0, fmt::format("{} {}: {}", op, path, str::ErrnoText(err)),
               err == ENOENT ? ErrorCode::kNotFound : ErrorCode::kIO};
}

// The meeting's folder beneath the workspace, made where missing.
Result<confined::Folder> MeetingFolder(const MeetingFiles& f) { return confined::MakeServerFolders(f.root, f.rel_dir); }

// Writes all of data at the file's position and closes it.
Result<> WriteAllAndClose(confined::File& file, std::string_view data) {
  // The file is closed even after a failed write, and the write's error is then the one reported.
  auto written = file.Write(data);
  auto closed = file.Close();
  return written ? closed : written;
}

// Lowest byte first, as WAV wants its numbers whatever the byte order of the machine: 16000 is
// 0x3E80, so four bytes come out as 80 3E 00 00.
void PutLE(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::optional<Time> TimeMember(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  const std::string text = it->get<std::string>();
  if (text == kZeroTime) return std::nullopt;
  return Time::Parse(text);
}

}  // namespace

std::string MeetingState::NextId() {
  const std::tm tm = LocalFields(Time::Now());
  const std::string stamp = fmt::format("{:04d}{:02d}{:02d}{:02d}{:02d}{:02d}000", tm.tm_year + 1900, tm.tm_mon + 1,
                                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::lock_guard lock(id_mu_);
  // Three calls in the second 2025-01-02 03:04:05 give 20250102030405000, then the same with -1,
  // then with -2. A new stamp resets the counter.
  if (stamp == last_stamp_) return fmt::format("{}-{}", stamp, ++counter_);
  last_stamp_ = stamp;
  counter_ = 0;
  return stamp;
}

struct MeetingState::LockEntry {
  std::mutex mu;
  int users = 0;  // holders and waiters; guarded by the state's map lock
};

MeetingState::Hold::Hold(MeetingState& state, std::string key) : state_(state), key_(std::move(key)) {
  {
    std::lock_guard lock(state_.locks_mu_);
    auto& slot = state_.locks_[key_];
    if (!slot) slot = std::make_shared<LockEntry>();
    entry_ = slot;
    // Counted before waiting on the entry, so the holder's release can't drop an entry someone
    // waits for. With one holder and one waiter users is 2; the first release leaves 1 and the
    // second erases the entry.
    ++entry_->users;
  }
  // Waits only after the map lock is released; otherwise one busy meeting would block the locks of
  // all the others.
  entry_->mu.lock();
}

MeetingState::Hold::~Hold() {
  entry_->mu.unlock();
  std::lock_guard lock(state_.locks_mu_);
  // Erasing the map slot doesn't destroy the mutex yet: entry_ still shares it until this Hold is
  // gone.
  if (--entry_->users == 0) state_.locks_.erase(key_);
}

// The lock is not recursive: a request that already holds a meeting's lock must not ask for it
// again.
std::unique_ptr<MeetingState::Hold> MeetingState::Lock(const std::string& session_id, const std::string& meeting_id) {
  return std::make_unique<Hold>(*this, session_id + ":" + meeting_id);
}

size_t MeetingState::LockedCount() const {
  std::lock_guard lock(locks_mu_);
  return locks_.size();
}

bool IsMeetingId(std::string_view id) {
  if (id.size() < 17) return false;
  const auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // The first 17 characters are the stamp of NextId. "20250102030405000-2" passes, while a bare
  // trailing "-" fails because the digits after it may not be empty.
  if (!digits(id.substr(0, 17))) return false;
  if (id.size() == 17) return true;
  return id[17] == '-' && digits(id.substr(18));
}

Result<MeetingFiles> ResolveMeetingFiles(const orv::contract::ModuleContext& ctx, const model::Session& session,
                                         const std::string& meeting_id) {
  // The id comes from the route and becomes a folder name, so its form is checked before the path
  // is built: digits and one "-" can hold no slash or dots.
  if (!IsMeetingId(meeting_id)) return Fail(response::BadRequest("会议标识无效"));
  MeetingFiles f;
  f.rel_dir = "meetings/" + meeting_id;
  auto resolved = workspace::ResolveAuthorizedPathWithRoots(ctx, session.session_id, f.rel_dir, {}, confined::kCreateRoot);
  if (!resolved) return Fail(response::BadRequest(resolved.error().message));
  f.root = resolved->root;
  return f;
}

Result<MeetingManifest> ReadMeetingManifest(const MeetingFiles& f) {
  auto text = confined::ReadServerFile(f.root, f.RelPath(kMeetingManifestName));
  if (!text) return Fail(text.error());
  auto j = json::Parse(*text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("meeting.json: not an object", ErrorCode::kInvalid);
  // Missing members or members of the wrong type keep their defaults instead of failing the read;
  // a memory_id that is absent, zero or negative stays 0, which means not yet filed.
  MeetingManifest m;
  m.meeting_id = json::GetString(*j, "meeting_id");
  m.started_at = TimeMember(*j, "started_at");
  m.finished_at = TimeMember(*j, "finished_at");
  if (auto id = j->find("memory_id"); id != j->end() && id->is_number_integer() && id->get<int64_t>() > 0)
    m.memory_id = id->get<uint64_t>();
  if (auto w = j->find("warnings"); w != j->end() && w->is_array())
    for (const Json& item : *w)
      if (item.is_string()) m.warnings.push_back(item.get<std::string>());
  return m;
}

Result<> WriteMeetingManifest(const MeetingFiles& f, const MeetingManifest& m) {
  Json j = Json::object();
  j["meeting_id"] = m.meeting_id;
  j["started_at"] = m.started_at ? m.started_at->RFC3339Nano() : std::string(kZeroTime);
  j["finished_at"] = m.finished_at ? m.finished_at->RFC3339Nano() : std::string(kZeroTime);
  if (m.memory_id != 0) j["memory_id"] = m.memory_id;
  if (!m.warnings.empty()) j["warnings"] = m.warnings;
  auto folder = MeetingFolder(f);
  if (!folder) return Fail(folder.error());
  return folder->ReplaceFile(kMeetingManifestName, json::DumpIndent(j) + "\n");
}

Result<> RequireMeetingOpen(const MeetingFiles& f) {
  // The answer holds only as long as the caller keeps the meeting's lock; without it a finish
  // could come between this check and the append.
  auto m = ReadMeetingManifest(f);
  if (!m && m.error().Is(ErrorCode::kNotFound)) return Fail(response::BadRequest("会议记录不存在"));
  if (!m) return Fail(response::BadRequest(m.error().message));
  if (m->finished_at) return Fail(response::BadRequest("会议已结束"));
  return Ok();
}

std::string WavHeader(uint32_t data_size) {
  std::string h;
  h.reserve(kWavHeaderBytes);
  h += "RIFF";
  // The RIFF size counts what follows its own field: 44 header bytes less the first 8, plus the
  // data. For 32000 bytes of audio it is 32036. A data_size above 0xffffffff - 36 would wrap, so
  // FinalizeWav caps it.
  PutLE(h, data_size + 36, 4);
  h += "WAVEfmt ";
  PutLE(h, 16, 4);     // size of the format chunk
  PutLE(h, 1, 2);      // PCM
  PutLE(h, 1, 2);      // one channel
  PutLE(h, 16000, 4);  // samples a second
  PutLE(h, 32000, 4);  // bytes a second
  PutLE(h, 2, 2);      // bytes a frame
  PutLE(h, 16, 2);     // bits a sample
  h += "data";
  PutLE(h, data_size, 4);
  return h;
}

Result<> WriteEmptyWav(const MeetingFiles& f) {
  // Zeros reserve the header's room first, because FinalizeWav opens only an existing file. It
  // then finds 44 bytes, counts 0 of data and writes the real header.
  if (auto written = WriteNewFile(f, kMeetingAudioName, std::string(kWavHeaderBytes, '\0')); !written) return written;
  return FinalizeWav(f);
}

Result<> FinalizeWav(const MeetingFiles& f) {
  auto folder = MeetingFolder(f);
  if (!folder) return Fail(folder.error());
  auto file = folder->OpenFile(kMeetingAudioName, confined::Open::kExisting);
  if (!file) return Fail(file.error());
  const std::string& path = file->path();
  const int fd = file->fd();
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail(FileError("stat", path, errno));
  // The size fields are 32 bits: a recording past them (some 37 hours) keeps the largest count.
  const uint64_t data = st.st_size > static_cast<off_t>(kWavHeaderBytes) ? static_cast<uint64_t>(st.st_size) - kWavHeaderBytes : 0;
  // A file of 32044 bytes counts 32000, one second of sound. The cap leaves 36 spare so that the
  // RIFF size still fits in 32 bits.
  const uint32_t counted = static_cast<uint32_t>(std::min<uint64_t>(data, 0xffffffffu - 36));
  const std::string header = WavHeader(counted);
  // Writes at offset 0 over the old header only; the samples from byte 44 on stay untouched.
  if (::pwrite(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()))
    return Fail(FileError("write", path, errno));
  return file->Close();
}

Result<> WriteNewFile(const MeetingFiles& f, std::string_view name, std::string_view text) {
  auto folder = MeetingFolder(f);
  if (!folder) return Fail(folder.error());
  return folder->ReplaceFile(name, text);
}

Result<> AppendToFile(const MeetingFiles& f, std::string_view name, std::string_view text) {
  auto folder = MeetingFolder(f);
  if (!folder) return Fail(folder.error());
  auto file = folder->OpenFile(name, confined::Open::kExisting);
  if (!file) return Fail(file.error());
  // Seeking and writing are two steps, so two appends at once could pick the same end; the
  // meeting's lock keeps them apart.
  if (::lseek(file->fd(), 0, SEEK_END) < 0) return Fail(FileError("seek", file->path(), errno));
  return WriteAllAndClose(*file, text);
}

int64_t FileSizeOrZero(const MeetingFiles& f, std::string_view name) {
  auto root = confined::Folder::OpenServerFolder(f.root);
  auto st = root ? root->Stat(f.RelPath(name)) : Result<struct stat>(Fail(root.error()));
  return st && S_ISREG(st->st_mode) ? static_cast<int64_t>(st->st_size) : 0;
}

Result<> RemoveMeetingFiles(const MeetingFiles& f) {
  auto root = confined::Folder::OpenServerFolder(f.root);
  // A workspace that doesn't exist holds nothing to remove, so that counts as success.
  if (!root) return root.error().Is(ErrorCode::kNotFound) ? Ok() : Fail(root.error());
  return root->RemoveTree(f.rel_dir);
}

std::string TranscriptHead(const Time& started, const model::Session& session) {
  return fmt::format("# 会议逐字稿\n\n- 开始时间：{}\n- 会话：{}\n- 角色：{}\n\n---\n\n", LocalDateTime(started),
                     session.name, session.role_name);
}

std::string TranscriptEntry(const Time& recorded, std::string_view text) {
  return fmt::format("## {}\n\n{}\n\n", LocalClock(recorded), str::TrimView(text));
}

std::string TranscriptEnd(const Time& finished) { return fmt::format("---\n\n- 结束时间：{}\n", LocalDateTime(finished)); }

std::string LocalDateTime(const Time& t) {
  const std::tm tm = LocalFields(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string LocalClock(const Time& t) {
  const std::tm tm = LocalFields(t);
  return fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The first 16 characters of "2006-01-02 15:04:05" end just before the seconds.
std::string LocalMinute(const Time& t) { return LocalDateTime(t).substr(0, 16); }

std::string LocalChineseMinute(const Time& t) {
  const std::tm tm = LocalFields(t);
  // Month and day are not padded but the clock is, as in 2025年1月2日 09:05.
  return fmt::format("{}年{}月{}日 {:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
}

}  // namespace orv::agent::meeting
