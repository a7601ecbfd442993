#pragma once
// What the meeting routes read and answer, described once: the description reads the
// transcript body, writes the answers and gives the API document's schemas.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/time.h"
#include "platform/db/record.h"

namespace orv::agent::meeting {

struct StartAnswer {
  std::string meeting_id;
  Time started_at;
  std::string audio_path;
  std::string transcript_path;
};
BOOST_DESCRIBE_STRUCT(StartAnswer, (), (meeting_id, started_at, audio_path, transcript_path))
const db::RecordFields<StartAnswer>& Fields(const StartAnswer*);

struct TranscriptBody {
  std::string text;
  std::string recorded_at;
};
BOOST_DESCRIBE_STRUCT(TranscriptBody, (), (text, recorded_at))
const db::RecordFields<TranscriptBody>& Fields(const TranscriptBody*);

// One of the meeting's two files, as the finish answer lists them.
struct MeetingFile {
  std::string name;
  std::string path;
  std::string mime_type;
  int64_t size = 0;
};
BOOST_DESCRIBE_STRUCT(MeetingFile, (), (name, path, mime_type, size))
const db::RecordFields<MeetingFile>& Fields(const MeetingFile*);

struct FinishAnswer {
  std::string meeting_id;
  int64_t memory_id = 0;
  std::string prompt;
  std::vector<std::string> warnings;
  std::vector<MeetingFile> files;
};
BOOST_DESCRIBE_STRUCT(FinishAnswer, (), (meeting_id, memory_id, prompt, warnings, files))
const db::RecordFields<FinishAnswer>& Fields(const FinishAnswer*);

}  // namespace orv::agent::meeting
