/*
 * Gives the field descriptions of the four records that the meeting routes read and answer. Each
 * Fields overload is picked by the record type of its unnamed pointer argument, which is never
 * read, and returns a table built on the first call and kept until the program ends, so callers
 * may hold the reference.
 */
#include "modules/agent/meeting/answers.h"

namespace orv::agent::meeting {

// started_at has no entry here, though the struct's description names it.
const db::RecordFields<StartAnswer>& Fields(const StartAnswer*) {
  static const db::RecordFields<StartAnswer> f = {
      {&StartAnswer::meeting_id, {.doc = "17 digits of the local start time, \"-1\", \"-2\" ... within one second"}},
      {&StartAnswer::audio_path, {.doc = "the recording, relative to the session's workspace"}},
      {&StartAnswer::transcript_path, {.doc = "the transcript, relative to the session's workspace"}},
  };
  return f;
}

// Of the two fields, text alone is marked required.
const db::RecordFields<TranscriptBody>& Fields(const TranscriptBody*) {
  static const db::RecordFields<TranscriptBody> f = {
      {&TranscriptBody::text, {.doc = "one recognised utterance; blank answers 400", .required = true}},
      {&TranscriptBody::recorded_at, {.doc = "when it was said, RFC 3339; the present time when it does not parse"}},
  };
  return f;
}

// The two mime types belong to the transcript and the recording.
const db::RecordFields<MeetingFile>& Fields(const MeetingFile*) {
  static const db::RecordFields<MeetingFile> f = {
      {&MeetingFile::path, {.doc = "relative to the session's workspace"}},
      {&MeetingFile::mime_type, {.values = {"text/markdown", "audio/wav"}}},
      {&MeetingFile::size, {.doc = "bytes; 0 when the file cannot be read"}},
  };
  return f;
}

// meeting_id is left without an entry.
const db::RecordFields<FinishAnswer>& Fields(const FinishAnswer*) {
  static const db::RecordFields<FinishAnswer> f = {
      {&FinishAnswer::memory_id, {.doc = "the memory entry the meeting was filed as"}},
      {&FinishAnswer::prompt,
       {.doc = "the message to send next in the session, with the two files attached: it asks the agent to "
               "summarise the meeting into the memory entry and record its action items"}},
      {&FinishAnswer::warnings, {.doc = "what went wrong attaching the files to the memory entry"}},
      {&FinishAnswer::files, {.doc = "the transcript, then the recording"}},
  };
  return f;
}

}  // namespace orv::agent::meeting
