#pragma once
// The files of a meeting held in a session's workspace, under meetings/<meeting id>/: the
// recording (a WAV file whose header is rewritten after every chunk, so it plays at every
// moment), the Markdown transcript and meeting.json, the manifest that says whether the
// meeting is still open. Also the process-wide meeting state: the id counter and one lock per
// meeting.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/contract/context.h"
#include "modules/agent/model/session.h"
#include "platform/core/result.h"
#include "platform/core/time.h"

namespace orv::agent::meeting {

inline constexpr std::string_view kMeetingAudioName = "会议录音.wav";
inline constexpr std::string_view kMeetingTranscriptName = "会议逐字稿.md";
inline constexpr std::string_view kMeetingManifestName = "meeting.json";
inline constexpr size_t kWavHeaderBytes = 44;

// Meeting ids and the locks of the meetings (a service of the module context).
class MeetingState {
  struct LockEntry;

 public:
  // The local time of now as 14 digits and "000"; a second id within the same second gets
  // "-1", the next "-2", and so on.
  std::string NextId();

  // Holds one meeting's lock. The map entry lives while a request holds or waits for the
  // lock, so two requests of one meeting always meet on the same lock.
  class Hold {
   public:
    Hold(MeetingState& state, std::string key);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    MeetingState& state_;
    std::string key_;
    std::shared_ptr<LockEntry> entry_;
  };
  // The lock of a session's meeting, taken for the life of the result.
  std::unique_ptr<Hold> Lock(const std::string& session_id, const std::string& meeting_id);

  // Meetings whose lock is held or awaited now.
  size_t LockedCount() const;

 private:
  std::mutex id_mu_;
  std::string last_stamp_;
  int counter_ = 0;
  mutable std::mutex locks_mu_;
  std::map<std::string, std::shared_ptr<LockEntry>> locks_;
};

// Whether a text is a meeting id: 17 digits, optionally "-" and more digits.
bool IsMeetingId(std::string_view id);

// Where a meeting's files are; nothing is created. They are written beneath the workspace
// through the confined file kit: no link below it is followed.
struct MeetingFiles {
  std::string root;      // the workspace
  std::string rel_dir;   // "meetings/<id>"
  std::string RelPath(std::string_view name) const { return rel_dir + "/" + std::string(name); }
};

// The meeting's folder in the session's workspace, through the workspace path rule: 400
// "会议标识无效" for an id of another form, 400 with the rule's text when it refuses.
Result<MeetingFiles> ResolveMeetingFiles(const ::orv::contract::ModuleContext& ctx, const model::Session& session,
                                         const std::string& meeting_id);

// meeting.json. A meeting is open while its manifest exists without a finish time.
struct MeetingManifest {
  std::string meeting_id;
  std::optional<Time> started_at;
  std::optional<Time> finished_at;  // written as 0001-01-01T00:00:00Z while open
  uint64_t memory_id = 0;
  std::vector<std::string> warnings;
};

// kNotFound when the file does not exist; the decode error when it is not a manifest.
Result<MeetingManifest> ReadMeetingManifest(const MeetingFiles& files);
// Written beside the manifest and renamed over it, indented by two spaces.
Result<> WriteMeetingManifest(const MeetingFiles& files, const MeetingManifest& manifest);
// Nothing while open; "会议记录不存在" without a manifest, "会议已结束" after the finish, the
// read error otherwise. All answer 400.
Result<> RequireMeetingOpen(const MeetingFiles& files);

// A recording of no audio: the header alone, counting 0 bytes (the folder made first).
Result<> WriteEmptyWav(const MeetingFiles& files);
// Rewrites the header of an existing recording to count the data it holds.
Result<> FinalizeWav(const MeetingFiles& files);
// The 44-byte header for data_size bytes of 16-bit mono PCM at 16 kHz.
std::string WavHeader(uint32_t data_size);

// Creates or replaces the meeting's file `name` with the text (mode 0644).
Result<> WriteNewFile(const MeetingFiles& files, std::string_view name, std::string_view text);
// Appends to the meeting's file `name`, which must exist already.
Result<> AppendToFile(const MeetingFiles& files, std::string_view name, std::string_view text);
// The size of the meeting's file `name`, 0 when it is missing or no regular file.
int64_t FileSizeOrZero(const MeetingFiles& files, std::string_view name);
// The meeting's folder with everything in it; a link in its place or on the way is removed or
// refused, never followed.
Result<> RemoveMeetingFiles(const MeetingFiles& files);

// Transcript texts: its head, one utterance, and the end line.
std::string TranscriptHead(const Time& started, const model::Session& session);
std::string TranscriptEntry(const Time& recorded, std::string_view text);
std::string TranscriptEnd(const Time& finished);

// Local-time texts: "2006-01-02 15:04:05", "15:04:05", "2006-01-02 15:04", "2006年1月2日 15:04".
std::string LocalDateTime(const Time& t);
std::string LocalClock(const Time& t);
std::string LocalMinute(const Time& t);
std::string LocalChineseMinute(const Time& t);

}  // namespace orv::agent::meeting
