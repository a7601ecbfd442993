// Meetings: the client starts one, streams the microphone's PCM in chunks, sends each
// recognised utterance, and finishes it. The finish files the meeting as a memory entry with
// the transcript and the recording attached, and answers the prompt the client sends next.
#include "common/auth/request.h"
#include "common/handler/body.h"
#include "common/record/answers.h"
#include "common/record/json_text.h"
#include "common/response/response.h"
#include "modules/agent/meeting/answers.h"
#include "modules/agent/memory/core/memory.h"
#include "modules/agent/meeting/meeting.h"
#include "modules/agent/meeting/meeting_files.h"
#include "modules/agent/session/session.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace orv::agent::meeting {

namespace {

using orv::contract::Access;
using orv::contract::ModuleContext;
using identity::User;

// 2097152 bytes, about 65 seconds of sound at 32000 bytes a second.
constexpr size_t kMaxAudioChunkBytes = 2 * 1024 * 1024;

Json Success() { return record::ToJson(record::Success{}); }

// The user's session of the route and the files of its meeting.
struct MeetingTarget {
  model::Session session;
  MeetingFiles files;
};

// The session is looked up for this user before any path is formed. Success says only that the id
// is well formed and its path allowed, not that such a meeting exists; the manifest tells that
// later.
Result<MeetingTarget> Target(const ModuleContext& ctx, const http::Request& r, const User& u) {
  auto s = session::OwnedSession(*ctx.db, u, r.Param("session_id"));
  if (!s) return Fail(s.error());
  auto files = ResolveMeetingFiles(ctx, *s, r.Param("meeting_id"));
  if (!files) return Fail(files.error());
  return MeetingTarget{std::move(*s), std::move(*files)};
}

Result<Json> StartMeeting(const ModuleContext& ctx, http::Request& r, const User& u) {
  auto s = session::OwnedSession(*ctx.db, u, r.Param("session_id"));
  if (!s) return Fail(s.error());
  // The id is made here and not taken from the client, yet it still goes through
  // ResolveMeetingFiles, which forms the paths for the new folder.
  const std::string id = ctx.Service<MeetingState>().NextId();
  auto f = ResolveMeetingFiles(ctx, *s, id);
  if (!f) return Fail(f.error());

  MeetingManifest manifest;
  manifest.meeting_id = id;
  manifest.started_at = Time::Now();
  // The recording and the transcript must exist before the first chunk or utterance, because
  // AppendToFile opens only existing files.
  if (auto wav = WriteEmptyWav(*f); !wav) return Fail(wav.error());
  if (auto head = WriteNewFile(*f, kMeetingTranscriptName, TranscriptHead(*manifest.started_at, *s)); !head) {
    (void)RemoveMeetingFiles(*f);
    return Fail(head.error());
  }
  // The manifest comes last because its presence is what makes the meeting open: until it is
  // written, RequireMeetingOpen refuses appends. If it can't be written, the folder is removed so
  // no half-made meeting stays behind.
  if (auto written = WriteMeetingManifest(*f, manifest); !written) {
    (void)RemoveMeetingFiles(*f);
    return Fail(written.error());
  }
  return record::ToJson(StartAnswer{.meeting_id = id,
                                    .started_at = *manifest.started_at,
                                    .audio_path = f->RelPath(kMeetingAudioName),
                                    .transcript_path = f->RelPath(kMeetingTranscriptName)});
}

Result<Json> AppendAudio(const ModuleContext& ctx, http::Request& r, const User& u) {
  auto t = Target(ctx, r, u);
  if (!t) return Fail(t.error());
  if (r.body.size() > kMaxAudioChunkBytes) return Fail(response::BadRequest("会议录音分块过大"));
  // An empty chunk succeeds before the lock and the manifest are touched, so it gets this answer
  // even when the meeting is already finished.
  if (r.body.empty()) return Success();
  // Held until the handler returns, covering check, append and header rewrite. Otherwise two
  // chunks could interleave, or a finish could close the meeting between the check and the append.
  auto held = ctx.Service<MeetingState>().Lock(t->session.session_id, r.Param("meeting_id"));
  if (auto open = RequireMeetingOpen(t->files); !open) return Fail(open.error());
  if (auto appended = AppendToFile(t->files, kMeetingAudioName, r.body); !appended) return Fail(appended.error());
  // The header is brought up to date after each chunk, so its sizes match the data even if no
  // finish ever comes.
  if (auto header = FinalizeWav(t->files); !header) return Fail(header.error());
  return Success();
}

Result<Json> AppendTranscript(const ModuleContext& ctx, http::Request& r, const User& u) {
  auto t = Target(ctx, r, u);
  if (!t) return Fail(t.error());
  TranscriptBody body;
  // A body that can't be parsed leaves the text empty, so it is refused by the same check as a
  // blank utterance.
  if (auto parsed = auth::ParseBody(r)) handler::DecodeLoose(*parsed, body);
  const std::string text = str::Trim(body.text);
  if (text.empty()) return Fail(response::BadRequest("转写文本不能为空"));
  const auto recorded = Time::Parse(body.recorded_at);
  // The client's time heads the utterance when it can be read, else the present time does. Entries
  // are appended in order of arrival and are not sorted by this time.
  const std::string entry = TranscriptEntry(recorded.value_or(Time::Now()), text);

  auto held = ctx.Service<MeetingState>().Lock(t->session.session_id, r.Param("meeting_id"));
  if (auto open = RequireMeetingOpen(t->files); !open) return Fail(open.error());
  if (auto appended = AppendToFile(t->files, kMeetingTranscriptName, entry); !appended) return Fail(appended.error());
  return Success();
}

// The text handed to the agent as its next task. The memory id appears twice, once to announce the
// entry and once to name the one to update, and the files are given as workspace paths behind "@".
std::string FinishPrompt(uint64_t memory_id, const MeetingFiles& f) {
  return str::Join(
      {"会议已结束，系统已创建会议日志，记忆 ID 为 " + std::to_string(memory_id) + "。以下文件是本次会议的原始资料：",
       "- 逐字稿：@" + f.RelPath(kMeetingTranscriptName), "- 录音：@" + f.RelPath(kMeetingAudioName),
       "请阅读逐字稿并完成以下工作：",
       "1. 总结会议结论、关键讨论和决定，然后调用 memory_update 更新记忆 ID " + std::to_string(memory_id) +
           " 的正文，保留 #会议 标签。",
       "2. 如有明确负责人或截止时间的行动项，分别调用 memory_record 创建 reminder 待办；没有明确日期时不要擅自编造时间。",
       "3. 最后给出简洁、可执行的会后下一步建议。"},
      "\n");
}

// The memory entry of the meeting, made once: its id stays in the manifest.
Result<> FileMeetingAsMemory(const ModuleContext& ctx, const MeetingTarget& t, MeetingManifest& manifest) {
  // A repeated finish finds the id in the manifest and creates no second entry.
  if (manifest.memory_id != 0) return Ok();
  const memory::Service memories(ctx);
  // The finish time must be set by now; FinishMeeting sets it before calling.
  const Time& finished = *manifest.finished_at;
  auto entry = memories.Create(t.session.user_id,
                               {.content = LocalChineseMinute(finished) + " 的会议记录正在整理中 #会议",
                                .memory_date = LocalMinute(finished),
                                .reminder_at = "",
                                .entry_type = "note",
                                .source = "agent",
                                .session_id = t.session.session_id,
                                .role_id = t.session.role_id});
  if (!entry) return Fail(entry.error());
  manifest.memory_id = static_cast<uint64_t>(json::GetInt(*entry, "id"));
  // The id must reach the manifest, or the next finish would create another entry. When the write
  // fails, the new entry is deleted again and the error returned.
  if (auto written = WriteMeetingManifest(t.files, manifest); !written) {
    (void)memories.Delete(t.session.user_id, static_cast<int64_t>(manifest.memory_id));
    return written;
  }
  return Ok();
}

// Attaches the transcript and the recording unless the entry has them already; what fails
// becomes a warning.
std::vector<std::string> AttachMeetingFiles(const ModuleContext& ctx, const MeetingTarget& t, uint64_t memory_id) {
  const memory::Service memories(ctx);
  const int64_t id = static_cast<int64_t>(memory_id);
  std::vector<std::string> warnings;
  int index = 0;
  for (std::string_view name : {kMeetingTranscriptName, kMeetingAudioName}) {
    // The position follows the place in the list and not the number added, so the recording keeps
    // 1 even when the transcript is skipped or fails.
    const int position = index++;
    auto count = memories.CountAttachmentsNamed(t.session.user_id, id, name);
    if (!count) {
      warnings.push_back(count.error().message);
      continue;
    }
    // Already attached by an earlier finish; this lets a retry add only what is missing.
    if (*count > 0) continue;
    auto added = memories.AddAttachmentFromPath(t.session.user_id, id, t.files.RelPath(name), position, t.session);
    if (!added) warnings.push_back(added.error().message);
  }
  return warnings;
}

// The size is read at the moment of the call, so FinishMeeting builds these after the last writes;
// a missing file shows 0.
MeetingFile FileOf(const MeetingFiles& f, std::string_view name, std::string_view mime) {
  return MeetingFile{std::string(name), f.RelPath(name), std::string(mime), FileSizeOrZero(f, name)};
}

// Can be called again after a failure or a success: the finish time, the memory id and the
// attachments already in place are kept, and only the remaining steps are done.
Result<Json> FinishMeeting(const ModuleContext& ctx, http::Request& r, const User& u) {
  auto t = Target(ctx, r, u);
  if (!t) return Fail(t.error());
  auto held = ctx.Service<MeetingState>().Lock(t->session.session_id, r.Param("meeting_id"));

  auto read = ReadMeetingManifest(t->files);
  // A missing manifest is tolerated and replaced by a fresh one below; any other read error stops
  // here, so a damaged manifest isn't overwritten.
  if (!read && !read.error().Is(ErrorCode::kNotFound)) return Fail(read.error().message);
  MeetingManifest manifest = read.value_or(MeetingManifest{});
  if (manifest.meeting_id.empty()) manifest.meeting_id = r.Param("meeting_id");
  if (!manifest.started_at) manifest.started_at = Time::Now();

  if (auto header = FinalizeWav(t->files); !header) return Fail(header.error());
  // Only the first finish sets the time and adds the closing line to the transcript; later ones
  // keep both.
  if (!manifest.finished_at) {
    manifest.finished_at = Time::Now();
    if (auto end = AppendToFile(t->files, kMeetingTranscriptName, TranscriptEnd(*manifest.finished_at)); !end)
      return Fail(end.error());
  }
  // Stored before the memory entry is made: from here on appends are refused, and a retry after a
  // failed filing keeps the same finish time.
  if (auto written = WriteMeetingManifest(t->files, manifest); !written) return Fail(written.error());
  if (auto filed = FileMeetingAsMemory(ctx, *t, manifest); !filed) return Fail(filed.error().message);

  // Replaces the warnings of an earlier finish, so a problem solved by the retry disappears. A
  // failed attachment doesn't fail the request; the second write below records the outcome.
  manifest.warnings = AttachMeetingFiles(ctx, *t, manifest.memory_id);
  if (auto written = WriteMeetingManifest(t->files, manifest); !written) return Fail(written.error());

  return record::ToJson(
      FinishAnswer{.meeting_id = manifest.meeting_id,
                   .memory_id = static_cast<int64_t>(manifest.memory_id),
                   .prompt = FinishPrompt(manifest.memory_id, t->files),
                   .warnings = manifest.warnings,
                   .files = {FileOf(t->files, kMeetingTranscriptName, "text/markdown"),
                             FileOf(t->files, kMeetingAudioName, "audio/wav")}});
}

// Start answers 201.
void StartMeetingRoute(const ModuleContext& ctx, http::ResponseWriter& w, http::Request& r, const User& u) {
  // Writes the response itself in order to answer 201, where the other handlers just return their
  // JSON.
  auto started = StartMeeting(ctx, r, u);
  if (!started) return response::WriteError(w, started.error());
  response::WriteJSON(w, 201, *started);
}

}  // namespace

// The descriptions repeat what the handlers enforce and must change with them: the 201 of
// StartMeetingRoute, the 2 MiB of kMaxAudioChunkBytes and the refusal text of AppendTranscript.
void Register(orv::contract::Group group, const ModuleContext&) {
  group.Post("/sessions/{session_id}/meetings", Access::kSignedIn, StartMeetingRoute)
      .Does("StartMeeting", "Starts recording a meeting in a session")
      .TakesNothing()
      .Answers<StartAnswer>()
      .Status(201);
  group.Post("/sessions/{session_id}/meetings/{meeting_id}/audio", Access::kSignedIn, AppendAudio)
      .Does("AppendAudio", "Adds recorded audio to a meeting, to be transcribed")
      .TakesOther("application/octet-stream",
                  "raw PCM as recorded: 16-bit little-endian samples, one channel, 16000 a second; at most 2 MiB a "
                  "chunk, appended to the recording; an empty chunk changes nothing")
      .TakesEmptyBody()
      .Answers<record::Success>();
  group.Post("/sessions/{session_id}/meetings/{meeting_id}/transcript", Access::kSignedIn, AppendTranscript)
      .Does("AppendTranscript", "Adds transcribed text to a meeting")
      .Takes<TranscriptBody>()
      .RefusesBodyWith("转写文本不能为空")
      .Answers<record::Success>();
  group.Post("/sessions/{session_id}/meetings/{meeting_id}/finish", Access::kSignedIn, FinishMeeting)
      .Does("FinishMeeting", "Ends a meeting and stores its minutes in the session")
      .TakesNothing()
      .Answers<FinishAnswer>();
}

}  // namespace orv::agent::meeting
